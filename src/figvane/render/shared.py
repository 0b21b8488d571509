"""The chart library carried once by the cell outputs of a kernel whose page the server does not serve it to.

In a kernel that the Jupyter server with figvane's extension did not start (a
notebook executed headless by nbclient or nbconvert, another notebook front
end, a kernel started by hand) the page has no route to fetch the library
from, so some output has to carry it. Here the first chart that a cell
execution draws carries the library (ECharts and figvane's runtime; ECharts GL
with the first 3-D chart), and later charts of the kernel only draw with it:
their loader waits for the library on the page (the carrying output may be
further down, or shown later), then tries the Jupyter server's route, and
says in the chart's place how to draw it where neither is there.

The kernel carries the library anew when the output that held it may be gone:
when the cell that carried it is run again (front ends that send cell ids),
when the execution that made it failed, or when it cleared its outputs.

Only outputs of a cell execution on the kernel's main thread share the
library, and only those that go to the cell itself: charts drawn into an
ipywidgets ``Output`` (dashboard panels), in widget callbacks, from other
threads, inside ``self_contained_outputs()``, or outside a kernel (a script,
a terminal IPython) embed it as before.
"""

from __future__ import annotations

import contextlib
import sys
import threading
from typing import Iterator

CORE = "core"  # ECharts and figvane's runtime
GL = "gl"  # ECharts GL

_lock = threading.Lock()
# group -> (message id of the execution that carried it, its cell id or None)
_carriers: dict[str, tuple[str, str | None]] = {}
_hooked: set[int] = set()
_forced = threading.local()


@contextlib.contextmanager
def self_contained_outputs() -> Iterator[None]:
    """Within this block, notebook outputs that would share the library embed it (e.g. for widget outputs)."""
    depth = getattr(_forced, "depth", 0)
    _forced.depth = depth + 1
    try:
        yield
    finally:
        _forced.depth = depth


def _kernel_shell():
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return None
    shell = ipython.get_ipython()
    if shell is None or getattr(shell, "kernel", None) is None or not hasattr(shell, "get_parent"):
        return None
    return shell


def _execution(shell) -> tuple[str, str | None] | None:
    """(message id, cell id) of the cell execution being run, or None outside one."""
    try:
        parent = shell.get_parent() or {}
    except Exception:
        return None
    header = parent.get("header") or {}
    if header.get("msg_type") != "execute_request" or not header.get("msg_id"):
        return None
    cell_id = (parent.get("metadata") or {}).get("cellId")
    return str(header["msg_id"]), (str(cell_id) if cell_id else None)


def _captured_by_widget(msg_id: str) -> bool:
    """Whether an ipywidgets Output is capturing the displays of this execution."""
    widget = sys.modules.get("ipywidgets.widgets.widget")
    output = sys.modules.get("ipywidgets.widgets.widget_output")
    if widget is None or output is None:
        return False
    instances = getattr(widget, "_instances", None) or getattr(widget.Widget, "widgets", None) or {}
    try:
        values = list(instances.values())
    except Exception:
        return False
    return any(isinstance(w, output.Output) and getattr(w, "msg_id", "") == msg_id for w in values)


def _forget(match) -> None:
    with _lock:
        for group in [g for g, carrier in _carriers.items() if match(carrier)]:
            del _carriers[group]


def _install_hooks(shell) -> None:
    if id(shell) in _hooked:
        return
    _hooked.add(id(shell))

    def pre_run_cell(info) -> None:
        # The cell that carried the library runs again: its outputs are replaced.
        cell_id = getattr(info, "cell_id", None)
        if cell_id:
            _forget(lambda carrier: carrier[1] == str(cell_id))

    def post_run_cell(result) -> None:
        # A failed execution may not have shown what it made.
        if getattr(result, "success", True):
            return
        current = _execution(shell)
        if current is not None:
            _forget(lambda carrier: carrier[0] == current[0])

    def on_publish(msg):
        # An execution that clears its outputs may have removed the carrying one.
        if isinstance(msg, dict) and (msg.get("header") or {}).get("msg_type") == "clear_output":
            parent = (msg.get("parent_header") or {}).get("msg_id")
            if parent:
                _forget(lambda carrier: carrier[0] == parent)
        return msg

    try:
        shell.events.register("pre_run_cell", pre_run_cell)
        shell.events.register("post_run_cell", post_run_cell)
    except Exception:
        pass
    register = getattr(getattr(shell, "display_pub", None), "register_hook", None)
    if register is not None:
        try:
            register(on_publish)
        except Exception:
            pass


def groups_to_carry(needs_gl: bool) -> set[str] | None:
    """The library groups the next notebook output should carry: None to embed the whole library as
    a self-contained output, else the (possibly empty) set of groups not yet carried."""
    if getattr(_forced, "depth", 0) or threading.current_thread() is not threading.main_thread():
        return None
    shell = _kernel_shell()
    if shell is None:
        return None
    current = _execution(shell)
    if current is None or _captured_by_widget(current[0]):
        return None
    _install_hooks(shell)
    msg_id, cell_id = current
    wanted = (CORE, GL) if needs_gl else (CORE,)
    carry = set()
    with _lock:
        for group in wanted:
            carrier = _carriers.get(group)
            # A carrier made by an earlier run of this same cell is gone with that run's outputs.
            if carrier is None or (cell_id is not None and carrier[1] == cell_id and carrier[0] != msg_id):
                carry.add(group)
                _carriers[group] = current
    return carry


def reset() -> None:
    """Forget which outputs carried the library (the next output carries it again)."""
    with _lock:
        _carriers.clear()
