import json
import os
import tempfile

import pytest

from figvane.render import export


def _browser_missing_reason() -> str | None:
    exe = export.chromium_path()
    if not os.path.isfile(exe):
        return f"Chromium not installed at {exe} (apt-get install chromium, or set FIGVANE_CHROMIUM)"
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "Playwright's Python package is not installed"
    return None


BROWSER_MISSING = _browser_missing_reason()


@pytest.fixture
def chromium():
    """Skip unless figvane can drive a system Chromium; gives its path."""
    if BROWSER_MISSING is not None:
        pytest.skip(BROWSER_MISSING)
    return export.chromium_path()


@pytest.fixture(scope="module")
def browser_context():
    """One headless Chromium per module for the DOM tests, launched like figvane's own exports.

    Per module, not per session: Playwright's synchronous API allows one running
    instance at a time, and browser tests elsewhere start their own.
    """
    if BROWSER_MISSING is not None:
        pytest.skip(BROWSER_MISSING)
    from playwright.sync_api import sync_playwright

    with tempfile.TemporaryDirectory(prefix="figvane-test-chromium-") as profile, sync_playwright() as pw:
        context = pw.chromium.launch_persistent_context(
            profile, executable_path=export.chromium_path(), headless=True, args=export.LAUNCH_ARGS,
            viewport={"width": 900, "height": 700},
        )
        yield context
        context.close()


class LoadedPage:
    """A browser page with everything the page did recorded."""

    def __init__(self, page):
        self.page = page
        self.dialogs: list[str] = []
        self.errors: list[str] = []
        self.requests: list[str] = []
        self.console: list[str] = []
        page.on("dialog", lambda d: (self.dialogs.append(d.message), d.dismiss()))
        page.on("pageerror", lambda e: self.errors.append(str(e)))
        page.on("request", lambda r: self.requests.append(r.url))
        page.on("console", lambda m: self.console.append(f"{m.type}: {m.text}") if m.type in ("error", "warning") else None)

    def load(self, html: str, charts: int = 1) -> "LoadedPage":
        self.page.set_content(html)
        self.page.wait_for_function(
            f"document.querySelectorAll('[data-fv-ready=\"1\"]').length >= {charts}", timeout=20000)
        return self

    def js(self, expression: str, arg=None):
        return self.page.evaluate(expression, arg)

    def option(self, index: int = 0) -> dict:
        """The option ECharts holds for chart `index` (functions dropped)."""
        return json.loads(self.js(
            "i => JSON.stringify(document.querySelectorAll('.figvane-chart')[i].__fvChart.getOption())", index))


@pytest.fixture
def browser_page(browser_context):
    page = browser_context.new_page()
    yield LoadedPage(page)
    page.close()
