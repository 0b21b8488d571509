"""Tab switches of the data summary panel in JupyterLab, on the largest built-in data set.

Runs the browser flow of ``tests/browser/test_profile_panel_speed.py`` (headless
Chromium, a JupyterLab server on loopback) with ``TRELVO_BROWSER_TIMING`` set,
so that the flow also checks its target: every switch, from the click on a tab
to the new tab's table and chart painted, within one second on the page's own
clock. The flow runs under the interpreter of the environment JupyterLab is
installed in (whose prefix holds the widget extensions), also when this script
runs in the benchmark environment. Each switch is reported against its target.

Run with ``.venv/bin/python benchmarks/bench_summary_tabs.py``.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from _harness import lab_python, target

ROOT = Path(__file__).resolve().parents[1]
FLOW = "tests/browser/test_profile_panel_speed.py"
TARGET_MS = 1000
FIGURES = "tab switch to the redrawn tab"


def main():
    env = dict(os.environ, TRELVO_BROWSER_TIMING="1")
    run = subprocess.run([lab_python(), "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", FLOW],
                         cwd=ROOT, env=env, capture_output=True, text=True)
    lines = run.stdout.splitlines()
    figures = [line.strip() for line in lines if line.startswith(FIGURES)]
    for line in figures + [line.strip() for line in lines if "AssertionError" in line]:
        print(line)
    if not figures:
        print(run.stdout[-3000:] + run.stderr[-2000:])
        print("the flow printed no tab switch figures")
        return run.returncode or 1
    for name, ms in re.findall(r"(\w+) (\d+(?:\.\d+)?) ms", figures[-1].split(":", 1)[1]):
        target(f"switch to the {name} tab", float(ms), "<", TARGET_MS, "ms", digits=0)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
