"""Import cost of trelvo beside the import cost of its dependencies.

The headline is a user's first cell, ``from trelvo import DataSet; DataSet()``,
against the libraries it needs, ``import pandas, sklearn.base``: the first cell
may take at most TARGET times as long as the libraries' own import, a ratio, so
that a machine whose imports are all slower moves both sides alike; the
milliseconds beyond the libraries are printed beside it. Then each module is
imported on its own.
Every snippet runs in a fresh interpreter, several times, minus the cost of
starting an empty interpreter (the best of its runs). Every module is read from
compiled bytecode, the package's as its libraries' (``import_env``): a first run
of each snippet, untimed, writes it. The empty interpreter, the libraries and
the first cell run in alternating rounds, and the ratio is the median over the
rounds of the first cell's time over the libraries' in the same round: a load
that comes and goes on a shared machine moves an import of a few seconds by
tens of percent, and the best time of each side could come from another state
of the machine. Each side's best time is printed beside, and, as a record, the
split inside one interpreter that imports the libraries first and then runs
the first cell. The children use a temporary MLflow home, so nothing is
written to the user's.
"""

import os
import subprocess
import sys
import tempfile

from _harness import (alternating_times, best_of, best_time, import_env, median_of, print_threads,
                      target)

FIRST_CELL = "from trelvo import DataSet; DataSet()"
LIBRARIES = "import pandas, sklearn.base"
TARGET = 1.3  # the first cell's import over the libraries' own, at most
MODULES = ["trelvo", "trelvo.utils.results", "trelvo._core", "figvane",
           "numpy", "pandas", "IPython", "scipy.stats", "sklearn", "mlflow"]
REPEATS = 8  # an even count: the libraries and the first cell lead alike often
# One interpreter: the libraries, then the first cell; prints both times in seconds.
SPLIT = ("import time; start = time.perf_counter(); import pandas, sklearn.base; "
         "middle = time.perf_counter(); from trelvo import DataSet; DataSet(); "
         "print(middle - start, time.perf_counter() - middle)")


def run_snippet(code: str, env):
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def main():
    print_threads()
    with tempfile.TemporaryDirectory(prefix="bench_import_") as home:
        env = import_env(os.path.join(home, "bytecode"), MLFLOW_HOME=os.path.join(home, "mlflow"))
        for code in ["pass", LIBRARIES, FIRST_CELL] + ["import " + name for name in MODULES]:
            subprocess.run([sys.executable, "-c", code], env=env, capture_output=True)
        (bases, library_times, cell_times), _ = alternating_times(
            [lambda code=code: run_snippet(code, env) for code in ("pass", LIBRARIES, FIRST_CELL)],
            REPEATS)
        base = best_of(bases)
        print("empty interpreter: %.1f ms (best of %d)" % (base * 1000, REPEATS))
        libraries, first_cell = best_of(library_times) - base, best_of(cell_times) - base
        ratio = median_of([(cell - base) / (lib - base)
                           for lib, cell in zip(library_times, cell_times)])
        excess = median_of([cell - lib for lib, cell in zip(library_times, cell_times)])
        print("%-40s %10.1f ms (best of %d)" % (LIBRARIES, libraries * 1000, REPEATS))
        print("%-40s %10.1f ms (best of %d)" % (FIRST_CELL, first_cell * 1000, REPEATS))
        print("median over the rounds: difference %.1f ms, ratio %.3f"
              % (excess * 1000, ratio))
        splits = [subprocess.run([sys.executable, "-c", SPLIT], check=True, env=env,
                                 capture_output=True, text=True).stdout.split()
                  for _ in range(3)]
        lib_s, rest_s = min((float(a), float(b)) for a, b in splits)
        print("one interpreter, libraries first (a record): the libraries %.1f ms, then the "
              "first cell %+.1f ms (%.3fx)" % (lib_s * 1000, rest_s * 1000, 1 + rest_s / lib_s))
        target("first cell / its libraries' import (%+.1f ms, median of a round's ratio)"
               % (excess * 1000), ratio, "<=", TARGET, "x")

        print()
        print("%-24s %10s" % ("module", "import ms"))
        for name in MODULES:
            try:
                t = best_time(lambda: run_snippet("import " + name, env), REPEATS)[0]
            except subprocess.CalledProcessError:
                print("%-24s %10s" % (name, "missing"))
                continue
            print("%-24s %10.1f" % (name, (t - base) * 1000))


if __name__ == "__main__":
    main()
