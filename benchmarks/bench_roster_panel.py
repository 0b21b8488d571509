"""The model training panel's registered-models leaderboard on 10 registered models.

The store holds 10 models registered for the workspace's data set and 10
registered only for another data set. Timed, best of three:

(a) one drawing of the registered-models table (``_refresh_registered``: the
    leaderboard from the accuracy comparison and the parameter dialogs);
(b) for scale, the same two pieces asked for one after the other without
    sharing the loaded models (each loads them again), and the ratio.

Every unpickling of a registered model goes through the roster's registry
loader, which is spied on: one drawing must load each shown model exactly
once and no model of the other data set; the run fails otherwise.

Run with ``.venv/bin/python benchmarks/bench_roster_panel.py``; everything uses
a temporary MLflow home.
"""

import collections
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from _harness import best_time, check

N_MODELS = 10


def data_set(name, seed, n_rows=400):
    from trelvo.data.frame_store import FrameStore

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 4)), columns=["a", "b", "c", "d"])
    frame["y"] = frame["a"] - 2 * frame["b"] + rng.normal(scale=0.1, size=n_rows)
    ds = FrameStore(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def fill_store(workspace):
    from trelvo.dashboard.experiment import Experiment
    from trelvo.models import TrElasticNet
    from trelvo.models.model_roster import ModelRoster

    start = time.perf_counter()
    exp = Experiment(workspace)
    exp.data_load(data_set("bench-roster-ds", 0))
    other = data_set("bench-roster-other", 1)
    for ds, prefix in ((exp.ds, "shown"), (other, "elsewhere")):
        roster = ModelRoster(ds, experiment_name=ds.name + ":" + workspace)
        for index in range(N_MODELS):
            name = "%s-model-%02d" % (prefix, index)
            roster.add_model(TrElasticNet(feature_names=ds.feature_names,
                                          feature_types=ds.feature_types,
                                          alpha=0.01 * (index + 1)), name=name)
            roster.train(name)
            exp.register_model(name, roster)
    return exp, time.perf_counter() - start


def main():
    home = tempfile.mkdtemp(prefix="bench_roster_panel_")
    os.environ["MLFLOW_HOME"] = home
    from trelvo.dashboard.panels.roster_panel import RosterPanel
    from trelvo.models import model_roster

    workspace = "bench-roster"
    print("filling the store: %d models shown, %d of another data set ..." % (N_MODELS, N_MODELS))
    exp, fill_time = fill_store(workspace)
    print("  filled in %.1f s" % fill_time)

    loads = collections.Counter()
    real_loader = model_roster.load_registered_version_

    def spy(name, version=None, **kwargs):
        loads[(name, version)] += 1
        return real_loader(name=name, version=version, **kwargs)

    model_roster.load_registered_version_ = spy
    try:
        panel = RosterPanel(experiment=exp, data_select_disable=True)
        panel.show_panel()
        loads.clear()
        panel._refresh_registered()
        one_drawing = dict(loads)
        draw_time, _ = best_time(panel._refresh_registered)

        def unshared():
            panel._get_registered_leaderboard()
            panel._get_registered_model_params()

        unshared_time, _ = best_time(unshared)
    finally:
        model_roster.load_registered_version_ = real_loader

    rows = panel.leaderboard_out.desserts
    assert len(rows) == N_MODELS, rows
    assert set(panel.leaderboard_out.item_to_edit) == {row[0] for row in rows}
    print("one drawing of the registered leaderboard (%d models): %8.3f s" % (N_MODELS, draw_time))
    print("leaderboard and parameter tables apart (loads twice):  %8.3f s" % unshared_time)
    print("ratio apart / one drawing: %.2fx" % (unshared_time / draw_time))
    print("models unpickled by one drawing: %d (most times one model: %d)"
          % (sum(one_drawing.values()), max(one_drawing.values(), default=0)))
    twice = [key for key, count in one_drawing.items() if count > 1]
    foreign = [key for key in one_drawing if not key[0].startswith("shown-")]
    if not check("one drawing loads each shown model once, none of another data set",
                 not (twice or foreign or len(one_drawing) != N_MODELS),
                 "%d models loaded, twice %s, of another data set %s" % (len(one_drawing), twice, foreign)):
        sys.exit(1)


if __name__ == "__main__":
    main()
