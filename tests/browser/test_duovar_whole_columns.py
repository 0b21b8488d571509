"""The two-feature panel in JupyterLab: a box plot of a numerical column by a categorical one
is drawn from every row of the split, not from the scatter charts' row sample."""

import re

import pytest
from playwright.sync_api import expect

from .panel_notebooks import open_and_run, ready_charts

pytestmark = pytest.mark.browser

WAIT_MS = 90_000

SETUP = '''
from trelvo.dashboard.experiment import Experiment
exp = Experiment("duovar-whole-columns")
exp.data_load("Demo-SimuCredit", override=True)
'''

# The boxes as drawn on the page: category -> [low, Q1, median, Q3, high], and the outliers.
BOXES = """el => {
  const option = el.__fvChart.getOption();
  const axis = option.yAxis[0].type === 'category' ? option.yAxis[0] : option.xAxis[0];
  const boxes = {};
  axis.data.forEach((name, i) => { boxes[String(name)] = option.series[0].data[i]; });
  return {boxes: boxes, outliers: option.series[1].data.length};
}"""

# The quartiles of HomeLoan by Approved over all 20,000 rows, and the box plot rule's outliers.
PANDAS = '''(lambda d: {
    "quartiles": {str(int(float(k))): [float(q) for q in g.quantile([0.25, 0.5, 0.75])]
                  for k, g in d.groupby("Approved")["HomeLoan"]},
    "outliers": int(sum(((g < g.quantile(0.25) - 1.5 * (g.quantile(0.75) - g.quantile(0.25)))
                         | (g > g.quantile(0.75) + 1.5 * (g.quantile(0.75) - g.quantile(0.25))))
                        .sum() for _, g in d.groupby("Approved")["HomeLoan"])),
    "rows": len(d)})(exp.ds.data)'''


def _setting(area, label):
    return area.locator(".trelvo-setting").filter(
        has=area.page.locator(".v-label", has_text=re.compile("^%s$" % re.escape(label))))


def test_box_plot_of_a_categorical_pair_uses_every_row(lab):
    path = "duovar whole columns.ipynb"
    page = open_and_run(lab, path, [SETUP, "exp.duovar()"])
    out = page.output(1)
    expect(out.locator(".trelvo-title")).to_have_text("EDA 2D Charts", timeout=WAIT_MS)
    ready_charts(out, 1, timeout=WAIT_MS)
    # HomeLoan (numerical) against Approved (categorical): the sampling settings are hidden.
    expect(_setting(out, "Coordinate-X")).to_contain_text("HomeLoan")
    expect(_setting(out, "Coordinate-Y")).to_contain_text("Approved")
    for label in ("Sampling Method", "Sampling Proportion"):
        expect(_setting(out, label)).to_be_hidden()

    drawn = out.locator('.figvane-chart[data-fv-ready="1"]').first.evaluate(BOXES)
    # The axis shows the categories as the data set holds them ("1.0"): keyed as numbers here.
    drawn["boxes"] = {str(int(float(k))): box for k, box in drawn["boxes"].items()}
    reference = page.kernel_state(path, PANDAS)
    assert reference["rows"] == 20000
    assert sorted(drawn["boxes"]) == sorted(reference["quartiles"]) == ["0", "1"]
    for category, quartiles in reference["quartiles"].items():
        assert drawn["boxes"][category][1:4] == pytest.approx(quartiles), category
    # Approved = 1: Q1 0 and median 105,350 over all rows.
    assert drawn["boxes"]["1"][1:3] == pytest.approx([0.0, 105350.0])
    assert drawn["outliers"] == reference["outliers"]
    inputs = page.kernel_state(path, "[o for o in __import__('gc').get_objects() if type(o)"
                                     ".__name__ == 'DuovarPanel'][0].switch_dict['duovar']"
                                     "['latest_result'].inputs['sample_size']")
    assert inputs is None
    out.locator(".figvane-chart").first.scroll_into_view_if_needed()
    page.screenshot("box plot from every row")
    assert out.locator(".trelvo-error").count() == 0
