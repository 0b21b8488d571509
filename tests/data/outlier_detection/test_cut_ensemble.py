import numpy as np
from sklearn.ensemble import IsolationForest

from trelvo.data.outlier_detection.cut_ensemble import ODCutEnsemble


def test_score_is_the_negated_forest_decision(planted_ds):
    func = ODCutEnsemble(planted_ds).run(n_estimators=25).func
    forest = func.model
    assert isinstance(forest, IsolationForest)
    assert forest.get_params() == IsolationForest(n_estimators=25).get_params()  # no seed
    assert len(forest.estimators_) == 25
    X = planted_ds.get_X_y_data()[0]
    scores = func(X)
    np.testing.assert_array_equal(scores, -forest.decision_function(func.transform(X)))
    assert np.all((scores > -0.5) & (scores < 0.5))


def test_score_function_takes_new_raw_rows(planted_ds):
    func = ODCutEnsemble(planted_ds).run().func
    X = planted_ds.get_X_y_data()[0]
    far = X[:2].copy()
    far[:, :3] = [[50.0, -50.0, 50.0], [-50.0, 50.0, -50.0]]
    assert np.all(func(far) > np.quantile(func(X), 0.98))
