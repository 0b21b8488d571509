"""The table that ends ``make bench``: every benchmark's targets and their verdicts.

``python benchmarks/summary.py FOLDER`` reads, for each benchmark ``bench_x``
that ran, ``FOLDER/bench_x.status`` (its exit status, written by the run loop)
and ``FOLDER/bench_x.jsonl`` (one JSON line per target, appended by
``_harness.target`` / ``_harness.check``). A target is "met" or "missed"; a
benchmark that exits with another status than 0 without having reported a
missed target "broke" (it did not measure what it was to measure). Exit status
1 when any target is missed or any benchmark broke.
"""

import json
import sys
from pathlib import Path


def rows_of(folder):
    """(benchmark, target, measured, wanted, verdict) rows, benchmarks in name order."""
    rows = []
    for status_file in sorted(Path(folder).glob("*.status")):
        name = status_file.stem
        text = status_file.read_text(encoding="utf-8").strip()
        status = int(text) if text.lstrip("-").isdigit() else None
        results = status_file.with_suffix(".jsonl")
        entries = []
        if results.exists():
            for line in results.read_text(encoding="utf-8").splitlines():
                try:
                    entries.append(json.loads(line))
                except ValueError:
                    continue
        for e in entries:
            rows.append((name, e.get("target", "?"), e.get("measured", ""), e.get("wanted", ""),
                         "met" if e.get("met") else "missed"))
        if status != 0 and all(e.get("met") for e in entries):
            rows.append((name, "runs to the end", f"exit status {text or '?'}", "exit status 0", "broke"))
        elif not entries:
            rows.append((name, "(no target)", "", "", "ran"))
    return rows


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: summary.py RESULTS_FOLDER")
    rows = rows_of(argv[1])
    head = ("benchmark", "target", "measured", "goal", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = "  ".join("%%-%ds" % w for w in widths)
    print("== benchmark targets")
    print(line % head)
    print("  ".join("-" * w for w in widths))
    previous = None
    for row in rows:
        shown = ("" if row[0] == previous else row[0],) + row[1:]
        previous = row[0]
        print((line % shown).rstrip())
    counts = {v: sum(r[4] == v for r in rows) for v in ("met", "missed", "broke")}
    benches = len({r[0] for r in rows})
    broke = counts["broke"]
    print(f"== {benches} benchmarks: {counts['met']} targets met, {counts['missed']} missed; "
          f"{broke} benchmark{'' if broke == 1 else 's'} broke")
    return 1 if counts["missed"] or counts["broke"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
