"""Fixtures for tests that drive JupyterLab in headless Chromium.

- ``jupyterlab``: one JupyterLab server for the session (see ``jupyterlab.py``).
- ``chromium_browser``: the system Chromium through Playwright, launched the way
  figvane's image export launches it (with software WebGL for 3-D charts). It is
  per module: Playwright's synchronous API allows one running instance, and the
  other browser tests start their own.
- ``lab``: opens pages on the server (``lab.page()``), each in a context whose
  requests to anything but 127.0.0.1 are aborted; at the end an image of every
  page still open is kept (see below), the test fails on any page error, console
  error, Vue error, native dialog or blocked request, and the server's kernels
  are shut down. A page closed during the test leaves its image when it closes.
  The kernels started during the test keep their MLflow store in the test's own
  folder: a test sees only what it registered (and the demonstration data sets).

Images go to ``$TRELVO_SCREENSHOTS/<test id>/`` when that variable is set, and
to ``<the test's tmp_path>/screenshots/`` otherwise.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

from figvane.render import export

from .jupyterlab import JupyterLab, LabPage, only_loopback

SCREENSHOTS_ENV = "TRELVO_SCREENSHOTS"


def _browser_missing() -> str | None:
    exe = export.chromium_path()
    if not os.path.isfile(exe):
        return f"Chromium not installed at {exe} (apt-get install chromium, or set FIGVANE_CHROMIUM)"
    return None


@pytest.fixture(scope="session")
def jupyterlab(tmp_path_factory):
    reason = _browser_missing()
    if reason:
        pytest.skip(reason)
    with JupyterLab(tmp_path_factory.mktemp("jupyterlab")) as lab:
        yield lab


@pytest.fixture(scope="module")
def chromium_browser():
    reason = _browser_missing()
    if reason:
        pytest.skip(reason)
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=export.chromium_path(), headless=True,
                                     args=export.LAUNCH_ARGS + export.GL_ARGS)
        try:
            yield browser
        finally:
            browser.close()


class LabSession:
    """Pages on the JupyterLab server for one test, sharing one browser context (and its login cookie)."""

    def __init__(self, lab: JupyterLab, browser, screenshots: Path | None = None):
        self.server = lab
        self.blocked: list[str] = []
        self.context = browser.new_context(viewport={"width": 1280, "height": 900}, service_workers="block")
        self.context.route("**/*", only_loopback(self.blocked))
        self.pages: list[LabPage] = []
        self.allowed_console: tuple[str, ...] = ()
        self.screenshots = screenshots

    def page(self) -> LabPage:
        page = LabPage(self.server, self.context, screenshots=self.screenshots,
                       name=f"page-{len(self.pages) + 1}")
        self.pages.append(page)
        return page

    def keep_screenshots(self) -> None:
        for page in self.pages:
            page.keep_screenshot()

    def allow_console_errors(self, *fragments: str) -> None:
        """Console errors containing one of `fragments` are expected by the test."""
        self.allowed_console += fragments

    def problems(self) -> list[str]:
        found = [p for page in self.pages for p in page.problems(self.allowed_console)]
        return found + [f"blocked request: {url}" for url in self.blocked]


def screenshot_folder(request, tmp_path) -> Path:
    """Where the images of this test's pages go."""
    root = os.environ.get(SCREENSHOTS_ENV)
    if not root:
        return tmp_path / "screenshots"
    test_id = re.sub(r"[^A-Za-z0-9._-]+", "_", request.node.nodeid).strip("_")[:150]
    return Path(root) / test_id


@pytest.fixture
def lab(jupyterlab, chromium_browser, request, tmp_path):
    jupyterlab.use_mlflow_home(tmp_path / "mlflow")
    session = LabSession(jupyterlab, chromium_browser, screenshots=screenshot_folder(request, tmp_path))
    try:
        yield session
    finally:
        session.keep_screenshots()
        session.context.close()
        jupyterlab.shutdown_kernels()
    problems = session.problems()
    assert not problems, "\n".join(problems)
