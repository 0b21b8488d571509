"""The data summary ``DataSummary``."""

import numpy as np
import pandas as pd
import pytest

from trelvo.data.base import DataSetBase
from trelvo.data.exploration.summary import DataSummary


@pytest.fixture
def ds():
    data = DataSetBase(name="toy")
    data.load_dataframe(pd.DataFrame({
        "income": [1.0, 2.0, np.nan, 4.0, np.inf, 6.0],
        "colour": ["red", "blue", "red", None, "red", "green"],
        "code": [1, "a", 2, "b", 3, "c"],
        "day": ["2020-01-0%d" % d for d in range(1, 7)],
        "y": [0, 1, 0, 1, 1, 0],
    }))
    return data


def test_tables_cover_every_column_once(ds):
    result = DataSummary(ds).run()

    assert result.key == "data_summary" and result.data == "toy"
    assert result.inputs == {"dataset": "main"}
    numerical, categorical = result.table["numerical"], result.table["categorical"]
    assert numerical.index.name == categorical.index.name == "name"
    assert list(numerical.index) == ["income"]
    assert list(categorical.index) == ["colour", "code", "day", "y"]
    assert categorical["type"].tolist() == ["categorical", "mixed", "date", "categorical"]
    for column in ["missing", "unique", "min", "25%", "median", "mean", "75%", "max"]:
        assert column in numerical.columns
    for column in ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3",
                   "top3-counts"]:
        assert column in categorical.columns


def test_figures(ds):
    result = DataSummary(ds).run()
    income = result.table["numerical"].loc["income"]
    assert income["missing"] == 1 and income["inf"] == 1 and income["unique"] == 4
    assert income["min"] == 1.0 and income["max"] == 6.0 and income["median"] == 3.0
    colour = result.table["categorical"].loc["colour"]
    assert colour["missing"] == 1 and colour["unique"] == 3
    assert (colour["top1"], colour["top1-counts"]) == ("red", 3)
    target = result.table["categorical"].loc["y"]
    assert pd.isna(target["top3"]) and pd.isna(target["top3-counts"])  # two classes only
    overview = result.table["summary"]
    assert overview.shape[0] == 1
    assert overview.loc[0, "samples"] == 6 and overview.loc[0, "features"] == 5
    assert type(overview.T.iloc[0, 0]) is int  # counts stay integers when transposed
    assert result.value["categorical"]["colour"]["categories"].tolist() == ["blue", "green",
                                                                            "red"]


def test_active_rows_of_a_split(ds):
    ds.set_train_idx([0, 1, 2])
    ds.set_active_samples(sample_idx=[0, 1, 3, 4, 5])
    overview = DataSummary(ds).run(dataset="train").table["summary"]
    assert overview.loc[0, "samples"] == 2


def test_no_numerical_column_gives_an_empty_table():
    data = DataSetBase(name="words")
    data.load_dataframe(pd.DataFrame({"a": ["x", "y"], "b": ["u", "u"]}))
    table = DataSummary(data).run().table
    assert table["numerical"].shape[0] == 0 and table["numerical"].index.name == "name"


@pytest.mark.parametrize("dataset, error", [(None, TypeError), (np.str_("main"), TypeError),
                                            ("nowhere", ValueError)])
def test_bad_sample(ds, dataset, error):
    with pytest.raises(error):
        DataSummary(ds).run(dataset=dataset)
