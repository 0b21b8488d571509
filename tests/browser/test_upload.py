"""Files chosen in the page's file input reach the kernel byte for byte, in chunks, and only CSV within the limit."""

from __future__ import annotations

import hashlib

import numpy as np
import pytest

from trelvo.dashboard.custom_widgets.upload_widgets import CHUNK_SIZE

pytestmark = pytest.mark.browser

IMPORTS = ("import hashlib, ipywidgets\n"
           "from trelvo.dashboard.custom_widgets.upload_widgets import TrelvoFileInput")
READ_ALL = ("for f in {widget}.get_files():\n"
            "    data = f['file_obj'].read()\n"
            "    print(f['name'], len(data), hashlib.sha256(data).hexdigest())\n"
            "print('progress', {widget}.total_progress)")

# Text shown in the output area of cell `arg`, as the user sees it.
OUTPUT_TEXT_JS = "return panel.content.widgets[arg].outputArea.node.innerText;"


def csv_bytes(rows: int, seed: int) -> bytes:
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(rows, 3))
    lines = ["x,y,label"] + [f"{a:.6f},{b:.6f},{'ab'[int(c > 0)]}é" for a, b, c in values]
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def payload(name: str, data: bytes, mime: str = "text/csv") -> dict:
    return {"name": name, "mimeType": mime, "buffer": data}


def digest_line(name: str, data: bytes) -> str:
    return f"{name} {len(data)} {hashlib.sha256(data).hexdigest()}"


def file_input(page, cell: int):
    return page.page.locator(".jp-Notebook .jp-Cell").nth(cell).locator(".v-file-input input[type=file]")


def choose(page, path: str, cell: int, files: list[dict]) -> None:
    """Pick `files` in the file input of `cell`; returns once the chips show, i.e. the selection was sent."""
    target = file_input(page, cell)
    target.wait_for(state="attached")
    target.set_input_files(files)
    page.wait_for(path, f"panel.content.widgets[{cell}].node.querySelectorAll('.v-file-input .v-chip').length"
                        f" === {len(files)}", f"{len(files)} file chips in cell {cell}")


def output_text(page, path: str, cell: int) -> str:
    return page.evaluate(path, OUTPUT_TEXT_JS, cell)


def test_chosen_csv_files_arrive_byte_identical_and_bad_ones_are_refused(lab):
    small = csv_bytes(200, seed=1)
    big = csv_bytes(200_000, seed=2)  # several MB: more than two chunks
    assert len(big) > 2 * CHUNK_SIZE
    path = "upload.ipynb"
    lab.server.write_notebook(path, [
        IMPORTS + "\nw = TrelvoFileInput(placeholder='Choose CSV files', show_progress=True)\nw",
        READ_ALL.format(widget="w"),
        "limited = TrelvoFileInput(upload_limit_mb=1, multiple=False)\nlimited",
        "limited.get_files()[0]['file_obj'].read()",
        "w.get_files()[0]['file_obj'].read()",
    ])
    page = lab.page().open(path)
    page.run_cells(path, [0])
    choose(page, path, 0, [payload("small.csv", small), payload("big.csv", big)])
    page.run_cells(path, [1])
    text = output_text(page, path, 1)
    assert digest_line("small.csv", small) in text
    assert digest_line("big.csv", big) in text
    assert "progress 100" in text
    # the progress bar of the widget shows the finished upload
    page.wait_for(path, "panel.content.widgets[0].node.querySelector('.v-progress-linear') !== null",
                  "the progress bar")

    page.run_cells(path, [2])
    choose(page, path, 2, [payload("big.csv", big)])
    page.run_cells(path, [3])
    text = output_text(page, path, 3)
    assert "ValueError" in text and "above the upload limit of 1 MB" in text

    choose(page, path, 0, [payload("notes.txt", b"not,a,csv\n", "text/plain")])
    page.run_cells(path, [4])
    text = output_text(page, path, 4)
    assert "ValueError" in text and "'notes.txt' is not a CSV file" in text


def test_a_change_handler_reads_the_chosen_file_inside_the_widget_event(lab):
    """The dashboard's way: the read runs in the "change" handler, while the browser's chunks come in."""
    data = csv_bytes(120_000, seed=3)
    path = "upload-handler.ipynb"
    lab.server.write_notebook(path, [
        IMPORTS + "\n"
        "status = ipywidgets.Label('waiting')\n"
        "def on_change(widget, event, files):\n"
        "    if not files:\n"
        "        status.value = 'no file'\n"
        "        return\n"
        "    chosen = widget.get_files()[0]\n"
        "    try:\n"
        "        content = chosen['file_obj'].read()\n"
        "    except Exception as exc:\n"
        "        status.value = f'refused: {exc}'\n"
        "        return\n"
        "    status.value = f\"read {chosen['name']} {len(content)} {hashlib.sha256(content).hexdigest()}\"\n"
        "picker = TrelvoFileInput(multiple=False, placeholder='Choose a CSV file')\n"
        "picker.on_event('change', on_change)\n"
        "ipywidgets.VBox([picker, status])",
    ])
    page = lab.page().open(path)
    page.run_cells(path, [0])

    def label_shows(expected: str) -> None:
        page.wait_for(path, "Array.from(panel.content.widgets[0].node.querySelectorAll('.widget-label'))"
                            f".some(el => el.innerText.includes({expected!r}))", f"the label showing {expected!r}")

    choose(page, path, 0, [payload("data.csv", data)])
    label_shows("read " + digest_line("data.csv", data))
    choose(page, path, 0, [payload("picture.png", b"\x89PNG\r\n", "image/png")])
    label_shows("refused: File 'picture.png' is not a CSV file")
