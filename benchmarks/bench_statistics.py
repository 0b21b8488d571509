"""Column statistics of a 50000 x 30 mixed frame beside pandas' own describe.

The frame holds float columns with gaps and infinities, small integer codes,
text categories, mixed number/text columns and dates. "trelvo summary" is
what a data summary computes: the inferred types (``check_type``), the table
overview (with duplicated rows, which describe does not look for) and one
per-type summary of every column; "column summaries" is the last part alone,
the like-for-like counterpart of describe. The reference is
``DataFrame.describe(include="all")`` on the same frame. Best of several
runs, in milliseconds.
"""

import warnings

import numpy as np
import pandas as pd

from trelvo.data.utils.checks import check_type
from trelvo.data.utils.statistics import (analyze_categorical, analyze_date, analyze_mixed,
                                          analyze_numerical, analyze_overview)
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

from _harness import best_time

N_ROWS = 50000
REPEATS = 5


def make_frame(n=N_ROWS, seed=0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {}
    for i in range(14):
        values = rng.normal(i, 1 + i, n)
        values[rng.random(n) < 0.02] = np.nan
        values[rng.random(n) < 0.001] = np.inf
        columns["num%02d" % i] = values
    for i in range(6):
        columns["code%d" % i] = rng.integers(0, 3 + i % 3, n)
    words = np.array(["north", "south", "east", "west", "centre", "coast", "valley", "hill"])
    for i in range(5):
        values = rng.choice(words[: 3 + i], n).astype(object)
        values[rng.random(n) < 0.01] = None
        columns["cat%d" % i] = values
    for i in range(3):
        values = rng.integers(0, 1000, n).astype(object)
        text = rng.random(n) < 0.05
        values[text] = rng.choice(["n/a", "unknown", "-"], text.sum())
        columns["mix%d" % i] = values
    columns["when"] = pd.date_range("2015-01-01", periods=n, freq="h")
    columns["day"] = pd.Series(pd.date_range("2010-01-01", periods=n, freq="D")
                               .strftime("%Y-%m-%d"), dtype=object)
    return pd.DataFrame(columns)


SUMMARIES = {NUMERICAL: analyze_numerical, CATEGORICAL: analyze_categorical,
             MIXED: analyze_mixed, DATE: analyze_date}


def column_summaries(df: pd.DataFrame, types):
    return [SUMMARIES[t](name, df[name].to_numpy() if t == MIXED else df[name])
            for name, t in zip(df.columns, types)]


def trelvo_summary(df: pd.DataFrame):
    types, _ = check_type(df)
    return analyze_overview(df, types), column_summaries(df, types)


def best_ms(func, *args) -> float:
    return best_time(lambda: func(*args), REPEATS)[0] * 1000.0


def main():
    # describe() warns about the infinities in the frame; the timing is what matters.
    warnings.simplefilter("ignore", RuntimeWarning)
    df = make_frame()
    types, _ = check_type(df)
    counts = {t: types.count(t) for t in (NUMERICAL, CATEGORICAL, MIXED, DATE)}
    print("frame: %d rows x %d columns, inferred %s" % (df.shape + (counts,)))
    rows = [
        ("check_type (type inference)", best_ms(check_type, df)),
        ("analyze_overview (given types)", best_ms(analyze_overview, df, types)),
        ("column summaries (given types)", best_ms(column_summaries, df, types)),
        ("trelvo summary (types + overview + columns)", best_ms(trelvo_summary, df)),
        ("pandas describe(include='all')", best_ms(lambda f: f.describe(include="all"), df)),
    ]
    for label, ms in rows:
        print("%-46s %9.1f ms" % (label, ms))
    print("ratio column summaries / pandas describe: %.2f" % (rows[2][1] / rows[4][1]))
    print("ratio trelvo summary / pandas describe:   %.2f" % (rows[3][1] / rows[4][1]))


if __name__ == "__main__":
    main()
