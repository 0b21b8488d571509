"""Small stand-ins for the data set and the model that the interpretation reports read."""

import numpy as np

from trelvo.utils.constants import NUMERICAL


class StubData:
    """A data set of named splits {name: (X, y)}; records every split it hands out."""

    def __init__(self, splits, feature_names, feature_types=None, name="stub-data"):
        self.splits = splits
        self.feature_names = list(feature_names)
        self.feature_types = list(feature_types or [NUMERICAL] * len(self.feature_names))
        self.n_features = len(self.feature_names)
        self.name = name
        self.reads = []

    def get_X_y_data(self, dataset="test"):
        self.reads.append(dataset)
        X, y = self.splits[dataset]
        return X, y, None


class StubModel:
    """A model whose effects are plain functions of the rows, keyed by column position(s)."""

    name = "stub-model"

    def __init__(self, effects=None, functions=None):
        self.trelvo_effects_ = effects if effects is not None else {}
        self.functions = functions or {}
        self.calls = []

    def predict_effect(self, fidx, X):
        self.calls.append((fidx, np.array(X, copy=True)))
        key = tuple(fidx) if isinstance(fidx, list) else fidx
        return self.functions[key](X)
