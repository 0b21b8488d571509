"""Opening a dashboard workspace, and its listings, on a well-filled store.

The store holds 50 registered data sets, 50 registered models (linked to the
workspace through its "models" tag) and 200 registered test results of the
workspace. Timed, best of three:

(a) ``Experiment(name)``: reopening the workspace (reloads its raw data set,
    checks the demonstration data sets, opens its zoo and suite);
(b) ``list_experiments()``, ``list_testsuite()`` and ``get_dataset_info()``;
(c) for scale, the bare MLflow reads behind them (the experiment record, every
    experiment page, every run page of the workspace), and the ratio.

Neither opening nor listing may unpickle a model: every unpickling of a
registered model goes through the registry's ``pickle.loads``, which is spied
on, and the run fails if it is called.

Run with ``.venv/bin/python benchmarks/bench_workspace.py``; everything uses a
temporary MLflow home.
"""

import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from _harness import best_time, check

N_DATASETS, N_MODELS, N_TESTS = 50, 50, 200


def small_frame(seed, n_rows=200):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 4)), columns=["a", "b", "c", "d"])
    frame["y"] = frame["a"] - 2 * frame["b"] + rng.normal(scale=0.1, size=n_rows)
    return frame


def data_set(name, seed):
    from trelvo.data.frame_store import FrameStore

    ds = FrameStore(name=name)
    ds.load_dataframe(small_frame(seed))
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def fill_store(workspace):
    from trelvo.dashboard.experiment import Experiment
    from trelvo.models import TrElasticNet
    from trelvo.models.model_roster import ModelRoster
    from trelvo.utils.results import ValidationResult

    start = time.perf_counter()
    exp = Experiment(workspace)
    raw = data_set("bench-raw", 0)
    exp.data_load(raw)
    for index in range(N_DATASETS - 1):
        data_set("bench-ds-%02d" % index, index + 1).register()
    processed = "bench-ds-00"
    exp.link_dataset(processed, md=True)
    roster = ModelRoster(exp.get_dataset(processed=True),
                         experiment_name=processed + ":" + workspace)
    for index in range(N_MODELS):
        name = "bench-model-%02d" % index
        roster.add_model(TrElasticNet(alpha=0.01 * (index + 1)), name=name)
        roster.train(name)
        exp.register_model(name, roster)
    for index in range(N_TESTS):
        result = ValidationResult(key="diagnose_accuracy_table", data=processed,
                                  model="bench-model-%02d" % (index % N_MODELS),
                                  inputs={"dataset": "test", "alpha": np.float64(0.1),
                                          "sample_index": np.arange(20)},
                                  table=pd.DataFrame({"MSE": [0.1 * index]}))
        exp.register_testsuite("bench-test-%03d" % index, result)
    return time.perf_counter() - start


def bare_mlflow_reads(workspace):
    from mlflow import MlflowClient

    from trelvo.utils.mlflow import open_mlflow_store

    _, uri, _ = open_mlflow_store()
    client = MlflowClient(tracking_uri=uri)
    experiment = client.get_experiment_by_name(workspace)
    experiments, token = [], None
    while True:
        page = client.search_experiments(page_token=token)
        experiments.extend(page)
        token = page.token
        if not token:
            break
    runs, token = [], None
    while True:
        page = client.search_runs([experiment.experiment_id], page_token=token)
        runs.extend(page)
        token = page.token
        if not token:
            break
    return len(experiments), len(runs)


class PickleSpy:
    """Stands in for the registry's ``pickle`` module and counts unpicklings."""

    def __init__(self, real):
        self.real = real
        self.calls = 0

    def loads(self, data):
        self.calls += 1
        return self.real.loads(data)

    def __getattr__(self, name):
        return getattr(self.real, name)


def main():
    home = tempfile.mkdtemp(prefix="bench_workspace_")
    os.environ["MLFLOW_HOME"] = home
    from trelvo.dashboard.experiment import Experiment
    from trelvo.utils import registry

    workspace = "bench-workspace"
    print("filling the store: %d data sets, %d models, %d test results ..."
          % (N_DATASETS, N_MODELS, N_TESTS))
    print("  filled in %.1f s" % fill_store(workspace))

    spy = PickleSpy(registry.pickle)
    registry.pickle = spy
    try:
        open_time, exp = best_time(lambda: Experiment(workspace))
        listing_time, counts = best_time(lambda: (len(exp.list_experiments()),
                                                  len(exp.list_testsuite()),
                                                  len(exp.get_dataset_info())))
        unpickled_by_listing = spy.calls
        bare_time, bare_counts = best_time(lambda: bare_mlflow_reads(workspace))
        models_time, roster = best_time(exp.get_models, repeats=1)
    finally:
        registry.pickle = spy.real

    tags = exp.get_mlflow_experiment().tags
    assert exp.ds.name == "bench-raw" and exp.ds.data is not None
    assert len(tags["models"].split(",")) == N_MODELS
    assert counts[1] == N_TESTS, counts
    assert len(roster.list_model_names()) == N_MODELS
    print("open Experiment(name):            %8.3f s" % open_time)
    print("list_experiments + list_testsuite + get_dataset_info: %8.3f s "
          "(%d workspaces, %d tests)" % (listing_time, counts[0], counts[1]))
    print("bare MLflow reads (experiment, %d experiments, %d runs): %8.3f s"
          % (bare_counts[0], bare_counts[1], bare_time))
    print("ratio (open + listings) / bare reads: %.1fx" % ((open_time + listing_time) / bare_time))
    print("get_models (loads the %d models):  %8.3f s" % (N_MODELS, models_time))
    if not check("opening and listing the workspace unpickle no model", not unpickled_by_listing,
                 "%d unpickled" % unpickled_by_listing):
        sys.exit(1)
    assert spy.calls == unpickled_by_listing + N_MODELS  # get_models does load them


if __name__ == "__main__":
    main()
