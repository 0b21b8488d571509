"""Fairness group configuration and the fairness metrics, against values worked by hand."""

import copy
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from trelvo.testsuite.utils.equity_utils import (calculate_air, calculate_metric, calculate_precision_ratio,
                                                 calculate_recall_ratio, calculate_smd,
                                                 create_grouping_variable, parse_group_config)

BOUNDS = "group_config is not properly specified regarding lower and upper bounds of features."


@pytest.fixture
def people():
    return pd.DataFrame({
        "Age": [18.0, 25.0, 40.0, 39.9, 60.0, np.nan],
        "Code": [1, 1, 2, 3, 1, 2],
        "Gender": ["F", "M", "F", "M", "F", "M"],
        "p_soft": [0.2, 0.9, 0.5, 0.0, 1.0, 0.3],
        "r_soft": [0.8, 0.1, 0.5, 1.0, 0.0, 0.7],
    })


# ---------------------------------------------------------------- create_grouping_variable

@pytest.mark.parametrize("config, label, members", [
    ("F", "Gender: F", [1, 0, 1, 0, 1, 0]),
    ("X", "Gender: X", [0, 0, 0, 0, 0, 0]),
])
def test_text_category(people, config, label, members):
    name, weights = create_grouping_variable(people, config, "Gender")
    assert name == label
    assert weights.dtype == float and weights.tolist() == members


@pytest.mark.parametrize("config, label, members", [
    (1, "Code: 1", [1, 1, 0, 0, 1, 0]),
    (1.0, "Code: 1.0", [1, 1, 0, 0, 1, 0]),
    (np.float64(2.0), "Code: 2.0", [0, 0, 1, 0, 0, 1]),
    (True, "Code: True", [1, 1, 0, 0, 1, 0]),      # a boolean is a category equal to 1
    ("1", "Code: 1", [0, 0, 0, 0, 0, 0]),          # text never equals a number
])
def test_numeric_categories(people, config, label, members):
    name, weights = create_grouping_variable(data=people, config=config, feature_name="Code")
    assert name == label and weights.tolist() == members


@pytest.mark.parametrize("config, label, members", [
    ({"lower": 25, "upper": 40}, "Age: (25.0000, 40.0000)", [0, 0, 0, 1, 0, 0]),
    ({"lower": 25, "upper": 40, "lower_inclusive": True, "upper_inclusive": True},
     "Age: [25.0000, 40.0000]", [0, 1, 1, 1, 0, 0]),
    ({"lower": 25, "upper": 40, "lower_inclusive": False, "upper_inclusive": 0},
     "Age: (25.0000, 40.0000)", [0, 0, 0, 1, 0, 0]),
    # open lower side: every row below 40, the minimum included; the label shows the minimum
    ({"upper": 40}, "Age: (18.0000, 40.0000)", [1, 1, 0, 1, 0, 0]),
    ({"upper": 40, "lower_inclusive": True}, "Age: [18.0000, 40.0000)", [1, 1, 0, 1, 0, 0]),
    ({"lower": 39.95}, "Age: (39.9500, 60.0000)", [0, 0, 1, 0, 1, 0]),
])
def test_ranges(people, config, label, members):
    given = copy.deepcopy(config)
    name, weights = create_grouping_variable(people, config, "Age")
    assert name == label and weights.tolist() == members
    assert config == given          # the caller's range is not rewritten


def test_open_side_is_unbounded_for_large_values():
    # 1e10 - 1e-07 rounds back to 1e10: a filled bound compared strictly would
    # drop the extreme rows.
    data = pd.DataFrame({"Income": [1e10, 2e10, 3e10]})
    _, below = create_grouping_variable(data, {"upper": 2.5e10}, "Income")
    _, above = create_grouping_variable(data, {"lower": 1.5e10}, "Income")
    assert below.tolist() == [1, 1, 0] and above.tolist() == [0, 1, 1]


@pytest.mark.parametrize("config, error, match", [
    ({"lower_inclusive": True}, ValueError, BOUNDS),
    ([1, 2], ValueError, BOUNDS),                  # a list of categories is a range without bounds
    (None, TypeError, None),
    (np.int64(1), TypeError, None),
    ({"lower": "30"}, TypeError, None),
])
def test_bad_definitions(people, config, error, match):
    with pytest.raises(error, match=None if match is None else "^" + match + "$"):
        create_grouping_variable(people, config, "Age")


# ---------------------------------------------------------------- parse_group_config

def test_parse_feature_and_weight_entries(people):
    config = {
        "gender": {"feature": "Gender", "protected": "F", "reference": "M"},
        "age": {"feature": "Age", "protected": {"upper": 30}, "reference": {"lower": 30},
                "by_weights": False},
        "soft": {"by_weights": True, "protected": "p_soft", "reference": "r_soft"},
    }
    out = parse_group_config(people.to_numpy(), list(people.columns), config)
    assert list(out) == ["gender", "age", "soft"]
    assert all(list(v) == ["by_weights", "protected", "reference"] for v in out.values())
    assert [v["by_weights"] for v in out.values()] == [None, False, True]
    np.testing.assert_array_equal(out["gender"]["protected"], [1, 0, 1, 0, 1, 0])
    np.testing.assert_array_equal(out["gender"]["reference"], [0, 1, 0, 1, 0, 1])
    # the missing age is in neither group
    np.testing.assert_array_equal(out["age"]["protected"], [1, 1, 0, 0, 0, 0])
    np.testing.assert_array_equal(out["age"]["reference"], [0, 0, 1, 1, 1, 0])
    assert out["age"]["protected"].dtype == np.float64
    np.testing.assert_array_equal(out["soft"]["protected"], people["p_soft"].to_numpy())
    np.testing.assert_array_equal(out["soft"]["reference"], people["r_soft"].to_numpy())


def test_same_configuration_on_two_splits_groups_each_by_its_own_rows():
    config = {"young": {"feature": "Age", "protected": {"upper": 30}, "reference": {"lower": 30}}}
    given = copy.deepcopy(config)
    train = pd.DataFrame({"Age": [20.0, 35.0, 50.0]})
    test = pd.DataFrame({"Age": [10.0, 15.0, 90.0]})
    first = parse_group_config(train, ["Age"], config)
    second = parse_group_config(test, ["Age"], config)
    assert config == given
    np.testing.assert_array_equal(first["young"]["protected"], [1, 0, 0])
    np.testing.assert_array_equal(second["young"]["protected"], [1, 1, 0])
    np.testing.assert_array_equal(second["young"]["reference"], [0, 0, 1])


def test_data_frame_is_read_with_the_given_columns(people):
    out = parse_group_config(people, ["Gender"], {"g": {"feature": "Gender", "protected": "M",
                                                          "reference": "F"}})
    np.testing.assert_array_equal(out["g"]["protected"], [0, 1, 0, 1, 0, 1])
    with pytest.raises(KeyError):
        parse_group_config(people, ["Gender"], {"a": {"feature": "Age", "protected": 1, "reference": 2}})


def test_empty_configuration(people):
    assert parse_group_config(people, list(people.columns), {}) == {}


@pytest.mark.parametrize("entry, error", [
    ({"feature": "Gender", "protected": "F"}, KeyError),
    ({"by_weights": True, "reference": "r_soft"}, KeyError),
    ({"protected": "F", "reference": "M"}, KeyError),                  # no feature
    ({"by_weights": True, "protected": "nope", "reference": "r_soft"}, KeyError),
    ({"feature": "Age", "protected": {}, "reference": 1}, ValueError),
])
def test_parse_errors(people, entry, error):
    with pytest.raises(error):
        parse_group_config(people, list(people.columns), {"g": entry})


@pytest.mark.parametrize("entry, side, message", [
    ({"feature": "Gender", "protected": "X", "reference": "M"}, "protected",
     "group 'g': no row holds the protected value 'X' of the column 'Gender' (its values: 'F', 'M')"),
    ({"feature": "Code", "protected": 1, "reference": 7}, "reference",
     "group 'g': no row holds the reference value 7 of the column 'Code' (its values: 1, 2, 3)"),
    ({"feature": "Code", "protected": "1", "reference": 2}, "protected",  # text never equals a number
     "group 'g': no row holds the protected value '1' of the column 'Code'"),
])
def test_a_category_of_no_row_is_an_empty_side_with_a_warning(people, entry, side, message):
    with pytest.warns(UserWarning) as caught:
        out = parse_group_config(people, list(people.columns), {"g": entry})
    assert len(caught) == 1 and message in str(caught[0].message)
    np.testing.assert_array_equal(out["g"][side], np.zeros(6))
    other = "reference" if side == "protected" else "protected"
    column = people[entry["feature"]]
    np.testing.assert_array_equal(out["g"][other], (column == entry[other]).astype(float))


def test_a_range_without_members_stays_an_empty_side(people):
    out = parse_group_config(people, list(people.columns),
                             {"g": {"feature": "Age", "protected": {"lower": 100},
                                    "reference": {"upper": 30}}})
    np.testing.assert_array_equal(out["g"]["protected"], np.zeros(6))
    np.testing.assert_array_equal(out["g"]["reference"], [1, 1, 0, 0, 0, 0])


def test_parse_with_mismatched_names_or_no_configuration(people):
    with pytest.raises(ValueError):
        parse_group_config(people.to_numpy(), ["only", "two"], {})
    with pytest.raises(AttributeError):
        parse_group_config(people, list(people.columns), None)


@pytest.mark.parametrize("config", [None, [1, 2], "g"])
def test_a_configuration_that_is_no_mapping_is_refused_naming_it(people, config):
    with pytest.raises(TypeError, match="'group_config' has incorrect type .expected dict, got %s"
                                        % type(config).__name__) as raised:
        parse_group_config(people, list(people.columns), config)
    assert isinstance(raised.value, AttributeError)


# ---------------------------------------------------------------- metrics

PRED = np.array([1, 0, 1, 1])
PROT = np.array([1.0, 1.0, 0.0, 0.0])
REF = np.array([0.0, 0.0, 1.0, 1.0])

# Rows 0-3 protected, rows 4-7 reference.
# protected: predicted positive rows 0, 1, true positive row 0 -> precision 1/2;
#            positives rows 0, 2, 3, found row 0 -> recall 1/3
# reference: predicted positive rows 4, 5, 6, true positive 4, 6 -> precision 2/3;
#            positives rows 4, 6, both found -> recall 1
Y8 = np.array([1, 0, 1, 1, 1, 0, 1, 0])
P8 = np.array([1, 1, 0, 0, 1, 1, 1, 0])
PROT8 = np.array([1.0, 1, 1, 1, 0, 0, 0, 0])
REF8 = 1.0 - PROT8


@pytest.mark.parametrize("prediction, protected, reference, favorable_label, want", [
    (PRED, PROT, REF, 1, 0.5),                                   # 0.5 / 1.0
    (PRED, PROT, REF, 0, math.nan),                              # reference rate 0
    (np.array([0, 0, 1, 1]), PROT, REF, 1, 0.0),                 # protected has no favorable outcome
    (np.array([1, 0, 1]), np.array([0.5, 0.5, 0]), np.array([0, 0, 1.0]), 1, 0.5),   # fractional weights
    (PRED, np.zeros(4), REF, 1, math.nan),                       # empty protected group
    (PRED, PROT, np.zeros(4), 1, math.nan),                      # empty reference group
])
def test_air(prediction, protected, reference, favorable_label, want):
    got = calculate_air(prediction, protected, reference, favorable_label)
    assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want)


def test_smd_worked_by_hand():
    pred = np.array([1.0, 2, 3, 4])
    std = math.sqrt(((1.5 ** 2) * 2 + (0.5 ** 2) * 2) / 3)      # 1.2910
    want = (3.5 - 1.5) / std * 100                              # 154.92
    assert calculate_smd(pred, np.array([0, 0, 1, 1.0]), np.array([1, 1, 0, 0.0])) == pytest.approx(want)
    assert want == pytest.approx(154.919, abs=1e-3)
    assert calculate_smd(pred, np.array([0, 0, 1, 1.0]), np.array([1, 1, 0, 0.0]),
                         favorable_label=0) == pytest.approx(-want)


def test_smd_uses_every_row_for_the_spread():
    # the unassigned last row widens the standard deviation
    pred = np.array([1.0, 2, 3, 4, 10])
    prot, ref = np.array([0, 0, 1, 1, 0.0]), np.array([1, 1, 0, 0, 0.0])
    assert calculate_smd(pred, prot, ref) == pytest.approx(2 / np.std(pred, ddof=1) * 100)


@pytest.mark.parametrize("pred, prot, ref", [
    (np.array([2.0, 2, 2, 2]), PROT, REF),                     # constant prediction
    (np.array([3.0]), np.array([1.0]), np.array([1.0])),        # a single row
    (np.array([1.0, 2, 3, 4]), np.zeros(4), REF),               # empty group
])
def test_smd_nan(pred, prot, ref):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isnan(calculate_smd(pred, prot, ref))


def test_precision_and_recall_ratios_worked_by_hand():
    assert calculate_precision_ratio(Y8, P8, PROT8, REF8) == pytest.approx((1 / 2) / (2 / 3))
    assert calculate_recall_ratio(Y8, P8, PROT8, REF8) == pytest.approx((1 / 3) / 1)
    # half weight on the protected false positive: precision 1 / 1.5
    prot = PROT8.copy()
    prot[1] = 0.5
    assert calculate_precision_ratio(Y8, P8, prot, REF8) == pytest.approx((1 / 1.5) / (2 / 3))


def test_ratios_with_label_zero_favorable():
    # protected: 1-y = [0,1,0,0], 1-pred = [0,0,1,1]: predicted positives are all wrong -> 0
    # reference: 1-y = [0,1,0,1], 1-pred = [0,0,0,1]: precision 1, recall 1/2
    assert calculate_precision_ratio(Y8, P8, PROT8, REF8, favorable_label=0) == 0.0
    # protected recall: its single positive (row 1) is missed -> 0
    assert calculate_recall_ratio(Y8, P8, PROT8, REF8, 0) == 0.0


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
def test_ratios_of_groups_without_predicted_positives():
    pred = P8.copy()
    pred[:4] = 0                      # protected members, none predicted positive
    assert calculate_precision_ratio(Y8, pred, PROT8, REF8) == 0.0
    pred[4:] = 0                      # now the reference precision is 0 too
    assert math.isnan(calculate_precision_ratio(Y8, pred, PROT8, REF8))
    assert math.isnan(calculate_recall_ratio(Y8, pred, PROT8, REF8))


@pytest.mark.parametrize("func", [calculate_precision_ratio, calculate_recall_ratio])
def test_ratios_of_empty_groups(func):
    assert math.isnan(func(Y8, P8, np.zeros(8), REF8))
    assert math.isnan(func(Y8, P8, PROT8, np.zeros(8)))


def test_ratios_refuse_labels_other_than_zero_and_one():
    with pytest.raises(ValueError):
        calculate_precision_ratio(Y8 * 2, P8, PROT8, REF8)


@pytest.mark.parametrize("func, args", [
    (calculate_air, (PRED, PROT, REF)),
    (calculate_smd, (PRED, PROT, REF)),
    (calculate_precision_ratio, (Y8, P8, PROT8, REF8)),
    (calculate_recall_ratio, (Y8, P8, PROT8, REF8)),
    (calculate_metric, ("AIR", None, PRED, PROT, REF)),
])
def test_favorable_label_checks(func, args):
    for bad in (True, np.int64(1), 1.0, None):
        with pytest.raises(TypeError, match="^Argument 'favorable_label' has incorrect type \\(expected int, got "
                                            + type(bad).__name__ + "\\)$"):
            func(*args, favorable_label=bad)
    for bad in (2, -1):
        with pytest.raises(ValueError, match="favorable_label must be 0 or 1"):
            func(*args, favorable_label=bad)


def test_inputs_are_not_modified():
    pred, y = P8.copy(), Y8.copy()
    calculate_air(pred, PROT8, REF8, 0)
    calculate_smd(pred, PROT8, REF8, 0)
    calculate_precision_ratio(y, pred, PROT8, REF8, 0)
    np.testing.assert_array_equal(pred, P8)
    np.testing.assert_array_equal(y, Y8)


@pytest.mark.parametrize("metric, func", [
    ("AIR", calculate_air), ("SMD", calculate_smd),
    ("PR", calculate_precision_ratio), ("RR", calculate_recall_ratio),
])
def test_calculate_metric_dispatch(metric, func):
    if metric in ("AIR", "SMD"):
        want = func(prediction=P8, protected=PROT8, reference=REF8, favorable_label=0)
        got = calculate_metric(metric=metric, y=None, prediction=P8, protected=PROT8, reference=REF8,
                               favorable_label=0)
    else:
        want = func(y=Y8, prediction=P8, protected=PROT8, reference=REF8)
        got = calculate_metric(metric, Y8, P8, PROT8, REF8)
    assert got == want


@pytest.mark.parametrize("metric", ["air", "Air", " AIR", "XYZ", None])
def test_calculate_metric_unknown_name(metric):
    with pytest.raises(ValueError, match="is not supported"):
        calculate_metric(metric, Y8, P8, PROT8, REF8)


def test_parse_then_score_end_to_end(people):
    config = {"gender": {"feature": "Gender", "protected": "F", "reference": "M"}}
    groups = parse_group_config(people, list(people.columns), config)["gender"]
    pred = np.array([1, 1, 0, 1, 0, 1])              # F: 1, 0, 0 -> 1/3; M: 1, 1, 1 -> 1
    assert calculate_metric("AIR", None, pred, groups["protected"], groups["reference"]) == pytest.approx(1 / 3)


def test_no_numpy_state_or_warning_leaks():
    before = np.geterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        calculate_smd(np.array([1.0]), np.array([1.0]), np.array([1.0]))
        calculate_air(PRED, PROT, np.zeros(4))
    assert np.geterr() == before


# ---------------------------------------------------------------- typed protected columns

def _data_set(columns, protected):
    from trelvo import DataSet

    n = len(next(iter(columns.values())))
    frame = pd.DataFrame({"x": np.arange(n, dtype=float), **columns, "y": np.arange(n) % 2})
    ds = DataSet(name="groups")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_protected_features(protected)
    ds.set_random_split(test_ratio=0.5, random_state=1)
    return ds


MIXED_COLUMNS = {
    "text": ["F", "M", None, "F", np.nan, "M", "F", "X", "M", "F"],
    "code": [1, 2, 3, 1, 2, 3, 1, 2, 3, 1],
    "age": [20.0, 35.0, np.nan, 50.0, 41.0, 40.0, 39.5, 60.0, 18.0, 40.0],
    "flag": [True, False, True, True, False, False, True, False, True, False],
    "small": np.array([0, 1, 1, 0, 2, 1, 0, 1, 1, 0], dtype=np.uint8),
    "soft": [0.2, 0.9, 0.5, 0.0, 1.0, 0.3, 0.7, 0.1, 0.4, 0.6],
    "kind": pd.Categorical(list("abababbaab")),
}
MIXED_CONFIG = {
    "text": {"feature": "text", "protected": "F", "reference": "M"},
    "code": {"feature": "code", "protected": 1, "reference": 3.0},
    "age": {"feature": "age", "protected": {"upper": 40}, "reference": {"lower": 40, "lower_inclusive": True}},
    "open": {"feature": "age", "protected": {"lower": 35}, "reference": {"upper": 35, "upper_inclusive": True}},
    "flag": {"feature": "flag", "protected": True, "reference": 0},
    "small": {"feature": "small", "protected": 1, "reference": {"upper": 1}},
    "weights": {"by_weights": True, "protected": "soft", "reference": "small"},
    "counts": {"by_weights": True, "protected": "code", "reference": "flag"},
}


@pytest.mark.parametrize("protected, config", [
    (list(MIXED_COLUMNS), MIXED_CONFIG),                         # a text column: objects read back
    (["code", "age", "flag", "small", "soft"],                   # bool and numbers: objects too
     {k: v for k, v in MIXED_CONFIG.items() if k != "text"}),
    (["code", "age", "small", "soft"],                            # numbers only: one float matrix
     {k: v for k, v in MIXED_CONFIG.items() if k not in ("text", "flag", "counts")}),
    (["code", "small"], {"code": MIXED_CONFIG["code"], "small": MIXED_CONFIG["small"],
                         "w": {"by_weights": True, "protected": "small", "reference": "code"}}),
    (["kind", "code"], {"kind": {"feature": "kind", "protected": "a", "reference": "b"},
                        "code": MIXED_CONFIG["code"]}),          # a categorical column: the matrix
])
@pytest.mark.parametrize("split", ["main", "train", "test"])
def test_dataset_groups_equal_the_groups_of_the_protected_matrix(protected, config, split):
    from trelvo.testsuite.utils.equity_utils import dataset_groups

    ds = _data_set(MIXED_COLUMNS, protected)
    want = parse_group_config(ds.get_protected_data(dataset=split), ds.protected_feature_names, config)
    got = dataset_groups(ds, split, config)
    assert list(got) == list(want)
    for name in want:
        assert got[name]["by_weights"] == want[name]["by_weights"]
        for side in ("protected", "reference"):
            assert got[name][side].dtype == want[name][side].dtype, (name, side)
            np.testing.assert_array_equal(got[name][side], want[name][side])


def test_dataset_groups_raise_what_the_matrix_route_raises():
    from trelvo.testsuite.utils.equity_utils import dataset_groups

    ds = _data_set(MIXED_COLUMNS, ["text", "code"])
    for entry, error in [({"feature": "age", "protected": 1, "reference": 2}, KeyError),
                         ({"feature": "code", "protected": {}, "reference": 1}, ValueError),
                         ({"feature": "text", "protected": "F"}, KeyError)]:
        with pytest.raises(error):
            parse_group_config(ds.get_protected_data(), ds.protected_feature_names, {"g": entry})
        with pytest.raises(error):
            dataset_groups(ds, "main", {"g": entry})


class Loose(str):
    """A text that equals every other text."""

    def __eq__(self, other):
        return isinstance(other, str)

    __hash__ = str.__hash__


@pytest.mark.parametrize("values", [
    ["a", "b", "a", "ab", "", "é", "a"],
    ["a", None, np.nan, pd.NA, pd.NaT, 1, 1.0, True, "1", np.str_("a")],
    [Loose("z"), "a", "b"],
    [1, 2.0, True, False, None, np.float64(2.0), "2"],
    [],
])
@pytest.mark.parametrize("value", ["a", "1", "é", 1, 2.0, 0, float("nan")])
def test_text_columns_compare_as_pandas_does(values, value):
    column = pd.Series(values, dtype=object, name="c")
    _, got = create_grouping_variable(pd.DataFrame({"c": column}), value, "c")
    np.testing.assert_array_equal(got.to_numpy(), (column == value).astype(float).to_numpy())


@pytest.mark.parametrize("values", [["F", "M", None, "F", np.nan, "M"],
                                    ["F", pd.NA, "M", Loose("q"), "F", 1]])
def test_text_groups_of_one_pass_equal_the_comparisons(values):
    frame = pd.DataFrame({"g": pd.Series(values, dtype=object), "h": pd.Series(values, dtype=object)})
    config = {"a": {"feature": "g", "protected": "F", "reference": "M"},
              "b": {"feature": "g", "protected": "M", "reference": 1},
              "c": {"feature": "h", "protected": "Q", "reference": "F"}}
    out = parse_group_config(frame, ["g", "h"], config)
    for name, entry in config.items():
        column = frame[entry["feature"]]
        for side in ("protected", "reference"):
            np.testing.assert_array_equal(out[name][side], (column == entry[side]).astype(float))


@pytest.mark.parametrize("protected, held", [
    (["text", "code"], "'F'"), (["code", "age"], "20.0, 39.5, 40.0, 41.0")])
def test_dataset_groups_give_an_empty_side_for_a_category_no_row_of_the_partition_holds(
        protected, held):
    from trelvo.testsuite.utils.equity_utils import dataset_groups

    ds = _data_set(MIXED_COLUMNS, protected)
    # "X" and the age 60.0 are held by one training row only: the test partition's side is empty
    feature, value = ("text", "X") if "text" in protected else ("age", 60.0)
    other = "F" if feature == "text" else 20.0
    config = {"rare": {"feature": feature, "protected": value, "reference": other}}
    with pytest.warns(UserWarning) as caught:
        groups = dataset_groups(ds, "test", config)
    # the values listed are those of the partition read, and the warning says which it is
    assert len(caught) == 1 and (
        "group 'rare': no row holds the protected value %r of the column %r (the test rows of "
        "%r hold %s); " % (value, feature, feature, held)) in str(caught[0].message)
    np.testing.assert_array_equal(groups["rare"]["protected"], np.zeros(5))
    assert groups["rare"]["reference"].sum() > 0
    assert dataset_groups(ds, "train", config)["rare"]["protected"].sum() == 1
    config = {"rare": {"feature": feature, "protected": value, "reference": "nowhere"}}
    for split, rows in (("main", 10), ("train", 5), ("test", 5)):
        with pytest.warns(UserWarning, match="group 'rare': no row holds the reference value "
                                             "'nowhere' of the column %r \\(the %s rows of %r "
                                             "hold " % (feature, split, feature)):
            groups = dataset_groups(ds, split, config)
        np.testing.assert_array_equal(groups["rare"]["reference"], np.zeros(rows))
