"""A JupyterLab server in a throw-away home, and Chromium pages that drive it.

``JupyterLab`` starts ``python -m jupyterlab`` of this environment (or of the
interpreter given as ``python``) on 127.0.0.1 with a free port, a random token
and temporary root, config, data, runtime, IPython and MLflow folders, so
nothing of the user's is read or written. The environment's own
``etc/jupyter`` and ``share/jupyter`` stay on the search path: server
extensions installed with the package are enabled, and the kernel ``python3``
is the server's interpreter. ``stop`` shuts the server and its kernels down
with bounded waits and kills what is left by process id.

``LabPage`` is one browser page on the server: it opens a notebook in a fresh
workspace, runs cells through JupyterLab's commands, saves, and records page
errors, console errors, Vue errors (the error handler of every Vue on the page
reports to the console with "[Vue error]"; Vue and Vuetify warnings count too)
and native dialogs. Kernel state is read back from a cell's output: a cell made
by ``state_cell(expression)`` prints the expression's JSON after
``STATE_MARKER``, and ``LabPage.read_state`` / ``LabPage.kernel_state`` parse it.
``screenshot`` keeps an image of the page for review.

JupyterLab may hand widget messages to a kernel subshell, a thread beside the
one that runs cells, so a cell sent after a click can run before the click's
handler. ``LabPage.run_cells`` therefore first waits until the kernel has
handled every widget message the page sent (``wait_for_widgets``).

``JupyterLab.use_mlflow_home`` points the kernels started from then on at an
MLflow folder of their own (the ``lab`` fixture gives each test one), so a
test sees only the data sets, models and results it registered itself. The
kernel spec that carries the folder lies on ``JUPYTER_PATH``: Jupyter searches
that before the environment's ``share/jupyter``, which in a virtual environment
comes before the data folder and holds a ``python3`` spec of its own.
"""

from __future__ import annotations

import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid
import warnings
from pathlib import Path
from typing import Any
from urllib.parse import quote, urlsplit

STARTUP_TIMEOUT_S = 90
STOP_TIMEOUT_S = 15
UI_TIMEOUT_MS = 60_000
# How long the kernel may take to handle the widget messages a page sent.
WIDGETS_TIMEOUT_MS = 120_000

# A line that `state_cell` prints: this marker, then the JSON of a kernel value.
STATE_MARKER = "__trelvo_state__:"

# Console texts that come from Vue or Vuetify (warnings, compiler errors, the error hook below).
VUE_MARKERS = ("[Vue warn]", "[Vue tip]", "[Vue compiler]", "[Vue error]", "[Vuetify]")

# Runs in every page before JupyterLab's own scripts. The widget libraries bring
# their own (production) Vue, which prints no warnings and hands errors of
# render functions, watchers and event handlers to `Vue.config.errorHandler`;
# each Vue constructor found behind a mounted instance gets a handler that
# reports them to the console with a marker the page's recorder picks up.
_VUE_ERROR_HOOK = r"""
(() => {
  const hooked = new WeakSet();
  const hook = (vm) => {
    let ctor = vm && vm.constructor;
    while (ctor && ctor.super) { ctor = ctor.super; }
    if (!ctor || !ctor.config || hooked.has(ctor)) { return; }
    hooked.add(ctor);
    const before = ctor.config.errorHandler;
    ctor.config.errorHandler = function (err, instance, info) {
      const name = instance && instance.$options && (instance.$options.name || instance.$options._componentTag);
      console.error('[Vue error] ' + (info || '') + (name ? ' in <' + name + '>' : '') + ': '
                    + ((err && err.stack) || String(err)));
      if (before) { before.call(this, err, instance, info); }
    };
  };
  const scan = () => {
    document.querySelectorAll('.vuetify-styles, .v-application, [data-app]').forEach(el => {
      if (el.__vue__) { hook(el.__vue__); }
    });
  };
  setInterval(scan, 100);
})();
"""


def state_cell(expression: str) -> str:
    """Source of a code cell that prints `expression`'s value as JSON after `STATE_MARKER` (non-JSON values as repr)."""
    return ("import json as __trelvo_json\n"
            f"print({STATE_MARKER!r} + __trelvo_json.dumps({expression}, default=repr))")


def parse_state(text: str) -> Any:
    """The value that a `state_cell` printed into `text` (its last marker line)."""
    lines = [line for line in text.splitlines() if line.startswith(STATE_MARKER)]
    if not lines:
        raise JupyterLabError(f"no kernel state in the output {text[-1500:]!r}")
    return json.loads(lines[-1][len(STATE_MARKER):])


def _file_name(text: str, limit: int = 120) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "_", text).strip("_")[:limit] or "page"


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
    """A JupyterLab server of this Python environment (or of the interpreter `python`), isolated in `home`.

    The server finds its extensions, settings schemas and server configuration
    under its interpreter's prefix: an environment that only borrows another
    one's site-packages passes that environment's interpreter as `python`.
    """

    def __init__(self, home: Path, python: str | None = None):
        self.home = Path(home)
        self.python = python or sys.executable
        self.root = self.home / "root"
        self.config_dir = self.home / "config"
        self.data_dir = self.home / "data"
        self.kernels_path = self.home / "jupyter-path"
        self.runtime_dir = self.home / "runtime"
        self.ipython_dir = self.home / "ipython"
        self.log_path = self.home / "jupyterlab.log"
        self.token = secrets.token_hex(24)
        self.port = 0
        self.proc: subprocess.Popen | None = None
        self.mlflow_home = self.home / "mlflow"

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
        self._write_kernel_spec()

    def _write_kernel_spec(self) -> None:
        """The kernel "python3" on ``JUPYTER_PATH`` (found before the environment's): this
        interpreter, with ``MLFLOW_HOME`` set to `mlflow_home`."""
        spec = {
            "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
            "display_name": "Python 3 (ipykernel)", "language": "python",
            "metadata": {"debugger": True}, "kernel_protocol_version": "5.5",
            "env": {"MLFLOW_HOME": str(self.mlflow_home)},
        }
        folder = self.kernels_path / "kernels" / "python3"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "kernel.json").write_text(json.dumps(spec), encoding="utf-8")

    def use_mlflow_home(self, folder: Path) -> None:
        """Kernels started from now on keep their MLflow store in `folder`."""
        self.mlflow_home = Path(folder)
        self.mlflow_home.mkdir(parents=True, exist_ok=True)
        self._write_kernel_spec()

    def _env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not k.startswith(_DROPPED_ENV_PREFIXES)}
        env.update(
            JUPYTER_CONFIG_DIR=str(self.config_dir), JUPYTER_DATA_DIR=str(self.data_dir),
            JUPYTER_PATH=str(self.kernels_path),
            JUPYTER_RUNTIME_DIR=str(self.runtime_dir), IPYTHONDIR=str(self.ipython_dir),
            MLFLOW_HOME=str(self.mlflow_home), PYTHONUNBUFFERED="1",
        )
        return env

    def start(self) -> "JupyterLab":
        for attempt in range(3):
            self.port = _free_port()
            self._write_config()
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [self.python, "-m", "jupyterlab", "--no-browser"], cwd=self.root, env=self._env(),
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

    def __init__(self, lab: JupyterLab, context, screenshots: Path | None = None, name: str = "page"):
        self.lab = lab
        self.page = context.new_page()
        self.page.set_default_timeout(UI_TIMEOUT_MS)
        self.errors: list[str] = []
        self.console_errors: list[str] = []
        self.vue_errors: list[str] = []
        self.dialogs: list[str] = []
        self.screenshots = None if screenshots is None else Path(screenshots)
        self.name = name
        self.screenshot_paths: list[Path] = []
        self.path: str | None = None
        self.closed = False
        self.page.add_init_script(_VUE_ERROR_HOOK)
        self.page.on("pageerror", lambda exc: self.errors.append(str(exc)))
        self.page.on("console", self._on_console)
        self.page.on("dialog", self._on_dialog)

    def _on_console(self, message) -> None:
        text = message.text
        if any(marker in text for marker in VUE_MARKERS):
            self.vue_errors.append(text)
        elif message.type == "error":
            self.console_errors.append(text)

    def _on_dialog(self, dialog) -> None:
        self.dialogs.append(f"{dialog.type}: {dialog.message}")
        try:
            dialog.dismiss()
        except Exception:  # the page may be closing
            pass

    def open(self, path: str) -> "LabPage":
        """Open the notebook `path` (relative to the root) in a new workspace; waits until its kernel is idle."""
        url = (f"{self.lab.base_url}lab/workspaces/ws-{uuid.uuid4().hex[:12]}/tree/{quote(path)}"
               f"?token={self.lab.token}")
        self.path = path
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

    def pending_widget_messages(self, path: str) -> list[str]:
        """The widget messages the page sent to the notebook's kernel that the kernel has not
        finished handling (JupyterLab keeps each until the kernel reports "idle" for it)."""
        return self.evaluate(path, """
            const kernel = panel && panel.sessionContext.session && panel.sessionContext.session.kernel;
            const futures = kernel && kernel._futures;
            if (!futures) { return []; }
            return Array.from(futures.values()).map(f => f.msg && f.msg.header)
                .filter(h => h && h.msg_type.startsWith('comm_')).map(h => h.msg_type + ' ' + h.msg_id);""")

    def wait_for_widgets(self, path: str) -> None:
        """Wait until the kernel has handled every widget message the page sent so far.

        A widget's state waiting in the page for an earlier message of the same
        widget goes out when that one is answered, so it is waited for too.
        """
        try:
            self.page.wait_for_function(
                f"""path => {{ {_PANEL_JS}
                    const kernel = panel && panel.sessionContext.session && panel.sessionContext.session.kernel;
                    const futures = kernel && kernel._futures;
                    return !futures || Array.from(futures.values()).every(
                        f => !(f.msg && f.msg.header && f.msg.header.msg_type.startsWith('comm_')));
                }}""", arg=path, polling=100, timeout=WIDGETS_TIMEOUT_MS)
        except Exception as exc:
            raise JupyterLabError(f"the kernel did not handle the widget messages "
                                  f"{self.pending_widget_messages(path)} of {path}: {exc}; server log:\n"
                                  f"{self.lab.log_tail(1500)}") from None

    def run_all(self, path: str) -> None:
        self.wait_for_widgets(path)
        self.command(path, "notebook:run-all-cells")
        self._executed(path, None)

    def run_cells(self, path: str, indices: list[int]) -> None:
        """Run the cells at `indices`, one after another in that order, once the kernel has
        handled the widget messages the page sent before."""
        for i in indices:
            self.wait_for_widgets(path)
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
        self.keep_screenshot()
        self.closed = True
        self.page.close()
        if shutdown_kernels:
            self.lab.shutdown_kernels()

    def problems(self, allowed_console: tuple[str, ...] = ()) -> list[str]:
        """Page errors, native dialogs, and the console and Vue errors that contain none of `allowed_console`."""
        def kept(messages):
            return [m for m in messages if not any(a in m for a in allowed_console)]

        return ([f"page error: {e}" for e in self.errors] + [f"dialog: {d}" for d in self.dialogs]
                + [f"vue error: {m}" for m in kept(self.vue_errors)]
                + [f"console error: {m}" for m in kept(self.console_errors)])

    # ---- review and kernel state ---------------------------------------------------

    def screenshot(self, label: str) -> Path:
        """Save an image of the page as "<page name>-<label>.png" in the screenshot folder.

        Without a folder (a page made outside the ``lab`` fixture) the images go
        under the server's home.
        """
        folder = self.screenshots or Path(self.lab.home) / "screenshots"
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / f"{_file_name(self.name + '-' + label)}.png"
        self.page.screenshot(path=str(target))
        self.screenshot_paths.append(target)
        return target

    def keep_screenshot(self) -> Path | None:
        """The end-of-test image of this page (once; a page that cannot be drawn any more is skipped with a warning)."""
        if self.closed or self.screenshots is None:
            return None
        try:
            return self.screenshot(f"end-{self.path or 'blank'}")
        except Exception as exc:
            warnings.warn(f"no screenshot of {self.path}: {exc}", stacklevel=2)
            return None

    def output(self, index: int):
        """Playwright locator of the output area of cell `index` of the notebook shown on the page."""
        return (self.page.locator(".jp-NotebookPanel:not(.lm-mod-hidden) .jp-Notebook .jp-Cell").nth(index)
                .locator(".jp-Cell-outputArea"))

    def cell_outputs(self, path: str, index: int) -> list[dict]:
        """The outputs of cell `index` of the notebook `path`, as nbformat dicts (from the page, unsaved)."""
        return self.evaluate(path, "return panel.content.widgets[arg].model.outputs.toJSON();", index)

    def cell_text(self, path: str, index: int) -> str:
        """The text that cell `index` printed or displayed as plain text; a raised error fails here."""
        parts = []
        for out in self.cell_outputs(path, index):
            kind = out.get("output_type")
            if kind == "error":
                raise JupyterLabError(f"cell {index} of {path} raised {out.get('ename')}: {out.get('evalue')}\n"
                                      + "\n".join(out.get("traceback", []))[-3000:])
            if kind == "stream":
                text = out.get("text", "")
                parts.append("".join(text) if isinstance(text, list) else text)
            elif "text/plain" in out.get("data", {}):
                text = out["data"]["text/plain"]
                parts.append("".join(text) if isinstance(text, list) else text)
        return "\n".join(parts)

    def read_state(self, path: str, index: int) -> Any:
        """The value that the `state_cell` at `index` printed when it last ran."""
        return parse_state(self.cell_text(path, index))

    def append_cell(self, path: str, source: str) -> int:
        """Add a code cell holding `source` at the end of the notebook (unsaved); returns its index."""
        return self.evaluate(path, """
            const model = panel.content.model;
            const index = model.cells.length;
            model.sharedModel.insertCell(index, {cell_type: 'code', source: arg});
            return index;""", source)

    def run_code(self, path: str, source: str) -> int:
        """Append a cell holding `source`, run it in the notebook's kernel and return its index."""
        index = self.append_cell(path, source)
        self.run_cells(path, [index])
        return index

    def kernel_state(self, path: str, expression: str) -> Any:
        """Evaluate `expression` in the notebook's kernel (in a new last cell) and return its value from JSON.

        The cell runs once the kernel has handled every widget message the page
        sent before (`wait_for_widgets`), so the effect of a click is visible here.
        """
        return self.read_state(path, self.run_code(path, state_cell(expression)))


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
