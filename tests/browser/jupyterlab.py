"""A JupyterLab server in a throw-away home, and Chromium pages that drive it.

``JupyterLab`` starts ``python -m jupyterlab`` of this environment on 127.0.0.1
with a free port, a random token and temporary root, config, data, runtime,
IPython and MLflow folders, so nothing of the user's is read or written. The
environment's own ``etc/jupyter`` and ``share/jupyter`` stay on the search path:
server extensions installed with the package are enabled, and the kernel
``python3`` is this interpreter. ``stop`` shuts the server and its kernels down
with bounded waits and kills what is left by process id.

``LabPage`` is one browser page on the server: it opens a notebook in a fresh
workspace, runs cells through JupyterLab's commands, saves, and records page
errors, console errors and every request it blocked (anything not to
127.0.0.1).
"""

from __future__ import annotations

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid
from pathlib import Path
from typing import Any
from urllib.parse import quote, urlsplit

STARTUP_TIMEOUT_S = 90
STOP_TIMEOUT_S = 15
UI_TIMEOUT_MS = 60_000

# Environment variables that would point the server at the user's Jupyter and
# IPython folders or at a server this process runs under.
_DROPPED_ENV_PREFIXES = ("JUPYTER", "JPY_", "IPYTHON", "FIGVANE_SERVER_LIBRARY")


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class JupyterLabError(RuntimeError):
    """The server did not start, or a page did not reach the expected state."""


class JupyterLab:
    """A JupyterLab server of this Python environment, isolated in `home`."""

    def __init__(self, home: Path):
        self.home = Path(home)
        self.root = self.home / "root"
        self.config_dir = self.home / "config"
        self.data_dir = self.home / "data"
        self.runtime_dir = self.home / "runtime"
        self.ipython_dir = self.home / "ipython"
        self.log_path = self.home / "jupyterlab.log"
        self.token = secrets.token_hex(24)
        self.port = 0
        self.proc: subprocess.Popen | None = None

    # ---- life cycle -------------------------------------------------------

    def _write_config(self) -> None:
        for folder in (self.root, self.config_dir, self.data_dir, self.runtime_dir, self.ipython_dir):
            folder.mkdir(parents=True, exist_ok=True)
        config = {
            "ServerApp": {
                "ip": "127.0.0.1", "port": self.port, "port_retries": 0, "open_browser": False,
                "root_dir": str(self.root), "terminals_enabled": False,
                # CI runs as root; the server refuses that unless told.
                "allow_root": hasattr(os, "geteuid") and os.geteuid() == 0,
                # A server left behind by a killed test run ends by itself.
                "shutdown_no_activity_timeout": 900,
            },
            "IdentityProvider": {"token": self.token},
            "MappingKernelManager": {"cull_idle_timeout": 900, "cull_interval": 60},
            "LabApp": {
                "expose_app_in_browser": True, "news_url": None, "extension_manager": "readonly",
                "check_for_updates_class": "jupyterlab.NeverCheckForUpdate",
            },
        }
        path = self.config_dir / "jupyter_server_config.json"
        path.write_text(json.dumps(config), encoding="utf-8")
        path.chmod(0o600)
        # No news prompt (a toast over the notebook) and no update check.
        settings = self.config_dir / "lab" / "user-settings" / "@jupyterlab" / "apputils-extension"
        settings.mkdir(parents=True, exist_ok=True)
        (settings / "notification.jupyterlab-settings").write_text(
            json.dumps({"fetchNews": "false", "checkForUpdates": False}), encoding="utf-8")

    def _env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not k.startswith(_DROPPED_ENV_PREFIXES)}
        env.update(
            JUPYTER_CONFIG_DIR=str(self.config_dir), JUPYTER_DATA_DIR=str(self.data_dir),
            JUPYTER_RUNTIME_DIR=str(self.runtime_dir), IPYTHONDIR=str(self.ipython_dir),
            MLFLOW_HOME=str(self.home / "mlflow"), PYTHONUNBUFFERED="1",
        )
        return env

    def start(self) -> "JupyterLab":
        for attempt in range(3):
            self.port = _free_port()
            self._write_config()
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [sys.executable, "-m", "jupyterlab", "--no-browser"], cwd=self.root, env=self._env(),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            if self._wait_until_up():
                return self
            in_use = "already in use" in self.log_tail()
            self.stop()
            if not in_use:
                break
        raise JupyterLabError(f"JupyterLab did not start; its log ends with:\n{self.log_tail()}")

    def _wait_until_up(self) -> bool:
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc is None or self.proc.poll() is not None:
                return False
            try:
                if self.request("GET", "/api/status", timeout=2)[0] == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.2)
        return False

    def stop(self) -> None:
        """Shut the server and its kernels down; kill by process id what does not end in time."""
        proc, self.proc = self.proc, None
        if proc is not None and proc.poll() is None:
            try:
                self.request("POST", "/api/shutdown", timeout=5)
            except OSError:
                pass
            try:
                proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.killpg(proc.pid, sig)
                    except ProcessLookupError:
                        break
                    try:
                        proc.wait(timeout=5)
                        break
                    except subprocess.TimeoutExpired:
                        continue
        self._kill_left_kernels()

    def _kill_left_kernels(self) -> None:
        """Kernels run in sessions of their own; any still alive has our runtime folder on its command line."""
        import psutil

        marker = str(self.runtime_dir)
        left = []
        for p in psutil.process_iter(["cmdline"]):
            try:
                if any(marker in part for part in (p.info["cmdline"] or [])):
                    left.append(p)
            except (psutil.NoSuchProcess, psutil.AccessDenied):
                continue
        for p in left:
            try:
                p.kill()
            except psutil.NoSuchProcess:
                pass
        psutil.wait_procs(left, timeout=5)

    def __enter__(self) -> "JupyterLab":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def log_tail(self, chars: int = 4000) -> str:
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")[-chars:]
        except FileNotFoundError:
            return ""

    # ---- HTTP ---------------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"

    def request(self, method: str, path: str, body: Any = None, token: bool = True,
                timeout: float = 10) -> tuple[int, dict[str, str], bytes]:
        """(status, headers, body) of one request to the server; `token` False sends no credentials."""
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base_url + path.lstrip("/"), data=data, method=method)
        if token:
            req.add_header("Authorization", f"token {self.token}")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        # No proxy from the environment: the server is on this machine.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect)
        try:
            with opener.open(req, timeout=timeout) as resp:
                return resp.status, dict(resp.headers), resp.read()
        except urllib.error.HTTPError as err:
            return err.code, dict(err.headers), err.read()

    def api(self, method: str, path: str, body: Any = None) -> Any:
        status, _, data = self.request(method, path, body)
        if status >= 400:
            raise JupyterLabError(f"{method} {path} answered {status}: {data[:500]!r}")
        return json.loads(data) if data else None

    def shutdown_kernels(self) -> None:
        for session in self.api("GET", "/api/sessions"):
            self.api("DELETE", f"/api/sessions/{session['id']}")
        for kernel in self.api("GET", "/api/kernels"):
            self.api("DELETE", f"/api/kernels/{kernel['id']}")

    # ---- notebooks -------------------------------------------------------------

    def write_notebook(self, name: str, cells: list[str]) -> Path:
        """A notebook of code cells (not run) in the root folder, with the python3 kernel."""
        import nbformat

        nb = nbformat.v4.new_notebook()
        nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
        nb.cells = [nbformat.v4.new_code_cell(source) for source in cells]
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        nbformat.write(nb, str(path))
        return path

    def read_notebook(self, name: str):
        import nbformat

        return nbformat.read(str(self.root / name), as_version=4)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


# Finds the main-area notebook widget of `path`; every page script below starts with it.
_PANEL_JS = """
const app = window.jupyterapp;
const panel = app && Array.from(app.shell.widgets('main')).find(w => w.context && w.context.path === path
    && w.content && w.content.widgets);
"""


class LabPage:
    """A Chromium page on a JupyterLab server, recording what went wrong on it."""

    def __init__(self, lab: JupyterLab, context):
        self.lab = lab
        self.page = context.new_page()
        self.page.set_default_timeout(UI_TIMEOUT_MS)
        self.errors: list[str] = []
        self.console_errors: list[str] = []
        self.page.on("pageerror", lambda exc: self.errors.append(str(exc)))
        self.page.on("console", lambda m: self.console_errors.append(m.text) if m.type == "error" else None)

    def open(self, path: str) -> "LabPage":
        """Open the notebook `path` (relative to the root) in a new workspace; waits until its kernel is idle."""
        url = (f"{self.lab.base_url}lab/workspaces/ws-{uuid.uuid4().hex[:12]}/tree/{quote(path)}"
               f"?token={self.lab.token}")
        self.page.goto(url, wait_until="domcontentloaded")
        self.wait_for(path, "panel && panel.context.isReady && panel.sessionContext.session"
                         " && panel.sessionContext.session.kernel"
                         " && panel.sessionContext.session.kernel.status === 'idle'")
        return self

    def wait_for(self, path: str, condition: str, what: str | None = None) -> None:
        """Wait until the JavaScript `condition` (which sees `app` and `panel`) holds for the notebook `path`."""
        try:
            self.page.wait_for_function(f"path => {{ {_PANEL_JS} return !!({condition}); }}", arg=path,
                                        polling=200, timeout=UI_TIMEOUT_MS)
        except Exception as exc:
            raise JupyterLabError(f"{what or condition} did not happen for {path}: {exc}; page errors "
                                  f"{self.errors}; server log:\n{self.lab.log_tail(1500)}") from None

    def evaluate(self, path: str, body: str, arg: Any = None) -> Any:
        """Run `body` (an async function body that sees `app`, `panel` and `arg`) for the notebook `path`."""
        return self.page.evaluate(f"async ([path, arg]) => {{ {_PANEL_JS} {body} }}", [path, arg])

    def command(self, path: str, command: str, args: dict | None = None) -> None:
        """Run a JupyterLab command with the notebook `path` active."""
        self.evaluate(path, "app.shell.activateById(panel.id); await app.commands.execute(arg[0], arg[1]);",
                      [command, args or {}])

    def _executed(self, path: str, indices: list[int] | None) -> None:
        pick = ("panel.content.widgets" if indices is None
                else f"{json.dumps(indices)}.map(i => panel.content.widgets[i])")
        self.wait_for(path, f"{pick}.every(c => c.model.type !== 'code' || (c.model.executionCount !== null"
                         " && c.model.executionState !== 'running'))"
                         " && panel.sessionContext.session.kernel.status === 'idle'", "running the cells")

    def run_all(self, path: str) -> None:
        self.command(path, "notebook:run-all-cells")
        self._executed(path, None)

    def run_cells(self, path: str, indices: list[int]) -> None:
        """Run the cells at `indices`, one after another in that order."""
        for i in indices:
            self.evaluate(path, "panel.content.activeCellIndex = arg;", i)
            self.command(path, "notebook:run-cell")
            self._executed(path, [i])

    def clear_output(self, path: str, index: int) -> None:
        self.evaluate(path, "panel.content.activeCellIndex = arg;", index)
        self.command(path, "notebook:clear-cell-output")

    def save(self, path: str) -> None:
        self.command(path, "docmanager:save")
        self.wait_for(path, "!panel.context.model.dirty", "saving")

    def close(self, shutdown_kernels: bool = True) -> None:
        """Close the page and, by default, shut the server's kernels down (as closing a notebook for good does).

        A kernel that stays up broadcasts its replies to every page connected to
        it, and a page that reopens the notebook would see messages of the
        closed page's widgets.
        """
        self.page.close()
        if shutdown_kernels:
            self.lab.shutdown_kernels()

    def problems(self, allowed_console: tuple[str, ...] = ()) -> list[str]:
        """Page errors and the console errors that contain none of `allowed_console`."""
        console = [m for m in self.console_errors if not any(a in m for a in allowed_console)]
        return [f"page error: {e}" for e in self.errors] + [f"console error: {m}" for m in console]


def only_loopback(blocked: list[str]):
    """A Playwright route handler that lets requests to 127.0.0.1 through and aborts (and records) the rest."""
    def handle(route) -> None:
        url = route.request.url
        if urlsplit(url).hostname == "127.0.0.1":
            route.continue_()
        else:
            blocked.append(url)
            route.abort()
    return handle
