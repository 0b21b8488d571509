"""File input widget of the dashboard and the reader of the files it holds.

`TrelvoFileInput` lets the user choose files in the browser. The browser keeps
the contents; the kernel only learns each file's name, size, modification time
and media type (the synchronised trait `file_info`). Kernel-side code reads a
file through a `ClientSideFile` (from `TrelvoFileInput.get_files`), an
ordinary seekable binary stream: every read sends one request for a byte range
to the browser, which answers with chunks of at most 2 MiB, each one binary
buffer carrying the id of the reader that asked.

A read runs inside a cell or a widget handler, on the kernel's own thread, and
the chunks come back as widget messages. While it waits, the reader therefore
takes the main shell's incoming requests itself (`process_messages`): widget
messages (comm_open, comm_msg, comm_close) are handled at once, every other
request (cell executions among them) is kept, in arrival order, and handed
back to the kernel when the outermost read ends, so it runs afterwards as if
it had waited in the queue. Around each pump the kernel's record of the
request being handled and the output targets are saved and put back, so
output keeps going to the cell or event that started the read.

Only CSV files are read (judged by the name's ".csv" extension: browsers
report different media types for CSV, or none), and only up to a size limit,
200 MB (1 MB = 1,000,000 bytes, as the file input displays sizes) unless the
environment variable ``TRELVO_UPLOAD_LIMIT_MB`` or the widget's
``upload_limit_mb`` says otherwise. Both are checked against the size the
browser reported before anything is requested. The browser's file name is
only ever compared as text, never used as a path.
"""

from __future__ import annotations

import asyncio
import copy
import inspect
import io
import logging
import math
import os
import sys
import threading
from collections.abc import Mapping

import IPython
import ipyvuetify
import traitlets

from trelvo.utils.typecheck import check_types

try:
    import nest_asyncio
    has_nest_asyncio = True
except ModuleNotFoundError:
    nest_asyncio = None
    has_nest_asyncio = False

__all__ = [
    "TrelvoFileInput", "ClientSideFile", "process_messages", "set_parent_sink",
    "CHUNK_SIZE", "DEFAULT_UPLOAD_LIMIT_MB", "UPLOAD_LIMIT_ENV", "upload_limit_bytes",
]

log = logging.getLogger(__name__)

#: The id of the next reader; unique among all readers of all widgets.
chunk_listener_id = 0

#: Largest chunk the browser sends, and the kernel accepts, per upload call.
CHUNK_SIZE = 2 * 1024 * 1024
#: Default largest file that may be read, in MB of 1,000,000 bytes.
DEFAULT_UPLOAD_LIMIT_MB = 200
#: Environment variable that overrides the default limit (a positive number of MB).
UPLOAD_LIMIT_ENV = "TRELVO_UPLOAD_LIMIT_MB"
_MB = 1_000_000

_SLEEP_STEP = 0.01
_CSV_SUFFIX = ".csv"
_WIDGET_MESSAGES = frozenset({"comm_open", "comm_msg", "comm_close"})

NEST_ASYNCIO_MESSAGE = (
    "nest_asyncio is required for FileInput when an event loop is already running in the current "
    "thread, please run 'pip install nest_asyncio'.")


# ---------------------------------------------------------------------------
# Upload policy
# ---------------------------------------------------------------------------

def _positive_mb(value, source: str) -> float:
    try:
        mb = float(value)
    except (TypeError, ValueError):
        mb = math.nan
    if isinstance(value, bool) or not math.isfinite(mb) or mb <= 0:
        raise ValueError(f"{source} must be a positive number of megabytes, got {value!r}")
    return mb


def upload_limit_bytes(limit_mb=None) -> int:
    """The largest file size that may be read, in bytes.

    `limit_mb` (when given) wins over the environment variable
    ``TRELVO_UPLOAD_LIMIT_MB``, which wins over `DEFAULT_UPLOAD_LIMIT_MB`.
    """
    if limit_mb is not None:
        mb = _positive_mb(limit_mb, "upload_limit_mb")
    else:
        env = os.environ.get(UPLOAD_LIMIT_ENV)
        mb = DEFAULT_UPLOAD_LIMIT_MB if env is None or not env.strip() else _positive_mb(env.strip(), UPLOAD_LIMIT_ENV)
    return int(mb * _MB)


def _format_mb(nbytes: float) -> str:
    return f"{nbytes / _MB:.10g} MB"


def _reported_size(entry):
    """The "size" of a `file_info` entry when it is a non-negative integer, else None."""
    size = entry.get("size") if isinstance(entry, Mapping) else None
    return size if type(size) is int and size >= 0 else None


def _is_int(value) -> bool:
    return type(value) is int


# ---------------------------------------------------------------------------
# The widget
# ---------------------------------------------------------------------------

_TEMPLATE = r"""
<template>
  <div>
    <v-file-input
      v-model="myfiles"
      show-size
      show-counter
      outlined
      clearable
      dense
      chips
      :disabled="disabled"
      :multiple="multiple"
      :counter="multiple"
      :webkitdirectory="directory"
      :directory="directory"
      :accept="accept"
      :class="class_"
      :style="style_"
      :loading="loading"
      :hide-details="hide_details"
      :show-size="show_size"
      :placeholder="placeholder"
      @change="setFiles"
    ></v-file-input>
    <v-progress-linear
      v-if="(total_progress > 0 || progress_indeterminate) && show_progress"
      :indeterminate="progress_indeterminate"
      :value="progress_indeterminate ? 0 : total_progress"
    ></v-progress-linear>
  </div>
</template>
<script>
module.exports = {
  created() {
    this.chunk_size = 2 * 1024 * 1024;
  },
  methods: {
    setFiles(e) {
      if (!e) {
        this.native_file_info = [];
        this.file_info = [];
        return;
      }
      this.native_file_info = (e instanceof File) ? [e] : e;
      this.file_info = this.native_file_info.map(f => ({
        name: f.name, size: f.size, lastModified: f.lastModified, type: f.type,
      }));
    },
    jupyter_clear() {
      this.myfiles = undefined;
      this.setFiles(false);
    },
    jupyter_read(request) {
      const id = request.id;
      const file_index = request.file_index;
      let remaining = request.length;
      let position = request.offset;
      const send = async () => {
        while (remaining > 0) {
          const length = Math.min(remaining, this.chunk_size);
          const file = this.native_file_info[file_index];
          const bytes = await file.slice(position, position + length).arrayBuffer();
          this.upload({id: id, file_index: file_index, offset: position, length: length}, [bytes]);
          remaining -= length;
          position += length;
        }
      };
      send().catch(err => console.warn("file upload stopped:", err));
    },
  },
};
</script>
"""


class TrelvoFileInput(ipyvuetify.VuetifyTemplate):
    """A file chooser whose files stay in the browser until a reader asks for their bytes."""

    data = traitlets.Unicode("{myfiles: undefined}").tag(sync=True)
    file_info = traitlets.List().tag(sync=True)
    version = traitlets.Int(0).tag(sync=True)
    multiple = traitlets.Bool(True).tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)
    directory = traitlets.Bool(False).tag(sync=True)
    accept = traitlets.Unicode("").tag(sync=True)
    total_progress = traitlets.Int(0).tag(sync=True)
    show_progress = traitlets.Bool(False).tag(sync=True)
    progress_indeterminate = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    loading = traitlets.Bool(False).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    show_size = traitlets.Bool(False).tag(sync=True)
    placeholder = traitlets.Unicode("").tag(sync=True)

    total_size_inner = 0
    total_progress_inner = 0

    def __init__(self, **kwargs):
        limit = kwargs.pop("upload_limit_mb", None)
        if limit is not None:
            _positive_mb(limit, "upload_limit_mb")
        #: Largest file its readers read, in MB; None means the module's setting.
        self.upload_limit_mb = limit
        self.chunk_listeners = {}
        self.stats = []
        super().__init__(**kwargs)

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE

    # ---- change notification --------------------------------------------

    @traitlets.observe("file_info")
    def _file_info_changed(self, change):
        self.version += 1
        self.reset_stats()
        handler = getattr(self, "vue_change_func", None)
        if handler is not None:
            handler(self.file_info)

    @check_types
    def on_event(self, event: str, func):
        """Call ``func(widget, "change", file_info)`` at every change of the selection."""
        if event != "change":
            raise ValueError(f"Unsupported event {event!r}: only 'change' can be handled")

        def handler(data):
            func(self, event, data)

        self.vue_change_func = handler

    # ---- files ---------------------------------------------------------------

    @check_types
    def get_files(self, timeout: float = 30):
        """One entry per chosen file: a copy of its `file_info` entry with a new reader under "file_obj"."""
        files = []
        for index in range(len(self.file_info)):
            entry = copy.deepcopy(self.file_info[index])
            entry["file_obj"] = ClientSideFile(self, index, timeout=timeout)
            files.append(entry)
        return files

    def clear(self):
        """Empty the statistics and ask the browser to drop its selection."""
        self.reset_stats()
        self.send({"method": "clear", "args": []})

    # ---- upload statistics -------------------------------------------------

    def reset_stats(self):
        self.stats = [0] * len(self.file_info)
        self.total_progress_inner = 0
        self.total_progress = 0
        self.total_size_inner = sum(_reported_size(entry) or 0 for entry in self.file_info)

    @check_types
    def update_stats(self, file_index: int, bytes_read: int):
        """Count `bytes_read` more bytes of file `file_index`; publish the percent when it changes."""
        if not 0 <= file_index < len(self.stats):
            return
        self.stats[file_index] += bytes_read
        if self.total_size_inner <= 0:
            return
        percent = round(sum(self.stats) / self.total_size_inner * 100)
        if percent != self.total_progress_inner:
            self.total_progress_inner = percent
            self.total_progress = percent

    # ---- chunks from the browser ----------------------------------------------

    def vue_upload(self, content, buffers=None):
        """One chunk of a file, sent by the browser in answer to a reader's request."""
        reader_id = content.get("id") if isinstance(content, dict) else None
        if not _is_int(reader_id):
            log.warning("Refused an uploaded chunk without a reader id")
            return
        reader = self.chunk_listeners.get(reader_id)
        if reader is None:
            return
        if reader.version != self.version:
            del self.chunk_listeners[reader_id]
            return
        if not isinstance(buffers, (list, tuple)) or len(buffers) != 1:
            log.warning("Refused an uploaded chunk for reader %d: expected one binary buffer", reader_id)
            return
        reader.handle_chunk(content, buffers[0])


# ---------------------------------------------------------------------------
# The reader
# ---------------------------------------------------------------------------

def _writable_bytes(buffer) -> memoryview:
    view = memoryview(buffer)
    if view.readonly:
        raise TypeError("readinto() needs a writable buffer")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


class ClientSideFile(io.RawIOBase):
    """A readable, seekable binary stream over one file chosen in a `TrelvoFileInput`."""

    @check_types
    def __init__(self, widget, file_index: int, timeout: float = 30):
        global chunk_listener_id
        super().__init__()
        if not math.isfinite(timeout) or timeout < 0:
            raise ValueError(f"timeout must be a non-negative number of seconds, got {timeout!r}")
        files = widget.file_info
        if not 0 <= file_index < len(files):
            raise IndexError(f"file index {file_index} out of range for {len(files)} chosen file(s)")
        entry = files[file_index]
        size = _reported_size(entry)
        if size is None:
            raised = entry.get("size") if isinstance(entry, Mapping) else None
            raise ValueError(f"The browser reported the size of file {file_index} as {raised!r}, "
                             "which is not a non-negative integer")
        self.id = chunk_listener_id
        self.widget = widget
        self.version = widget.version
        self.file_index = file_index
        self.timeout = timeout
        self.valid = True
        self.offset = 0
        self.size = size
        self.chunk_queue = []
        self._name = entry.get("name")
        self._request = None      # [file_index, next expected offset, end] of the request in flight
        self._reading = False
        widget.chunk_listeners[self.id] = self
        chunk_listener_id += 1

    def readable(self):
        return True

    def seekable(self):
        return True

    @check_types
    def seek(self, offset: int, whence: int = io.SEEK_SET):
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self.offset + offset
        elif whence == io.SEEK_END:
            position = self.size + offset
        else:
            raise ValueError("whence " + str(whence) + " invalid")
        if position < 0:
            raise ValueError(f"negative seek position {position}")
        self.offset = position
        return position

    def tell(self):
        return self.offset

    def readall(self):
        return self.read(max(self.size - self.offset, 0))

    # ---- reading -------------------------------------------------------------

    def _check_allowed(self):
        name = self._name
        if not isinstance(name, str) or not name.lower().endswith(_CSV_SUFFIX):
            raise ValueError(f"File {name!r} is not a CSV file: only files named *.csv can be uploaded")
        limit = upload_limit_bytes(getattr(self.widget, "upload_limit_mb", None))
        if self.size > limit:
            raise ValueError(f"File {name!r} is {_format_mb(self.size)}, above the upload limit of "
                             f"{_format_mb(limit)}")

    def readinto(self, buffer):
        if not self.valid:
            raise Exception("Invalid file state")
        if self._reading:
            raise RuntimeError("This file is already being read; wait until that read has finished")
        self._check_allowed()
        view = _writable_bytes(buffer)
        remaining = max(self.size - self.offset, 0)
        n = min(len(view), remaining)
        inbox = _current_inbox()
        self._request = [self.file_index, self.offset, self.offset + n]
        self.chunk_queue.clear()
        try:
            self.widget.send({"method": "read", "args": [
                {"file_index": self.file_index, "offset": self.offset, "length": n, "id": self.id}]})
            try:
                asyncio.get_running_loop()
                running = True
            except RuntimeError:
                running = False
            if running:
                if not has_nest_asyncio:
                    raise RuntimeError(NEST_ASYNCIO_MESSAGE)
                nest_asyncio.apply()
            self._reading = True
            if inbox is not None:
                inbox.hold()
            try:
                asyncio.run(self._receive(view, n))
            finally:
                if inbox is not None:
                    inbox.release()
        finally:
            self._reading = False
            self._request = None
            self.chunk_queue.clear()
        return n

    async def _receive(self, view, n):
        step_limit = self.timeout / _SLEEP_STEP
        bytes_read = 0
        while bytes_read < n:
            iterations = 0
            while not self.chunk_queue:
                iterations += 1
                if self.version != self.widget.version:
                    self.valid = False
                    raise Exception("File changed")
                if iterations > step_limit:
                    self.valid = False
                    raise Exception("Timeout")
                await asyncio.sleep(_SLEEP_STEP)
                await process_messages()
            chunk = self.chunk_queue[0]
            count = chunk["length"]
            view[bytes_read:bytes_read + count] = chunk["buffer"]
            del self.chunk_queue[0]
            bytes_read += count
            self.offset += count
            if self.version == self.widget.version:
                self.widget.update_stats(self.file_index, count)
            await process_messages()

    def handle_chunk(self, content, buffer):
        """Queue one chunk of the request in flight; refuse chunks that are not its next bytes."""
        problem = self._chunk_problem(content, buffer)
        if problem:
            log.warning("Refused an uploaded chunk for reader %d: %s", self.id, problem)
            return
        content["buffer"] = buffer
        self._request[1] += content["length"]
        self.chunk_queue.append(content)

    def _chunk_problem(self, content, buffer):
        if not self.valid or self._request is None:
            return "no read of this file is waiting for it"
        fields = [content.get(key) for key in ("file_index", "offset", "length")]
        if not all(_is_int(value) for value in fields):
            return "its file index, offset and length must be integers"
        file_index, offset, length = fields
        wanted_index, expected, end = self._request
        if file_index != wanted_index:
            return f"it belongs to file {file_index}, not {wanted_index}"
        if offset != expected:
            return f"it starts at byte {offset}, the next expected byte is {expected}"
        if not 0 < length <= CHUNK_SIZE:
            return f"its length {length} is not between 1 and {CHUNK_SIZE} bytes"
        if offset + length > end:
            return f"it ends at byte {offset + length}, beyond the requested end {end}"
        try:
            nbytes = memoryview(buffer).nbytes
        except TypeError:
            return "its buffer holds no bytes"
        if nbytes != length:
            return f"its buffer holds {nbytes} bytes, its length says {length}"
        return None


# ---------------------------------------------------------------------------
# The message pump
# ---------------------------------------------------------------------------

def set_parent_sink(*args, **kwargs):
    """Stands in for the shell's `set_parent` during a pump: the output target stays put."""


def _ipykernel_version() -> str:
    try:
        import ipykernel
        return ipykernel.__version__
    except Exception:  # pragma: no cover - no ipykernel at all
        return "not installed"


def _internals_error(what: str) -> RuntimeError:
    return RuntimeError(
        "Reading files chosen in the browser relies on the message handling of ipykernel 7.4 "
        f"(installed: ipykernel {_ipykernel_version()}), but {what}")


class _KernelInbox:
    """The main shell's queue of incoming requests, taken over while browser files are read.

    While held, the kernel's own stream stops receiving; `handle_next` takes
    the oldest message: widget messages are dispatched through the kernel at
    once, everything else is kept. When the last hold ends, the kept messages
    are handed back to the kernel's receive callback in arrival order, ahead
    of anything still waiting on the socket, and the stream receives again.
    """

    def __init__(self, kernel, stream):
        self.kernel = kernel
        self.stream = stream
        self.deferred = []
        self.holds = 0
        self._callback = None
        self._copy = False

    def hold(self):
        if self.holds == 0:
            self._callback = self.stream._recv_callback
            self._copy = self.stream._recv_copy
            self.stream.stop_on_recv()
        self.holds += 1

    def release(self):
        self.holds -= 1
        if self.holds > 0:
            return
        self.holds = 0
        callback, self._callback = self._callback, None
        deferred, self.deferred = self.deferred, []
        for frames in deferred:
            self._hand_back(callback, frames)
        if callback is not None:
            self.stream.on_recv(callback, copy=self._copy)

    @staticmethod
    def _hand_back(callback, frames):
        try:
            result = callback(frames)
            if inspect.isawaitable(result):
                asyncio.ensure_future(result).add_done_callback(_log_failure)
        except Exception:
            log.exception("A request kept back during a file read could not be handed back")

    def has_message(self) -> bool:
        import zmq

        socket = self.stream.socket
        return socket is not None and bool(socket.get(zmq.EVENTS) & zmq.POLLIN)

    def _peek(self, frames):
        """(message type, message without content), or (None, None) for what is no kernel message."""
        session = self.kernel.session
        try:
            _, rest = session.feed_identities(frames, copy=self._copy)
            msg = session.deserialize(rest, content=False, copy=self._copy)
            return msg["header"]["msg_type"], msg
        except Exception:
            return None, None

    async def handle_next(self):
        import zmq

        try:
            frames = self.stream.socket.recv_multipart(zmq.NOBLOCK, copy=self._copy)
        except zmq.Again:
            return
        msg_type, msg = self._peek(frames)
        if msg_type not in _WIDGET_MESSAGES:
            self.deferred.append(frames)
            return
        # Status around it, as for any handled request: the browser's widget
        # manager waits for "idle" before it sends the model's next update.
        self.kernel._publish_status("busy", "shell", parent=msg)
        try:
            await self.kernel.dispatch_shell(frames, subshell_id=None, concurrent=True)
        finally:
            self.kernel._publish_status("idle", "shell", parent=msg)


def _log_failure(future):
    if not future.cancelled() and future.exception() is not None:
        log.error("A request kept back during a file read failed", exc_info=future.exception())


_inbox = None


def _main_shell_stream(kernel):
    """The stream on which the main shell receives its requests, checked against ipykernel 7.4."""
    from zmq.eventloop.zmqstream import ZMQStream

    for name in ("session", "dispatch_shell", "set_parent", "get_parent", "_publish_status"):
        if not hasattr(kernel, name):
            raise _internals_error(f"the kernel has no {name!r}")
    if not inspect.iscoroutinefunction(kernel.dispatch_shell) or \
            "concurrent" not in inspect.signature(kernel.dispatch_shell).parameters:
        raise _internals_error("the kernel's dispatch_shell is not the expected coroutine")
    idents = getattr(kernel, "_parent_ident", None)
    if not isinstance(idents, Mapping) or "shell" not in idents:
        raise _internals_error("the kernel keeps no shell parent identity")
    if not hasattr(kernel, "shell_channel_thread"):
        raise _internals_error("the kernel has no 'shell_channel_thread'")
    channel_thread = kernel.shell_channel_thread
    if channel_thread is not None:
        pair = getattr(getattr(channel_thread, "manager", None), "_shell_channel_to_main", None)
        stream = getattr(pair, "to_stream", None)
        main_thread = getattr(channel_thread, "parent_thread", None)
    else:
        stream = getattr(kernel, "shell_stream", None)
        main_thread = threading.main_thread()
    if not isinstance(stream, ZMQStream) or not hasattr(stream, "_recv_callback") \
            or not hasattr(stream, "_recv_copy"):
        raise _internals_error("the main shell's request stream is not where it was expected")
    return stream, main_thread


def _inbox_for(kernel) -> _KernelInbox:
    global _inbox
    if _inbox is None or _inbox.kernel is not kernel:
        stream, main_thread = _main_shell_stream(kernel)
        inbox = _KernelInbox(kernel, stream)
        inbox.main_thread = main_thread
        _inbox = inbox
    if threading.current_thread() is not _inbox.main_thread:
        raise RuntimeError("Files chosen in the browser can only be read on the kernel's main thread")
    return _inbox


def _current_inbox():
    """The inbox of the running kernel, or None outside a kernel."""
    shell = IPython.get_ipython()
    kernel = getattr(shell, "kernel", None) if shell is not None else None
    return None if kernel is None else _inbox_for(kernel)


async def process_messages():
    """Handle the widget messages waiting for the kernel; keep every other request for later."""
    shell = IPython.get_ipython()
    kernel = getattr(shell, "kernel", None) if shell is not None else None
    if kernel is None:
        raise RuntimeError("Reading a file chosen in the browser needs a running notebook kernel")
    inbox = _inbox_for(kernel)
    ident = kernel._parent_ident["shell"]
    parent = kernel.get_parent("shell")
    targets = [t for t in (sys.stdout, sys.stderr, getattr(shell, "display_pub", None))
               if t is not None and hasattr(t, "parent_header")]
    headers = [t.parent_header for t in targets]
    own = vars(shell)
    had_own, own_set_parent = "set_parent" in own, own.get("set_parent")
    inbox.hold()
    try:
        shell.set_parent = set_parent_sink
        while inbox.has_message():
            await inbox.handle_next()
    finally:
        try:
            kernel.set_parent(ident, parent, "shell")
            for target, header in zip(targets, headers):
                target.parent_header = header
        finally:
            if had_own:
                shell.set_parent = own_set_parent
            else:
                own.pop("set_parent", None)
            inbox.release()
