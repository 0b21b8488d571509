"""Correlation-based feature selection ``FeatureSelectCORR``."""

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.feature_selection.corr import FeatureSelectCORR


def _dataset(target):
    rng = np.random.RandomState(0)
    n = 200
    signal = rng.normal(size=n)
    frame = pd.DataFrame({
        "strong": signal + 0.1 * rng.normal(size=n),
        "weak": 0.1 * signal + rng.normal(size=n),
        "group": np.where(signal > 0, "hi", "lo"),
        "noise": rng.normal(size=n),
    })
    frame["t"] = signal if target == "numerical" else (signal > 0).astype(int)
    data = DataSetBase(name="toy")
    data.load_dataframe(frame)
    data.set_target("t")
    return data, frame


def test_selects_by_absolute_association_with_a_numerical_target():
    ds, frame = _dataset("numerical")
    result = FeatureSelectCORR(ds).run(dataset="main", threshold=0.5)

    assert result.key == "data_fs_corr" and result.data == "toy"
    assert result.inputs == {"dataset": "main", "method": "pearson", "threshold": 0.5,
                             "random_state": 0}
    association = result.value["association"]
    assert association["strong"] == pytest.approx(np.corrcoef(frame["strong"], frame["t"])[0, 1])
    assert result.value["selected"] == ["strong", "group"]
    table = result.table
    assert list(table.columns) == ["Name", "Association", "Selected"]
    assert table["Association"].is_monotonic_decreasing
    assert table.set_index("Name")["Selected"].to_dict() == {
        "strong": True, "group": True, "weak": False, "noise": False}
    assert "chart_id" in result.options


def test_a_categorical_target_uses_the_correlation_ratio():
    ds, _ = _dataset("categorical")
    result = FeatureSelectCORR(ds).run(dataset="main", method="spearman")
    association = result.value["association"]
    assert 0 <= association["noise"] < association["strong"] <= 1
    assert association["group"] == pytest.approx(1.0)  # group is the target's own split


def test_threshold_is_strict_and_the_train_part_is_the_default():
    ds, _ = _dataset("numerical")
    base = FeatureSelectCORR(ds).run()
    level = abs(base.value["association"]["strong"])
    assert "strong" not in FeatureSelectCORR(ds).run(threshold=level).value["selected"]
    ds.set_train_idx([0, 1, 2, 3, 4, 5])
    assert FeatureSelectCORR(ds).run().value != base.value


@pytest.mark.parametrize("settings, error, message", [
    ({"method": "cosine"}, ValueError, "Correlation method 'cosine'"),
    ({"threshold": "high"}, TypeError, "'threshold'"),
    ({"random_state": None}, TypeError, "'random_state'"),
])
def test_bad_settings(settings, error, message):
    ds, _ = _dataset("numerical")
    with pytest.raises(error, match=message):
        FeatureSelectCORR(ds).run(**settings)


def test_needs_a_target():
    ds, _ = _dataset("numerical")
    ds.set_target(None)
    with pytest.raises(ValueError, match="needs a target"):
        FeatureSelectCORR(ds).run()
