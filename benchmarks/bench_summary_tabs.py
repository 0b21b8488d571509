"""Tab switches of the data summary panel in JupyterLab, on the largest built-in data set.

Runs the browser flow of ``tests/browser/test_profile_panel_speed.py`` (headless
Chromium, a JupyterLab server on loopback) with ``TRELVO_BROWSER_TIMING`` set,
so that the flow also checks its target: every switch, from the click on a tab
to the new tab's table and chart painted, within one second on the page's own
clock. The figures of each switch are printed, then the verdict.

Run with ``.venv/bin/python benchmarks/bench_summary_tabs.py``.
"""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FLOW = "tests/browser/test_profile_panel_speed.py"


def main():
    env = dict(os.environ, TRELVO_BROWSER_TIMING="1")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", FLOW],
                         cwd=ROOT, env=env, capture_output=True, text=True)
    for line in run.stdout.splitlines():
        if line.startswith("tab switch") or "AssertionError" in line:
            print(line.strip())
    print("every switch within 1 s:", "met" if run.returncode == 0 else "NOT met")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
