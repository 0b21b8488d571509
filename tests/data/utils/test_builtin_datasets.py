"""The shipped data sets: reproducible from the generator, and holding what it plants."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

from trelvo.data.utils.checks import check_type
from trelvo.data.utils.loading import BUILTIN_DATASETS, load_builtin_data
from trelvo.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

roc_auc_score = pytest.importorskip("sklearn.metrics").roc_auc_score

ROOT = Path(__file__).resolve().parents[3]
DATASET_DIR = ROOT / "src" / "trelvo" / "data" / "dataset"


def _load_generator():
    location = importlib.util.spec_from_file_location(
        "make_builtin_datasets", ROOT / "scripts" / "make_builtin_datasets.py")
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


gen = _load_generator()


@pytest.fixture(scope="module")
def data():
    return {name: load_builtin_data(name) for name in BUILTIN_DATASETS}


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


# --- reproducibility and shape ------------------------------------------------

def test_generator_covers_exactly_the_builtin_names():
    assert list(gen.GENERATORS) == BUILTIN_DATASETS == list(gen.TARGETS)


def test_generator_rewrites_the_committed_bytes(tmp_path):
    assert gen.main(["--out", str(tmp_path)]) == 0
    for name in BUILTIN_DATASETS:
        written = (tmp_path / (name + ".csv")).read_bytes()
        assert written == (DATASET_DIR / (name + ".csv")).read_bytes(), name
    assert gen.main(["--check", "--out", str(tmp_path)]) == 0
    path = tmp_path / "SimuCredit.csv"
    path.write_bytes(path.read_bytes().replace(b"\n0,", b"\n1,", 1))
    assert gen.main(["--check", "--out", str(tmp_path)]) == 1


@pytest.mark.parametrize("name", BUILTIN_DATASETS)
def test_files_are_small_complete_and_numeric(name, data):
    df = data[name]
    assert len(df) <= 50000
    assert (DATASET_DIR / (name + ".csv")).stat().st_size < 4_000_000
    assert df.columns[-1] == gen.TARGETS[name]
    assert not df.isna().any().any()
    assert all(np.issubdtype(dtype, np.number) for dtype in df.dtypes)
    types, mixed = check_type(df)
    assert mixed == {} and not {MIXED, DATE} & set(types)


@pytest.mark.parametrize("name", ["TaiwanCredit", "SimuCredit"])
def test_classification_targets_are_binary_and_categorical(name, data):
    target = data[name][[gen.TARGETS[name]]]
    assert set(target.iloc[:, 0].unique()) == {0, 1}
    assert check_type(target)[0] == [CATEGORICAL]


@pytest.mark.parametrize("name", ["BikeSharing", "CaliforniaHousing"])
def test_regression_targets_are_numerical(name, data):
    assert check_type(data[name][[gen.TARGETS[name]]])[0] == [NUMERICAL]


# --- BikeSharing ----------------------------------------------------------------

def test_bike_sharing_signal_and_weak_region(data):
    df = data["BikeSharing"]
    mu = gen.bike_sharing_mean(df)
    z = (df["cnt"] - mu) / (10.0 + 0.12 * mu)
    weak = df["hum"] >= gen.BIKE_WEAK_HUMIDITY
    assert 0.08 < weak.mean() < 0.14
    assert abs(z[~weak].mean()) < 0.05 and 0.9 < z[~weak].std() < 1.1
    assert z[weak].std() > 2.5 * z[~weak].std()


def test_bike_sharing_drifts_between_years(data):
    df = data["BikeSharing"]
    by_year = df.groupby("yr")[["cnt", "temp", "hum"]].mean()
    assert 1.5 < by_year.loc[1, "cnt"] / by_year.loc[0, "cnt"] < 1.8
    assert by_year.loc[1, "temp"] - by_year.loc[0, "temp"] > 0.025
    assert by_year.loc[0, "hum"] - by_year.loc[1, "hum"] > 0.04


def test_bike_sharing_hour_profile_depends_on_working_day(data):
    df = data["BikeSharing"]
    profile = df.groupby(["workingday", "hr"])["cnt"].mean()
    work, free = profile.loc[1], profile.loc[0]
    assert work.idxmax() in (17, 18) and work.loc[8] > 2 * work.loc[12]
    assert 12 <= free.idxmax() <= 16 and free.loc[8] < free.loc[13] / 2


def test_bike_sharing_temperature_effect_is_an_inverted_u(data):
    df = data["BikeSharing"]
    # Hot hours are afternoon hours; compare like with like.
    rush = df[(df["workingday"] == 1) & df["hr"].between(16, 19) & (df["weathersit"] == 1)]
    by_temp = rush.groupby(np.clip((rush["temp"] * 10).astype(int), 1, 8))["cnt"].mean()
    peak = by_temp.idxmax()
    assert 5 <= peak <= 7
    assert by_temp.loc[8] < 0.9 * by_temp.loc[peak]
    assert by_temp.loc[2] < by_temp.loc[peak] / 2


# --- TaiwanCredit -------------------------------------------------------------------

def test_taiwan_credit_labels_follow_the_logit_outside_the_weak_region(data):
    df = data["TaiwanCredit"]
    logit = gen.taiwan_credit_logit(df)
    weak = (df["Age"] >= gen.TAIWAN_WEAK_AGE).to_numpy()
    y = df["DefaultNextMonth"].to_numpy()
    assert 0.18 < y.mean() < 0.26
    assert abs(_sigmoid(logit[~weak]).mean() - y[~weak].mean()) < 0.01
    assert 0.03 < weak.mean() < 0.07
    assert roc_auc_score(y[~weak], logit[~weak]) - roc_auc_score(y[weak], logit[weak]) > 0.15


def test_taiwan_credit_step_interaction_and_group_disparity(data):
    df = data["TaiwanCredit"]
    rate = df.groupby("PayStatus1")["DefaultNextMonth"].mean()
    assert rate.loc[2] - rate.loc[1] > max(0.25, rate.loc[1] - rate.loc[0])
    delayed = df[df["PayStatus1"] == 1]
    low = delayed["CreditLimit"] <= 50000
    target = delayed["DefaultNextMonth"]
    assert target[low].mean() - target[~low].mean() > 0.15
    by_sex = df.groupby("Sex")["DefaultNextMonth"].mean()
    assert by_sex.loc[1] - by_sex.loc[2] > 0.02


# --- SimuCredit ---------------------------------------------------------------------

def test_simu_credit_labels_follow_the_logit_outside_the_weak_region(data):
    df = data["SimuCredit"]
    logit = gen.simu_credit_logit(df)
    weak = (df["Savings"] < gen.SIMU_WEAK_SAVINGS).to_numpy()
    y = df["Approved"].to_numpy()
    assert abs(_sigmoid(logit[~weak]).mean() - y[~weak].mean()) < 0.01
    assert 0.12 < weak.mean() < 0.22
    assert roc_auc_score(y[~weak], logit[~weak]) - roc_auc_score(y[weak], logit[weak]) > 0.1


def test_simu_credit_protected_groups_have_lower_approval(data):
    df = data["SimuCredit"]
    by_race = df.groupby("Ethnicity")["Approved"].mean()
    by_gender = df.groupby("Gender")["Approved"].mean()
    assert by_race.loc[1] / by_race.loc[0] < 0.8
    assert 0.85 < by_gender.loc[1] / by_gender.loc[0] < 1.0
    # Part of the gap comes through a proxy: minority customers hold less.
    savings = df.groupby("Ethnicity")["Savings"].median()
    assert savings.loc[1] < 0.8 * savings.loc[0]


def test_simu_credit_utilisation_hinge(data):
    df = data["SimuCredit"]
    band = np.digitize(df["Utilization"], [0.2, 0.4, 0.55, 0.7, 0.85])
    rate = df.groupby(band)["Approved"].mean()
    assert abs(rate.loc[1] - rate.loc[2]) < 0.06        # flat below 0.55
    assert rate.loc[2] - rate.loc[4] > 0.2              # steep above it


# --- CaliforniaHousing ----------------------------------------------------------------

def test_california_housing_noise_and_weak_region(data):
    df = data["CaliforniaHousing"]
    residual = df["MedHouseVal"] - gen.california_housing_mean(df)
    weak = df["MedInc"] >= gen.HOUSING_WEAK_INCOME
    assert 0.08 < weak.mean() < 0.2
    assert abs(residual[~weak].mean()) < 0.01
    assert residual[~weak].std() == pytest.approx(gen.HOUSING_SD, rel=0.05)
    assert residual[weak].std() == pytest.approx(gen.HOUSING_WEAK_SD, rel=0.08)


def test_california_housing_coast_premium_and_income_effect(data):
    df = data["CaliforniaHousing"]
    inland = df["Longitude"] - (-117.2 - 1.06 * (df["Latitude"] - 32.7))
    coastal = df["MedHouseVal"][inland < 0.3].mean()
    far = df["MedHouseVal"][inland > 1.5].mean()
    assert coastal - far > 1.0
    by_income = df.groupby(np.clip(df["MedInc"].astype(int), 1, 8))["MedHouseVal"].mean()
    steps = np.diff(by_income.to_numpy())
    assert (steps > 0).all() and steps[0] > steps[-1]   # rising, and concave
