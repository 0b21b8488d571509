"""The data set's helper objects: each method runs its analysis and hands back its result."""

import pytest

import trelvo.data.exploration.base as exploration
import trelvo.data.feature_selection.base as feature_selection
import trelvo.data.outlier_detection.base as outlier_detection
import trelvo.data.subsampling.base as subsampling
from trelvo.data.base import DataSetBase

CASES = [
    (exploration, "DataExplorer", "summary", "DataSummary"),
    (exploration, "DataExplorer", "solovar", "Solovar"),
    (exploration, "DataExplorer", "duovar", "Duovar"),
    (exploration, "DataExplorer", "trivar", "Trivar"),
    (exploration, "DataExplorer", "explore_assoc", "ExploreAssoc"),
    (exploration, "DataExplorer", "explore_axes", "ExploreAxes"),
    (exploration, "DataExplorer", "explore_manifold", "ExploreManifold"),
    (feature_selection, "FeatureSelection", "feature_select_corr", "FeatureSelectCORR"),
    (feature_selection, "FeatureSelection", "feature_select_boostshuffle",
     "FeatureSelectBoostshuffle"),
    (feature_selection, "FeatureSelection", "feature_select_condindep", "FeatureSelectCondindep"),
    (outlier_detection, "OutlierDetection", "detect_outlier_eigenscore", "ODPCA"),
    (outlier_detection, "OutlierDetection", "detect_outlier_cut_ensemble", "ODCutEnsemble"),
    (outlier_detection, "OutlierDetection", "detect_outlier_clusterscore", "ODClusterscore"),
    (subsampling, "SubSampling", "subsample_random", "SubsampleRandom"),
]


@pytest.mark.parametrize("module, helper, method, analysis", CASES,
                         ids=[case[2] for case in CASES])
def test_each_call_runs_a_new_analysis_with_the_keywords(monkeypatch, module, helper, method,
                                                         analysis):
    built = []

    class Recorder:
        def __init__(self, dataset):
            self.dataset = dataset
            self.calls = []
            built.append(self)

        def run(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            self.result = object()
            return self.result

    monkeypatch.setattr(module, analysis, Recorder)
    ds = DataSetBase()
    facade = getattr(module, helper)(ds)
    assert getattr(module, helper)(dataset=ds).dataset is ds

    first = getattr(facade, method)(dataset="train", random_state=3, flag=None)
    second = getattr(facade, method)()

    assert len(built) == 2 and built[0] is not built[1]
    assert all(b.dataset is ds for b in built)
    assert built[0].calls == [((), {"dataset": "train", "random_state": 3, "flag": None})]
    assert built[1].calls == [((), {})]
    assert first is built[0].result and second is built[1].result


def test_the_analysis_errors_pass_through():
    ds = DataSetBase()
    ds.load("SimuCredit")
    explorer = exploration.DataExplorer(ds)
    with pytest.raises(TypeError, match="'bins'"):
        explorer.solovar(feature="Savings", bins=True)
    with pytest.raises(TypeError):
        explorer.solovar(nothing=1)  # the analysis' own binding error
