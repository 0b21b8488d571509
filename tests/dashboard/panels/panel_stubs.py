"""Small stand-ins for a workspace, its data sets and its model registry, for panel tests.

They answer the calls the panel framework makes (workspace tags, the data set
registry listing, the model registry listing and loading) from plain dicts,
so a panel can be built without an MLflow store.
"""

from __future__ import annotations

import types

import pandas as pd


class StubData:
    """A data set: a name, rows or none, its splits and its protected features."""

    def __init__(self, name="raw", rows=3, protected=(), registry=None, extra=()):
        self.name = name
        self.data = None if rows is None else pd.DataFrame({"x": range(rows), "y": range(rows)})
        self.protected_feature_names = list(protected)
        self.all_feature_names = [] if rows is None else ["x", "y"]
        self.all_feature_types = [] if rows is None else ["numerical", "categorical"]
        self.registry = registry if registry is not None else {}
        self.extra = list(extra)
        self.loaded = []

    def get_data_list(self):
        return ["main", "train", "test"] + self.extra

    def list_registered_data(self):
        return pd.DataFrame({"Name": list(self.registry),
                             "Tags": [dict(tags) for tags in self.registry.values()]},
                            columns=["Name", "Tags"])

    def load_registered_data(self, name):
        if name not in self.registry:
            raise ValueError("No registered data set %r." % name)
        self.name = name
        self.loaded.append(name)


class StubZoo:
    """A model registry: model name -> list of (version, data set), newest first."""

    def __init__(self, versions=None):
        self.versions = dict(versions or {})
        self.loads = []

    def list_registered_models(self, name=None):
        if name is None:
            return pd.DataFrame({"Name": sorted(self.versions)})
        rows = [{"Version": version, "Tags": {"dataset": dataset}}
                for version, dataset in self.versions.get(name, [])]
        return pd.DataFrame(rows, columns=["Version", "Tags"])

    def load_registered_model(self, name, version=None):
        self.loads.append((name, version))
        return types.SimpleNamespace(name="%s-%s" % (name, version))


class StubWorkspace:
    """A workspace: a name, its data set, tags, model registry and registered results."""

    def __init__(self, name="ws", ds=None, tags=None, zoo=None):
        self.name = name
        self.ds = ds if ds is not None else StubData()
        self.tags = dict(tags or {"raw_dataset": "raw", "md_datasets": "{}",
                                  "single_dataset": "True"})
        self.mz = zoo if zoo is not None else StubZoo()
        self.registered = []

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags=dict(self.tags))

    def register_testsuite(self, name, test_result):
        self.registered.append((name, test_result))


class LinkWorkspace:
    """A workspace with a real data set, its tags in a dict and its links recorded."""

    def __init__(self, ds, name="exp1", tags=None):
        self.name = name
        self.ds = ds
        self.mz = None
        self.tags = dict(tags or {"raw_dataset": ds.name, "md_datasets": "{}",
                                  "single_dataset": "True"})
        self.links = []

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags=dict(self.tags))

    def unlink_dataset(self, name, md=False):
        self.links.append(("unlink", name, md))

    def link_dataset(self, name, md=False):
        self.links.append(("link", name, md))


class PlantedSuite:
    """The test suite's accuracy comparison with planted test scores, one a model in order.

    Every model scores 0.123456 on train; ``extra`` metrics score 0.4 / 0.5, and
    an "R2" that the leaderboards leave out is always there. ``scoring`` makes
    a class to put in the place of the suite.
    """

    metric, scores, extra = "MSE", (), ()

    def __init__(self, ds, models):
        self.models = list(models)

    @classmethod
    def scoring(cls, metric, scores, extra=()):
        return type("Planted" + metric, (cls,), {"metric": metric, "scores": tuple(scores),
                                                 "extra": tuple(extra)})

    def compare_accuracy_table(self, train_dataset, test_dataset, metric):
        assert (train_dataset, test_dataset, metric) == ("train", "test", None)
        value = {}
        for model, score in zip(self.models, self.scores):
            metrics = {self.metric: {"train": 0.123456, "test": score}}
            metrics.update({name: {"train": 0.4, "test": 0.5} for name in self.extra})
            metrics["R2"] = {"train": 0.9, "test": 0.8}
            value[model.name] = metrics
        return types.SimpleNamespace(value=value)
