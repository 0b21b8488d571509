"""The test suite on a real data set and model: run, register, load back, report."""

import numpy as np
import pandas as pd
import pytest

from trelvo.models import TrXGBRegressor
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.testsuite.diagnose.reliability import ReliabilityTest

pytestmark = pytest.mark.usefixtures("mlflow_store")


@pytest.fixture(scope="module")
def model(regression_dataset):
    X, y, _ = regression_dataset.get_X_y_data(dataset="train")
    return TrXGBRegressor(n_estimators=10, max_depth=2).fit(X, y.ravel())


def test_suite_runs_registers_and_reports(regression_dataset, model, tmp_path):
    ds = regression_dataset
    ts = AuditBench(ds, model, name="end_to_end")

    reliability = ts.diagnose_reliability(width_threshold=0.2)
    direct = ReliabilityTest(ds, model).run(width_threshold=0.2)
    pd.testing.assert_frame_equal(reliability.table, direct.table)
    X, _, _ = ds.get_X_y_data(dataset="test")
    unreliable = reliability.value["data_info"]["sample_idx1"]
    assert np.mean(X[unreliable, 0] > 0.5) > 0.5  # the widest intervals lie in the noisy region

    groups = ts.diagnose_error_groups(n_clusters=4, rf_n_estimators=10, rf_max_depth=3)
    worst = groups.value["clusters"][groups.table.index[0]]["data_info"]["sample_idx1"]
    assert np.mean(X[worst, 0] > 0.5) > 0.5

    robustness = ts.diagnose_robustness(n_repeats=2, noise_levels=(0.1, 0.3))
    assert robustness.key == "diagnose_robustness"

    results = [reliability, groups, robustness, ts.diagnose_accuracy_table(),
               ts.diagnose_residual_analysis(), ts.diagnose_resilience()]
    for result in results:
        ts.register(result.key, result)
    for result in results:
        doc = ts.load_registered_test(result.key)
        assert doc["key"] == result.key and doc["model"] == model.name
        originals = result.table if isinstance(result.table, dict) else {None: result.table}
        stored = doc["table"] if isinstance(result.table, dict) else {None: doc["table"]}
        assert list(stored) == list(originals)
        for key, original in originals.items():
            original = original.copy()
            original.index = original.index.map(str)  # labels are JSON member names
            original.columns = original.columns.map(str)
            pd.testing.assert_frame_equal(stored[key], original, check_dtype=False,
                                          check_names=False, check_column_type=False)

    path = tmp_path / "report.html"
    ts.export_report(str(path))
    page = path.read_text(encoding="utf-8")
    assert page.count("<section>") == len(results) and "diagnose_error_groups" in page
