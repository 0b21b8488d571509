"""File input widget, browser file reader and the kernel message pump.

Most tests stand in for the browser: the widget's `send` is captured, and the
pump (`process_messages`) is replaced by a fake that answers each read request
with upload calls, one chunk per pump, as the browser's script does. The pump
itself is tested against fakes of the kernel's parts and, end to end, against
a real ipykernel subprocess driven over its shell channel like a front end.
"""

from __future__ import annotations

import asyncio
import builtins
import functools
import hashlib
import io
import sys
import textwrap
import time
import types

import numpy as np
import pytest

from trelvo.dashboard.custom_widgets import upload_widgets as uw
from trelvo.dashboard.custom_widgets.upload_widgets import CHUNK_SIZE, TrelvoFileInput


@functools.lru_cache(maxsize=32)
def pattern(offset: int, length: int) -> bytes:
    """Deterministic file content: byte i is (i * 7 + i // 251) mod 256.

    Made once per (offset, length): most tests choose the same 5,000,000 bytes,
    and bytes cannot be changed by a test.
    """
    i = np.arange(offset, offset + length, dtype=np.int64)
    return ((i * 7 + i // 251) % 256).astype(np.uint8).tobytes()


def entry(name="data.csv", size=100, type_="text/csv"):
    return {"name": name, "size": size, "lastModified": 1_700_000_000_000, "type": type_}


class FakeBrowser:
    """The browser side of one widget: holds file contents, answers read requests chunk by chunk."""

    def __init__(self, widget, files, chunk=CHUNK_SIZE):
        self.widget = widget
        self.files = files            # index -> bytes, or a callable (offset, length) -> bytes
        self.chunk = chunk
        self.sent = []                # every message the kernel sent
        self.pending = []             # [request, next offset, remaining]
        self.uploads = []             # (id, offset, length) of every upload call
        self.silent = False
        widget.send = self._receive

    def _receive(self, content, buffers=None):
        self.sent.append(content)
        if content["method"] == "read":
            request = content["args"][0]
            self.pending.append([request, request["offset"], request["length"]])

    @property
    def requests(self):
        return [m["args"][0] for m in self.sent if m["method"] == "read"]

    def content(self, index, offset, length):
        data = self.files[index]
        return data(offset, length) if callable(data) else data[offset:offset + length]

    def upload(self, msg, data):
        self.uploads.append((msg["id"], msg["offset"], msg["length"]))
        self.widget.vue_upload(msg, [memoryview(data)])

    async def pump(self):
        """One turn of the kernel's message loop: at most one chunk per request in flight."""
        if self.silent:
            return
        for item in list(self.pending):
            request, position, remaining = item
            if remaining <= 0:
                self.pending.remove(item)
                continue
            length = min(remaining, self.chunk)
            self.upload({"id": request["id"], "file_index": request["file_index"],
                         "offset": position, "length": length},
                        self.content(request["file_index"], position, length))
            item[1] += length
            item[2] -= length


@pytest.fixture
def browser(monkeypatch):
    """A widget with two CSV files chosen (250 and 5,000,000 bytes) and its fake browser."""
    widget = TrelvoFileInput()
    small, large = pattern(0, 250), pattern(0, 5_000_000)
    fake = FakeBrowser(widget, {0: small, 1: large})
    widget.file_info = [entry("small.csv", len(small)), entry("large.csv", len(large))]
    monkeypatch.setattr(uw, "process_messages", fake.pump)
    return fake


def choose(fake, *entries_and_data):
    """The user picks new files: the browser writes `file_info` and keeps the contents."""
    fake.files = {i: data for i, (_, data) in enumerate(entries_and_data)}
    fake.pending.clear()  # the browser's upload tasks stop: their files are gone
    fake.widget.file_info = [e for e, _ in entries_and_data]


# ---------------------------------------------------------------------------
# The widget
# ---------------------------------------------------------------------------

class TestWidget:
    def test_new_widget_defaults(self):
        w = TrelvoFileInput()
        assert (w.version, w.file_info, w.multiple, w.hide_details, w.show_progress) == (0, [], True, True, False)
        assert w.data == "{myfiles: undefined}" and w.total_progress == 0
        assert w.chunk_listeners == {} and w.stats == []
        assert "upload" in w.events  # the browser's upload call reaches vue_upload

    def test_keyword_arguments_only(self):
        with pytest.raises(TypeError):
            TrelvoFileInput("a placeholder")
        w = TrelvoFileInput(placeholder="Choose a CSV file", multiple=False, accept=".csv")
        assert (w.placeholder, w.multiple, w.accept) == ("Choose a CSV file", False, ".csv")

    def test_choosing_files_raises_version_resets_stats_and_calls_handler(self):
        w = TrelvoFileInput()
        calls = []
        w.on_event("change", lambda *args: calls.append(args))
        chosen = [entry("a.csv", 100), entry("b.csv", 300)]
        w.file_info = chosen
        assert w.version == 1 and w.stats == [0, 0] and w.total_size_inner == 400
        assert calls == [(w, "change", chosen)]
        w.on_event("change", lambda *args: calls.append(("second",) + args))
        w.file_info = []
        assert w.version == 2 and w.stats == [] and calls[-1] == ("second", w, "change", [])

    def test_change_without_handler_still_counts(self):
        w = TrelvoFileInput()
        w.file_info = [entry(size=10)]
        assert w.version == 1 and w.total_size_inner == 10

    def test_only_change_event(self):
        w = TrelvoFileInput()
        calls = []
        w.on_event("change", lambda *args: calls.append(args))
        with pytest.raises(ValueError, match="click"):
            w.on_event("click", lambda *args: None)
        w.file_info = [entry()]
        assert len(calls) == 1

    def test_progress_published_only_when_the_percent_changes(self):
        w = TrelvoFileInput()
        w.file_info = [entry("a.csv", 100), entry("b.csv", 300)]
        published = []
        w.observe(lambda change: published.append(change["new"]), "total_progress")
        w.update_stats(0, 100)
        assert w.total_progress == 25
        w.update_stats(1, 150)
        assert w.total_progress == 62  # 62.5 rounds to the even 62
        w.update_stats(1, 1)  # 62.75 -> 63
        w.update_stats(1, 0)
        assert published == [25, 62, 63]

    @pytest.mark.parametrize("index", [-1, 2, 7])
    def test_update_stats_outside_the_selection_touches_nothing(self, index):
        w = TrelvoFileInput()
        w.file_info = [entry("a.csv", 100), entry("b.csv", 300)]
        w.update_stats(index, 50)
        assert w.stats == [0, 0] and w.total_progress == 0

    def test_update_stats_with_empty_files(self):
        w = TrelvoFileInput()
        w.file_info = [entry(size=0)]
        w.update_stats(0, 0)
        assert w.total_progress == 0

    def test_clear_resets_progress_and_asks_the_browser(self):
        w = TrelvoFileInput()
        fake = FakeBrowser(w, {})
        calls = []
        w.on_event("change", lambda *args: calls.append(args[2]))
        w.file_info = [entry(size=100)]
        w.update_stats(0, 40)
        w.clear()
        assert w.total_progress == 0 and w.stats == [0]
        assert fake.sent == [{"method": "clear", "args": []}]
        w.file_info = []  # what the browser writes back
        assert w.version == 2 and calls[-1] == []

    def test_get_files_returns_copies_and_fresh_readers(self):
        w = TrelvoFileInput()
        w.file_info = [entry("a.csv", 10), entry("b.csv", 20)]
        first, second = w.get_files(), w.get_files(timeout=5)
        ids = [f["file_obj"].id for f in first + second]
        assert len(set(ids)) == 4 and ids == sorted(ids)
        assert set(w.chunk_listeners) == set(ids)
        assert [f["file_obj"].timeout for f in second] == [5.0, 5.0]
        first[0]["name"] = "changed.csv"
        assert w.file_info[0]["name"] == "a.csv"
        assert {k: v for k, v in second[1].items() if k != "file_obj"} == entry("b.csv", 20)
        assert TrelvoFileInput().get_files() == []

    def test_template_binds_the_traits(self):
        template = TrelvoFileInput().template
        for fragment in ('v-model="myfiles"', ':multiple="multiple"', ':counter="multiple"',
                         ':webkitdirectory="directory"', ':accept="accept"', ':placeholder="placeholder"',
                         '@change="setFiles"', "this.chunk_size = 2 * 1024 * 1024",
                         "(total_progress > 0 || progress_indeterminate) && show_progress"):
            assert fragment in template


# ---------------------------------------------------------------------------
# Routing of uploaded chunks
# ---------------------------------------------------------------------------

class TestRouting:
    def test_chunk_for_unknown_reader_is_ignored(self, browser):
        w = browser.widget
        reader = w.get_files()[0]["file_obj"]
        w.vue_upload({"id": reader.id + 100, "file_index": 0, "offset": 0, "length": 3}, [b"abc"])
        assert reader.chunk_queue == [] and reader.id in w.chunk_listeners

    def test_chunk_for_stale_reader_unregisters_it(self, browser):
        w = browser.widget
        stale = w.get_files()[0]["file_obj"]
        choose(browser, (entry("new.csv", 3), b"xyz"))
        w.vue_upload({"id": stale.id, "file_index": 0, "offset": 0, "length": 3}, [b"xyz"])
        assert stale.id not in w.chunk_listeners and stale.chunk_queue == []

    def test_two_readers_get_only_their_own_chunks(self, browser):
        w = browser.widget
        small, large = (f["file_obj"] for f in w.get_files())
        other_small = w.get_files()[0]["file_obj"]
        assert small.read() == pattern(0, 250)
        assert large.read(1000) == pattern(0, 1000)
        assert other_small.read(5) == pattern(0, 5)
        assert [u[0] for u in browser.uploads] == [small.id, large.id, other_small.id]
        assert other_small.tell() == 5 and small.tell() == 250

    @pytest.mark.parametrize("bad_id", [True, False, "0", 0.0, None])
    def test_id_must_be_an_integer(self, browser, bad_id):
        w = browser.widget
        got = []
        listener = types.SimpleNamespace(version=w.version, handle_chunk=lambda c, b: got.append(c))
        w.chunk_listeners = {0: listener, 1: listener}  # True == 1 and False == 0 as dict keys
        w.vue_upload({"id": bad_id, "file_index": 0, "offset": 0, "length": 1}, [b"a"])
        w.vue_upload("not a message", [b"a"])
        assert got == []
        w.vue_upload({"id": 1, "file_index": 0, "offset": 0, "length": 1}, [b"a"])
        assert len(got) == 1


class BadChunks:
    """Chunks that must be refused by a reader waiting for bytes 0..99 of file 0 (shift: bytes)."""

    CASES = {
        "offset skips ahead": lambda m, d: ({**m, "offset": m["offset"] + 10}, [d]),
        "offset repeats": lambda m, d: ({**m, "offset": 0}, [d]) if m["offset"] else None,
        "other file": lambda m, d: ({**m, "file_index": 1}, [d]),
        "length disagrees with buffer": lambda m, d: ({**m, "length": m["length"] - 1}, [d]),
        "buffer longer than length": lambda m, d: (m, [d + b"!"]),
        "past the requested end": lambda m, d: (({**m, "length": m["length"] + 1}, [d + b"!"])
                                                if m["offset"] + m["length"] == 100 else None),
        "two buffers": lambda m, d: (m, [d, d]),
        "no buffer": lambda m, d: (m, []),
        "text offset": lambda m, d: ({**m, "offset": str(m["offset"])}, [d]),
        "zero length": lambda m, d: ({**m, "length": 0}, [b""]),
    }


class TestChunkChecks:
    @pytest.mark.parametrize("case", sorted(BadChunks.CASES))
    def test_bad_chunk_is_refused_and_the_read_still_gets_the_right_bytes(self, browser, case):
        """Before each good chunk the browser also sends a bad one; only the good ones are written."""
        make_bad = BadChunks.CASES[case]
        original = browser.upload

        def upload_with_noise(msg, data):
            bad = make_bad(msg, data)
            if bad is not None:
                browser.widget.vue_upload(*bad)
            original(msg, data)

        browser.upload = upload_with_noise
        browser.chunk = 40
        reader = browser.widget.get_files()[0]["file_obj"]
        assert reader.read(100) == pattern(0, 100)
        assert reader.tell() == 100 and reader.valid

    def test_chunk_above_two_mebibytes_is_refused(self, browser):
        w = browser.widget
        choose(browser, (entry("big.csv", 3 * CHUNK_SIZE), pattern(0, 3 * CHUNK_SIZE)))
        browser.chunk = CHUNK_SIZE + 1
        reader = w.get_files(timeout=0.05)[0]["file_obj"]
        with pytest.raises(Exception, match="Timeout"):
            reader.read()
        assert reader.chunk_queue == [] and reader.tell() == 0

    def test_chunks_after_a_failed_read_are_not_kept(self, browser):
        reader = browser.widget.get_files(timeout=0.05)[0]["file_obj"]
        browser.silent = True
        with pytest.raises(Exception, match="Timeout"):
            reader.read(10)
        browser.widget.vue_upload({"id": reader.id, "file_index": 0, "offset": 0, "length": 10},
                                  [pattern(0, 10)])
        assert reader.chunk_queue == []

    def test_chunk_without_a_read_in_flight_is_refused(self, browser):
        reader = browser.widget.get_files()[0]["file_obj"]
        browser.widget.vue_upload({"id": reader.id, "file_index": 0, "offset": 0, "length": 4}, [b"evil"])
        assert reader.chunk_queue == []
        assert reader.read(4) == pattern(0, 4)


# ---------------------------------------------------------------------------
# The reader
# ---------------------------------------------------------------------------

class TestReader:
    def test_new_reader(self, browser):
        reader = browser.widget.get_files()[1]["file_obj"]
        assert (reader.tell(), reader.readable(), reader.seekable(), reader.size) == (0, True, True, 5_000_000)
        assert reader.valid and reader.version == browser.widget.version and reader.file_index == 1

    def test_read_all_of_a_five_megabyte_file(self, browser):
        w = browser.widget
        w.file_info = [w.file_info[1]]
        browser.files = {0: browser.files[1]}
        reader = w.get_files()[0]["file_obj"]
        data = reader.read()
        assert hashlib.sha256(data).digest() == hashlib.sha256(pattern(0, 5_000_000)).digest()
        assert browser.requests == [{"file_index": 0, "offset": 0, "length": 5_000_000, "id": reader.id}]
        assert [u[2] for u in browser.uploads] == [CHUNK_SIZE, CHUNK_SIZE, 5_000_000 - 2 * CHUNK_SIZE]
        assert [u[1] for u in browser.uploads] == [0, CHUNK_SIZE, 2 * CHUNK_SIZE]
        assert reader.tell() == 5_000_000 and w.total_progress == 100
        assert reader.chunk_queue == []

    def test_partial_reads_seek_and_tell(self, browser):
        reader = browser.widget.get_files()[0]["file_obj"]
        assert reader.read(10) == pattern(0, 10) and reader.tell() == 10
        assert reader.seek(-10, io.SEEK_END) == 240
        assert reader.read() == pattern(240, 10)
        assert reader.seek(5) == 5 and reader.seek(3, io.SEEK_CUR) == 8
        assert reader.read(4) == pattern(8, 4)
        assert [r["offset"] for r in browser.requests] == [0, 240, 8]

    def test_readinto_larger_buffer_fills_only_the_rest(self, browser):
        reader = browser.widget.get_files()[0]["file_obj"]
        reader.seek(200)
        buffer = bytearray(b"\xff" * 100)
        assert reader.readinto(buffer) == 50
        assert bytes(buffer[:50]) == pattern(200, 50) and buffer[50:] == b"\xff" * 50

    def test_readinto_accepts_wider_buffers(self, browser):
        import array

        reader = browser.widget.get_files()[0]["file_obj"]
        buffer = array.array("i", [0] * 4)
        assert reader.readinto(buffer) == 16 and buffer.tobytes() == pattern(0, 16)
        with pytest.raises(TypeError, match="writable"):
            reader.readinto(b"read only")

    def test_reads_at_and_past_the_end(self, browser):
        reader = browser.widget.get_files()[0]["file_obj"]
        reader.seek(0, io.SEEK_END)
        assert reader.read() == b""
        assert browser.requests[-1]["length"] == 0
        reader.seek(1000)
        assert reader.readall() == b"" and reader.read(10) == b""
        assert browser.uploads == []

    def test_pandas_reads_the_csv_through_the_reader(self, browser):
        import pandas as pd

        text = "a,b\n1,x\n2,y\n3,z\n".encode()
        choose(browser, (entry("t.csv", len(text)), text))
        frame = pd.read_csv(io.BytesIO(browser.widget.get_files()[0]["file_obj"].read()))
        assert frame.to_dict("list") == {"a": [1, 2, 3], "b": ["x", "y", "z"]}

    def test_invalid_whence_changes_nothing(self, browser):
        reader = browser.widget.get_files()[0]["file_obj"]
        reader.seek(7)
        with pytest.raises(ValueError, match="^whence 3 invalid$"):
            reader.seek(0, 3)
        assert reader.tell() == 7

    @pytest.mark.parametrize("offset, whence", [(-1, io.SEEK_SET), (-8, io.SEEK_CUR), (-251, io.SEEK_END)])
    def test_negative_positions_are_refused(self, browser, offset, whence):
        reader = browser.widget.get_files()[0]["file_obj"]
        reader.seek(7)
        with pytest.raises(ValueError, match="negative seek position"):
            reader.seek(offset, whence)
        assert reader.tell() == 7

    def test_selection_change_fails_the_read_then_the_reader_is_invalid(self, browser):
        w = browser.widget
        reader = w.get_files()[0]["file_obj"]
        choose(browser, (entry("other.csv", 250), pattern(0, 250)))
        with pytest.raises(Exception, match="^File changed$"):
            reader.read(10)
        assert not reader.valid
        sent = len(browser.sent)
        with pytest.raises(Exception, match="^Invalid file state$"):
            reader.read(10)
        assert len(browser.sent) == sent  # nothing sent for an invalid reader
        assert reader.seek(3) == 3 and reader.tell() == 3

    def test_selection_change_during_the_read(self, browser, monkeypatch):
        """The user picks another file while the chunks come in: queued chunks are used, then it fails."""
        w = browser.widget
        reader = w.get_files()[1]["file_obj"]
        turns = []
        original = browser.pump

        async def pump():
            await original()
            turns.append(1)
            if len(turns) == 2:
                choose(browser, (entry("new.csv", 5), b"12345"))

        monkeypatch.setattr(uw, "process_messages", pump)
        with pytest.raises(Exception, match="File changed"):
            reader.read()
        assert reader.tell() == 2 * CHUNK_SIZE and not reader.valid  # two chunks had been consumed

    def test_timeout_after_the_step_limit(self, browser, monkeypatch):
        reader = browser.widget.get_files(timeout=0.05)[0]["file_obj"]
        browser.silent = True
        pumps = []

        async def pump():
            pumps.append(1)

        monkeypatch.setattr(uw, "process_messages", pump)
        with pytest.raises(Exception, match="^Timeout$"):
            reader.read(10)
        assert len(pumps) == 5 and not reader.valid  # failed at the sixth check, after five sleeps

    @pytest.mark.parametrize("timeout", [-1, float("nan"), float("inf")])
    def test_timeout_must_be_a_finite_non_negative_number(self, browser, timeout):
        with pytest.raises(ValueError, match="timeout"):
            browser.widget.get_files(timeout=timeout)

    def test_argument_types(self, browser):
        with pytest.raises(TypeError, match="Argument 'timeout' has incorrect type"):
            browser.widget.get_files(timeout="30")
        reader = browser.widget.get_files()[0]["file_obj"]
        with pytest.raises(TypeError, match="Argument 'offset' has incorrect type"):
            reader.seek(1.5)
        with pytest.raises(TypeError, match="Argument 'event' has incorrect type"):
            browser.widget.on_event(None, print)

    def test_same_reader_cannot_be_read_inside_its_own_read(self, browser, monkeypatch):
        reader = browser.widget.get_files()[0]["file_obj"]
        errors = []
        original = browser.pump

        async def pump():
            if not errors:
                try:
                    reader.read(1)
                except RuntimeError as exc:
                    errors.append(str(exc))
            await original()

        monkeypatch.setattr(uw, "process_messages", pump)
        # the first request is answered only after the nested attempt was refused
        assert reader.read(20) == pattern(0, 20)
        assert errors and "already being read" in errors[0]

    def test_missing_nest_asyncio_on_a_thread_with_a_running_loop(self, browser, monkeypatch):
        monkeypatch.setattr(uw, "has_nest_asyncio", False)
        reader = browser.widget.get_files()[0]["file_obj"]

        async def inside_a_loop():
            reader.read(10)

        with pytest.raises(RuntimeError) as info:
            asyncio.run(inside_a_loop())
        assert str(info.value) == uw.NEST_ASYNCIO_MESSAGE
        assert browser.requests[-1]["length"] == 10 and reader.valid

    def test_reading_without_a_kernel_says_so(self, browser, monkeypatch):
        monkeypatch.undo()  # the real pump
        reader = browser.widget.get_files()[0]["file_obj"]
        with pytest.raises(RuntimeError, match="needs a running notebook kernel"):
            reader.read(10)
        assert reader.valid


# ---------------------------------------------------------------------------
# What may be read
# ---------------------------------------------------------------------------

class TestUploadPolicy:
    @pytest.mark.parametrize("size", [-1, 1.5, "10", None, True])
    def test_reported_size_must_be_a_non_negative_integer(self, size):
        w = TrelvoFileInput()
        w.file_info = [entry(size=size)]
        assert w.total_size_inner == 0
        with pytest.raises(ValueError, match="not a non-negative integer"):
            w.get_files()
        assert w.chunk_listeners == {}

    @pytest.mark.parametrize("name", ["notes.txt", "csv", "data.csv.exe", "data_csv", None, 3])
    def test_only_csv_files_are_read(self, browser, name):
        choose(browser, (entry(name, 3), b"a,b"))
        reader = browser.widget.get_files()[0]["file_obj"]
        with pytest.raises(ValueError, match="not a CSV file"):
            reader.read()
        assert browser.requests == [] and reader.valid

    @pytest.mark.parametrize("name", ["DATA.CSV", "a.b.csv", "Report 2024.Csv"])
    def test_csv_names_in_any_case(self, browser, name):
        choose(browser, (entry(name, 3, type_=""), b"a,b"))
        assert browser.widget.get_files()[0]["file_obj"].read() == b"a,b"

    def test_default_limit_is_200_megabytes(self, browser, monkeypatch):
        monkeypatch.delenv(uw.UPLOAD_LIMIT_ENV, raising=False)
        limit = 200 * 1_000_000
        choose(browser, (entry("edge.csv", limit), pattern), (entry("over.csv", limit + 1), pattern))
        edge, over = (f["file_obj"] for f in browser.widget.get_files())
        edge.seek(-5, io.SEEK_END)
        assert edge.read() == pattern(limit - 5, 5)
        with pytest.raises(ValueError, match=r"'over.csv' is 200.000001 MB, above the upload limit of 200 MB"):
            over.read(1)
        assert [r["id"] for r in browser.requests] == [edge.id]

    def test_environment_and_widget_set_the_limit(self, browser, monkeypatch):
        monkeypatch.setenv(uw.UPLOAD_LIMIT_ENV, "1")
        choose(browser, (entry("a.csv", 1_000_001), pattern))
        with pytest.raises(ValueError, match="above the upload limit of 1 MB"):
            browser.widget.get_files()[0]["file_obj"].read(1)
        browser.widget.upload_limit_mb = 2
        assert browser.widget.get_files()[0]["file_obj"].read(3) == pattern(0, 3)
        browser.widget.upload_limit_mb = 0.5
        with pytest.raises(ValueError, match="above the upload limit of 0.5 MB"):
            browser.widget.get_files()[0]["file_obj"].read(1)

    @pytest.mark.parametrize("value", ["abc", "0", "-3", "nan", "inf"])
    def test_bad_limit_setting_is_reported(self, browser, monkeypatch, value):
        monkeypatch.setenv(uw.UPLOAD_LIMIT_ENV, value)
        with pytest.raises(ValueError, match=uw.UPLOAD_LIMIT_ENV):
            browser.widget.get_files()[0]["file_obj"].read(1)

    @pytest.mark.parametrize("value", [0, -1, "big", True])
    def test_bad_widget_limit_is_refused(self, value):
        with pytest.raises(ValueError, match="upload_limit_mb"):
            TrelvoFileInput(upload_limit_mb=value)

    def test_browser_file_name_is_never_a_path(self, browser, monkeypatch, tmp_path):
        """A name that is a real file's path still reads the browser's bytes, without touching disk."""
        on_disk = tmp_path / "secret.csv"
        on_disk.write_bytes(b"from,disk\n")
        choose(browser, (entry(str(on_disk), 12), b"from,browser"))

        def no_disk(*args, **kwargs):
            raise AssertionError("the file system was used")

        monkeypatch.setattr(builtins, "open", no_disk)
        monkeypatch.setattr(io, "open", no_disk)
        data = browser.widget.get_files()[0]["file_obj"].read()
        monkeypatch.undo()
        assert data == b"from,browser"


# ---------------------------------------------------------------------------
# The message pump against fakes of the kernel
# ---------------------------------------------------------------------------

class FakeStream:
    def __init__(self):
        self.parent_header = {"msg_id": "cell"}


class FakeShell:
    def __init__(self, kernel):
        self.kernel = kernel
        self.display_pub = FakeStream()
        self.moved_to = []

    def set_parent(self, parent):
        self.moved_to.append(parent)


class FakeKernel:
    def __init__(self):
        self.ident, self.parent = b"cell-ident", {"header": {"msg_id": "cell"}}

    @property
    def _parent_ident(self):
        return {"shell": self.ident}

    def get_parent(self, channel="shell"):
        return self.parent

    def set_parent(self, ident, parent, channel="shell"):
        self.ident, self.parent = ident, parent
        shell.set_parent(parent)


shell: FakeShell


class ScriptedInbox:
    """Stands in for the kernel's request queue: each handled message moves every output target."""

    def __init__(self, messages, fail_on=None):
        self.messages = list(messages)
        self.handled = []
        self.fail_on = fail_on
        self.holds = 0

    def hold(self):
        self.holds += 1

    def release(self):
        self.holds -= 1

    def has_message(self):
        return bool(self.messages)

    async def handle_next(self):
        name = self.messages.pop(0)
        shell.kernel.set_parent(b"comm-ident", {"header": {"msg_id": name}})
        sys.stdout.parent_header = sys.stderr.parent_header = {"msg_id": name}
        shell.display_pub.parent_header = {"msg_id": name}
        self.handled.append(name)
        if name == self.fail_on:
            raise KeyError(name)


@pytest.fixture
def fake_kernel(monkeypatch):
    global shell
    shell = FakeShell(FakeKernel())
    monkeypatch.setattr(uw.IPython, "get_ipython", lambda: shell)
    return shell


def kernel_output_streams(monkeypatch):
    """The kernel's output streams (set in the test itself: pytest's capture resets them per phase)."""
    monkeypatch.setattr(sys, "stdout", FakeStream())
    monkeypatch.setattr(sys, "stderr", FakeStream())


class TestPumpRestores:
    def targets(self):
        return (shell.kernel.ident, shell.kernel.parent["header"]["msg_id"], sys.stdout.parent_header,
                sys.stderr.parent_header, shell.display_pub.parent_header)

    @pytest.mark.parametrize("fail_on", [None, "m2"])
    def test_kernel_record_and_output_targets_are_put_back(self, fake_kernel, monkeypatch, fail_on):
        inbox = ScriptedInbox(["m1", "m2", "m3"], fail_on=fail_on)
        monkeypatch.setattr(uw, "_inbox_for", lambda kernel: inbox)
        kernel_output_streams(monkeypatch)
        before = self.targets()
        if fail_on:
            with pytest.raises(KeyError):
                asyncio.run(uw.process_messages())
        else:
            asyncio.run(uw.process_messages())
        after = self.targets()
        monkeypatch.undo()
        assert after == before
        assert inbox.handled == (["m1", "m2"] if fail_on else ["m1", "m2", "m3"])
        assert shell.moved_to == []  # the shell's own set_parent was a sink throughout
        assert "set_parent" not in vars(shell) and inbox.holds == 0

    def test_no_kernel(self, monkeypatch):
        monkeypatch.setattr(uw.IPython, "get_ipython", lambda: None)
        with pytest.raises(RuntimeError, match="needs a running notebook kernel"):
            asyncio.run(uw.process_messages())
        monkeypatch.setattr(uw.IPython, "get_ipython", lambda: types.SimpleNamespace())
        with pytest.raises(RuntimeError, match="needs a running notebook kernel"):
            asyncio.run(uw.process_messages())


def _complete_fake_kernel():
    class Kernel:
        session = object()
        _parent_ident = {"shell": b""}
        shell_channel_thread = None
        shell_stream = None

        async def dispatch_shell(self, msg, subshell_id=None, *, concurrent=False):
            pass

        def set_parent(self, ident, parent, channel="shell"):
            pass

        def get_parent(self, channel="shell"):
            return {}

        def _publish_status(self, status, channel, parent=None):
            pass

    return Kernel()


class TestKernelInternals:
    @pytest.mark.parametrize("damage", ["session", "dispatch_shell", "_publish_status", "_parent_ident",
                                        "shell_channel_thread", "sync dispatch", "stream"])
    def test_unexpected_kernel_is_named_with_the_ipykernel_version(self, damage):
        import ipykernel

        kernel = _complete_fake_kernel()
        cls = type(kernel)
        if damage == "sync dispatch":
            cls.dispatch_shell = lambda self, msg: None
        elif damage != "stream":
            delattr(cls, damage)
        with pytest.raises(RuntimeError) as info:
            uw._main_shell_stream(kernel)
        assert f"ipykernel {ipykernel.__version__}" in str(info.value) and "ipykernel 7.4" in str(info.value)

    def test_read_checks_the_kernel_before_asking_the_browser(self, browser, monkeypatch):
        kernel = _complete_fake_kernel()
        monkeypatch.setattr(uw.IPython, "get_ipython", lambda: types.SimpleNamespace(kernel=kernel))
        monkeypatch.setattr(uw, "_inbox", None)
        reader = browser.widget.get_files()[0]["file_obj"]
        with pytest.raises(RuntimeError, match="ipykernel 7.4"):
            reader.read(10)
        assert browser.requests == [] and reader.valid


class TestInboxQueue:
    """The inbox over a real zmq socket and stream, with a kernel that records what it dispatches."""

    def test_widget_messages_run_and_other_requests_wait_in_order(self):
        import zmq
        from jupyter_client.session import Session
        from zmq.eventloop.zmqstream import ZMQStream

        session = Session(key=b"secret")

        def kind(frames):
            if len(frames) == 1:
                return frames[0].bytes.decode()
            _, rest = session.feed_identities(frames, copy=False)
            return session.deserialize(rest, content=True, copy=False)["header"]["msg_type"]

        class Kernel:
            def __init__(self, stream):
                self.session, self.shell_stream, self.shell_channel_thread = session, stream, None
                self.dispatched, self.statuses = [], []
                self._parent_ident = {"shell": b""}

            async def dispatch_shell(self, frames, subshell_id=None, *, concurrent=False):
                assert concurrent
                self.dispatched.append(kind(frames))

            def _publish_status(self, status, channel, parent=None):
                self.statuses.append((status, parent["header"]["msg_type"]))

            def set_parent(self, *args):
                pass

            def get_parent(self, channel="shell"):
                return {}

        async def scenario():
            ctx = zmq.Context.instance()
            front, back = ctx.socket(zmq.PAIR), ctx.socket(zmq.PAIR)
            front.bind("inproc://upload-inbox-test")
            back.connect("inproc://upload-inbox-test")
            stream = ZMQStream(back)
            received = []

            async def kernel_receives(frames):
                received.append(kind(frames))

            stream.on_recv(kernel_receives, copy=False)
            kernel = Kernel(stream)
            stream_found, _ = uw._main_shell_stream(kernel)
            assert stream_found is stream
            inbox = uw._KernelInbox(kernel, stream)
            inbox.hold()
            sent = ["execute_request", "comm_msg", "kernel_info_request", "comm_open", "execute_request",
                    "comm_close", "complete_request"]
            for i, msg_type in enumerate(sent):
                session.send(front, msg_type, {"n": i})
            front.send(b"stop aborting")  # the kernel's own one-frame marker message
            for _ in range(200):
                await asyncio.sleep(0.005)
                while inbox.has_message():
                    await inbox.handle_next()
                if len(inbox.deferred) == 5:
                    break
            assert kernel.dispatched == ["comm_msg", "comm_open", "comm_close"]
            assert kernel.statuses == [(s, t) for t in kernel.dispatched for s in ("busy", "idle")]
            assert received == []  # nothing else reached the kernel while held
            session.send(front, "execute_request", {"late": True})
            await asyncio.sleep(0.02)
            inbox.release()
            for _ in range(200):
                await asyncio.sleep(0.005)
                if len(received) == 6:
                    break
            stream.close()
            front.close()
            return received

        received = asyncio.run(scenario())
        # kept requests first, in arrival order (the one-frame marker too), then the late one
        assert received == ["execute_request", "kernel_info_request", "execute_request", "complete_request",
                            "stop aborting", "execute_request"]


# ---------------------------------------------------------------------------
# End to end: a real kernel, driven like a front end
# ---------------------------------------------------------------------------

class Frontend:
    """Talks to a kernel over its channels the way the notebook's browser side does."""

    def __init__(self, client):
        self.kc = client
        self.iopub = []

    def execute(self, code, **kwargs):
        return self.kc.execute(textwrap.dedent(code), **kwargs)

    def next_iopub(self, timeout=30):
        msg = self.kc.get_iopub_msg(timeout=timeout)
        self.iopub.append(msg)
        return msg

    def wait_idle(self, msg_id, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for msg in self.iopub:
                if (msg["msg_type"] == "status" and msg["parent_header"].get("msg_id") == msg_id
                        and msg["content"]["execution_state"] == "idle"):
                    return
            self.next_iopub(timeout=deadline - time.monotonic())
        raise TimeoutError(f"no idle status for {msg_id}")

    def wait_for(self, predicate, timeout=30):
        seen = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for msg in self.iopub[seen:]:
                if predicate(msg):
                    return msg
            seen = len(self.iopub)
            self.next_iopub(timeout=deadline - time.monotonic())
        raise TimeoutError("the expected message did not come")

    def stdout(self, msg_id):
        return "".join(m["content"]["text"] for m in self.iopub
                       if m["msg_type"] == "stream" and m["parent_header"].get("msg_id") == msg_id)

    def replies(self, msg_ids):
        """The msg ids of the execute replies to `msg_ids`, in the order the kernel sent them."""
        got = []
        while len(got) < len(msg_ids):
            reply = self.kc.get_shell_msg(timeout=30)
            if reply["parent_header"].get("msg_id") in msg_ids:
                got.append(reply["parent_header"]["msg_id"])
        return got

    def errors(self):
        return [m["content"] for m in self.iopub if m["msg_type"] == "error"]

    def comm_msg(self, comm_id, data, buffers=()):
        msg = self.kc.session.msg("comm_msg", {"comm_id": comm_id, "data": data})
        msg["buffers"] = list(buffers)
        self.kc.shell_channel.send(msg)
        return msg["header"]["msg_id"]

    def read_request(self):
        msg = self.wait_for(lambda m: m["msg_type"] == "comm_msg"
                            and m["content"]["data"].get("method") == "custom"
                            and m["content"]["data"]["content"].get("method") == "read")
        self.iopub.remove(msg)
        return msg["content"]["comm_id"], msg["content"]["data"]["content"]["args"][0]

    def answer(self, comm_id, request, data):
        """Send the chunks of `request` as the browser's script does."""
        position, remaining = request["offset"], request["length"]
        while remaining > 0:
            length = min(remaining, CHUNK_SIZE)
            self.comm_msg(comm_id, {"method": "custom", "content": {"event": "upload", "data": {
                "id": request["id"], "file_index": request["file_index"], "offset": position,
                "length": length}}}, [data[position:position + length]])
            position += length
            remaining -= length


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    from jupyter_client.manager import start_new_kernel

    home = tmp_path_factory.mktemp("kernel")
    env = {k: v for k, v in __import__("os").environ.items() if not k.startswith(("JUPYTER", "IPYTHON"))}
    env.update(IPYTHONDIR=str(home / "ipython"), JUPYTER_RUNTIME_DIR=str(home / "runtime"),
               MLFLOW_HOME=str(home / "mlflow"), PYTHONWARNINGS="ignore")
    km, kc = start_new_kernel(kernel_name="python3", env=env, cwd=str(home), startup_timeout=60)
    try:
        yield kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


@pytest.fixture
def frontend(kernel):
    front = Frontend(kernel)
    setup = front.execute("""
        import hashlib, ipywidgets
        from trelvo.dashboard.custom_widgets.upload_widgets import TrelvoFileInput
        w = TrelvoFileInput()
        slider = ipywidgets.IntSlider()
        slider.observe(lambda change: print("slider moved to", change["new"]), "value")
        ran = []
        print(w.comm.comm_id, slider.comm.comm_id)
    """)
    front.wait_idle(setup)
    assert not front.errors()
    front.widget_comm, front.slider_comm = front.stdout(setup).split()
    return front


def browser_writes_file_info(front, entries):
    return front.comm_msg(front.widget_comm, {"method": "update", "state": {"file_info": entries},
                                              "buffer_paths": []})


class TestRealKernel:
    def test_read_handles_widget_messages_and_keeps_cells_queued_in_order(self, frontend):
        data = pattern(0, 5_000_000)
        update = browser_writes_file_info(frontend, [entry("big.csv", len(data))])
        frontend.wait_idle(update)
        reading = frontend.execute("""
            f = w.get_files()[0]["file_obj"]
            content = f.read()
            print("read", len(content), hashlib.sha256(content).hexdigest())
            print("ran during the read:", ran, "slider:", slider.value, "progress:", w.total_progress)
        """)
        comm_id, request = frontend.read_request()
        assert comm_id == frontend.widget_comm
        assert (request["offset"], request["length"]) == (0, len(data))
        # While the cell waits for the chunks: two cells, a slider move, then the chunks, then one more cell.
        first = frontend.execute("ran.append('first'); print('first ran after', ran)")
        second = frontend.execute("ran.append('second')")
        moved = frontend.comm_msg(frontend.slider_comm, {"method": "update", "state": {"value": 7},
                                                         "buffer_paths": []})
        frontend.answer(comm_id, request, data)
        third = frontend.execute("ran.append('third'); print('ran:', ran)")
        frontend.wait_idle(third)

        assert not frontend.errors()
        out = frontend.stdout(reading)
        assert f"read {len(data)} {hashlib.sha256(data).hexdigest()}" in out
        assert "ran during the read: [] slider: 7 progress: 100" in out
        assert "slider moved to 7" in out  # a handler run inside the read writes to the reading cell
        assert frontend.stdout(first) == "first ran after ['first']\n"
        assert frontend.stdout(third) == "ran: ['first', 'second', 'third']\n"
        assert frontend.replies([reading, first, second, third]) == [reading, first, second, third]
        # the widget message handled inside the read got its own busy/idle status
        states = [m["content"]["execution_state"] for m in frontend.iopub
                  if m["msg_type"] == "status" and m["parent_header"].get("msg_id") == moved]
        assert states == ["busy", "idle"]

    def test_new_selection_during_the_read_fails_it_and_the_queue_runs_after(self, frontend):
        update = browser_writes_file_info(frontend, [entry("a.csv", 10_000)])
        frontend.wait_idle(update)
        reading = frontend.execute("""
            f = w.get_files()[0]["file_obj"]
            try:
                f.read()
            except Exception as exc:
                print("failed:", exc, "valid:", f.valid)
        """)
        frontend.read_request()
        later = frontend.execute("print('later ran, version', w.version)")
        browser_writes_file_info(frontend, [entry("b.csv", 20)])
        frontend.wait_idle(later)
        assert not frontend.errors()
        assert frontend.stdout(reading) == "failed: File changed valid: False\n"
        assert frontend.stdout(later) == "later ran, version 2\n"

    def test_handler_inside_a_read_reads_another_file(self, frontend):
        """A widget event handled inside a read starts a read of its own, which nests inside."""
        small, big = pattern(0, 1000), pattern(0, 3 * CHUNK_SIZE + 5)
        update = browser_writes_file_info(frontend, [entry("small.csv", len(small)), entry("big.csv", len(big))])
        frontend.wait_idle(update)
        install = frontend.execute("""
            def read_small(change):
                inner = w.get_files()[0]["file_obj"].read()
                print("inner", len(inner), hashlib.sha256(inner).hexdigest())
            slider.observe(read_small, "value")
        """)
        frontend.wait_idle(install)
        reading = frontend.execute("""
            content = w.get_files()[1]["file_obj"].read()
            print("outer", len(content), hashlib.sha256(content).hexdigest())
        """)
        comm_id, outer = frontend.read_request()
        assert outer["file_index"] == 1
        frontend.comm_msg(frontend.slider_comm, {"method": "update", "state": {"value": 9}, "buffer_paths": []})
        _, inner = frontend.read_request()
        assert (inner["file_index"], inner["length"]) == (0, len(small)) and inner["id"] != outer["id"]
        frontend.answer(comm_id, inner, small)
        frontend.answer(comm_id, outer, big)
        frontend.wait_idle(reading)
        assert not frontend.errors()
        assert frontend.stdout(reading) == ("slider moved to 9\n"
                                            f"inner {len(small)} {hashlib.sha256(small).hexdigest()}\n"
                                            f"outer {len(big)} {hashlib.sha256(big).hexdigest()}\n")
