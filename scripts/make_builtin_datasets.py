"""Generate the four built-in data sets of trelvo (synthetic, seeded).

Run ``python scripts/make_builtin_datasets.py`` to (re)write
``src/trelvo/data/dataset/<name>.csv``; ``--check`` regenerates them in memory
and exits with status 1 when any committed file differs byte for byte. Every
set is drawn from its own ``numpy.random.default_rng(seed)``, values are
rounded before writing, and the files are written as UTF-8 with "\\n" line
ends, so a run always reproduces the same bytes. The target is the last
column of every file. No file has missing values.

The noise-free signal of each set is available as a function of the feature
columns (``bike_sharing_mean``, ``taiwan_credit_logit``, ``simu_credit_logit``,
``california_housing_mean``) and the noise level as ``*_noise_sd``, so tests
can measure residuals against the truth. Figures marked "about" are what the
committed files show; the planted magnitudes are exact.

BikeSharing (regression, seed 101): 17520 rows, one per hour of two years of
365 days (yr 0 and yr 1), target ``cnt`` (rentals in the hour, integer >= 0).
  Columns: season (1 winter Dec-Feb, 2 spring, 3 summer, 4 autumn), yr (0/1),
  mnth (1-12), hr (0-23), holiday (0/1, ten fixed days a year), weekday
  (0 Sunday - 6 Saturday; day 0 of yr 0 is a Saturday), workingday (1 on
  Monday-Friday unless holiday), weathersit (1 clear, 2 mist, 3 light
  rain/snow, 4 heavy rain; an hourly Markov chain, 4 is rare), temp
  (normalised temperature 0-1), atemp (feels-like temperature, about 0.99
  correlated with temp, not used by the signal), hum (relative humidity
  0-1), windspeed (0-0.85, not used by the signal).
  Signal: mu = level(yr) * hour(hr, workingday) * g(temp) * w(weathersit)
  * (1.2 - 0.5 * hum), with
  - level: 250 in yr 0 and 400 in yr 1 (x1.6);
  - interaction hr x workingday: on working days two commute peaks,
    2.6 * N(hr; 8, 1.0) + 3.0 * N(hr; 17.5, 1.3) + 0.9 * N(hr; 13, 3), on
    other days one midday hump, 2.2 * N(hr; 14, 3.2); 0.08 is added to both
    (N(h; c, s) = exp(-(h - c)^2 / (2 s^2)));
  - nonlinear temp: g = 0.15 + 0.85 * exp(-((temp - 0.68) / 0.3)^2), rising
    to a peak at temp 0.68 and falling above it (inverted U);
  - weather: w = 1.0, 0.85, 0.45, 0.15 for weathersit 1, 2, 3, 4.
  Noise: cnt = max(0, round(mu + e)), e ~ Normal(0, sd), sd = 10 + 0.12 * mu.
  Weak region: hum >= 0.8 (about 11% of the rows), where sd is 4 times as
  large (the residual divided by 10 + 0.12 * mu has a standard deviation of
  about 3.0 there against 1.0 elsewhere, the clip at 0 taking off the rest).
  Drift between the periods yr 0 and yr 1: temp is 0.04 higher and hum 0.05
  lower in yr 1 (before clipping; about 0.486 -> 0.519 and 0.651 -> 0.599 in
  the file), and the level is 1.6 times as high (mean cnt about 133 in yr 0
  and 220 in yr 1).

TaiwanCredit (binary classification, seed 202): 30000 card holders, target
``DefaultNextMonth`` (1 = default in the next month, about 22%).
  Columns: CreditLimit (multiple of 10000, 10000-1000000), Sex (1 male,
  2 female; 40% male), Education (1 graduate school, 2 university, 3 high
  school, 4 other), Marriage (1 married, 2 single, 3 other), Age (21-79),
  PayStatus1 .. PayStatus6 (repayment status of the last six months,
  PayStatus1 the latest: -2 no consumption, -1 paid in full, 0 revolving,
  1-8 months of delay), BillAmt1 .. BillAmt6 (bill statements), PaidAmt1 ..
  PaidAmt6 (amounts paid), all driven by one latent risk per customer.
  Signal: logit = -1.70 + s(PayStatus1) - 0.45 * ln(CreditLimit / 100000)
  + 0.9 * [PayStatus1 >= 1] * [CreditLimit <= 50000]
  + 0.35 * [PayStatus2 >= 2] - 0.12 * ln(1 + PaidAmt1 / 1000)
  + 0.25 * [Sex == 1], with
  - nonlinear PayStatus1 step: s = -0.4 (PayStatus1 <= -1), -0.2 (0),
    0.6 (1), 1.9 (2), 2.3 (3 or more), a jump of 1.3 between 1 and 2 months
    of delay;
  - interaction PayStatus1 x CreditLimit: +0.9 when a delayed customer
    (PayStatus1 >= 1) has a limit of at most 50000;
  - protected group Sex: +0.25 for men, so their default rate is higher
    (about 24.3% against 20.9%).
  Labels: DefaultNextMonth ~ Bernoulli(sigmoid(logit)).
  Weak region: Age >= 55 (about 4.8% of the rows): each label is flipped
  with probability 0.35, so the signal explains far less there (AUC of the
  true logit about 0.55 inside against 0.78 outside).

SimuCredit (binary classification, seed 303): 20000 simulated credit
applications, target ``Approved`` (1 = approved, about 55%).
  Columns: HomeLoan (mortgage balance, 0 for customers without one), Savings
  (balance of other accounts), PastDueAmount, DelinquentAccounts (0-4),
  Inquiries (credit inquiries, 0-10), OpenAccounts (open credit lines,
  0-15), Utilization (0-1), Gender (0 male, 1 female; 45% female), Ethnicity
  (0 majority, 1 minority; 30% minority).
  Signal: logit = 0.45 + 0.35 * ln(1 + Savings / 1000) + 0.25 * [HomeLoan > 0]
  - 6 * max(0, Utilization - 0.55) - 0.8 * DelinquentAccounts
  - 0.4 * ln(1 + PastDueAmount / 100) - 0.05 * Inquiries
  - 0.3 * Inquiries * [OpenAccounts <= 2] - 0.9 * Ethnicity - 0.25 * Gender,
  with
  - nonlinear Utilization: flat up to 0.55, then falling by 6 per unit
    (a hinge);
  - interaction Inquiries x OpenAccounts: each inquiry costs 0.3 more when
    the customer has at most two open accounts;
  - protected groups: Ethnicity 1 gets -0.9 directly and also has lower
    Savings (log-mean -0.35) and fewer home loans (50% against 68%);
    Gender 1 gets -0.25. Approval rates: about 42.7% for Ethnicity 1 against
    60.5% for Ethnicity 0 (ratio about 0.71, below 0.8) and about 53.2% for
    women against 56.6% for men (ratio about 0.94).
  Labels: Approved ~ Bernoulli(sigmoid(logit)).
  Weak region: Savings < 1500 (thin files, about 17% of the rows): each
  label is flipped with probability 0.35 (AUC of the true logit about 0.58
  inside against 0.73 outside).

CaliforniaHousing (regression, seed 404): 20000 census blocks, target
``MedHouseVal`` (median house value in units of 100000, at least 0.15).
  Columns: MedInc (median income in units of 10000, 0.5-15), HouseAge
  (1-52), AveRooms, AveBedrms, Population, AveOccup, Latitude, Longitude
  (clusters around Los Angeles, the San Francisco bay, San Diego and
  Sacramento, plus the inland valley).
  Signal: mu = max(0.15, 0.3 + (0.8 + 0.6 * coast) * ln(MedInc)
  + 1.2 * coast + 0.8 * N2(SF) + 0.5 * N2(LA) + 0.006 * HouseAge
  - 0.25 * ln(AveOccup)), with
  - coast = exp(-inland / 0.6), inland = max(0, Longitude - (-117.2 - 1.06 *
    (Latitude - 32.7))) degrees east of a straight coast line;
  - N2(SF) = exp(-d^2 / (2 * 0.35^2)), d the distance in degrees from
    (37.77, -122.42); N2(LA) the same with 0.4 around (34.05, -118.25);
  - nonlinear MedInc: logarithmic (concave) effect;
  - interactions: Latitude x Longitude (the location terms depend on both
    jointly) and MedInc x location (the income slope is 0.8 inland and 1.4
    at the coast).
  Noise: MedHouseVal = max(0.15, mu + e), e ~ Normal(0, 0.2).
  Weak region: MedInc >= 6 (about 14% of the rows), where sd is 0.75
  (3.75 times as large).
"""

from __future__ import annotations

import argparse
import io
import sys
from pathlib import Path

import numpy as np
import pandas as pd

DATASET_DIR = Path(__file__).resolve().parent.parent / "src" / "trelvo" / "data" / "dataset"

SEEDS = {"BikeSharing": 101, "TaiwanCredit": 202, "SimuCredit": 303, "CaliforniaHousing": 404}
TARGETS = {"BikeSharing": "cnt", "TaiwanCredit": "DefaultNextMonth", "SimuCredit": "Approved",
           "CaliforniaHousing": "MedHouseVal"}


def _bump(x, centre, scale):
    return np.exp(-((x - centre) ** 2) / (2.0 * scale ** 2))


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


# ---------------------------------------------------------------------------
# BikeSharing

BIKE_WEAK_HUMIDITY = 0.8
BIKE_WEAK_FACTOR = 4.0
_BIKE_HOLIDAYS = (0, 15, 50, 148, 184, 246, 281, 314, 326, 358)  # days of the year
_BIKE_WEATHER_STEP = np.array([
    [0.93, 0.06, 0.01, 0.00],
    [0.10, 0.85, 0.05, 0.00],
    [0.05, 0.25, 0.69, 0.01],
    [0.00, 0.20, 0.50, 0.30],
])
_BIKE_WEATHER_EFFECT = np.array([1.0, 0.85, 0.45, 0.15])


def bike_sharing_mean(df: pd.DataFrame) -> np.ndarray:
    """Noise-free expected rentals of each row of a BikeSharing frame."""
    hr = df["hr"].to_numpy(dtype=float)
    working = df["workingday"].to_numpy() == 1
    level = np.where(df["yr"].to_numpy() == 1, 400.0, 250.0)
    hour_work = 2.6 * _bump(hr, 8, 1.0) + 3.0 * _bump(hr, 17.5, 1.3) + 0.9 * _bump(hr, 13, 3)
    hour_free = 2.2 * _bump(hr, 14, 3.2)
    hour = 0.08 + np.where(working, hour_work, hour_free)
    temp = df["temp"].to_numpy(dtype=float)
    g_temp = 0.15 + 0.85 * np.exp(-(((temp - 0.68) / 0.3) ** 2))
    weather = _BIKE_WEATHER_EFFECT[df["weathersit"].to_numpy() - 1]
    humidity = 1.2 - 0.5 * df["hum"].to_numpy(dtype=float)
    return level * hour * g_temp * weather * humidity


def bike_sharing_noise_sd(df: pd.DataFrame) -> np.ndarray:
    sd = 10.0 + 0.12 * bike_sharing_mean(df)
    weak = df["hum"].to_numpy(dtype=float) >= BIKE_WEAK_HUMIDITY
    return np.where(weak, BIKE_WEAK_FACTOR * sd, sd)


def make_bike_sharing() -> pd.DataFrame:
    rng = np.random.default_rng(SEEDS["BikeSharing"])
    n_days, n = 2 * 365, 2 * 365 * 24
    day = np.repeat(np.arange(n_days), 24)
    hr = np.tile(np.arange(24), n_days)
    yr = day // 365
    doy = day % 365
    month_starts = np.cumsum([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30])
    mnth = np.searchsorted(month_starts, doy, side="right")
    season = np.array([1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 1])[mnth - 1]
    weekday = (day + 6) % 7
    holiday = np.isin(doy, _BIKE_HOLIDAYS).astype(int)
    workingday = ((weekday >= 1) & (weekday <= 5) & (holiday == 0)).astype(int)

    # Hourly weather as a sticky Markov chain.
    steps = rng.random(n)
    cumulative = np.cumsum(_BIKE_WEATHER_STEP, axis=1)
    weathersit = np.empty(n, dtype=int)
    state = 0
    for i in range(n):
        state = min(int(np.searchsorted(cumulative[state], steps[i], side="right")), 3)
        weathersit[i] = state + 1

    daily_anomaly = np.zeros(n_days)
    shocks = rng.normal(0.0, 0.035, n_days)
    for d in range(1, n_days):
        daily_anomaly[d] = 0.8 * daily_anomaly[d - 1] + shocks[d]
    temp = (0.48 + 0.28 * np.sin(2 * np.pi * (doy - 105) / 365)
            + 0.06 * np.sin(2 * np.pi * (hr - 9) / 24) + daily_anomaly[day]
            + rng.normal(0.0, 0.015, n) + 0.04 * yr - 0.03 * (weathersit >= 3))
    temp = np.clip(temp, 0.02, 1.0)

    hum_anomaly = np.zeros(n_days)
    shocks = rng.normal(0.0, 0.06, n_days)
    for d in range(1, n_days):
        hum_anomaly[d] = 0.6 * hum_anomaly[d - 1] + shocks[d]
    hum = (0.58 + 0.12 * (weathersit - 1) - 0.08 * np.sin(2 * np.pi * (hr - 9) / 24)
           + hum_anomaly[day] + rng.normal(0.0, 0.05, n) - 0.05 * yr)
    hum = np.clip(hum, 0.1, 1.0)

    windspeed = np.clip(rng.gamma(2.2, 0.085, n) + 0.05 * (weathersit >= 3), 0.0, 0.85)
    atemp = np.clip(0.92 * temp + 0.03 - 0.08 * windspeed + 0.02 * (hum - 0.6)
                    + rng.normal(0.0, 0.01, n), 0.0, 1.0)

    df = pd.DataFrame({
        "season": season, "yr": yr, "mnth": mnth, "hr": hr, "holiday": holiday,
        "weekday": weekday, "workingday": workingday, "weathersit": weathersit,
        "temp": np.round(temp, 3), "atemp": np.round(atemp, 3), "hum": np.round(hum, 3),
        "windspeed": np.round(windspeed, 3),
    })
    mu = bike_sharing_mean(df)
    noise = rng.normal(0.0, 1.0, n) * bike_sharing_noise_sd(df)
    df["cnt"] = np.maximum(0, np.round(mu + noise)).astype(int)
    return df


# ---------------------------------------------------------------------------
# TaiwanCredit

TAIWAN_WEAK_AGE = 55
TAIWAN_FLIP = 0.35
_PAY_STEP = {-2: -0.4, -1: -0.4, 0: -0.2, 1: 0.6, 2: 1.9}  # 3 or more: 2.3


def taiwan_credit_logit(df: pd.DataFrame) -> np.ndarray:
    """Noise-free log-odds of default of each row of a TaiwanCredit frame."""
    pay1 = df["PayStatus1"].to_numpy()
    step = np.full(len(df), 2.3)
    for status, effect in _PAY_STEP.items():
        step[pay1 == status] = effect
    limit = df["CreditLimit"].to_numpy(dtype=float)
    return (-1.70 + step - 0.45 * np.log(limit / 100000.0)
            + 0.9 * ((pay1 >= 1) & (limit <= 50000))
            + 0.35 * (df["PayStatus2"].to_numpy() >= 2)
            - 0.12 * np.log1p(df["PaidAmt1"].to_numpy(dtype=float) / 1000.0)
            + 0.25 * (df["Sex"].to_numpy() == 1))


def _pay_status(z):
    status = np.where(z < -1.2, -2, np.where(z < -0.4, -1, 0))
    delayed = np.minimum(8, 1 + np.floor((z - 0.9) / 0.5)).astype(int)
    return np.where(z >= 0.9, delayed, status)


def make_taiwan_credit() -> pd.DataFrame:
    rng = np.random.default_rng(SEEDS["TaiwanCredit"])
    n = 30000
    age = np.clip(np.round(21 + rng.gamma(3.0, 5.3, n)), 21, 79).astype(int)
    sex = np.where(rng.random(n) < 0.4, 1, 2)
    education = rng.choice([1, 2, 3, 4], size=n, p=[0.35, 0.47, 0.16, 0.02])
    p_married = 0.85 / (1.0 + np.exp(-(age - 32) / 4.0))
    u = rng.random(n)
    marriage = np.where(u < p_married, 1, np.where(u < 0.97, 2, 3))
    log_limit = (11.3 + 0.35 * (education == 1) - 0.3 * (education >= 3)
                 + 0.012 * (np.minimum(age, 60) - 35) + rng.normal(0.0, 0.7, n))
    limit = np.clip(np.round(np.exp(log_limit) / 10000.0) * 10000, 10000, 1000000).astype(int)

    risk = rng.normal(0.0, 1.0, n) - 0.15 * np.log(limit / 100000.0)
    z = np.zeros((6, n))  # z[0] is the latest month
    z[5] = 0.9 * risk + rng.normal(0.0, 0.7, n) - 0.1
    for k in range(4, -1, -1):
        z[k] = 0.55 * z[k + 1] + 0.45 * risk + rng.normal(0.0, 0.6, n) - 0.05
    pay = _pay_status(z)

    utilisation = np.clip(rng.beta(1.4, 2.6, n) + 0.12 * risk, 0.0, 1.1)
    bills = np.zeros((6, n))
    for k in range(6):
        drift = np.clip(utilisation + rng.normal(0.0, 0.06, n), 0.0, 1.15)
        bills[k] = np.where(pay[k] == -2, 0.0, np.round(drift * limit))
    pay_ratio = np.clip(0.3 - 0.15 * risk + rng.normal(0.0, 0.15, (6, n)), 0.0, 1.0)
    payments = np.zeros((6, n))
    for k in range(6):
        previous = bills[k + 1] if k < 5 else bills[5]
        ratio = np.where(pay[k] >= 1, 0.25 * pay_ratio[k], pay_ratio[k])
        ratio = np.where(pay[k] == -1, 1.0, ratio)
        payments[k] = np.round(previous * ratio)

    columns = {"CreditLimit": limit, "Sex": sex, "Education": education, "Marriage": marriage,
               "Age": age}
    for k in range(6):
        columns["PayStatus%d" % (k + 1)] = pay[k]
    for k in range(6):
        columns["BillAmt%d" % (k + 1)] = bills[k].astype(int)
    for k in range(6):
        columns["PaidAmt%d" % (k + 1)] = payments[k].astype(int)
    df = pd.DataFrame(columns)

    labels = (rng.random(n) < _sigmoid(taiwan_credit_logit(df))).astype(int)
    flip = (df["Age"].to_numpy() >= TAIWAN_WEAK_AGE) & (rng.random(n) < TAIWAN_FLIP)
    df["DefaultNextMonth"] = np.where(flip, 1 - labels, labels)
    return df


# ---------------------------------------------------------------------------
# SimuCredit

SIMU_WEAK_SAVINGS = 1500
SIMU_FLIP = 0.35


def simu_credit_logit(df: pd.DataFrame) -> np.ndarray:
    """Noise-free log-odds of approval of each row of a SimuCredit frame."""
    inquiries = df["Inquiries"].to_numpy(dtype=float)
    return (0.45 + 0.35 * np.log1p(df["Savings"].to_numpy(dtype=float) / 1000.0)
            + 0.25 * (df["HomeLoan"].to_numpy() > 0)
            - 6.0 * np.maximum(0.0, df["Utilization"].to_numpy(dtype=float) - 0.55)
            - 0.8 * df["DelinquentAccounts"].to_numpy(dtype=float)
            - 0.4 * np.log1p(df["PastDueAmount"].to_numpy(dtype=float) / 100.0)
            - 0.05 * inquiries
            - 0.3 * inquiries * (df["OpenAccounts"].to_numpy() <= 2)
            - 0.9 * df["Ethnicity"].to_numpy(dtype=float)
            - 0.25 * df["Gender"].to_numpy(dtype=float))


def make_simu_credit() -> pd.DataFrame:
    rng = np.random.default_rng(SEEDS["SimuCredit"])
    n = 20000
    gender = (rng.random(n) < 0.45).astype(int)
    race = (rng.random(n) < 0.30).astype(int)
    risk = rng.normal(0.0, 1.0, n)
    has_mortgage = rng.random(n) < np.where(race == 1, 0.50, 0.68)
    mortgage = np.where(has_mortgage,
                        np.round(np.exp(rng.normal(12.0, 0.6, n)) / 100.0) * 100, 0.0)
    balance = np.round(np.exp(rng.normal(8.3 - 0.35 * race - 0.15 * risk, 0.9)))
    utilization = np.clip(rng.beta(2.0, 3.5, n) + 0.08 * risk, 0.0, 1.0)
    delinquency = np.minimum(4, rng.poisson(np.exp(-1.6 + 0.8 * risk)))
    past_due = np.where(delinquency > 0,
                        np.round(np.exp(rng.normal(6.0, 0.8, n)) * delinquency), 0.0)
    inquiries = np.minimum(10, rng.poisson(np.exp(0.1 + 0.3 * risk)))
    open_trade = np.minimum(15, rng.poisson(4.5, n))
    df = pd.DataFrame({
        "HomeLoan": mortgage.astype(int), "Savings": balance.astype(int),
        "PastDueAmount": past_due.astype(int), "DelinquentAccounts": delinquency,
        "Inquiries": inquiries, "OpenAccounts": open_trade,
        "Utilization": np.round(utilization, 3), "Gender": gender, "Ethnicity": race,
    })
    labels = (rng.random(n) < _sigmoid(simu_credit_logit(df))).astype(int)
    flip = (df["Savings"].to_numpy() < SIMU_WEAK_SAVINGS) & (rng.random(n) < SIMU_FLIP)
    df["Approved"] = np.where(flip, 1 - labels, labels)
    return df


# ---------------------------------------------------------------------------
# CaliforniaHousing

HOUSING_WEAK_INCOME = 6.0
HOUSING_SD = 0.2
HOUSING_WEAK_SD = 0.75
_SF = (37.77, -122.42)
_LA = (34.05, -118.25)


def california_housing_mean(df: pd.DataFrame) -> np.ndarray:
    """Noise-free median house value of each row of a CaliforniaHousing frame."""
    lat = df["Latitude"].to_numpy(dtype=float)
    lon = df["Longitude"].to_numpy(dtype=float)
    inland = np.maximum(0.0, lon - (-117.2 - 1.06 * (lat - 32.7)))
    coast = np.exp(-inland / 0.6)
    near_sf = np.exp(-((lat - _SF[0]) ** 2 + (lon - _SF[1]) ** 2) / (2 * 0.35 ** 2))
    near_la = np.exp(-((lat - _LA[0]) ** 2 + (lon - _LA[1]) ** 2) / (2 * 0.4 ** 2))
    mu = (0.3 + (0.8 + 0.6 * coast) * np.log(df["MedInc"].to_numpy(dtype=float))
          + 1.2 * coast + 0.8 * near_sf + 0.5 * near_la
          + 0.006 * df["HouseAge"].to_numpy(dtype=float)
          - 0.25 * np.log(df["AveOccup"].to_numpy(dtype=float)))
    return np.maximum(0.15, mu)


def california_housing_noise_sd(df: pd.DataFrame) -> np.ndarray:
    weak = df["MedInc"].to_numpy(dtype=float) >= HOUSING_WEAK_INCOME
    return np.where(weak, HOUSING_WEAK_SD, HOUSING_SD)


def make_california_housing() -> pd.DataFrame:
    rng = np.random.default_rng(SEEDS["CaliforniaHousing"])
    n = 20000
    # Cluster centre (lat, lon), spread (lat, lon) and share of the blocks.
    clusters = [((34.05, -118.25), (0.35, 0.45), 0.40), ((37.75, -122.2), (0.30, 0.25), 0.25),
                ((32.80, -117.10), (0.20, 0.15), 0.10), ((38.60, -121.40), (0.30, 0.30), 0.10)]
    which = rng.choice(5, size=n, p=[c[2] for c in clusters] + [0.15])
    lat = np.empty(n)
    lon = np.empty(n)
    for k, (centre, spread, _share) in enumerate(clusters):
        idx = which == k
        lat[idx] = rng.normal(centre[0], spread[0], idx.sum())
        lon[idx] = rng.normal(centre[1], spread[1], idx.sum())
    valley = which == 4
    lat[valley] = rng.uniform(35.0, 40.5, valley.sum())
    lon[valley] = -119.2 - 0.55 * (lat[valley] - 35.0) + rng.normal(0.0, 0.35, valley.sum())
    lat = np.clip(lat, 32.55, 41.95)
    lon = np.clip(lon, -124.3, -114.3)

    urban = (which <= 1).astype(float)
    med_inc = np.clip(np.exp(rng.normal(1.22 + 0.12 * urban, 0.45, n)), 0.5, 15.0)
    house_age = np.clip(np.round(rng.normal(29.0, 12.0, n)), 1, 52).astype(int)
    ave_rooms = np.clip(5.2 + 0.35 * (med_inc - 3.8) + rng.normal(0.0, 0.8, n), 1.5, 12.0)
    ave_bedrms = np.clip(1.05 + 0.02 * (ave_rooms - 5.2) + rng.normal(0.0, 0.08, n), 0.6, 3.0)
    population = np.clip(np.round(np.exp(rng.normal(7.05, 0.6, n))), 10, 20000).astype(int)
    ave_occup = np.clip(np.exp(rng.normal(1.05, 0.25, n)), 1.0, 10.0)
    df = pd.DataFrame({
        "MedInc": np.round(med_inc, 4), "HouseAge": house_age,
        "AveRooms": np.round(ave_rooms, 3), "AveBedrms": np.round(ave_bedrms, 3),
        "Population": population, "AveOccup": np.round(ave_occup, 3),
        "Latitude": np.round(lat, 2), "Longitude": np.round(lon, 2),
    })
    noise = rng.normal(0.0, 1.0, n) * california_housing_noise_sd(df)
    df["MedHouseVal"] = np.round(np.maximum(0.15, california_housing_mean(df) + noise), 3)
    return df


# ---------------------------------------------------------------------------

GENERATORS = {
    "BikeSharing": make_bike_sharing,
    "TaiwanCredit": make_taiwan_credit,
    "SimuCredit": make_simu_credit,
    "CaliforniaHousing": make_california_housing,
}


def render(name: str) -> bytes:
    """The CSV file of the data set ``name``, as bytes."""
    buffer = io.StringIO()
    GENERATORS[name]().to_csv(buffer, index=False, lineterminator="\n")
    return buffer.getvalue().encode("utf-8")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with the committed files instead of writing them")
    parser.add_argument("--out", type=Path, default=DATASET_DIR,
                        help="folder to write the files to (default: the package's)")
    args = parser.parse_args(argv)
    status = 0
    for name in GENERATORS:
        path = args.out / (name + ".csv")
        content = render(name)
        if args.check:
            same = path.exists() and path.read_bytes() == content
            print("%-18s %s" % (name, "identical" if same else "DIFFERS"))
            status = status or (0 if same else 1)
        else:
            args.out.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            print("%-18s %6d rows  %8d bytes  -> %s"
                  % (name, content.count(b"\n") - 1, len(content), path))
    return status


if __name__ == "__main__":
    sys.exit(main())
