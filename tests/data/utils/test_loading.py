from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from trelvo.data.utils import loading
from trelvo.data.utils.loading import BUILTIN_DATASETS, load_builtin_data
from trelvo.exceptions import CorruptedBuiltInDataset

PACKAGE_DATA = Path(loading.__file__).resolve().parent.parent / "dataset"


def test_the_four_names_in_order():
    assert BUILTIN_DATASETS == ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]


@pytest.mark.parametrize("name", BUILTIN_DATASETS)
def test_each_shipped_file_loads_within_the_row_limit(name):
    df = load_builtin_data(name)
    assert isinstance(df, pd.DataFrame)
    assert 0 < len(df) <= 50000
    assert df.index.equals(pd.RangeIndex(len(df)))
    pd.testing.assert_frame_equal(df, pd.read_csv(PACKAGE_DATA / (name + ".csv")))


def test_each_call_returns_a_new_frame():
    first = load_builtin_data("SimuCredit")
    second = load_builtin_data(name="SimuCredit")
    assert first is not second
    pd.testing.assert_frame_equal(first, second)
    first.iloc[0, 0] = -1
    assert load_builtin_data("SimuCredit").iloc[0, 0] != -1


@pytest.mark.parametrize("name", ["bikesharing", "BIKESHARING", "Iris", "", "BikeSharing.csv"])
def test_unknown_names_are_refused(name):
    with pytest.raises(RuntimeError, match="^The specified data does not exist.$"):
        load_builtin_data(name)


@pytest.mark.parametrize("name, got", [(b"BikeSharing", "bytes"), (None, "NoneType"),
                                       (0, "int"), (np.str_("BikeSharing"), "str_")])
def test_a_name_that_is_not_a_str_is_a_type_error(name, got):
    with pytest.raises(TypeError, match="'name'.*expected str, got %s" % got):
        load_builtin_data(name)


@pytest.fixture
def fake_package(tmp_path, monkeypatch):
    """A package copy whose data folder holds files written by the test."""
    (tmp_path / "data" / "utils").mkdir(parents=True)
    (tmp_path / "data" / "dataset").mkdir()
    monkeypatch.setattr(loading, "__file__", str(tmp_path / "data" / "utils" / "loading.py"))

    def write(name, n_rows):
        frame = pd.DataFrame({"a": np.arange(n_rows), "b": np.arange(n_rows) % 3})
        frame.to_csv(tmp_path / "data" / "dataset" / (name + ".csv"), index=False)

    return write


@pytest.mark.parametrize("n_rows, ok", [(50000, True), (50001, False)])
def test_row_limit(fake_package, n_rows, ok):
    fake_package("TaiwanCredit", n_rows)
    if ok:
        assert load_builtin_data("TaiwanCredit").shape == (50000, 2)
    else:
        with pytest.raises(CorruptedBuiltInDataset, match="^Invalid data shape.$"):
            load_builtin_data("TaiwanCredit")


def test_a_missing_file_reports_the_reader_error(fake_package):
    with pytest.raises(FileNotFoundError):
        load_builtin_data("CaliforniaHousing")
