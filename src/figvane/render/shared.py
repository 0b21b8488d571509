"""The chart library carried once by the cell outputs of a kernel whose page the server does not serve it to.

In a kernel that the Jupyter server with figvane's extension did not start (a
notebook executed headless by nbclient or nbconvert, another notebook front
end, a kernel started by hand) the page has no route to fetch the library
from, so some output has to carry it. A chart built in a cell execution leaves
a slot in its HTML that names the library groups it needs (ECharts and
figvane's runtime; ECharts GL for a 3-D chart). The library is put in when the
output is sent to the front end, not when the chart is built: the first chart
output sent carries each group, and later outputs only draw with it (a chart
built and kept, shown later or never, does not take the library from the
charts shown before it). Their loader waits for the library on the page (the
carrying output may be further down, or shown later), then tries the Jupyter
server's route, and says in the chart's place how to draw it where neither is
there.

The kernel carries the library anew when the output that held it may be gone:
when the cell that carried it is run again (front ends that send cell ids),
when the execution that sent it failed, when it cleared its outputs, or when
an update of its display id replaces it (that update, when it holds a chart,
carries it again).

Only outputs of a cell execution on the kernel's main thread share the
library, and only those that go to the cell itself: charts drawn into an
ipywidgets ``Output`` (dashboard panels), in widget callbacks, from other
threads, inside ``self_contained_outputs()``, or outside a kernel (a script,
a terminal IPython) embed it as before; so does a chart built in a cell and
sent anywhere else, whose slots are filled with the whole library it needs.
The kernel keeps its output hooks per thread: the hook is put into another
thread at that thread's first output, so that an update or a clear sent from
there that removes the carrying output is known. Some outputs pass no hook at
all (one appended to a widget's outputs), so the text of a displayed ``HTML``
object already carries the groups its slots name (IPython's HTML printer puts
them in, in whichever thread displays it) and the hook takes out what an
earlier output carries: a chart built in a cell and shown from another thread,
or appended to a widget's outputs, carries the library itself.

Every chart output that the kernel sends gets an element of its own: an output
holding a chart element whose id the kernel has sent before (one chart shown
twice) is sent with a new id for that element.
"""

from __future__ import annotations

import contextlib
import functools
import sys
import threading
import uuid
from typing import Iterator, NamedTuple

from . import html as _html

CORE = "core"  # ECharts and figvane's runtime
GL = "gl"  # ECharts GL


class _Home(NamedTuple):
    """Where an output lives: the cell execution that sent it, its cell id, its display id."""

    msg_id: str
    cell_id: str | None
    display_id: str | None = None


_lock = threading.Lock()
# group -> the output that carried it
_carriers: dict[str, _Home] = {}
# display id -> where its output lives, None where it is not a cell's own output (a widget's)
_displays: dict[str, _Home | None] = {}
# element ids of the charts in outputs the kernel has sent
_sent_ids: set[str] = set()
_hooked: set[int] = set()
_forced = threading.local()
_SLOT_MARK = "<!--figvane-library:"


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


def _cell_output_home(shell, parent_id: str | None) -> _Home | None:
    """Where an output being sent now lives, when it goes to the cell being run; None otherwise."""
    if getattr(_forced, "depth", 0) or threading.current_thread() is not threading.main_thread():
        return None
    current = _execution(shell)
    if current is None or (parent_id is not None and parent_id != current[0]) or _captured_by_widget(current[0]):
        return None
    return _Home(*current)


def _fill_slots(markup: str, home: _Home | None, between=None) -> str:
    """The output's library slots filled, or emptied where they carry a group: with the groups no output sent
    before carries, for a cell's own output (`home`); for any other output, each group its charts need, once.
    The text between the slots is passed through `between`."""
    put: set[str] = set()

    def fill(text: str, needed: set[str]) -> str:
        if home is None:
            groups = needed - put
            put.update(groups)
            return _html.library_script(groups)
        groups = set()
        with _lock:
            for group in sorted(needed):
                carrier = _carriers.get(group)
                # A carrier sent by an earlier run of the same cell is gone with that run's outputs.
                if carrier is None or (home.cell_id is not None and carrier.cell_id == home.cell_id
                                       and carrier.msg_id != home.msg_id):
                    groups.add(group)
                    _carriers[group] = home
        return _html.library_script(groups)

    return _html.replace_marks(markup, fill, between)


def _own_elements():
    """A function giving the text of one output a new id for each chart element whose id an output sent before
    (or this one) holds."""
    renamed: dict[str, str] = {}

    def rename(match) -> str:
        prefix, dom_id = match.group(1), match.group(2)
        if prefix.startswith("<div"):
            with _lock:
                fresh = dom_id in _sent_ids
                new_id = "figvane-" + uuid.uuid4().hex if fresh else dom_id
                _sent_ids.add(new_id)
            renamed[dom_id] = new_id
        return f'{prefix}{renamed.get(dom_id, dom_id)}"'

    return lambda text: _html.ELEMENT_ID.sub(rename, text)


def _on_output(shell, msg):
    """Puts the library into a chart output as it is sent to the front end, and gives its charts their own
    elements; forgets the carrying output when it may be gone."""
    if not isinstance(msg, dict):
        return msg
    kind = (msg.get("header") or {}).get("msg_type")
    parent_id = (msg.get("parent_header") or {}).get("msg_id")
    if kind == "clear_output":
        # An execution that clears its outputs may have removed the carrying one.
        if parent_id:
            _forget(lambda carrier: carrier.msg_id == parent_id)
        return msg
    if kind not in ("display_data", "execute_result", "update_display_data"):
        return msg
    content = msg.get("content") or {}
    display_id = (content.get("transient") or {}).get("display_id")
    data = content.get("data")
    markup = data.get("text/html") if isinstance(data, dict) else None
    charts = isinstance(markup, str) and "figvane-chart" in markup
    if kind == "update_display_data" and display_id is not None:
        # The update replaces every output of the display id, wherever those are.
        _forget(lambda carrier: carrier.display_id == display_id)
    if not charts and (display_id is None or kind == "update_display_data"):
        return msg
    home = _cell_output_home(shell, parent_id)
    if kind == "update_display_data":
        with _lock:
            where = _displays.get(display_id)
        home = None if home is None or where is None else where._replace(display_id=display_id)
    elif display_id is not None:
        with _lock:
            _displays[display_id] = None if home is None else home._replace(display_id=display_id)
        if home is not None:
            home = home._replace(display_id=display_id)
    if charts:
        # The library's own text (in slots that carry it) is not looked through for chart elements.
        data["text/html"] = _fill_slots(markup, home, _own_elements())
    return msg


def _carrying(previous):
    """The HTML printer of IPython's ``HTML`` objects: the text of one whose charts leave slots for the
    library carries the groups they name (``carry_slots``), whichever thread displays it. The output hook
    of the main thread takes out again what an earlier output carries; an output that leaves where the
    hook does not see it (shown from another thread, appended to a widget's outputs) draws by itself."""

    def printer(obj):
        data = previous(obj) if previous is not None else obj._repr_html_()
        try:
            if isinstance(data, str) and _SLOT_MARK in data:
                return _html.carry_slots(data)
            if isinstance(data, tuple) and data and isinstance(data[0], str) and _SLOT_MARK in data[0]:
                return (_html.carry_slots(data[0]), *data[1:])
        except Exception:
            pass
        return data

    return printer


def _install_printer(shell) -> None:
    formatter = (getattr(getattr(shell, "display_formatter", None), "formatters", None) or {}).get("text/html")
    if formatter is None:
        return
    try:
        from IPython.display import HTML

        formatter.for_type(HTML, _carrying(formatter.for_type(HTML)))
    except Exception:
        pass


def _install_hooks(shell) -> None:
    if id(shell) in _hooked:
        return
    _hooked.add(id(shell))
    _install_printer(shell)

    def pre_run_cell(info) -> None:
        # The cell that carried the library runs again: its outputs are replaced.
        cell_id = getattr(info, "cell_id", None)
        if cell_id:
            _forget(lambda carrier: carrier.cell_id == str(cell_id))

    def post_run_cell(result) -> None:
        # A failed execution may not have shown what it made.
        if getattr(result, "success", True):
            return
        current = _execution(shell)
        if current is not None:
            _forget(lambda carrier: carrier.msg_id == current[0])

    def on_output(msg):
        try:
            return _on_output(shell, msg)
        except Exception:
            return msg

    try:
        shell.events.register("pre_run_cell", pre_run_cell)
        shell.events.register("post_run_cell", post_run_cell)
    except Exception:
        pass
    # Outputs of display() (and their updates) and a cell's result; the hooks are those of this thread.
    for publisher in (getattr(shell, "display_pub", None), getattr(shell, "displayhook", None)):
        register = getattr(publisher, "register_hook", None)
        if register is not None:
            try:
                register(on_output)
            except Exception:
                pass
    _hook_other_threads(getattr(shell, "display_pub", None), on_output)


def _hook_other_threads(publisher, hook) -> None:
    """Have `hook` also see what other threads send through `publisher` (display(), its updates,
    clear_output()), whose hooks are kept per thread: it is registered in a thread at the thread's first
    output, so that an update or a clear from there that removes the carrying output is known."""
    register = getattr(publisher, "register_hook", None)
    if register is None:
        return
    hooked = threading.local()

    def sending(method):
        @functools.wraps(method)
        def send(*args, **kwargs):
            if threading.current_thread() is not threading.main_thread() and not getattr(hooked, "done", False):
                hooked.done = True
                try:
                    register(hook)
                except Exception:
                    pass
            return method(*args, **kwargs)

        return send

    for name in ("publish", "clear_output"):
        method = getattr(publisher, name, None)
        if callable(method):
            try:
                setattr(publisher, name, sending(method))
            except Exception:
                pass


def _main_thread_kernel_shell():
    if threading.current_thread() is not threading.main_thread():
        return None
    return _kernel_shell()


def watch_outputs() -> None:
    """In a kernel's main thread, have the chart outputs it sends get elements of their own."""
    shell = _main_thread_kernel_shell()
    if shell is not None:
        _install_hooks(shell)


def shares_library() -> bool:
    """Whether the notebook output being built now leaves the library to the output the kernel sends first
    (True) or embeds the whole library as a self-contained output (False)."""
    if getattr(_forced, "depth", 0):
        return False
    shell = _main_thread_kernel_shell()
    if shell is None:
        return False
    current = _execution(shell)
    if current is None or _captured_by_widget(current[0]):
        return False
    _install_hooks(shell)
    return True


def reset() -> None:
    """Forget which outputs carried the library (the next output carries it again)."""
    with _lock:
        _carriers.clear()
