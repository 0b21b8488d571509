"""Model panels on a processed data set whose task type is not the raw data set's.

An uploaded table whose last column is numeric is a regression data set; processing it with a
0/1 target makes a classification data set. The model panels offer the metrics (and model
classes, features) of the processed data set their models are trained on, when they are built
and when that data set changes.
"""

import uuid

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from trelvo.dashboard.experiment import Experiment
from trelvo.dashboard.panels.config import MODEL_PARAM_DICT
from trelvo.dashboard.panels.equity_panel import EquityPanel
from trelvo.dashboard.panels.hyperparam_panel import HyperparamPanel
from trelvo.dashboard.panels.probe_panel import ModelProbePanel
from trelvo.dashboard.panels.ranking_panel import ModelRankingPanel
from trelvo.dashboard.panels.roster_panel import RosterPanel
from trelvo.dashboard.panels.versus_panel import ModelVersusPanel
from trelvo.dashboard.panels.weakspot_panel import WeakspotPanel
from trelvo.data.frame_store import FrameStore
from trelvo.models import TrLogisticRegression
from trelvo.models.model_roster import ModelRoster
from trelvo.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

pytestmark = pytest.mark.usefixtures("workspace_store")

# What each task offers in a metric setting (fairness metrics included); "KS" serves both.
OFFERED = {"Classification": set(CLASSIFICATION_METRICS) | {"AIR", "PR", "RR", "KS"},
           "Regression": set(REGRESSION_METRICS) | {"SMD", "KS"}}


@pytest.fixture(scope="module", autouse=True)
def _one_thread():
    with threadpool_limits(limits=1):
        yield


def uid(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def frame(n_rows=160):
    """a, b, a protected 0/1 column g, a 0/1 column approved and, last, a numeric score."""
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(size=n_rows), "b": rng.normal(size=n_rows),
                         "g": rng.integers(0, 2, size=n_rows)})
    data["approved"] = (data["a"] - data["b"] + rng.normal(scale=0.5, size=n_rows) > 0).astype(int)
    data["score"] = 3 * data["a"] + rng.normal(size=n_rows)
    return data


def register_processed(ws, name, target, override=False):
    ds = FrameStore()
    ds.load_registered_data(ws.get_mlflow_experiment().tags["raw_dataset"])
    if target == "approved":
        ds.set_feature_type("approved", "categorical")
    ds.set_target(target)
    ds.set_protected_features(["g"])
    ds.set_random_split(0.25, 0)
    ds.register(name=name, override=override)
    return ds


@pytest.fixture
def workspace():
    """A workspace on a regression raw data set, processed with the 0/1 target "approved"."""
    ws = Experiment(uid("task"))
    raw = FrameStore(name=uid("upload"))
    raw.load_dataframe(frame())
    ws.data_load(raw)
    assert ws.get_dataset_info()["task_type"] == "Regression"
    md = raw.name + "_md_" + ws.name
    processed = register_processed(ws, md, "approved")
    assert processed.task_type == "Classification"
    ws.link_dataset(md, md=True)
    return ws, md


def metric_task(panel):
    """The task type whose metrics every metric setting of the panel offers and holds."""
    choices = set()
    for settings in panel.param_dict.values():
        for key, desc in settings.items():
            if "metric" in key:
                choices |= set(desc["info"]) | {desc["output"]}
    select = getattr(panel, "metric_select", None)
    if select is not None:
        choices |= set(select.items) | {select.v_model}
    tasks = [task for task, offered in OFFERED.items() if choices and choices <= offered]
    return tasks[0] if len(tasks) == 1 else "mixed: %s" % sorted(choices)


def model_class_task(panel):
    return "Classification" if panel.model_obj.endswith("Classifier") else "Regression"


def monotone_task(panel):
    """The panel's task type when the model forms offer its data set's features."""
    offered = MODEL_PARAM_DICT["TrXGBRegressor"]["mono_increasing_list"]["info"]
    if list(offered) == list(panel.ds.feature_names):
        return panel.ds.task_type
    return "other features: %s" % offered


PANELS = [(RosterPanel, model_class_task), (HyperparamPanel, metric_task),
          (ModelRankingPanel, monotone_task), (ModelProbePanel, metric_task),
          (ModelVersusPanel, metric_task), (WeakspotPanel, metric_task),
          (EquityPanel, metric_task)]


@pytest.mark.parametrize("cls, task_of", PANELS, ids=[row[0].__name__ for row in PANELS])
def test_model_panels_offer_the_choices_of_the_processed_data_set(workspace, cls, task_of):
    ws, md = workspace
    panel = cls(experiment=ws)
    panel.show_panel()
    assert panel.ds.name == md and task_of(panel) == "Classification"

    # Processed again with the numeric target: the panel loads it and follows its task.
    register_processed(ws, md, "score", override=True)
    panel.dataset_select.fire_event("change", md)
    assert panel.last_error is None
    assert panel.ds.task_type == "Regression" and task_of(panel) == "Regression"


def test_the_comparison_draws_a_classifier_on_the_processed_data_set(workspace):
    ws, md = workspace
    ds = FrameStore()
    ds.load_registered_data(md)
    zoo = ModelRoster(ds, experiment_name=md + ":" + ws.name)
    zoo.add_model(TrLogisticRegression(feature_names=ds.feature_names,
                                       feature_types=ds.feature_types), name="glm")
    zoo.train("glm")
    ws.register_model("glm", modelzoo=zoo)

    panel = ModelVersusPanel(experiment=ws)
    panel.show_panel()
    for tab in (0, 3):   # Performance, Resilience
        panel.selected_item.fire_event("change", tab)
        assert panel.last_error is None, panel.last_error
        assert panel.switch_dict[panel._current_key()]["latest_result"] is not None
