"""The reader of neural tree models: the effects of the network with its splits made hard."""

import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.exceptions import NotFittedError

import trelvo
from trelvo.models import TrBranchnetClassifier, TrBranchnetRegressor
from trelvo.models.glmtree.branchnet import BoostGLMTreeModule
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA
from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
from trelvo.testsuite.interpret.fanova.forest_reader import InterpretEnsembleTree
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.branchnet import (
    InterpretBranchnet, branchnet_leaf_records)

MAIN, PAIR = EFFECT_NAME[1], EFFECT_NAME[2]
NAMES = ["x0", "x1", "x2", "x3"]
TYPES = ["numerical"] * 4
FAST = dict(feature_names=NAMES, nn_lr=0.01, nn_max_epochs=30, nn_n_epoch_no_change=3,
            n_estimators=12)


@pytest.fixture(scope="module", autouse=True)
def one_torch_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def hard_output(net, X):
    """The network's stages with hard splits (x_f <= t: the lower leaf, compared in float32)."""
    f = np.argmax(net.split_weight.numpy(), axis=0)
    t = net.split_threshold.detach().numpy().astype(float)
    w, b = net.w.detach().numpy().astype(float), net.b.detach().numpy().astype(float)
    v = net.output_layer.weight.detach().numpy().astype(float).ravel()
    X = np.asarray(X, dtype=float)
    leaves = X @ w + b
    upper = X.astype(np.float32).astype(float)[:, f] > t
    return (v * np.where(upper, leaves[:, 0::2], leaves[:, 1::2])).sum(axis=1)


def network(splits, thresholds, coefs, intercepts, rates):
    return BoostGLMTreeModule(coefs[0].shape[0], len(splits), splits, thresholds, coefs,
                              intercepts, rates, torch.sigmoid, 1e-4, [], [], "cpu")


def planted(n=300, seed=0):
    """A rise in x0 with a kink, a fall in x1, and x0 and x2 interacting; x3 is noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 4))
    signal = 2 * X[:, 0] + np.maximum(X[:, 0], 0) * X[:, 2] - 1.5 * X[:, 1]
    y = signal + 0.1 * rng.normal(size=n)
    labels = (rng.random(n) < 1 / (1 + np.exp(-2 * signal))).astype(int)
    return X, y, labels


@pytest.fixture(scope="module")
def trained():
    """{kind: (model, X)}: a regressor and a classifier with monotone x0 and x1 (read only)."""
    X, y, labels = planted()
    out = {}
    for cls, target in ((TrBranchnetRegressor, y), (TrBranchnetClassifier, labels)):
        model = cls(**FAST, mono_increasing_list=["x0"], mono_decreasing_list=["x1"])
        out[cls.__name__] = (model.fit(X, target), X)
    return out


def raw(model, X):
    return model.decision_function(X) if isinstance(model, TrBranchnetClassifier) else \
        model.predict(X)


# -- hand-made networks -------------------------------------------------------------------------

# stage 0 does not split (equal leaves); stage 1 splits x1 at 0.5 with the same slope on x2 on
# both sides; stage 2 splits x0 at -0.2 and its upper leaf has 3 more slope on x2
HAND = network([0, 1, 0], [0.0, 0.5, -0.2],
               [np.array([[1.0, 1.0], [0.0, 0.0], [0.5, 0.5]]),
                np.array([[0.0, 0.0], [2.0, -1.0], [1.0, 1.0]]),
                np.array([[1.0, 2.0], [0.0, 0.0], [3.0, 0.0]])],
               [np.array([0.7, 0.7]), np.array([1.0, 0.0]), np.array([0.0, -1.0])],
               [1.0, 0.5, 0.25])


class TestHandNetwork:
    def test_records(self):
        records, intercept = branchnet_leaf_records(HAND, 3)
        # the network holds float32 numbers
        assert intercept == float(np.float32(0.7))  # the constant of the stage that does not split
        splits = [tuple(sorted(r["splits"])) for r in records]
        assert splits == [("f0",), ("f2",),                      # stage 0: slopes only
                          ("f1",), ("f1",), ("f2",),             # stage 1
                          ("f0",), ("f0",), ("f0", "f2")]        # stage 2
        upper = records[2]
        assert upper["splits"]["f1"] == {"lower": 0.5, "upper": math.inf}
        np.testing.assert_array_equal(upper["coef"], [0.0, 1.0, 0.0])   # 0.5 * 2
        assert upper["intercept"] == 0.5
        pair = records[-1]
        assert pair["splits"] == {"f0": {"lower": float(np.float32(-0.2)), "upper": math.inf},
                                  "f2": {"lower": -math.inf, "upper": math.inf}}
        np.testing.assert_array_equal(pair["coef"], [0.0, 0.0, 0.75])   # 0.25 * (3 - 0)
        assert pair["intercept"] == 0.0

    @pytest.mark.parametrize("purification", [False, True])
    def test_effects_add_up_to_the_hard_network(self, purification):
        rng = np.random.default_rng(0)
        X = rng.uniform(-1, 1, size=(400, 3))
        # rows exactly at thresholds (float32 values) go to the lower leaf
        X[:3, 1] = 0.5
        X[3:6, 0] = np.float32(-0.2)
        reader = InterpretBranchnet(model=SimpleNamespace(net_=HAND), feature_names=NAMES[:3],
                                    feature_types=TYPES[:3], purification=purification)
        reader.fit(X)
        assert list(reader.effects_[MAIN]) == ["x0", "x1", "x2"]
        assert list(reader.effects_[PAIR]) == ["x0 & x2"]
        np.testing.assert_allclose(reader.predict(X), hard_output(HAND, X), rtol=1e-10,
                                   atol=1e-10)
        # the network's own output differs only next to a threshold
        soft = HAND(torch.tensor(X, dtype=torch.float32)).detach().numpy().ravel()
        far = np.all(np.abs(X[:, [0, 1]] - [-0.2, 0.5]) > 1e-3, axis=1)
        np.testing.assert_allclose(soft[far], hard_output(HAND, X)[far], rtol=1e-5, atol=1e-5)
        if purification:
            for entry in reader.effects_[MAIN].values():
                index = np.searchsorted(entry["splits"], X[:, entry["fidx"][0]], side="left") - 1
                index = np.clip(index, 0, len(entry["coef"]) - 1)
                values = entry["coef"][index] * X[:, entry["fidx"][0]] + entry["intercept"][index]
                assert abs(values.mean()) < 1e-8

    @settings(max_examples=40, deadline=None)
    @given(st.integers(1, 4), st.integers(1, 3), st.integers(0, 2 ** 31 - 1), st.booleans())
    def test_random_networks(self, n_estimators, n_features, seed, purification):
        rng = np.random.default_rng(seed)
        coefs = [rng.normal(size=(n_features, 2)) * (rng.random((n_features, 2)) < 0.7)
                 for _ in range(n_estimators)]
        intercepts = [rng.normal(size=2) for _ in range(n_estimators)]
        if rng.random() < 0.3:  # a stage whose leaves are equal
            coefs[0][:, 1] = coefs[0][:, 0]
            intercepts[0][1] = intercepts[0][0]
        net = network(rng.integers(0, n_features, n_estimators).tolist(),
                      rng.uniform(-1, 1, n_estimators).astype(np.float32).tolist(), coefs,
                      intercepts, rng.uniform(0.1, 1, n_estimators).tolist())
        X = rng.uniform(-1.5, 1.5, size=(200, n_features))
        names = NAMES[:n_features]
        reader = InterpretBranchnet(model=SimpleNamespace(net_=net), feature_names=names,
                                    feature_types=TYPES[:n_features], purification=purification,
                                    sample_size=100)
        reader.fit(X)
        np.testing.assert_allclose(reader.predict(X), hard_output(net, X), rtol=1e-9, atol=1e-9)

    def test_refusals(self):
        reader = InterpretBranchnet(model=SimpleNamespace(), feature_names=NAMES[:3],
                                    feature_types=TYPES[:3], purification=False, sample_size=50)
        assert (reader.purification, reader.sample_size) == (False, 50)
        with pytest.raises(NotFittedError, match="no network"):
            reader.fit(np.zeros((5, 3)))
        reader = InterpretBranchnet(model=SimpleNamespace(net_=HAND), feature_names=NAMES,
                                    feature_types=TYPES)
        with pytest.raises(ValueError, match="trained on 3 features; the data has 4"):
            reader.fit(np.zeros((5, 4)))
        clamped = network([0], [0.0], [np.ones((2, 2))], [np.zeros(2)], [1.0])
        clamped.update_pred_minmax(torch.zeros((4, 2)))
        reader = InterpretBranchnet(model=SimpleNamespace(net_=clamped), feature_names=NAMES[:2],
                                    feature_types=TYPES[:2])
        with pytest.raises(ValueError, match="clamps its leaf predictions"):
            reader.fit(np.zeros((5, 2)))
        with pytest.raises(TypeError):
            InterpretBranchnet(model=None, feature_names=NAMES, feature_types=TYPES,
                               tolerance=1e-3)


# -- trained models -----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["TrBranchnetRegressor", "TrBranchnetClassifier"])
class TestTrainedModels:
    @pytest.mark.parametrize("purification", [False, True])
    def test_effects_add_up_to_the_hard_network(self, trained, kind, purification):
        model, X = trained[kind]
        reader = InterpretBranchnet(model=model, feature_names=NAMES, feature_types=TYPES,
                                    purification=purification).fit(X)
        rows = np.random.default_rng(1).uniform(-1, 1, size=(500, 4))
        np.testing.assert_allclose(reader.predict(rows), hard_output(model.net_, rows),
                                   rtol=1e-9, atol=1e-9)
        # a stage that does not split at first (the booster's global model) splits once trained
        assert len(reader.effects_[PAIR]) > 0

    def test_interpret(self, trained, kind):
        model, X = trained[kind]
        df = pd.DataFrame(X, columns=NAMES)
        df["y"] = raw(model, X) > 0 if kind == "TrBranchnetClassifier" else raw(model, X)
        ds = trelvo.DataSet()
        ds.load_dataframe(df.astype({"y": int}) if kind == "TrBranchnetClassifier" else df)
        ds.set_target("y")
        ds.set_task_type("Classification" if kind == "TrBranchnetClassifier" else "Regression")
        ds.set_random_split(test_ratio=0.5, random_state=0)
        interpreter = model.interpret(ds)
        assert isinstance(interpreter, InterpretFANOVA) and interpreter.model is model
        effects = model.trelvo_effects_
        rows, _, _ = ds.get_X_y_data("test")
        total = np.full(len(rows), model.trelvo_intercept_)
        for entry in list(effects["main_effect"].values()) + list(effects["interaction"].values()):
            fidx = entry["fidx"] if len(entry["fidx"]) > 1 else entry["fidx"][0]
            total += model.predict_effect(fidx=fidx, X=rows)
        np.testing.assert_allclose(total, hard_output(model.net_, rows), rtol=1e-9, atol=1e-9)
        names, importance = interpreter.calculate_fi(rows)
        assert names[int(np.argmax(importance))] in ("x0", "x1")
        assert importance[names.index("x3")] < 0.1

    def test_unwrapper_routes_and_checks_the_depth(self, trained, kind):
        model, X = trained[kind]
        unwrapper = InterpretEnsembleTree(model, NAMES, TYPES, sample_size=50)
        assert isinstance(unwrapper.__unp__, InterpretBranchnet)
        assert unwrapper.sample_size == 50 and unwrapper.purification is True
        deeper = type(model)(estimator=type(model.estimator)(max_depth=2))
        with pytest.raises(ValueError, match="Does not support max_depth > 1."):
            InterpretEnsembleTree(deeper, NAMES, TYPES)
