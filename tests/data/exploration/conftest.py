"""Shared data sets and spies of the exploration tests."""

import numpy as np
import pandas as pd
import pytest

import figvane
from trelvo.data.base import DataSetBase

# Rows of the toy frame of the projection tests.
TOY_ROWS = 16


def _toy_frame(n=TOY_ROWS, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({
        "income": rng.randn(n) * 10 + 50,
        "region": (["north", "south", "east", "west"] * n)[:n],
        "age": rng.randn(n) * 5 + 40,
        "opened": pd.date_range("2020-01-01", periods=n).astype(str),
        "target": rng.randint(0, 2, n),
    })


def _load_dataset(frame, name="toy"):
    ds = DataSetBase(name)
    ds.load_dataframe(frame)
    return ds


@pytest.fixture
def toy_frame():
    """``toy_frame(n=16, seed=0)``: a new frame of numerical, categorical and date columns."""
    return _toy_frame


@pytest.fixture
def load_dataset():
    """``load_dataset(frame, name="toy")``: a new data set holding ``frame``."""
    return _load_dataset


@pytest.fixture
def toy():
    return _load_dataset(_toy_frame())


@pytest.fixture
def toy_nan():
    """Missing income in rows 2 and 9, an infinite age in row 5."""
    frame = _toy_frame()
    frame.loc[[2, 9], "income"] = np.nan
    frame.loc[5, "age"] = np.inf
    return _load_dataset(frame, "holes")


@pytest.fixture
def builder_spy(monkeypatch):
    """``builder_spy(*names)``: record the keyword arguments of figvane's builders ``names``.

    The builders still build; the returned list receives one (name, kwargs)
    pair per call.
    """

    def spy(*names):
        calls = []

        def wrap(name):
            real = getattr(figvane, name)

            def builder(**kwargs):
                calls.append((name, kwargs))
                return real(**kwargs)

            monkeypatch.setattr(figvane, name, builder)

        for name in names:
            wrap(name)
        return calls

    return spy


@pytest.fixture
def read_only_rows(monkeypatch):
    """``read_only_rows(ds)``: make every array that ``ds.get_data`` returns read-only."""

    def patch(ds):
        real = ds.get_data

        def read_only(**kwargs):
            rows = real(**kwargs)
            rows.flags.writeable = False
            return rows

        monkeypatch.setattr(ds, "get_data", read_only)

    return patch
