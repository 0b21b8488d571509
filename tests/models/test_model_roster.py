import collections
import re

import mlflow
import numpy as np
import pandas as pd
import pytest

from trelvo.data.frame_store import FrameStore
from trelvo.exceptions import ModelNotSupported
from trelvo.models import (TrCatBoostClassifier, TrElasticNet, TrLGBMClassifier,
                           TrLogisticRegression, TrSplittreeClassifier, TrXGBClassifier)
from trelvo.models.model_roster import (FEATURES_TAG, ModelRoster, features_digest,
                                        registered_model_matches)
from trelvo.utils.mlflow import get_mlflow_config


@pytest.fixture(scope="module")
def _module_mlflow_home(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mlflow_home"))


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(_module_mlflow_home, monkeypatch):
    """One temporary MLflow home for this module: a new store costs seconds to create."""
    monkeypatch.setenv("MLFLOW_HOME", _module_mlflow_home)


def frame(classification=False):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(80, 3))
    y = x @ np.array([1.0, -1.0, 0.5]) + rng.normal(scale=0.1, size=80)
    df = pd.DataFrame(x, columns=["a", "b", "c"])
    df["y"] = (y > 0).astype(int) if classification else y
    return df


@pytest.fixture
def regression():
    ds = FrameStore()
    ds.load_dataframe(frame())
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture
def classification():
    ds = FrameStore()
    ds.load_dataframe(frame(classification=True))
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


# -- construction ------------------------------------------------------------------

def test_generated_and_given_experiment_names(regression):
    first, second = ModelRoster(regression), ModelRoster(regression)
    for roster in (first, second):
        assert re.fullmatch("modelzoo-[0-9a-f]{8}", roster.experiment_name)
        assert roster.run_logs == {}
    assert first.experiment_id != second.experiment_id
    assert mlflow.get_tracking_uri() == get_mlflow_config()[1]

    named = ModelRoster(regression, name="zoo-abc")
    again = ModelRoster(regression, name="zoo-abc")
    assert named.experiment_name == "zoo-abc" and again.experiment_id == named.experiment_id
    assert mlflow.get_experiment(named.experiment_id).tags["register_purpose"] == "True"
    assert ModelRoster(regression, name="n", experiment_name="e-x").experiment_name == "e-x"


@pytest.mark.parametrize("kwargs", [{"random_state": None}, {"random_state": True},
                                    {"models": collections.OrderedDict()}, {"name": 3},
                                    {"experiment_name": b"x"}])
def test_constructor_types(regression, kwargs):
    before = len(mlflow.search_experiments())
    with pytest.raises(TypeError, match="incorrect type"):
        ModelRoster(regression, **kwargs)
    assert len(mlflow.search_experiments()) == before


def test_deleted_experiment_is_not_restored(regression):
    roster = ModelRoster(regression, experiment_name="gone-x")
    mlflow.delete_experiment(roster.experiment_id)
    with pytest.raises(Exception):
        ModelRoster(regression, experiment_name="gone-x")
    assert mlflow.get_experiment(roster.experiment_id).lifecycle_stage == "deleted"


# -- model dictionary ----------------------------------------------------------------

def test_model_dictionary(regression):
    given = {"raw": object()}
    roster = ModelRoster(regression, models=given)
    assert roster.models is given and roster.dataset is regression
    first, second = TrElasticNet(), TrElasticNet()
    first.name = second.name = "glm"
    roster.add_model(first)
    with pytest.raises(NameError, match="^Model name glm exists, please provide a new name.$"):
        roster.add_model(second)
    roster.add_model(second, replace=True)
    assert roster.list_model_names() == ["raw", "glm"] and roster.get_model("glm") is second
    roster.list_model_names().append("x")
    del roster.models["raw"]
    assert roster.list_model_names() == ["glm"]
    with pytest.raises(ValueError, match="^Model raw not found$"):
        roster.get_model("raw")
    for call in (lambda: roster.get_model(None), lambda: roster.add_model(first, name=1)):
        with pytest.raises(TypeError):
            call()
    nameless = TrElasticNet()
    nameless.name = None
    roster.add_model(nameless)
    assert None in roster.models


@pytest.mark.parametrize("fixture, hint", [
    ("regression", "trelvo_sklearn_regressor or trelvo_arbitrary_regressor"),
    ("classification", "trelvo_sklearn_classifier or trelvo_arbitrary_classifier")])
def test_unwrapped_models_are_refused(request, fixture, hint):
    roster = ModelRoster(request.getfixturevalue(fixture))
    with pytest.raises(ModelNotSupported) as info:
        roster.add_model(object(), name="plain")
    assert str(info.value) == ("Model not supported. Make sure to wrap your model using "
                               "trelvo.models.wrappers.api." + hint)
    roster.add_model(TrElasticNet(), name="taken")
    with pytest.raises(NameError):
        roster.add_model(object(), name="taken")
    assert roster.list_model_names() == ["taken"]


# -- training and leaderboard -----------------------------------------------------------

class CountingGLM(TrElasticNet):
    calls = 0

    def predict(self, X):
        type(self).calls += 1
        return super().predict(X)


class CountingLogit(TrLogisticRegression):
    calls = 0

    def predict_proba(self, X):
        type(self).calls += 1
        return super().predict_proba(X)


def test_train_and_leaderboard_regression(regression):
    roster = ModelRoster(regression)
    assert roster.leaderboard().empty
    with pytest.raises(KeyError):
        roster.leaderboard(order_by="test MSE")
    CountingGLM.calls = 0
    roster.add_model(CountingGLM(), name="weak")
    roster.add_model(TrElasticNet(alpha=0.001), name="strong")
    roster.train_all(silent=True)
    assert CountingGLM.calls == 2  # one prediction per part, for all three metrics
    board = roster.leaderboard()
    assert list(board.columns) == ["start_time", "end_time", "Duration", "train MSE", "test MSE",
                                   "train MAE", "test MAE", "train R2", "test R2"]
    assert list(board.index) == ["weak", "strong"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", board.loc["weak", "start_time"])
    assert isinstance(board.loc["weak", "Duration"], float)
    assert list(roster.leaderboard(order_by="test MSE").index) == ["weak", "strong"]
    assert list(roster.leaderboard(order_by="test MSE", ascending=True).index) == \
        ["strong", "weak"]
    with pytest.raises(TypeError):
        roster.leaderboard(order_by=1)

    roster.train("weak")
    assert list(roster.run_logs) == ["weak", "strong"]
    with pytest.raises(ValueError, match="^Model nope not found$"):
        roster.train("nope")
    with pytest.raises(TypeError):
        roster.train(None)


def test_train_classification_scores_and_progress_bar(classification, capsys):
    roster = ModelRoster(classification)
    CountingLogit.calls = 0
    roster.add_model(CountingLogit(), name="logit")
    roster.add_model(TrLogisticRegression(C=0.1), name="logit2")
    roster.train_all()
    err = capsys.readouterr().err
    assert "2/2" in err
    # Labels (ACC, F1) and probabilities (AUC, LogLoss, Brier) are each predicted once per
    # part; the labels come from the probabilities too: 4 calls, not 10.
    assert CountingLogit.calls == 4
    row = roster.run_logs["logit"]
    assert 0.5 < row["test AUC"] <= 1 and 0 <= row["train ACC"] <= 1
    roster.train_all(silent=True)
    assert capsys.readouterr().err == ""


def test_a_text_target_trains_every_classifier_as_its_zero_one_coding(classification):
    # "No" is the lesser label (class 0) and "Yes" the greater (class 1), as the scorers code it.
    text = FrameStore()
    raw = frame(classification=True)
    raw["y"] = np.where(raw["y"] == 1, "Yes", "No")
    text.load_dataframe(raw)
    text.set_target("y")
    text.set_random_split(test_ratio=0.25, random_state=0)
    assert text.task_type == "Classification"
    rows = {}
    for data in (classification, text):
        roster = ModelRoster(data)
        for cls in (TrXGBClassifier, TrLGBMClassifier, TrCatBoostClassifier,
                    TrLogisticRegression):
            roster.add_model(cls(), name=cls.__name__)
        roster.train_all(silent=True)
        rows[data is text] = roster.leaderboard()
        if data is text:
            for name in roster.list_model_names():
                model = roster.get_model(name)
                assert model.classes_.tolist() == ["No", "Yes"]
                assert set(model.predict(text.test_x)) <= {"No", "Yes"}
    scores = [c for c in rows[True].columns if c.startswith(("train ", "test "))]
    assert rows[True]["test AUC"].min() > 0.8
    pd.testing.assert_frame_equal(rows[True][scores], rows[False][scores])


def test_a_text_feature_left_unencoded_is_named_and_encoding_it_trains(classification):
    raw = frame(classification=True)
    raw.insert(1, "city", np.where(raw["a"] > 0, "boston", "austin"))
    ds = FrameStore()
    ds.load_dataframe(raw)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    roster = ModelRoster(ds)
    for cls in (TrXGBClassifier, TrSplittreeClassifier):
        roster.add_model(cls(), name=cls.__name__)
        with pytest.raises(ValueError, match=r"^The feature 'city' \('(boston|austin)'\) holds "
                                             r"text: .* encode_categorical") as raised:
            roster.train(cls.__name__)
        assert type(raised.value) is ValueError
    assert roster.run_logs == {}
    # A model that encodes the text itself trains as it did.
    roster.add_model(TrLogisticRegression(feature_names=ds.feature_names,
                                          feature_types=ds.feature_types), name="logit")
    roster.train("logit")
    ds.encode_categorical(method="onehot")
    ds.preprocess()
    roster.train("TrXGBClassifier")
    assert list(roster.run_logs) == ["logit", "TrXGBClassifier"]


class Broken(TrElasticNet):
    def fit(self, X, y, sample_weight=None):
        raise RuntimeError("cannot fit")


def test_failed_training_writes_no_row_and_stops_the_loop(regression):
    roster = ModelRoster(regression)
    roster.add_model(TrElasticNet(), name="ok")
    roster.add_model(Broken(), name="broken")
    roster.add_model(TrElasticNet(), name="after")
    with pytest.raises(RuntimeError, match="cannot fit"):
        roster.train_all(silent=True)
    assert list(roster.run_logs) == ["ok"]


# -- registration and reloading -----------------------------------------------------------

def test_a_registered_version_records_the_features_it_takes(regression):
    roster = ModelRoster(regression)
    roster.add_model(TrElasticNet(), name="glm3")
    roster.train("glm3")
    roster.register("glm3")
    [tags] = roster.list_registered_models("glm3")["Tags"].tolist()
    assert registered_model_matches(tags, ["a", "b", "c"])
    # Other features, fewer, or the same ones in another order: the model does not take them.
    for names in (["a", "b", "c", "d"], ["a", "b"], ["c", "b", "a"]):
        assert not registered_model_matches(tags, names)


class Fitted:
    def __init__(self, count):
        self.n_features_in_ = count


def _unreadable():
    raise ValueError("changed since registration")


@pytest.mark.parametrize("load_model, names, expected", [
    (None, ["a", "b"], True),                              # nothing to tell from
    (lambda: Fitted(3), ["a", "b", "c"], True),
    (lambda: Fitted(3), ["a", "b"], False),                # older version: by its feature count
    (lambda: object(), ["a"], True),                       # no feature count
    (_unreadable, ["a"], True),                            # its own error shows where it is used
])
def test_versions_without_the_features_tag(load_model, names, expected):
    assert registered_model_matches({"dataset": "d"}, names, load_model) is expected


def test_register_list_load_delete(regression):
    roster = ModelRoster(regression)
    roster.add_model(TrElasticNet(), name="glm")
    roster.train("glm")
    tags = {"owner": "me", "dataset": "other"}
    roster.register("glm", tags=tags)
    roster.register("glm")
    assert tags == {"owner": "me", "dataset": "other"}
    versions = roster.list_registered_models("glm")
    assert versions["Version"].tolist() == [2, 1]
    digest = features_digest(regression.feature_names)
    assert versions["Tags"].tolist() == [{FEATURES_TAG: digest, "dataset": regression.name},
                                         {"owner": "me", FEATURES_TAG: digest,
                                          "dataset": regression.name}]
    assert "glm" in roster.list_registered_models()["Name"].tolist()

    latest = roster.load_registered_model("glm")
    assert latest.name == "glm-2" and roster.get_model("glm").name != "glm-2"
    assert ModelRoster(regression).load_registered_model("glm", version=1).name == "glm-1"
    runs = roster.mlflow_client.search_runs([roster.experiment_id])
    assert len(runs) == 2 and {run.info.status for run in runs} == {"FINISHED"}

    roster.register("glm", register_name="other-name")
    assert roster.load_registered_model("other-name").name == "other-name-1"
    assert roster.delete_registered_model("glm", regression.name) is None
    with pytest.raises(ValueError, match="^Cannot find registered model glm.$"):
        roster.load_registered_model("glm")


def test_registration_errors(regression):
    roster = ModelRoster(regression)
    roster.add_model(TrElasticNet(), name="glm")
    with pytest.raises(ValueError, match="^Model nope not found$"):
        roster.register("nope")
    with pytest.raises(ValueError):
        roster.register("glm", register_name="../escape")
    assert roster.mlflow_client.search_runs([roster.experiment_id]) == []
    with pytest.raises(ValueError, match="^Cannot find registered model absent.$"):
        roster.load_registered_model("absent", version=1)
    roster.register("glm", register_name="errs-glm")
    for version in (5, 9):  # versions 1 only: the message names the version and the model
        with pytest.raises(ValueError,
                           match="^Cannot find version %d of registered model errs-glm.$" % version):
            roster.load_registered_model("errs-glm", version=version)
    for call in (lambda: roster.load_registered_model("errs-glm", version=True),
                 lambda: roster.load_registered_model("errs-glm", version=np.int64(1)),
                 lambda: roster.list_registered_models(format=None),
                 lambda: roster.delete_registered_model("errs-glm")):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("key, register_name, message", [
    ("glm", ".", "^Invalid register_name '.': a name may not be '.'.$"),
    ("glm", "a:b", "^Invalid register_name 'a:b': a model name may not contain ':'.$"),
    ("glm", "m" * 300, "^Invalid register_name 'm.*': a name may hold at most 200 bytes"),
    ("glm", "rtl\u202e", r"^Invalid register_name 'rtl\\u202e': .*\(it holds U\+202E\)"),
    (" glm", None, "^Invalid name ' glm': a name may not begin or end with a blank.$"),
])
def test_refused_register_names_name_their_argument(regression, key, register_name, message):
    roster = ModelRoster(regression)
    roster.add_model(TrElasticNet(), name=key)
    with pytest.raises(ValueError, match=message):
        roster.register(key, register_name=register_name)
    assert roster.mlflow_client.search_runs([roster.experiment_id]) == []


def _other_data_set(name):
    rng = np.random.default_rng(2)
    ds = FrameStore(name=name)
    ds.load_dataframe(pd.DataFrame({"d": rng.normal(size=40), "y": rng.normal(size=40)}))
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.mark.parametrize("tagged", [True, False])
def test_a_version_of_other_features_loads_with_a_warning(regression, tagged):
    import uuid
    import warnings

    from trelvo.utils import registry

    name = "shared-" + uuid.uuid4().hex[:6]
    roster = ModelRoster(regression)
    roster.add_model(TrElasticNet(), name=name)
    roster.train(name)
    if tagged:
        roster.register(name)
    else:  # registered before versions recorded their features
        registry.register_model_(roster.get_model(name), name, regression.name,
                                 experiment_id=roster.experiment_id,
                                 run_experiment_id=roster.experiment_id,
                                 mlflow_client=roster.mlflow_client)
    other = ModelRoster(_other_data_set("other-data"))
    with pytest.warns(UserWarning, match="^Version 1 of registered model %r was registered for "
                                         "the data set %r, whose features differ from those of "
                                         "this zoo's data set 'other-data'"
                                         % (name, regression.name)):
        model = other.load_registered_model(name)
    assert model.name == name + "-1"  # still the version asked for
    reprocessed = ModelRoster(_other_data_set(regression.name))
    with pytest.warns(UserWarning, match="was registered for the data set %r when it had other "
                                         "features than it has now" % regression.name):
        reprocessed.load_registered_model(name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert roster.load_registered_model(name).name == name + "-1"
        ModelRoster(FrameStore()).load_registered_model(name)  # no data: nothing to compare
