import copy

import pytest
from IPython.display import HTML

import figvane
from trelvo.utils.results import ValidationResult


def chart(tag, **extra):
    option = {"chart_id": tag, "series": [{"type": "line"}], "yAxis": [{"type": "value"}],
              "toolbox": {"popup": True}}
    option.update(extra)
    return option


def bar_chart(tag, labels):
    return chart(tag, series=[{"type": "line"}, {"type": "bar"}],
                 yAxis=[{"type": "category", "data": list(labels)}, {"type": "value"}])


@pytest.fixture
def calls(monkeypatch):
    """Record what reaches the charting layer instead of drawing."""
    seen = {"plot": [], "save": []}

    def fake_plot(option, return_html=False, silent=True):
        seen["plot"].append((copy.deepcopy(option), return_html, silent))
        return "<%s>" % option["chart_id"]

    def fake_save(option, file_name=None, format=None):
        seen["save"].append((copy.deepcopy(option), file_name, format))

    monkeypatch.setattr(figvane, "figvane_plot", fake_plot)
    monkeypatch.setattr(figvane, "figvane_save", fake_save)
    return seen


NESTED = {"a": chart("c1"), "b": None, "c": {"x": chart("c2"), "y": {"z": chart("c3")}},
          "d": chart("c4")}


@pytest.mark.parametrize("options, names", [
    (None, []),
    (chart("only"), [None]),
    (NESTED, ["a", ("c", "x"), ("c", "y", "z"), "d"]),
    ({0: chart("i"), 1: {2: chart("j")}}, [0, (1, 2)]),
    ({("a", "b"): {"c": chart("t")}}, [("a", "b", "c")]),
    ({}, []),
    ({"a": None, "b": None}, []),
    ({"a": {"b": {}}}, []),
])
def test_figure_names(options, names):
    assert ValidationResult("k", options=options).get_figure_names() == names


def test_constructor_keeps_values_and_requires_key():
    table = object()
    r = ValidationResult("k", "data", "model", {"i": 1}, [1], table, len, None)
    assert (r.key, r.data, r.model, r.inputs, r.value, r.table, r.func) == \
        ("k", "data", "model", {"i": 1}, [1], table, len)
    with pytest.raises(TypeError):
        ValidationResult()
    with pytest.raises(TypeError):
        ValidationResult("k", colour="red")


def test_nested_key_of_unsupported_parent_type_is_left_out():
    r = ValidationResult("k", options={frozenset({1}): {"x": chart("c")}})
    assert r.get_figure_names() == []


def test_invalid_option_value_fails_flattening():
    with pytest.raises(TypeError):
        ValidationResult("k", options={"a": 3}).get_figure_names()


def test_drawing_and_listing_never_change_the_stored_options(calls):
    options = {"a": bar_chart("c1", "pqrst"), "b": {"x": chart("c2")}}
    r = ValidationResult("k", options=options)
    before = copy.deepcopy(options)
    inner = options["b"]["x"]
    r.get_figure_names()
    r.plot(n_bars=2, popup=False, figsize=(3, 2))
    r.plot_save(format="html")
    assert options == before and options["b"]["x"] is inner
    assert "figsize" not in options["a"]


def test_plot_draws_all_charts_in_order_and_returns_html(calls):
    r = ValidationResult("k", options=NESTED)
    out = r.plot()
    assert isinstance(out, HTML) and out.data == "<c1><c2><c3><c4>"
    assert [c[0]["figsize"] for c in calls["plot"]] == [{"width": 600, "height": 600}] * 4
    assert all(c[1] is True and c[2] is True for c in calls["plot"])
    r.plot(name="a", display=True, figsize=(8, 4.5))
    option, _, silent = calls["plot"][-1]
    assert silent is False and option["figsize"] == {"width": 800, "height": 450.0}


@pytest.mark.parametrize("name, drawn", [
    (None, ["c1", "c2", "c3", "c4"]),
    ("c", ["c2", "c3"]),
    (("c", "x"), ["c2"]),
    (["c", "y"], ["c3"]),
    (["c", "y", "z"], ["c3"]),
    ((), ["c1", "c2", "c3", "c4"]),
    ([], ["c1", "c2", "c3", "c4"]),
    ("b", []),
])
def test_plot_selection_by_name(calls, name, drawn):
    out = ValidationResult("k", options=NESTED).plot(name=name)
    assert [c[0]["chart_id"] for c in calls["plot"]] == drawn
    assert out.data == "".join("<%s>" % d for d in drawn)


def test_tuple_key_at_top_level_wins_over_path(calls):
    options = {("a", "b"): chart("tuple-key"), "a": {"b": chart("path")}}
    ValidationResult("k", options=options).plot(name=("a", "b"))
    assert calls["plot"][0][0]["chart_id"] == "tuple-key"


def test_bad_names(calls):
    r = ValidationResult("k", options=NESTED)
    with pytest.raises(ValueError, match=r"^Invalid name; call result.get_figure_names\(\) "
                                         r"to get the feasible names.$"):
        r.plot(name="missing")
    with pytest.raises(KeyError):
        r.plot(name=("c", "nope"))
    with pytest.raises(ValueError, match="Invalid name"):
        r.plot_save(name=3.5)


@pytest.mark.parametrize("n_bars, kept", [(3, list("rst")), (10, list("pqrst")),
                                           (0, list("pqrst"))])
def test_bar_trimming(calls, n_bars, kept):
    r = ValidationResult("k", options={"bars": bar_chart("b", "pqrst"),
                                       "line": chart("l", yAxis=[{"type": "category",
                                                                  "data": list("pqrst")}])})
    r.plot(n_bars=n_bars)
    bars, line = calls["plot"][0][0], calls["plot"][1][0]
    assert bars["yAxis"][0]["data"] == kept
    assert bars["series"] == [{"type": "line"}, {"type": "bar"}]
    assert line["yAxis"][0]["data"] == list("pqrst")


def test_popup_switch(calls):
    r = ValidationResult("k", options=chart("c"))
    r.plot(popup=False)
    r.plot()
    assert calls["plot"][0][0]["toolbox"]["popup"] is False
    assert calls["plot"][1][0]["toolbox"]["popup"] is True


@pytest.mark.parametrize("kwargs, paths, fmt", [
    ({}, ["images/k-a", "images/k-b-x"], "png"),
    ({"name": "b"}, ["images/k-x"], "png"),
    ({"name": ("b", "x"), "file_name": "out/fig"}, ["out/fig"], "png"),
    ({"file_name": "fig", "format": "svg"}, ["fig-a", "fig-b-x"], "svg"),
    ({"file_name": "/tmp/run/fig"}, ["/tmp/run/fig-a", "/tmp/run/fig-b-x"], "png"),
])
def test_plot_save_paths(calls, kwargs, paths, fmt):
    r = ValidationResult("k", options={"a": chart("c1"), "b": {"x": chart("c2")}})
    assert r.plot_save(**kwargs) is None
    assert [c[1] for c in calls["save"]] == paths
    assert all(c[2] == fmt for c in calls["save"])
    assert all(c[0]["figsize"] == {"width": 600, "height": 600} for c in calls["save"])


def test_plot_save_single_chart_and_integer_keys(calls):
    """Integer keys (the expert ids of a mixture's results) name files by their digits."""
    ValidationResult("k", options=chart("c")).plot_save()
    assert calls["save"][-1][1] == "images/k"
    r = ValidationResult("k", options={0: chart("c")})
    assert r.plot().data == "<c>"
    r.plot_save()
    assert calls["save"][-1][1] == "images/k-0"
    r.plot_save(name=0)
    assert calls["save"][-1][1] == "images/k"
    ValidationResult("k", options={"a": {1: chart("c")}}).plot_save()
    assert calls["save"][-1][1] == "images/k-a-1"


@pytest.mark.parametrize("feature, part", [
    ("a/../../escaped", "a_____escaped"),
    ("/abs", "_abs"),
    ("g/h", "g_h"),
    ("..", "_"),
    ("win\\sep", "win_sep"),
    ("x0", "x0"),
    ("Gender.M", "Gender.M"),
    ("年齢", "年齢"),
])
def test_plot_save_names_from_data_stay_in_the_folder(calls, feature, part):
    """Figure names come from feature and group names; none of them makes a folder."""
    r = ValidationResult("k", options={"summary": chart("s"), "density": {feature: chart("d")},
                                       feature: {"group": chart("g")}})
    r.plot_save(file_name="out/drift")
    assert [c[1] for c in calls["save"]] == ["out/drift-summary", "out/drift-density-" + part,
                                             "out/drift-%s-group" % part]
    r.plot_save()
    assert calls["save"][-2][1] == "images/k-density-" + part


@pytest.mark.parametrize("options, paths, pairs", [
    # "/" becomes "_": the second chart gets the first free number
    ({"a/b": chart("1"), "a_b": chart("2")}, ["out/f-a_b", "out/f-a_b-2"], [("a/b", "a_b")]),
    # a nested name joins with "-", as a "-" in one name does
    ({"a": {"b": chart("1")}, "a-b": chart("2")}, ["out/f-a-b", "out/f-a-b-2"],
     [(("a", "b"), "a-b")]),
    # the numbered name is skipped where another chart holds it
    ({"x/y": chart("1"), "x_y": chart("2"), "x_y-2": chart("3")},
     ["out/f-x_y", "out/f-x_y-3", "out/f-x_y-2"], [("x/y", "x_y")]),
    ({"a/b": chart("1"), "a_b": chart("2"), "a..b": chart("3")},
     ["out/f-a_b", "out/f-a_b-2", "out/f-a_b-3"], [("a/b", "a_b"), ("a/b", "a..b")]),
    # names that differ in case or Unicode form only are one file where the system folds them
    ({"a_b": chart("1"), "A_B": chart("2")}, ["out/f-a_b", "out/f-A_B-2"], [("a_b", "A_B")]),
    ({"Age": chart("1"), "age": chart("2"), "AGE-2": chart("3")},
     ["out/f-Age", "out/f-age-3", "out/f-AGE-2"], [("Age", "age")]),
    ({"caf\u00e9": chart("1"), "cafe\u0301": chart("2")},
     ["out/f-caf\u00e9", "out/f-cafe\u0301-2"], [("caf\u00e9", "cafe\u0301")]),
    ({"Stra\u00dfe": chart("1"), "STRASSE": chart("2")},
     ["out/f-Stra\u00dfe", "out/f-STRASSE-2"], [("Stra\u00dfe", "STRASSE")]),
])
def test_plot_save_gives_charts_of_different_names_different_files(calls, options, paths,
                                                                    pairs):
    with pytest.warns(UserWarning) as record:
        ValidationResult("k", options=options).plot_save(file_name="out/f")
    assert [c[1] for c in calls["save"]] == paths
    assert [c[0]["chart_id"] for c in calls["save"]] == [str(i + 1) for i in range(len(paths))]
    assert len(record) == len(pairs)
    for warning, (first, second) in zip(record, pairs):
        assert repr(first) in str(warning.message) and repr(second) in str(warning.message)
    assert record[0].filename == __file__


def test_plot_save_without_shared_names_does_not_warn(calls):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ValidationResult("k", options={"a_b": chart("1"), "a": {"c": chart("2")},
                                       "a_c": chart("3")}).plot_save()
    assert [c[1] for c in calls["save"]] == ["images/k-a_b", "images/k-a-c", "images/k-a_c"]


def test_plot_save_writes_the_charts_before_an_invalid_name(calls):
    with pytest.raises(ValueError, match="^Invalid key type$"):
        ValidationResult("k", options={"a": chart("1"), 1.5: chart("2")}).plot_save()
    assert [c[1] for c in calls["save"]] == ["images/k-a"]


def test_plot_save_refuses_a_file_name_that_names_no_file(calls):
    with pytest.raises(ValueError, match="does not name a file in the folder"):
        ValidationResult("k", options=chart("c")).plot_save(file_name="out/..")
    assert calls["save"] == []


def test_drift_charts_of_hostile_columns_are_written_in_the_chosen_folder(tmp_path, monkeypatch):
    """End to end: drift charts of columns whose names hold "/" and ".."."""
    import numpy as np
    import pandas as pd

    from trelvo.data.frame_store import FrameStore

    rng = np.random.default_rng(0)
    columns = ["a/../../escaped", "g/h", "plain"]
    frame = pd.DataFrame({name: rng.normal(size=40) for name in columns + ["y"]})
    ds = FrameStore()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    ds.shift_check_test().plot_save(file_name="out/drift", format="html")
    written = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*")
                     if path.is_file())
    assert written == ["work/out/drift-density-a_____escaped.html",
                       "work/out/drift-density-g_h.html", "work/out/drift-density-plain.html",
                       "work/out/drift-density-y.html", "work/out/drift-summary.html"]


def test_drift_charts_of_columns_with_one_file_name_are_both_written(tmp_path, monkeypatch):
    import numpy as np
    import pandas as pd

    from trelvo.data.frame_store import FrameStore

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"g/h": rng.normal(size=40), "g_h": rng.normal(size=40) + 5.0,
                          "y": rng.normal(size=40)})
    ds = FrameStore()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    monkeypatch.chdir(tmp_path)
    with pytest.warns(UserWarning, match="'g/h'.*'g_h'"):
        ds.shift_check_test().plot_save(file_name="out/drift", format="html")
    written = sorted(path.name for path in (tmp_path / "out").iterdir())
    assert written == ["drift-density-g_h-2.html", "drift-density-g_h.html",
                       "drift-density-y.html", "drift-summary.html"]
    first, second = ((tmp_path / "out" / name).read_text() for name in written[:2])
    assert first != second


@pytest.mark.parametrize("key", [1.5, True])
def test_plot_save_refuses_other_key_types(calls, key):
    with pytest.raises(ValueError, match="^Invalid key type$"):
        ValidationResult("k", options={key: chart("c")}).plot_save()


def test_nothing_to_draw(calls):
    r = ValidationResult("k")
    assert r.plot() is None and r.plot_save() is None
    assert calls == {"plot": [], "save": []}
    r = ValidationResult("k", options={"a": None})
    assert r.plot(name="a").data == "" and r.plot_save(name="a") is None


@pytest.mark.parametrize("method, kwargs, argument", [
    ("plot", {"figsize": [6, 6]}, "figsize"),
    ("plot", {"n_bars": True}, "n_bars"),
    ("plot", {"n_bars": 2.0}, "n_bars"),
    ("plot_save", {"figsize": [6, 6]}, "figsize"),
    ("plot_save", {"file_name": 3}, "file_name"),
    ("plot_save", {"format": None}, "format"),
])
def test_argument_types_checked_before_options(calls, method, kwargs, argument):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        getattr(ValidationResult("k"), method)(**kwargs)


def test_bar_plot_setting_types_and_missing_entries(calls):
    r = ValidationResult("k", options=chart("c"))
    option = bar_chart("b", "abc")
    assert r._bar_plot_setting(options=option, n_bars=1) is option
    assert option["yAxis"][0]["data"] == ["c"]
    with pytest.raises(TypeError):
        r._bar_plot_setting(options=[], n_bars=1)
    with pytest.raises(IndexError):
        r.plot(figsize=(6,))
    with pytest.raises(KeyError):
        ValidationResult("k", options={"chart_id": 1}).plot(n_bars=2)
