"""The data summary panel's table refresh on the largest built-in data set.

The panel's data set is TaiwanCredit (30000 rows, 24 columns). Timed, best of
three:

(a) one table refresh (``_refresh_table``: the three tables and the three
    latest results, from one summary of the split);
(b) for scale, the same refresh when the summary is asked for once per table
    (three times), and the ratio.

The data set's summary is counted: one refresh must ask for it exactly once;
the run fails otherwise.

Run with ``.venv/bin/python benchmarks/bench_profile_panel.py``; no MLflow store
is opened.
"""

import sys
import types

import pandas as pd

from _harness import best_time, check


def panel_on(ds):
    from trelvo.dashboard.panels import profile_panel
    from trelvo.dashboard.panels.profile_panel import ProfilePanel

    # Outside a notebook, displaying prints the widget; nothing to show here.
    profile_panel.display = lambda *args, **kwargs: None
    profile_panel.clear_output = lambda *args, **kwargs: None

    workspace = types.SimpleNamespace(
        name="bench", ds=ds, mz=None,
        get_mlflow_experiment=lambda: types.SimpleNamespace(tags={"raw_dataset": ds.name}))
    ds.list_registered_data = lambda name=None: pd.DataFrame({"Name": [ds.name], "Tags": [{}]})
    return ProfilePanel(workspace)


def main():
    from trelvo.data.frame_store import FrameStore

    ds = FrameStore(name="taiwan")
    ds.load("TaiwanCredit")
    real_summary = ds.summary
    calls = []

    def counted(dataset="main"):
        calls.append(dataset)
        return real_summary(dataset=dataset)

    ds.summary = counted
    panel = panel_on(ds)

    calls.clear()
    panel._refresh_table()
    if not check("one table refresh asks for one summary", calls == ["main"],
                 "%d summary call(s)" % len(calls)):
        sys.exit(1)

    shared, _ = best_time(panel._refresh_table)

    def three_summaries():
        # the two extra summaries a refresh would ask for without sharing one
        real_summary(dataset="main")
        real_summary(dataset="main")
        panel._refresh_table()

    separate, _ = best_time(three_summaries)
    print("data set: TaiwanCredit, %d rows x %d columns" % ds.data.shape)
    print("(a) one refresh, one summary:       %.3f s" % shared)
    print("(b) one refresh, a summary per table: %.3f s" % separate)
    print("ratio (b)/(a): %.2f" % (separate / shared))


if __name__ == "__main__":
    main()
