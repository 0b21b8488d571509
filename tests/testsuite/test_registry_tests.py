import json
import os
import re
from types import SimpleNamespace

import mlflow
import numpy as np
import pandas as pd
import pytest
from mlflow.entities import ViewType

from trelvo.dashboard.utils import report
from trelvo.testsuite import audit_bench
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils import registry
from trelvo.utils.constants import TRELVO_TEST_TAG
from trelvo.utils.results import ValidationResult

pytestmark = pytest.mark.usefixtures("mlflow_store")


@pytest.fixture
def ts():
    return AuditBench(name="registry")


def result(table=None, options=None, value=None, key="diagnose_x"):
    return ValidationResult(key=key, data="ds", model="m", inputs={"alpha": np.float64(0.1)},
                            value=value, table=table, options=options)


def all_runs(ts, view=ViewType.ALL):
    return ts.mlflow_client.search_runs([ts.experiment_id], run_view_type=view)


def document_path(ts, name, run_id):
    return os.path.join(ts.mlflow_client.get_run(run_id).info.artifact_uri.replace("file://", ""),
                        name + ".json")


# -- documents -------------------------------------------------------------------------------

def test_table_round_trip():
    ts = AuditBench(name="registry")
    frame = pd.DataFrame({("score", "mean"): [0.5, np.nan, np.inf],
                          ("score", 1): [1, 2, 3],
                          ("label", "text"): ["Financial", "NaN", None]},
                         index=["r0", "r1", "r2"])
    ts.register("one", result(table=frame, value={"v": np.array([1.0, np.nan]), "i": np.arange(2)}))
    doc = ts.load_registered_test("one")
    table = doc["table"]
    assert isinstance(table.columns, pd.MultiIndex)
    assert table.columns.tolist() == [("score", "mean"), ("score", "1"), ("label", "text")]
    assert table.index.tolist() == ["r0", "r1", "r2"]
    assert table[("score", "mean")].iloc[0] == 0.5
    assert np.isnan(table[("score", "mean")].iloc[1]) and np.isnan(table[("score", "mean")].iloc[2])
    assert table[("score", "1")].tolist() == [1, 2, 3]
    assert table[("label", "text")].iloc[:2].tolist() == ["Financial", "NaN"]
    assert np.isnan(table[("label", "text")].iloc[2])
    assert doc["value"] == {"v": [1.0, None], "i": [0, 1]} and doc["inputs"] == {"alpha": 0.1}
    assert re.fullmatch(r"one-\d{13}", doc["name"])
    assert list(doc) == ["key", "inputs", "model", "data", "value", "options", "table", "name"]

    run_id = ts.list_registered_tests()["Id"][0]
    text = open(document_path(ts, "one", run_id), encoding="ascii").read()
    json.loads(text, parse_constant=lambda word: pytest.fail("non-strict JSON: " + word))


def test_several_tables_plain_labels_and_no_table(ts):
    tables = {"first": pd.DataFrame({"a": [1.5, 2.5]}), "second": pd.DataFrame({7: ["x", "y"]})}
    ts.register("many", result(table=tables))
    ts.register("none", result(table=None, options=None))
    many = ts.load_registered_test("many")["table"]
    assert list(many) == ["first", "second"]
    assert many["first"].index.tolist() == ["0", "1"] and many["first"]["a"].tolist() == [1.5, 2.5]
    assert many["second"].columns.tolist() == ["7"]
    none = ts.load_registered_test("none")
    assert none["table"] is None and none["options"] is None
    first, second = ts.load_registered_test("many"), ts.load_registered_test("many")
    assert first["value"] == second["value"] and first["table"]["first"] is not second["table"]["first"]


def test_objects_json_cannot_carry_become_placeholders(ts):
    value = {"func": len, "model": SimpleNamespace(name="m"), "ok": [np.int64(3), "x"]}
    ts.register("objects", result(value=value))
    assert ts.load_registered_test("objects")["value"] == {
        "func": "<not stored: builtin_function_or_method>",
        "model": "<not stored: SimpleNamespace>", "ok": [3, "x"]}


@pytest.mark.parametrize("name", ["", "a/b", "a\\b", "..", ".", "it's", 'say "x"', "a\x00b",
                                  "../up", "a\tb", "rtl\u202eoverride", " lead", "trail ",
                                  "t" * 300])
def test_names_the_search_refuses_are_refused_at_registration(ts, name):
    with pytest.raises(ValueError, match="^Invalid name "):
        ts.register(name, result())
    with pytest.raises(ValueError, match="^Invalid register_name "):
        ts.register("fine", result(), register_name=name)
    assert all_runs(ts) == []


def test_nothing_is_left_when_registration_fails(ts, monkeypatch):
    rows = pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([(0, 0), (0, 1)]))
    with pytest.raises(ValueError, match="multi-level row index"):
        ts.register("bad_table", result(table=rows))
    assert all_runs(ts) == []

    def fail(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(ts.mlflow_client, "log_artifact", fail)
    with pytest.raises(OSError, match="disk full"):
        ts.register("lost", result())
    assert all_runs(ts, ViewType.ACTIVE_ONLY) == []
    assert ts.list_registered_tests().empty


# -- registry operations -----------------------------------------------------------------------

def test_listing_in_registration_order(ts):
    empty = ts.list_registered_tests()
    assert list(empty.columns) == ["Id", "Name", "Start Time", "Tags"] and empty.empty
    for name in ["a", "a", "b"]:
        ts.register(name, result(), tags={"dataset": "ds_" + name})
    listing = ts.list_registered_tests()
    assert listing["Name"].tolist() == ["a", "a", "b"]
    assert listing["Tags"].tolist() == [{"dataset": "ds_a"}, {"dataset": "ds_a"},
                                        {"dataset": "ds_b"}]
    assert ts.list_registered_tests("a")["Id"].tolist() == listing["Id"][:2].tolist()
    assert all(run.info.status == "FINISHED" for run in all_runs(ts))
    with pytest.raises(TypeError, match="'name'"):
        ts.list_registered_tests(3)


def test_register_name_run_id_and_tags(ts):
    ts.register("given", result(key="first"), register_name="stored", description="why")
    listing = ts.list_registered_tests()
    assert listing["Name"].tolist() == ["stored"] and ts.load_registered_test("given") is None
    run_id = listing["Id"][0]
    assert ts.mlflow_client.get_run(run_id).data.tags["mlflow.note.content"] == "why"

    ts.register("stored", result(key="second"), register_name="extra", run_id=run_id,
                tags={"ignored": "x"})
    assert len(all_runs(ts)) == 1
    run = ts.mlflow_client.get_run(run_id)
    assert run.info.run_name == "stored" and "ignored" not in run.data.tags
    assert os.path.exists(document_path(ts, "extra", run_id))
    assert ts.load_registered_test("stored")["key"] == "first"
    with pytest.raises(TypeError, match="'tags'"):
        ts.register("t", result(), tags=["a"])


def test_load_and_delete_pick_runs_by_name_and_id(ts):
    ts.register("dup", result(key="older"))
    ts.register("dup", result(key="newer"))
    ts.register("5", result())
    older, newer = ts.list_registered_tests("dup")["Id"].tolist()
    assert ts.load_registered_test("dup")["key"] == "newer"
    assert ts.load_registered_test("dup", run_id=older)["key"] == "older"
    assert ts.load_registered_test("missing") is None
    with pytest.raises(ValueError):
        ts.load_registered_test("dup", run_id="x' or '1'='1")

    ts.delete_registed_test("5-other", run_id=older)  # no such pair: nothing happens
    ts.delete_registed_test("dup", run_id=ts.list_registered_tests("5")["Id"][0])
    assert ts.delete_registed_test("missing") is None
    assert len(ts.list_registered_tests()) == 3

    folder = os.path.dirname(os.path.dirname(document_path(ts, "dup", newer)))
    ts.delete_registed_test("dup")
    assert ts.list_registered_tests("dup")["Id"].tolist() == [older]
    assert not os.path.exists(folder)
    ts.delete_registed_test(5)
    assert ts.list_registered_tests()["Name"].tolist() == ["dup"]


def test_delete_removes_the_run_first_and_only_folders_inside_the_store(ts, monkeypatch,
                                                                        tmp_path):
    ts.register("t", result())
    run = ts._find_run("t", None)
    folder = os.path.dirname(document_path(ts, "t", run.info.run_id))
    order = []
    delete_run = ts.mlflow_client.delete_run

    def recording_delete(run_id):
        order.append(("delete_run", os.path.exists(folder)))
        delete_run(run_id)

    monkeypatch.setattr(ts.mlflow_client, "delete_run", recording_delete)
    ts.delete_registed_test("t")
    assert order == [("delete_run", True)] and not os.path.exists(folder)

    outside = tmp_path / "outside"
    (outside / "artifacts").mkdir(parents=True)
    (outside / "artifacts" / "keep.json").write_text("{}")
    ts.register("u", result())
    found = ts._find_run("u", None)
    fake = SimpleNamespace(info=SimpleNamespace(run_id=found.info.run_id,
                                                artifact_uri="file://%s/artifacts" % outside))
    monkeypatch.setattr(ts, "_find_run", lambda name, run_id: fake)
    with pytest.warns(UserWarning, match="left in place"):
        ts.delete_registed_test("u")
    assert (outside / "artifacts" / "keep.json").exists()


# -- experiments -----------------------------------------------------------------------------

def test_deleted_experiment_is_restored():
    first = AuditBench(name="again")
    first.register("kept", result())
    first.mlflow_client.delete_experiment(first.experiment_id)
    second = AuditBench(name="again")
    assert second.experiment_id == first.experiment_id
    assert second.mlflow_client.get_experiment(second.experiment_id).lifecycle_stage == "active"
    assert second.load_registered_test("kept")["key"] == "diagnose_x"


@pytest.mark.parametrize("tags, reused", [
    ({"type": TRELVO_TEST_TAG}, True),
    ({"raw_dataset": "", "md_datasets": "{}", "models": "{}"}, True),  # a workspace
    ({"register_purpose": "True"}, False),  # a model zoo
    ({"type": "trelvo_dataset", "register_purpose": "True"}, False),
    ({}, False),
])
def test_only_suite_and_workspace_experiments_are_reused(tags, reused):
    from trelvo.utils.mlflow import open_mlflow_store

    mlflow.set_tracking_uri(open_mlflow_store()[1])
    experiment_id = mlflow.create_experiment("shared", tags=tags)
    if reused:
        assert AuditBench(name="shared").experiment_id == experiment_id
    else:
        with pytest.raises(ValueError, match="neither to a test suite nor to a workspace"):
            AuditBench(name="shared")


def test_data_set_registry_experiment_is_refused():
    registry.get_dataset_experiment_id()
    with pytest.raises(ValueError, match="'trelvo_dataset'"):
        AuditBench(name=registry.DATASET_REGISTRY_EXPERIMENT)


def test_list_searches_the_package_store(tmp_path):
    assert AuditBench.list().columns.tolist() == ["Name", "Creation Time"]
    AuditBench(name="mine")
    mlflow.set_tracking_uri("sqlite:///" + str(tmp_path / "elsewhere.db"))
    assert AuditBench.list()["Name"].tolist() == ["mine"]


# -- report ----------------------------------------------------------------------------------

CHART = {"chart_id": "c", "xAxis": {"nameGap": "auto", "name": "Financial"},
         "series": [{"data": [1.0, float("nan"), float("inf")]}]}


def test_report_entries(ts, monkeypatch, tmp_path):
    captured = {}

    def writer(name, entries):
        captured["args"] = (name, entries)
        return "<html>report</html>"

    monkeypatch.setattr(report, "create_html_reprt", writer)
    frame = pd.DataFrame({"v": [0.12345678, np.nan], "c": ["NaN", "nan"]})
    ts.register("a", result(options=CHART))
    ts.register("a", result(table=frame, options={"x": CHART, "y": {"p": CHART, "q": None}}))
    ts.register("b", result(table={"t": frame}, value={"note": '"nameGap": "auto"'}))
    path = tmp_path / "two" / "levels" / "report.html"
    ts.export_report(str(path))
    assert path.read_text(encoding="utf-8") == "<html>report</html>"

    name, entries = captured["args"]
    assert name == "registry" and [e["name"] for e in entries] == ["b", "a"]
    assert list(entries[0]) == ["name", "data", "model", "inputs", "tables", "plots"]
    assert entries[0]["plots"] == "[]" and entries[1]["data"] == '"ds"'
    tables = json.loads(entries[1]["tables"])
    assert tables == [{"index": ["0", "1"], "columns": ["v", "c"],
                       "data": [[0.123457, "NaN"], [None, "nan"]]}]
    plots = json.loads(entries[1]["plots"])
    assert len(plots) == 2  # "x" and "p"; the missing chart "q" is skipped
    assert plots[0]["xAxis"] == {"nameGap": 40, "name": "Financial"}
    assert plots[0]["series"][0]["data"] == [1.0, None, None]
    assert all("Infinity" not in e["plots"] and "NaN" not in e["plots"] for e in entries)

    def broken(name, entries):
        raise RuntimeError("writer failed")

    monkeypatch.setattr(report, "create_html_reprt", broken)
    with pytest.raises(RuntimeError):
        ts.export_report(str(path))
    assert path.read_text(encoding="utf-8") == "<html>report</html>"
    with pytest.raises(TypeError, match="'path'"):
        ts.export_report(None)


def test_report_page_escapes_text_and_embeds_the_library_once(ts, tmp_path):
    hostile = "<script>alert(1)</script>"
    for index in range(3):
        ts.register("r%d" % index, result(table=pd.DataFrame({hostile: [hostile]}),
                                          options={"one": CHART, "two": CHART}))
    path = tmp_path / "report.html"
    ts.export_report(str(path))
    page = path.read_text(encoding="utf-8")
    assert hostile not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert page.count('typeof window.echarts === "undefined"') == 1
    assert page.count("window.__figvane.mount(document.getElementById(") == 6
    assert "Infinity" not in page.split("</script>", 1)[1]


# -- unreadable documents ----------------------------------------------------------------

def test_a_test_deleted_while_it_is_read_is_reported_as_deleted(ts, tmp_path, monkeypatch):
    ts.register("t1", result(value={"v": 1}))
    ts.register("t2", result(value={"v": 2}))
    run_id = ts.list_registered_tests("t1")["Id"].iloc[0]
    artifact_file = registry._run_artifact_file

    def deleted_meanwhile(run, file_name):
        # Another process deletes the test between the run search and the read.
        if file_name == "t1.json":
            monkeypatch.setattr(registry, "_run_artifact_file", artifact_file)
            ts.delete_registed_test("t1")
        return artifact_file(run, file_name)

    monkeypatch.setattr(registry, "_run_artifact_file", deleted_meanwhile)
    with pytest.raises(FileNotFoundError, match=r"^The registered test 't1' \(run %s\) was "
                                                 r"deleted while it was being read\.$" % run_id):
        ts.load_registered_test("t1")

    # The report leaves out a test deleted while it is written.
    ts.register("t1", result(value={"v": 3}))
    monkeypatch.setattr(registry, "_run_artifact_file", deleted_meanwhile)
    path = tmp_path / "report.html"
    ts.export_report(str(path))
    page = path.read_text(encoding="utf-8")
    assert [title for title, _ in re.findall(r"<section><h2>(.*?)</h2>(.*?)</section>", page,
                                             re.S)] == ["t2"]


def _delete(path):
    os.remove(path)


def _truncate(path):
    with open(path, "r+", encoding="utf-8") as handle:
        handle.truncate(len(handle.read()) // 2)


def _not_an_object(path):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("[1, 2]")


def _without_table(path):
    with open(path, encoding="utf-8") as handle:
        document = json.load(handle)
    del document["table"]
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(document, handle)


@pytest.mark.parametrize("damage, error, reason", [
    (_delete, FileNotFoundError, "its document 'b.json' is missing"),
    (_truncate, ValueError, "its document 'b.json' is not valid JSON"),
    (_not_an_object, ValueError, "its document holds a list, not an object"),
    (_without_table, KeyError, "its document lacks 'table'"),
])
def test_unreadable_test_is_named_and_listed_in_the_report(ts, tmp_path, damage, error, reason):
    ts.register("a", result(table=pd.DataFrame({"v": [1.0]}), options=CHART))
    ts.register("b", result(table=pd.DataFrame({"v": [2.0]}), options=CHART))
    ts.register("c", result(value={"note": "kept"}))
    run_id = ts.list_registered_tests("b")["Id"].iloc[0]
    damage(document_path(ts, "b", run_id))

    with pytest.raises(error) as raised:
        ts.load_registered_test("b")
    assert str(raised.value).startswith("The registered test 'b' (run %s) cannot be read: %s"
                                        % (run_id, reason))
    assert ts.load_registered_test("a")["table"]["v"].tolist() == [1.0]

    path = tmp_path / "report.html"
    ts.export_report(str(path))
    page = path.read_text(encoding="utf-8")
    sections = re.findall(r"<section><h2>(.*?)</h2>(.*?)</section>", page, re.S)
    assert [title for title, _ in sections] == ["c", "b", "a"]
    body = dict(sections)
    assert '<p class="unreadable">' in body["b"] and reason.replace("'", "&#x27;") in body["b"]
    assert 'class="unreadable"' not in body["a"] + body["c"]
    assert "window.__figvane.mount" in body["a"]
