"""Reference evaluation of flat leaf records, for the tree reader tests."""

import numpy as np


def _inside(x, bounds, right_include):
    lower, upper = bounds["lower"], bounds["upper"]
    if right_include:
        return (x > lower) & (x <= upper)
    return (x >= lower) & (x < upper)


def records_margin(records, intercept, X, right_include, linear=False):
    """Sum over the records whose ranges hold each row (plus the intercept).

    Constant records add "values"; linear records add "intercept" plus their
    coefficients of their own split features times the row's values.
    """
    X = np.asarray(X, dtype=float)
    total = np.full(X.shape[0], float(intercept))
    for record in records:
        hit = np.ones(X.shape[0], dtype=bool)
        for key, bounds in record["splits"].items():
            hit &= _inside(X[:, int(key[1:])], bounds, right_include)
        if linear:
            part = np.full(X.shape[0], float(record["intercept"]))
            for key in record["splits"]:
                j = int(key[1:])
                part = part + record["coef"][j] * X[:, j]
            total[hit] += part[hit]
        else:
            total[hit] += record["values"]
    return total


def planted_rows(n_features=6, main=0, pair=(1, 2), n=2000, seed=0):
    """Rows (exact in float32, as the models compare them) and a regression and a 0/1 target.

    The signal is a step on the main feature plus a step on the pair's corner
    (both features above 0); the label is drawn with the logistic of twice the
    signal.
    """
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_features)).astype(np.float32).astype(float)
    signal = (np.sign(X[:, main]) + 3.0 * (X[:, pair[0]] > 0) * (X[:, pair[1]] > 0) - 0.75)
    y = signal + rng.normal(scale=0.1, size=n)
    label = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * signal))).astype(int)
    return X, y, label


def assert_planted_terms(fitted, X, expected, main, pair):
    """The fitted reader gives back ``expected`` on X, and the planted main effect and
    interaction (named in column order) carry the largest variance of their kind."""
    from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME

    np.testing.assert_allclose(fitted.predict(X), expected, rtol=1e-5, atol=1e-5)
    variance = fitted.predict_effects(X).var(axis=0)
    names = list(fitted.effects_[EFFECT_NAME[1]]) + list(fitted.effects_[EFFECT_NAME[2]])
    n_main = len(fitted.effects_[EFFECT_NAME[1]])
    assert names[int(np.argmax(variance[:n_main]))] == "x%d" % main
    assert names[n_main + int(np.argmax(variance[n_main:]))] == "x%d & x%d" % pair
