"""The residual interpretation against the plain fit it is built on.

``ErrorExplainer.run`` on 100,000 x 20 rows (100 depth-two trees on the absolute
residuals, read into effects, feature and effect importance over the rows, the
new data set and its test suite) against what a user would otherwise run: the
same XGBoost fit on the absolute residuals plus ``feature_importances_``. After
a first run of each, both are timed in alternating rounds (the collector on
during each run, after a collection); each side's best time counts. Target: at most 3x.
"""

import os
import tempfile

import numpy as np
import pandas as pd

from _harness import best_of_alternating, print_threads, target

N_ROWS, N_FEATURES = 100_000, 20
TARGET = 3.0
ROUNDS = 5  # alternating rounds; a round takes some 1.5 s


class Linear:
    name = "linear"

    def predict(self, X):
        return X[:, 0] + 0.5 * X[:, 1]


def main():
    os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp())
    from trelvo import DataSet
    from trelvo.models import TrXGBRegressor
    from trelvo.testsuite.diagnose.error_explainer import ErrorExplainer

    print_threads()
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2 * N_ROWS, N_FEATURES))
    df = pd.DataFrame(X, columns=["x%d" % j for j in range(N_FEATURES)])
    df["y"] = X[:, 0] + 0.5 * X[:, 1] + np.abs(X[:, 2]) * (X[:, 3] > 0) + 0.1 * rng.normal(
        size=2 * N_ROWS)
    ds = DataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = Linear()

    X_test, y_test, _ = ds.get_X_y_data("test")

    def reference():
        residual = np.abs(y_test.ravel() - model.predict(X_test))
        plain = TrXGBRegressor(n_estimators=100, max_depth=2).fit(X_test, residual)
        return plain.feature_importances_

    def explainer():
        return ErrorExplainer(ds, model).run()

    reference()
    explainer()  # warm the store and the imports
    (ours, plain), (result, _) = best_of_alternating([explainer, reference], repeats=ROUNDS)
    top = result.value["Effect Importance"]
    best = top["Name"][int(np.argmax(top["Importance"]))]
    ratio = ours / plain
    print(f"ErrorExplainer.run on {N_ROWS:,} x {N_FEATURES}: {ours:.2f} s; XGBoost fit + "
          f"feature_importances_ {plain:.2f} s; strongest effect {best}")
    target("ErrorExplainer.run / XGBoost fit and importances", ratio, "<=", TARGET, "x")


if __name__ == "__main__":
    main()
