"""Several processes replacing one registered data set while another one reads it."""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from mlflow.entities import ViewType

from trelvo.data.base import DataSetBase
from trelvo.utils import registry
from trelvo.utils.mlflow import get_mlflow_config

pytestmark = pytest.mark.xdist_group("store_concurrency")

ROWS = 12

# One writer: waits for the start signal, then replaces the data set ``rounds``
# times. Every registration holds one value in all its rows and the same value
# in its tag "stamp", so a reader can tell a whole registration from a mixed one.
WRITER = textwrap.dedent("""
    import os, sys, time
    import numpy as np, pandas as pd
    from trelvo.data.base import DataSetBase

    writer, rounds, go, name, rows = sys.argv[1:]
    writer, rounds, rows = int(writer), int(rounds), int(rows)
    DataSetBase().list_registered_data(name=name)  # MLflow loaded and the store opened
    open(go + ".ready%d" % writer, "w").close()
    deadline = time.monotonic() + 120
    while not os.path.exists(go):
        if time.monotonic() > deadline:
            sys.exit("no start signal")
        time.sleep(0.01)
    for round_ in range(rounds):
        stamp = (writer + 1) * 1000 + round_
        ds = DataSetBase()
        ds.load_dataframe(pd.DataFrame({"x": np.full(rows, stamp), "y": np.arange(rows) * 0.5}))
        ds.register(name=name, override=True, tags={"stamp": stamp})
""")


def check_complete(ds, seen):
    """The loaded data set is one whole registration; returns its stamp."""
    stamp = ds.col_schema.tags["stamp"]
    x = ds.raw_data["x"]
    assert len(x) == ROWS and (x == stamp).all(), (stamp, x.tolist())
    assert ds.raw_data["y"].tolist() == (np.arange(ROWS) * 0.5).tolist()
    seen.add(stamp)
    return stamp


@pytest.fixture(scope="module")
def shared_home(tmp_path_factory):
    """One MLflow home for the cases of this module: its store is created once."""
    return str(tmp_path_factory.mktemp("shared_mlflow_home"))


@pytest.mark.parametrize("writers, rounds", [(2, 6), (4, 4)])
def test_concurrent_overrides_keep_one_complete_data_set(tmp_path, monkeypatch, shared_home,
                                                         writers, rounds):
    monkeypatch.setenv("MLFLOW_HOME", shared_home)
    name = "shared-%d" % writers
    first = DataSetBase()
    first.load_dataframe(pd.DataFrame({"x": np.zeros(ROWS, dtype=int),
                                       "y": np.arange(ROWS) * 0.5}))
    first.register(name=name, tags={"stamp": 0})

    go = str(tmp_path / "go")
    children = [subprocess.Popen([sys.executable, "-c", WRITER, str(w), str(rounds), go,
                                  name, str(ROWS)],
                                 env=dict(os.environ), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
                for w in range(writers)]
    seen, polls = set(), 0
    try:
        deadline = time.monotonic() + 240
        while not all(os.path.exists(go + ".ready%d" % w) for w in range(writers)):
            assert all(child.poll() is None for child in children), \
                [child.communicate() for child in children]
            assert time.monotonic() < deadline, "writers did not start"
            time.sleep(0.05)
        open(go, "w").close()
        # Poll as a reader for as long as any writer runs.
        while any(child.poll() is None for child in children):
            assert time.monotonic() < deadline, "writers did not finish"
            listing = DataSetBase().list_registered_data(name=name)
            assert listing["Name"].tolist() == [name]
            reader = DataSetBase()
            reader.load_registered_data(name)
            check_complete(reader, seen)
            polls += 1
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
        outputs = [child.communicate() for child in children]
    assert [child.returncode for child in children] == [0] * writers, outputs
    assert polls > 0

    # Exactly one registration is left: one active run of the name, the only one
    # of its runs with files, and it is the last round of some writer.
    client = MlflowClient(tracking_uri=get_mlflow_config()[1])
    experiment_id = registry.get_dataset_experiment_id(client)
    runs = client.search_runs([experiment_id], "attributes.run_name = '%s'" % name,
                              run_view_type=ViewType.ALL)
    assert len(runs) == 1 + writers * rounds
    active = [run for run in runs if run.info.lifecycle_stage == "active"]
    assert len(active) == 1 and active[0].info.status == "FINISHED"
    folder = os.path.join(get_mlflow_config()[2], experiment_id)
    assert [run.info.run_id for run in runs
            if os.path.exists(os.path.join(folder, run.info.run_id))] == [active[0].info.run_id]
    last = DataSetBase()
    last.load_registered_data(name)
    stamp = check_complete(last, seen)
    assert stamp % 1000 == rounds - 1


@pytest.mark.parametrize("mid_copy", [False, True])
def test_load_that_races_with_a_replacement_reads_the_new_one(monkeypatch, mid_copy):
    """The run chosen for a load is replaced before its files are copied, or while they are
    (the local store then fails with a bare Exception on the folder that went)."""
    old = DataSetBase()
    old.load_dataframe(pd.DataFrame({"x": np.full(ROWS, 1), "y": np.arange(ROWS) * 0.5}))
    old.register(name="raced", tags={"stamp": 1})
    new = DataSetBase()
    new.load_dataframe(pd.DataFrame({"x": np.full(ROWS, 2), "y": np.arange(ROWS) * 0.5}))

    download = MlflowClient.download_artifacts
    calls = []

    def replaced_first(self, run_id, path, dst_path=None):
        calls.append(run_id)
        if len(calls) == 1:
            new.register(name="raced", override=True, tags={"stamp": 2})
            if mid_copy:
                raise Exception("Invalid parent directory '%s'" % run_id)
        return download(self, run_id, path, dst_path=dst_path)

    monkeypatch.setattr(MlflowClient, "download_artifacts", replaced_first)
    reader = DataSetBase()
    reader.load_registered_data("raced")
    assert check_complete(reader, set()) == 2
    assert len(calls) == 2 and calls[0] != calls[1]
