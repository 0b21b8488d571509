"""Import cost of trelvo beside the import cost of its dependencies.

Each module is imported in a fresh interpreter, several times; the best wall
time is reported, minus the cost of starting an empty interpreter.
"""

import subprocess
import sys

from _harness import best_time

MODULES = ["trelvo", "trelvo.utils.results", "trelvo._core", "figvane",
           "numpy", "pandas", "IPython", "scipy.stats", "sklearn"]
REPEATS = 5


def best_run(code: str) -> float:
    return best_time(lambda: subprocess.run([sys.executable, "-c", code], check=True), REPEATS)[0]


def main():
    base = best_run("pass")
    print("empty interpreter: %.1f ms" % (base * 1000))
    print("%-24s %10s" % ("module", "import ms"))
    for name in MODULES:
        try:
            t = best_run("import " + name)
        except subprocess.CalledProcessError:
            print("%-24s %10s" % (name, "missing"))
            continue
        print("%-24s %10.1f" % (name, (t - base) * 1000))


if __name__ == "__main__":
    main()
