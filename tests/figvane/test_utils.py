import numpy as np
import pytest

from figvane.plot import config
from figvane.plot.utils import auto_round_num, format_number, get_itemheight


@pytest.mark.parametrize("kwargs, expected", [
    (dict(top="10%", bottom="20%", height=400), 220),            # 400 * 0.7 - 60
    (dict(top="10%", bottom="20%", height=400, with_title=True), 190),
    (dict(top=40, bottom="20%", height=400), 220),               # pixels and percent mixed
    (dict(top="90%", bottom="20%", height=400), 20),             # never below 20
    (dict(top="10%", bottom="20%", height="60vh"), 140),         # CSS height: ECharts' default
    (dict(top="auto", bottom="20%", height=400), 140),
])
def test_get_itemheight(kwargs, expected):
    assert get_itemheight(**kwargs) == expected


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 30], 0),
    ([1.0, 2.0, 3.0], 0),
    ([0.1, 0.5, 0.9], 3),                # three significant digits of the range 0.8
    ([10.5, 110.25], 1),
    ([0.001, 0.004], 5),
    ([2.5, 2.5], 2),
    ([np.nan, np.inf], 2),
    ([], 2),
    (np.array([1e-12, 3e-12]), 8),
])
def test_auto_round_num(values, expected):
    assert auto_round_num(values) == expected


@pytest.mark.parametrize("value, precision, text", [
    (3.0, None, "3"), (0.123456, None, "0.1235"), (2.5, 2, "2.50"), (float("nan"), None, "nan"), ("x", 2, "x"),
])
def test_format_number(value, precision, text):
    assert format_number(value, precision) == text


def test_palettes_are_plain_lists_of_colours():
    for palette in (config.DEFAULT_PALETTE, config.DEFAULT_SQUENCIAL_PALETTE, config.DEFAULT_DIVERGING_PALETTE):
        assert isinstance(palette, list) and all(c.startswith("#") for c in palette)
    extended = config.DEFAULT_SQUENCIAL_PALETTE + ["#eeeeee"]
    assert extended[-1] == "#eeeeee" and config.DEFAULT_SQUENCIAL_PALETTE[-1] != "#eeeeee"
