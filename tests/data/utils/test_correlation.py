import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from trelvo.data.utils.correlation import calculate_corr
from trelvo.utils.constants import CATEGORICAL, MIXED, NUMERICAL


@pytest.fixture
def numeric_rows():
    rng = np.random.default_rng(0)
    x = rng.normal(size=300)
    y = x ** 2 + rng.normal(scale=0.05, size=300)   # a function of x, not linear
    z = 0.5 * x + rng.normal(size=300)
    return np.column_stack([x, y, z])


NAMES = ["x", "y", "z"]
TYPES = [NUMERICAL] * 3


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_symmetric_coefficients_match_pandas(numeric_rows, method):
    table = calculate_corr(data=numeric_rows, features=NAMES, feature_names=NAMES,
                           feature_types=TYPES, method=method)
    expected = pd.DataFrame(numeric_rows, columns=NAMES).corr(method=method)
    pd.testing.assert_frame_equal(table, expected, atol=1e-12)


def test_xicor_is_the_xi_of_row_column_against_col_column(numeric_rows):
    table = calculate_corr(data=numeric_rows, features=["x", "y"], feature_names=NAMES,
                           feature_types=TYPES, method="xicor")
    x, y = numeric_rows[:, 0], numeric_rows[:, 1]
    assert table.loc["x", "y"] == pytest.approx(scipy.stats.chatterjeexi(x, y).statistic)
    assert table.loc["y", "x"] == pytest.approx(scipy.stats.chatterjeexi(y, x).statistic)
    # y is a function of x, x is not a function of y
    assert table.loc["x", "y"] > 0.8 > 0.5 > table.loc["y", "x"]


def test_theils_u_of_a_column_and_a_function_of_it():
    a = np.array(list("abcd") * 25, dtype=object)
    b = np.array(["even" if c in "ac" else "odd" for c in a], dtype=object)
    noise = np.array(list("ppqq") * 25, dtype=object)  # independent of the parity
    data = np.column_stack([a, b, noise])
    table = calculate_corr(data=data, features=["a", "b", "n"], feature_names=["a", "b", "n"],
                           feature_types=[CATEGORICAL] * 3)
    # 2 I(a;b) / (H(a) + H(b)) = 2 ln2 / (ln4 + ln2)
    assert table.loc["a", "b"] == pytest.approx(2 / 3) == table.loc["b", "a"]
    assert table.loc["a", "a"] == table.loc["b", "b"] == 1.0
    assert table.loc["b", "n"] == pytest.approx(0.0, abs=1e-12)


def test_correlation_ratio_between_numbers_and_categories():
    data = np.array([[1.0, "u"], [2.0, "u"], [3.0, "v"], [4.0, "v"]], dtype=object)
    table = calculate_corr(data=data, features=["c", "y"], feature_names=["y", "c"],
                           feature_types=[NUMERICAL, CATEGORICAL], method="spearman")
    # between-group 4 over total 5
    assert table.loc["c", "y"] == table.loc["y", "c"] == pytest.approx(np.sqrt(0.8))


def test_features_follow_the_given_order_and_repeat():
    data = np.array([[1.0, 3.0], [2.0, 1.0], [3.0, 2.0]])
    table = calculate_corr(data=data, features=["b", "a", "b"], feature_names=["a", "b"],
                           feature_types=[NUMERICAL, NUMERICAL])
    assert table.index.tolist() == table.columns.tolist() == ["b", "a", "b"]
    assert table.iloc[0, 2] == table.iloc[2, 0] == 1.0
    assert table.iloc[0, 1] == pytest.approx(-0.5)


def test_a_string_is_one_feature_name_not_its_characters():
    data = np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 5.0]])
    table = calculate_corr(data=data, features="ab", feature_names=["ab", "a"],
                           feature_types=[NUMERICAL, NUMERICAL])
    assert table.index.tolist() == ["ab"] and table.iloc[0, 0] == 1.0


def test_each_pair_uses_its_own_complete_rows_and_undefined_pairs_are_nan():
    data = np.array([[1.0, 2.0, 7.0, "u"], [2.0, np.nan, 7.0, "v"], [3.0, 6.0, 7.0, None],
                     [4.0, 8.0, 7.0, "u"], [np.inf, 1.0, 7.0, "v"]], dtype=object)
    names = ["a", "b", "k", "c"]
    before = np.geterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = calculate_corr(data=data, features=names, feature_names=names,
                               feature_types=[NUMERICAL] * 3 + [CATEGORICAL], method="pearson")
        for method in ("spearman", "kendall", "xicor"):
            calculate_corr(data=data, features=names, feature_names=names,
                           feature_types=[NUMERICAL] * 3 + [CATEGORICAL], method=method)
    assert np.geterr() == before  # numpy's error state is only changed inside the computation
    assert table.loc["a", "b"] == pytest.approx(1.0)  # rows 0 and 2, 3
    assert np.isnan(table.loc["k", "a"]) and np.isnan(table.loc["k", "k"])  # constant column
    assert np.isnan(table.loc["k", "c"])


def test_data_frame_columns_name_themselves_and_types_can_be_inferred():
    frame = pd.DataFrame({"n": [1.0, 2.0, 3.0, 4.0], "c": ["u", "u", "v", "v"]})
    table = calculate_corr(data=frame)
    assert table.index.tolist() == ["n", "c"]
    assert table.loc["n", "c"] == pytest.approx(np.sqrt(0.8))


def test_no_features_gives_an_empty_table():
    table = calculate_corr(data=np.zeros((3, 1)), features=[], feature_names=["a"],
                           feature_types=[NUMERICAL])
    assert table.shape == (0, 0)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(method="cosine"), ValueError,
     "Correlation method 'cosine' is not supported; choose one of 'pearson', 'spearman', "
     "'kendall' or 'xicor'."),
    (dict(method=None), TypeError,
     r"Argument 'method' has incorrect type \(expected str, got NoneType\)"),
    (dict(features=["q"]), ValueError, "'q' is not among feature_names."),
    (dict(features=["m"]), ValueError, "Column 'm' is of type 'mixed'"),
    (dict(feature_names=["a", "b"]), ValueError, "data has 3 columns for 2 feature_names"),
    (dict(feature_types=[NUMERICAL]), ValueError, "feature_types has 1 entries"),
])
def test_bad_arguments_are_refused(kwargs, error, match):
    arguments = dict(data=np.zeros((3, 3)), features=["a"], feature_names=["a", "b", "m"],
                     feature_types=[NUMERICAL, NUMERICAL, MIXED], method="pearson")
    arguments.update(kwargs)
    with pytest.raises(error, match=match):
        calculate_corr(**arguments)
