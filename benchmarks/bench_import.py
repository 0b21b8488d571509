"""Import cost of trelvo beside the import cost of its dependencies.

The headline is a user's first cell, ``from trelvo import DataSet; DataSet()``,
against the libraries it needs, ``import pandas, sklearn.base``: the first cell
may take at most TARGET times as long as the libraries' own import, a ratio, so
that a machine whose imports are all slower moves both sides alike; the
milliseconds beyond the libraries are printed beside it. Then each module is
imported on its own.
Every snippet runs in a fresh interpreter, several times; the best wall time is
reported, minus the cost of starting an empty interpreter. Every module is read
from compiled bytecode, the package's as its libraries' (``import_env``): a
first run of each snippet, untimed, writes it. The empty
interpreter, the libraries and the first cell run in alternating rounds, so
that a load that comes and goes on a shared machine falls on both sides of the
ratio alike. The children use a
temporary MLflow home, so nothing is written to the user's.
"""

import os
import subprocess
import sys
import tempfile

from _harness import best_of_alternating, best_time, import_env, print_threads, target

FIRST_CELL = "from trelvo import DataSet; DataSet()"
LIBRARIES = "import pandas, sklearn.base"
TARGET = 1.3  # the first cell's import over the libraries' own, at most
MODULES = ["trelvo", "trelvo.utils.results", "trelvo._core", "figvane",
           "numpy", "pandas", "IPython", "scipy.stats", "sklearn", "mlflow"]
REPEATS = 7


def run_snippet(code: str, env):
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def main():
    print_threads()
    with tempfile.TemporaryDirectory(prefix="bench_import_") as home:
        env = import_env(os.path.join(home, "bytecode"), MLFLOW_HOME=os.path.join(home, "mlflow"))
        for code in ["pass", LIBRARIES, FIRST_CELL] + ["import " + name for name in MODULES]:
            subprocess.run([sys.executable, "-c", code], env=env, capture_output=True)
        (base, libraries, first_cell), _ = best_of_alternating(
            [lambda code=code: run_snippet(code, env) for code in ("pass", LIBRARIES, FIRST_CELL)],
            REPEATS)
        print("empty interpreter: %.1f ms (best of %d)" % (base * 1000, REPEATS))
        libraries -= base
        first_cell -= base
        excess = first_cell - libraries
        print("%-40s %10.1f ms" % (LIBRARIES, libraries * 1000))
        print("%-40s %10.1f ms" % (FIRST_CELL, first_cell * 1000))
        ratio = first_cell / libraries
        print("difference %.1f ms, ratio %.2f" % (excess * 1000, ratio))
        target("first cell / its libraries' import (%+.1f ms)" % (excess * 1000), ratio, "<=",
               TARGET, "x")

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
