"""PNG and SVG images of charts, drawn by a headless Chromium through Playwright.

The browser is the system's Chromium (never a downloaded one). Its path is, in
order: ``CHROMIUM_PATH`` of this module, the environment variable
``FIGVANE_CHROMIUM``, ``/usr/bin/chromium``. Every export launches the browser
with a fresh temporary profile, blocks all network requests and draws the same
self-contained HTML that ``figvane_save`` writes, without animation and toolbox.
An image has no slider to move, so a horizontal bar chart is drawn with all of
its bars (``figvane.plot.forms.static_bars``).
"""

from __future__ import annotations

import base64
import os
import tempfile
import threading
from typing import Any

from ..plot import config as _config
from ..plot.forms import static_bars
from . import html as _html

CHROMIUM_PATH: str | None = None
DEFAULT_CHROMIUM = "/usr/bin/chromium"
TIMEOUT_MS = 30_000
PNG_SCALE = 2

LAUNCH_ARGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]
# WebGL for 3-D charts without a GPU: the software rasteriser.
GL_ARGS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"]


class ExportError(RuntimeError):
    """An image could not be produced."""


class BrowserNotFoundError(ExportError):
    """No Chromium (or no Playwright) to draw images with."""


def chromium_path() -> str:
    return CHROMIUM_PATH or os.environ.get("FIGVANE_CHROMIUM") or DEFAULT_CHROMIUM


def _check_tools() -> str:
    exe = chromium_path()
    if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
        raise BrowserNotFoundError(
            f"Chromium was not found at {exe}. PNG and SVG export needs a Chromium browser: install it with "
            "`apt-get install chromium` (Debian/Ubuntu), or set the environment variable FIGVANE_CHROMIUM "
            "(or figvane.render.export.CHROMIUM_PATH) to the path of an installed Chromium or Chrome. "
            "HTML export (format='html') works without a browser."
        )
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        raise BrowserNotFoundError(
            "PNG and SVG export needs Playwright's Python package: `pip install playwright==1.66.0`. "
            "No browser download is needed; figvane drives the system Chromium."
        ) from None
    return exe


def _export_size(cfg: dict) -> tuple[int, int]:
    size = cfg.get("figsize") if isinstance(cfg.get("figsize"), dict) else {}

    def px(v: Any, fallback: int) -> int:
        return int(round(v)) if isinstance(v, (int, float)) and not isinstance(v, bool) and v > 0 else fallback

    return px(size.get("width"), _config.DEFAULT_WIDTH), px(size.get("height"), _config.DEFAULT_HEIGHT)


def render_image(chart: Any, fmt: str) -> bytes:
    """The chart as PNG or SVG bytes."""
    if fmt not in ("png", "svg"):
        raise ValueError(f"Image format must be 'png' or 'svg', got {fmt!r}.")
    exe = _check_tools()
    cfg = static_bars(_html.config_of(chart))
    gl = _html.needs_gl(cfg)
    if gl and fmt == "svg":
        raise ValueError("SVG export is not available for 3-D charts, which are drawn with WebGL; use 'png' or 'html'.")
    width, height = _export_size(cfg)
    cfg["figsize"] = {"width": width, "height": height}
    cfg.pop("style", None)
    dom_id, fragment = _html.chart_fragment(cfg, renderer="svg" if fmt == "svg" else "canvas", static=True)
    page = _html.page(fragment)

    result: dict[str, Any] = {}

    def work() -> None:
        try:
            result["data"] = _capture(exe, page, dom_id, fmt, width, height, gl)
        except BaseException as exc:  # handed to the calling thread
            result["error"] = exc

    # Playwright's synchronous API refuses to run on a thread with a running
    # event loop (as in a notebook kernel), so the browser is driven from a worker.
    worker = threading.Thread(target=work, name="figvane-export", daemon=True)
    worker.start()
    worker.join()
    if "error" in result:
        err = result["error"]
        if isinstance(err, (ExportError, ValueError)):
            raise err
        raise ExportError(f"Chromium could not draw the chart: {err}") from err
    return result["data"]


def _capture(exe: str, page_html: str, dom_id: str, fmt: str, width: int, height: int, gl: bool) -> bytes:
    from playwright.sync_api import sync_playwright

    args = LAUNCH_ARGS + (GL_ARGS if gl else [])
    errors: list[str] = []
    with tempfile.TemporaryDirectory(prefix="figvane-chromium-") as profile, sync_playwright() as pw:
        context = pw.chromium.launch_persistent_context(
            profile, executable_path=exe, headless=True, args=args, offline=True,
            viewport={"width": width, "height": height},
            device_scale_factor=PNG_SCALE if fmt == "png" else 1,
        )
        try:
            context.route("**/*", lambda route: route.abort())
            page = context.pages[0] if context.pages else context.new_page()
            page.on("pageerror", lambda exc: errors.append(str(exc)))
            page.set_content(page_html, wait_until="load", timeout=TIMEOUT_MS)
            try:
                page.wait_for_selector(f'#{dom_id}[data-fv-ready="1"]', state="attached", timeout=TIMEOUT_MS)
            except Exception as exc:
                detail = "; ".join(errors) or str(exc)
                raise ExportError(f"The chart did not finish drawing in Chromium: {detail}") from None
            if gl:
                page.wait_for_timeout(500)
            if fmt == "svg":
                text = page.evaluate("id => document.getElementById(id).__fvChart.renderToSVGString()", dom_id)
                return text.encode("utf-8")
            data_url = page.evaluate(
                "id => document.getElementById(id).__fvChart.getDataURL"
                "({type: 'png', pixelRatio: %d, backgroundColor: '#ffffff'})" % PNG_SCALE, dom_id
            ) if not gl else None
            if data_url:
                return base64.b64decode(data_url.split(",", 1)[1])
            return page.locator(f"#{dom_id}").screenshot(type="png")
        finally:
            context.close()
