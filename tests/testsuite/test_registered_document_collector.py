"""Writing a result's document pauses the garbage collector: the encoder's many short-lived
item tuples of a large table would otherwise set off collections of the whole heap."""

import gc
import json

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite import audit_bench
from trelvo.utils.results import ValidationResult


def _large_result():
    rng = np.random.default_rng(0)
    values = rng.normal(size=(5_000, 8))
    values[rng.random(values.shape) < 0.01] = np.nan
    columns = pd.MultiIndex.from_product([["train", "test"], ["MSE", "MAE", "R2", "Size"]])
    return ValidationResult(key="k", data="d", model="m", inputs={"alpha": 0.1},
                            value={"rows": np.int64(5_000)},
                            table=pd.DataFrame(values, columns=columns))


@pytest.mark.parametrize("enabled", [True, False])
def test_document_is_written_without_collections_and_the_collector_is_put_back(enabled):
    result = _large_result()
    collections = []

    def count(phase, info):
        if phase == "start":
            collections.append(info["generation"])

    was = gc.isenabled()
    gc.enable() if enabled else gc.disable()
    # The young generation starts empty: the table's columns, made before the collector
    # pauses, add some sixty objects to it, which otherwise could happen to fill it.
    gc.collect()
    gc.callbacks.append(count)
    try:
        text = audit_bench._document_text(result)
        assert gc.isenabled() is enabled
    finally:
        gc.callbacks.remove(count)
        gc.enable() if was else gc.disable()
    assert collections == []  # some fifty young collections while the collector ran
    document = json.loads(text)
    assert document["value"] == {"rows": 5000}
    column = document["table"][audit_bench._LABEL_JOIN.join(("train", "MSE"))]
    assert len(document["table"]) == 8 and len(column) == 5_000
    stored = np.array([np.nan if cell is None else cell for cell in column.values()])
    np.testing.assert_array_equal(stored, result.table[("train", "MSE")].to_numpy())
