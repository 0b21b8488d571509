#!/usr/bin/env bash
# Installs Debian's Chromium, which figvane drives headless to export PNG and SVG
# charts. Without it, HTML export still works and image export says what is missing.
set -u
if command -v chromium >/dev/null 2>&1 || [ -x /usr/bin/chromium ]; then
  exit 0
fi
if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing Chromium for chart image export..."
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null) \
    || echo "warning: could not install chromium; PNG/SVG chart export will be unavailable" >&2
else
  echo "warning: chromium not found; install Debian's 'chromium' package for PNG/SVG chart export" >&2
fi
exit 0
