"""The exploration panels: multivariate (correlation, PCA, UMAP), two-feature and 3-D scatter."""

import types

import numpy as np
import pandas as pd
import pytest

import figvane
from trelvo.dashboard.panels import multivar_panel
from trelvo.dashboard.panels._eda_common import sampling_args
from trelvo.dashboard.panels.base import BasePanel
from trelvo.dashboard.panels.cloud_panel import CloudPanel
from trelvo.dashboard.panels.duovar_panel import DuovarPanel
from trelvo.dashboard.panels.multivar_panel import MultivarPanel, _component_index
from trelvo.data.exploration import explore_manifold
from trelvo.data.frame_store import FrameStore
from trelvo.utils.results import ValidationResult


def planted_frame(n=400, seed=0):
    """b follows a closely (correlation near 1); c is a category; y is noise."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    return pd.DataFrame({"a": a, "b": 2 * a + rng.normal(scale=0.1, size=n),
                         "c": rng.choice(["u", "v", "w"], size=n), "y": rng.normal(size=n)})


OTHER = pd.DataFrame({"p": np.arange(60.0), "q": np.arange(60.0) % 7, "r": np.arange(60.0) ** 0.5})


class LocalData(FrameStore):
    """A data set whose registry is a dict of frames (no MLflow store)."""

    FRAMES = {}

    def list_registered_data(self, name=None):
        return pd.DataFrame({"Name": list(self.FRAMES),
                             "Tags": [{"splitted": "True"} for _ in self.FRAMES]})

    def load_registered_data(self, name):
        if name not in self.FRAMES:
            raise ValueError("No registered data set %r." % name)
        self.__init__(name=name)
        self.load_dataframe(self.FRAMES[name])


class Workspace:
    def __init__(self, ds, name="ws"):
        self.name = name
        self.ds = ds
        self.registered = []
        self.info_calls = 0

    def get_dataset_info(self):
        self.info_calls += 1
        if self.ds.data is None:
            return {"all_feature_names": ["", ""], "task_type": "Classification",
                    "feature_names": [], "target_name": ""}
        return {"all_feature_names": self.ds.all_feature_names, "task_type": self.ds.task_type,
                "feature_names": self.ds.feature_names,
                "target_name": self.ds.target_feature_name}

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags={"raw_dataset": "raw", "md_datasets": "other",
                                           "single_dataset": "False"})

    def register_testsuite(self, name, result):
        self.registered.append((name, result))


@pytest.fixture
def workspace(monkeypatch):
    monkeypatch.setattr(LocalData, "FRAMES", {"raw": planted_frame(), "other": OTHER})
    monkeypatch.setattr(BasePanel, "_new_dataset", lambda self: LocalData())
    ds = LocalData(name="raw")
    ds.load_dataframe(LocalData.FRAMES["raw"])
    return Workspace(ds)


@pytest.fixture
def drawn(monkeypatch):
    """Every chart configuration handed to the chart library, in order."""
    charts = []
    monkeypatch.setattr(figvane, "figvane_plot", lambda options: charts.append(options))
    return charts


class FakeManifold:
    """Stands in for the UMAP analysis: counts fits, records scatter calls."""

    fits = []
    scatters = []

    def __init__(self, dataset):
        self.dataset = dataset

    def run(self, n_components=3, dataset="main", n_neighbors=15):
        FakeManifold.fits.append((self.dataset, dataset, n_components, n_neighbors))
        rows = 50
        table = pd.DataFrame(np.arange(rows * n_components, dtype=float).reshape(rows, -1),
                             columns=["C%d" % (i + 1) for i in range(n_components)])
        return ValidationResult(key="data_explore_manifold", data=self.dataset.name, table=table)

    def visualize_umap_scatter(self, values, x, y, z, feature_color=None, sample_method="random",
                               sample_size=None):
        if max(x, y, z) >= values.shape[1]:
            raise IndexError("component index out of range")
        FakeManifold.scatters.append((x, y, z, feature_color, sample_method, sample_size))
        return ValidationResult(key="data_explore_manifold",
                                options={"chart_id": "umap", "style": {}, "visualMap": None})


@pytest.fixture
def manifold(monkeypatch):
    monkeypatch.setattr(FakeManifold, "fits", [])
    monkeypatch.setattr(FakeManifold, "scatters", [])
    monkeypatch.setattr(explore_manifold, "ExploreManifold", FakeManifold)
    return FakeManifold


@pytest.fixture
def pca_runs(monkeypatch):
    """Counts the principal-component fits and records the scatter calls."""
    record = types.SimpleNamespace(fits=[], scatters=[])
    real = multivar_panel.ExploreAxes

    class Spy(real):
        def run(self, **kwargs):
            record.fits.append(kwargs)
            return super().run(**kwargs)

        def visualize_eigenscore_scatter(self, values, *indices, **kwargs):
            record.scatters.append((indices, kwargs))
            return super().visualize_eigenscore_scatter(values, *indices, **kwargs)

    monkeypatch.setattr(multivar_panel, "ExploreAxes", Spy)
    return record


def setting(panel, tab, key):
    return panel._param_widgets[tab][key]


def change(widget, value):
    widget.fire_event("change", value)


def custom_container(panel):
    return panel.whole_panel.children[0].children[-1].children[0]


def switch_to(panel, index):
    change(panel.selected_item, index)


# -- shared rules -----------------------------------------------------------------------------


@pytest.mark.parametrize("method, proportion, rows, expected", [
    ("Random", 0.02, 1000, ("random", 20)),
    ("Random", 0.01, 999, ("random", 9)),          # integer part, no rounding
    ("Random", 0.5, 1001, ("random", 500)),
    ("Random", 1.0, 1000, ("random", 1000)),
    ("Random", 0.01, 50, ("random", 1)),           # never an empty sample
    ("Random", 0.0, 1000, ("random", 1)),
    (None, 0.01, 1000, ("random", None)),
    ("None", 0.01, 1000, ("random", None)),        # the choice text means no value
    (None, None, 1000, ("random", None)),
])
def test_sampling_arguments(method, proportion, rows, expected):
    assert sampling_args(method, proportion, rows) == expected


@pytest.mark.parametrize("proportion", [None, "None", "abc", 1.5, -0.1])
def test_a_proportion_that_is_not_a_share_is_refused(proportion):
    with pytest.raises(ValueError, match="Sampling Proportion"):
        sampling_args("Random", proportion, 100)


@pytest.mark.parametrize("label, prefix, index", [("PC1", "PC", 0), ("PC3", "PC", 2),
                                                  ("C1", "C", 0), ("C5", "C", 4)])
def test_component_labels_give_zero_based_columns(label, prefix, index):
    assert _component_index(label, prefix) == index


@pytest.mark.parametrize("panel_class", [MultivarPanel, DuovarPanel, CloudPanel])
def test_a_settings_table_must_be_a_dict(workspace, panel_class):
    with pytest.raises(TypeError, match="param_dict.*expected dict, got list"):
        panel_class(workspace, param_dict=[])


@pytest.mark.parametrize("panel_class", [DuovarPanel, CloudPanel])
def test_chart_panels_refuse_a_workspace_without_data(panel_class):
    with pytest.raises(ValueError, match="holds no data"):
        panel_class(Workspace(LocalData()))


def test_the_3d_panel_needs_two_columns():
    ds = LocalData(name="raw")
    ds.load_dataframe(pd.DataFrame({"only": [1.0, 2.0]}))
    with pytest.raises(ValueError, match="at least 2 columns"):
        CloudPanel(Workspace(ds))


# -- multivariate panel ----------------------------------------------------------------------


def test_multivariate_settings_and_tabs(workspace, pca_runs, manifold):
    panel = MultivarPanel(workspace)
    names = ["a", "b", "c", "y"]
    assert list(panel.param_dict) == ["corr", "eigenscore", "umap"]
    assert panel.param_dict["corr"] == {}
    for tab, prefix in (("eigenscore", "PC"), ("umap", "C")):
        settings = panel.param_dict[tab]
        assert [d["label"] for d in settings.values()][:7] == [
            "Coordinate-X", "Coordinate-Y", "Coordinate-Z", "Color", "Sampling Method",
            "Sampling Proportion", "Num of Components"]
        assert settings["feature_x"]["info"] == [prefix + str(i) for i in range(1, 6)]
        assert [settings[k]["default"] for k in ("feature_x", "feature_y", "feature_z")] == [
            prefix + "1", prefix + "2", prefix + "3"]
        assert settings["feature_color"]["info"] == ["None"] + names
        assert settings["sample_method"]["control"] == {"sample_size": ["Random"]}
        assert settings["feature_color"]["output"] is None  # the choice "None" is no value
    assert panel.param_dict["umap"]["n_neighbors"]["hide"] is True
    assert [(r["display_name"], r["icon"]) for r in panel.switch_dict.values()] == [
        ("Correlation", "mdi-grid"), ("PCA", "mdi-alpha-p-box-outline"),
        ("UMAP", "mdi-alpha-u-box-outline")]
    # nothing is computed before the panel is shown
    assert pca_runs.fits == [] and manifold.fits == []
    assert panel.umap_sign == 0 and panel.eigenscore_result is None


def test_multivariate_panel_on_an_empty_workspace_offers_only_no_colour():
    panel = MultivarPanel(Workspace(LocalData()))
    assert panel.param_dict["eigenscore"]["feature_color"]["info"] == ["None"]
    assert panel.param_dict["umap"]["feature_color"]["info"] == ["None"]


def test_a_given_settings_table_is_used_unchanged(workspace):
    given = {"corr": {}, "eigenscore": {}, "umap": {}}
    panel = MultivarPanel(workspace, param_dict=given)
    assert panel.param_dict is given and workspace.info_calls == 0
    assert list(panel.switch_dict) == ["corr", "eigenscore", "umap"]


def test_showing_draws_only_the_correlation_tab(workspace, drawn, pca_runs, manifold):
    panel = MultivarPanel(workspace)
    tree = panel.show_panel()
    assert tree is panel.whole_panel
    assert len(drawn) == 1 and pca_runs.fits == [] and manifold.fits == []
    result = panel.switch_dict["corr"]["latest_result"]
    assert result.options is drawn[0]
    assert result.options["figsize"] == {"width": panel.flex_width(),
                                         "height": panel.flex_height()}
    assert result.options["visualMap"]["itemHeight"] == figvane.plot.utils.get_itemheight(
        top=result.options["grid"]["top"], bottom="20%", height=panel.flex_height())
    # the planted pair is found
    corr = result.table
    assert corr.loc["a", "b"] > 0.95 and abs(corr.loc["a", "y"]) < 0.2
    # the correlation tab's layout is built once
    area = panel.switch_dict["corr"]["output_area"]
    panel._corr_panel()
    assert panel.switch_dict["corr"]["output_area"] is area and len(drawn) == 1


def test_pca_tab_fits_once_and_redraws_on_scatter_settings(workspace, drawn, pca_runs):
    panel = MultivarPanel(workspace)
    panel.show_panel()
    switch_to(panel, 1)
    assert panel.last_error is None
    assert pca_runs.fits == [{"n_components": 5, "dataset": "main"}]
    loading, scatter = drawn[-2], drawn[-1]
    assert loading["visualMap"]["show"] is False
    assert loading["figsize"] == {"width": panel.flex_width(cols=2),
                                  "height": panel.flex_height(cols=2)}
    kept = panel.switch_dict["eigenscore"]["latest_result"]
    assert set(kept.options) == {"loading", "scatter"}
    assert len(kept.table) == 15 and len(panel.eigenscore_result.table) == 400
    indices, kwargs = pca_runs.scatters[-1]
    assert indices == (0, 1, 2)
    assert kwargs == {"feature_color": None, "sample_method": "random", "sample_size": 4}

    change(setting(panel, "eigenscore", "feature_x"), "PC2")
    change(setting(panel, "eigenscore", "feature_color"), "c")
    assert len(pca_runs.fits) == 1                       # redrawn from the last fit
    assert pca_runs.scatters[-1] == ((1, 1, 2), {"feature_color": "c", "sample_method": "random",
                                                 "sample_size": 4})
    change(setting(panel, "eigenscore", "sample_method"), "None")
    assert pca_runs.scatters[-1][1]["sample_size"] is None
    change(setting(panel, "eigenscore", "n_components"), "3")
    assert pca_runs.fits[-1] == {"n_components": 3, "dataset": "main"}
    assert panel.last_error is None
    # a settings table that holds the choice text itself: "None" still means no value
    panel.param_dict["eigenscore"]["feature_color"]["output"] = "None"
    panel.param_dict["eigenscore"]["sample_method"]["output"] = "None"
    panel._update_eigenscore()
    assert pca_runs.scatters[-1][1] == {"feature_color": None, "sample_method": "random",
                                        "sample_size": None}


def test_a_component_beyond_the_fit_keeps_the_last_result(workspace, drawn, pca_runs):
    panel = MultivarPanel(workspace)
    panel.show_panel()
    switch_to(panel, 1)
    before = panel.switch_dict["eigenscore"]["latest_result"]
    change(setting(panel, "eigenscore", "n_components"), "2")   # PC3 is now out of range
    assert panel.last_error is not None
    assert panel.switch_dict["eigenscore"]["latest_result"] is before
    # the loadings chart of the new fit was drawn all the same
    assert len(panel.eigenscore_result.table.columns) == 2


def test_umap_is_fitted_only_when_its_tab_is_opened(workspace, drawn, manifold):
    panel = MultivarPanel(workspace)
    panel.show_panel()
    assert manifold.fits == []
    switch_to(panel, 2)
    assert panel.last_error is None
    assert manifold.fits == [(workspace.ds, "main", 5, 10)]
    assert panel.umap_sign == 1
    assert manifold.scatters[-1] == (0, 1, 2, None, "random", 4)
    kept = panel.switch_dict["umap"]["latest_result"]
    assert kept.options is drawn[-1] and len(kept.table) == 15
    assert len(panel.umap_result.table) == 50
    # visiting again neither refits nor rebuilds
    switch_to(panel, 0)
    switch_to(panel, 2)
    assert len(manifold.fits) == 1
    change(setting(panel, "umap", "feature_z"), "C4")
    assert len(manifold.fits) == 1 and manifold.scatters[-1][:3] == (0, 1, 3)


def busy_text(panel):
    """The text under the panel's progress bar, "" while none is shown."""
    text = panel.whole_panel.children[0].children[0].children[1]
    return "" if "d-none" in text.class_ else "".join(str(c) for c in text.children)


def test_the_umap_fit_says_what_it_computes_while_it_runs(workspace, drawn, manifold,
                                                          monkeypatch):
    monkeypatch.setattr(multivar_panel, "_umap_fitted", False)   # the kernel's first embedding
    panel = MultivarPanel(workspace)
    panel.show_panel()
    seen, fit = [], FakeManifold.run

    def watched(self, **kwargs):
        seen.append(busy_text(panel))
        if kwargs["n_components"] == 3:
            raise RuntimeError("the embedding failed")
        return fit(self, **kwargs)

    monkeypatch.setattr(FakeManifold, "run", watched)
    switch_to(panel, 2)
    assert panel.last_error is None and len(seen) == 1
    assert seen[0].startswith("Computing the UMAP embedding (the first one in a kernel "
                              "compiles the library")
    assert busy_text(panel) == ""
    # Later fits are not said to compile anything; a failed one leaves no text either.
    change(setting(panel, "umap", "n_components"), "4")
    change(setting(panel, "umap", "n_components"), "3")
    assert seen[1:] == ["Computing the UMAP embedding\u2026"] * 2
    assert "the embedding failed" in str(panel.last_error) and busy_text(panel) == ""


def test_a_split_change_recomputes_only_the_tab_on_view(workspace, drawn, pca_runs, manifold):
    panel = MultivarPanel(workspace)
    panel.show_panel()
    switch_to(panel, 1)
    switch_to(panel, 0)
    panel.data_select.v_model = "test"
    change(panel.data_select, "test")
    assert panel.last_error is None
    assert panel.switch_dict["corr"]["latest_result"].inputs["dataset"] == "test"
    assert len(pca_runs.fits) == 1 and manifold.fits == []
    switch_to(panel, 1)
    assert pca_runs.fits[-1] == {"n_components": 5, "dataset": "test"}
    # the sample size still follows the whole data set's rows
    assert pca_runs.scatters[-1][1]["sample_size"] == 4
    switch_to(panel, 2)
    assert manifold.fits == [(workspace.ds, "test", 5, 10)]


def test_a_data_set_change_refreshes_colours_and_refits(workspace, drawn, pca_runs, manifold):
    panel = MultivarPanel(workspace)
    panel.show_panel()
    switch_to(panel, 2)
    old_button = custom_container(panel).children[0]
    panel.data_select.v_model = "test"
    change(panel.dataset_select, "other")
    assert panel.last_error is None
    assert panel.ds.name == "other" and panel.umap_sign == 0
    assert panel.data_select.v_model == "main"
    assert custom_container(panel).children[0] is not old_button
    assert len(custom_container(panel).children) == 1
    for tab in ("eigenscore", "umap"):
        assert panel.param_dict[tab]["feature_color"]["info"] == ["None", "p", "q", "r"]
        assert setting(panel, tab, "feature_color").items == ["None", "p", "q", "r"]
    # the UMAP tab on view was refitted on the new data set
    assert manifold.fits[-1][0] is panel.ds and manifold.fits[-1][1] == "main"
    switch_to(panel, 1)
    assert pca_runs.fits[-1] == {"n_components": 5, "dataset": "main"}
    assert panel.eigenscore_obj.dataset is panel.ds


def test_the_pca_result_registers_as_drawn(workspace, drawn, pca_runs):
    panel = MultivarPanel(workspace)
    panel.show_panel()
    switch_to(panel, 1)
    panel.register_test_general()
    name, result = workspace.registered[-1]
    assert name == "data_explore_axes" and set(result.options) == {"loading", "scatter"}


# -- two-feature panel ---------------------------------------------------------------------


def optional_shown(panel):
    block = panel.whole_panel.children[0].children[panel.param_loc].children
    return ["d-none" not in (w.class_ or "") for w in block]


def test_two_feature_settings(workspace, drawn):
    panel = DuovarPanel(workspace)
    settings = panel.param_dict["duovar"]
    assert [d["label"] for d in settings.values()] == [
        "Coordinate-X", "Coordinate-Y", "Color", "Sampling Method", "Sampling Proportion",
        "Smoother Order"]
    assert settings["feature_x"]["default"] == "a" and settings["feature_y"]["default"] == "y"
    assert settings["feature_color"]["info"] == ["None", "a", "b", "c", "y"]
    assert settings["smoother_order"]["info"] == ["1", "2", "3"]
    assert list(panel.switch_dict) == ["duovar"] and drawn == []


@pytest.mark.parametrize("x, y, method, shown", [
    ("a", "b", "Random", [True] * 6),
    ("a", "b", "None", [True, True, True, True, False, True]),   # no sampling: no proportion
    ("a", "c", "Random", [True, True, False, False, False, False]),
    ("c", "a", "Random", [True, True, False, False, False, False]),
])
def test_optional_settings_show_only_for_two_numerical_columns(workspace, drawn, x, y, method,
                                                               shown):
    panel = DuovarPanel(workspace)
    panel.show_panel()
    change(setting(panel, "duovar", "sample_method"), method)
    change(setting(panel, "duovar", "feature_x"), x)
    change(setting(panel, "duovar", "feature_y"), y)
    assert panel.last_error is None
    assert optional_shown(panel) == shown


def test_two_feature_chart_is_drawn_with_the_panel_size(workspace, drawn):
    panel = DuovarPanel(workspace)
    panel.show_panel()
    change(setting(panel, "duovar", "feature_y"), "b")
    change(setting(panel, "duovar", "feature_color"), "y")
    panel.data_select.v_model = "train"
    change(panel.data_select, "train")
    result = panel.switch_dict["duovar"]["latest_result"]
    assert result.inputs == {"dataset": "train", "feature_color": "y", "feature_x": "a",
                             "feature_y": "b", "random_state": 0, "sample_method": "random",
                             "sample_size": 4, "smoother_order": 2}
    options = drawn[-1]
    assert options is result.options and options["style"]["overflow"] == "hidden"
    assert options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert options["visualMap"]["itemHeight"] == figvane.plot.utils.get_itemheight(
        top=options["grid"]["top"], bottom="20%", height=panel.flex_height(), with_title=True)


@pytest.mark.parametrize("x, y, axis", [("c", "a", "xAxis"), ("a", "c", "yAxis")])
def test_box_plots_stand_for_every_row_of_the_split(workspace, drawn, x, y, axis):
    # The sampling settings are hidden for a categorical coordinate: no hidden sample.
    panel = DuovarPanel(workspace)
    panel.show_panel()
    change(setting(panel, "duovar", "feature_x"), x)
    change(setting(panel, "duovar", "feature_y"), y)
    change(panel.data_select, "main")
    result = panel.switch_dict["duovar"]["latest_result"]
    assert panel.last_error is None
    assert result.inputs["sample_size"] is None
    options = drawn[-1]
    categories = options[axis][0]["data"]
    boxes = dict(zip(categories, options["series"][0]["data"]))
    expected = planted_frame().groupby("c")["a"].quantile([0.25, 0.5, 0.75]).unstack()
    assert sorted(boxes) == sorted(expected.index)
    for category, box in boxes.items():
        np.testing.assert_allclose(box[1:4], expected.loc[category].to_numpy())


def test_a_coordinate_that_is_no_column_is_named(workspace, drawn):
    panel = DuovarPanel(workspace)
    panel.show_panel()
    panel.param_dict["duovar"]["feature_y"]["output"] = "gone"
    with pytest.raises(ValueError, match="Coordinate-Y: 'gone' is not a column"):
        panel._update_eda()


def test_a_failed_chart_keeps_the_last_result(workspace, drawn, monkeypatch):
    panel = DuovarPanel(workspace)
    panel.show_panel()
    before = panel.switch_dict["duovar"]["latest_result"]

    def broken(**kwargs):
        raise ValueError("cannot chart")

    monkeypatch.setattr(panel.eda_api, "run", broken)
    change(panel.data_select, "test")
    assert "cannot chart" in str(panel.last_error)
    assert panel.switch_dict["duovar"]["latest_result"] is before


def test_a_type_change_redraws_and_hides(workspace, drawn):
    panel = DuovarPanel(workspace)
    panel.show_panel()
    switch = custom_container(panel).children[1]
    assert optional_shown(panel)[2:] == [True] * 4
    change(switch.radio_groups["a"], "categorical")
    assert panel.last_error is None
    assert panel.ds.all_feature_types[0] == "categorical"
    assert optional_shown(panel)[2:] == [False] * 4
    assert len(drawn) == 2


def test_two_feature_data_set_change(workspace, drawn):
    panel = DuovarPanel(workspace)
    panel.show_panel()
    change(setting(panel, "duovar", "sample_size"), "0.5")
    old = list(custom_container(panel).children)
    change(panel.dataset_select, "other")
    assert panel.last_error is None
    settings = panel.param_dict["duovar"]
    assert settings["feature_x"]["default"] == "p" and settings["feature_y"]["default"] == "r"
    assert settings["feature_color"]["info"] == ["None", "p", "q", "r"]
    assert settings["sample_size"]["default"] == "0.01"   # the sampling entries are left
    assert panel.eda_api.dataset is panel.ds
    # 1% of 60 rows still samples one row, never none
    assert panel.switch_dict["duovar"]["latest_result"].inputs["sample_size"] == 1
    new = custom_container(panel).children
    assert len(new) == 2 and all(a is not b for a, b in zip(old, new))
    assert drawn[-1] is panel.switch_dict["duovar"]["latest_result"].options
    count = len(drawn)
    change(panel.data_select, "test")
    assert len(drawn) == count + 1                       # one split change, one redraw


# -- 3-D scatter panel --------------------------------------------------------------------------


def test_3d_defaults_with_two_columns(drawn):
    ds = LocalData(name="raw")
    ds.load_dataframe(pd.DataFrame({"u": np.arange(20.0), "w": np.arange(20.0) ** 2}))
    panel = CloudPanel(Workspace(ds))
    settings = panel.param_dict["trivar"]
    assert [settings[k]["default"] for k in ("feature_x", "feature_y", "feature_z")] == [
        "u", "w", "w"]
    assert [d["label"] for d in settings.values()] == [
        "Coordinate-X", "Coordinate-Y", "Coordinate-Z", "Color", "Sampling Method",
        "Sampling Proportion"]
    assert panel.switch_dict["trivar"]["display_name"] == "Trivar"


def test_3d_scatter_follows_settings_split_and_colour(workspace, drawn):
    panel = CloudPanel(workspace)
    panel.show_panel()
    first = panel.switch_dict["trivar"]["latest_result"]
    assert first.inputs["feature_color"] is None and first.inputs["sample_size"] == 4
    assert drawn[-1]["visualMap"] is None and "itemHeight" not in str(drawn[-1]["visualMap"])
    change(setting(panel, "trivar", "feature_color"), "y")
    change(setting(panel, "trivar", "sample_method"), "None")
    panel.data_select.v_model = "test"
    change(panel.data_select, "test")
    assert panel.last_error is None
    result = panel.switch_dict["trivar"]["latest_result"]
    assert result.inputs["dataset"] == "test" and result.inputs["sample_size"] is None
    options = drawn[-1]
    assert options is result.options
    assert options["style"]["overflow"] == "hidden"
    assert options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}
    assert options["visualMap"]["itemHeight"] == figvane.plot.utils.get_itemheight(
        top=options["grid3D"]["top"], bottom="20%", height=panel.flex_height(), with_title=True)
    # every test row is drawn without sampling
    assert len(options["series"][0]["data"]) == len(workspace.ds.test_idx)


def test_3d_data_set_change_resets_axes(workspace, drawn):
    panel = CloudPanel(workspace)
    panel.show_panel()
    change(panel.dataset_select, "other")
    assert panel.last_error is None
    settings = panel.param_dict["trivar"]
    assert [settings[k]["default"] for k in ("feature_x", "feature_y", "feature_z")] == [
        "p", "q", "r"]
    assert panel.eda_api.dataset is panel.ds
    assert panel.switch_dict["trivar"]["latest_result"].inputs["feature_x"] == "p"
    assert len(custom_container(panel).children) == 2
