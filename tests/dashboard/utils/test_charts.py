"""Charts drawn into the output areas of panels."""

import ipywidgets
import pytest

import figvane as mc
from trelvo.dashboard.utils.charts import draw_chart


def shown_html(area):
    (record,) = area.outputs
    assert record["output_type"] == "display_data"
    return record["data"]["text/html"]


@pytest.mark.parametrize("as_config", [True, False])
def test_a_chart_replaces_what_the_area_showed(as_config):
    area = ipywidgets.Output()
    first = mc.barplot(x=["a"], y=[1])
    second = mc.lineplot([0, 1], [1, 0])
    draw_chart(area, first.render() if as_config else first)
    drawn = draw_chart(area, second.render() if as_config else second, width=480, height="60vh")
    html = shown_html(area)
    assert second.chart_id in html and first.chart_id not in html
    assert 'style="width:480px;height:60vh;"' in html
    assert drawn["figsize"] == {"width": 480, "height": "60vh"}


def test_the_configuration_is_completed_in_place_and_keeps_its_style():
    config = mc.barplot(x=["a"], y=[1]).render()
    config["style"] = {"border": "1px solid red"}
    config["figsize"] = {"width": 300, "height": 200}
    assert draw_chart(ipywidgets.Output(), config) is config
    assert config["style"] == {"border": "1px solid red", "overflow": "hidden"}
    assert config["figsize"] == {"width": 300, "height": 200}


def test_text_in_the_chart_cannot_end_the_script():
    area = ipywidgets.Output()
    draw_chart(area, mc.barplot(x=["</script><img src=x onerror=alert(1)>"], y=[1]))
    html = shown_html(area)
    assert "<img src=x" not in html and "</script><img" not in html


@pytest.mark.parametrize("output, chart", [
    (None, {"chart_id": "c"}),
    (ipywidgets.VBox(), {"chart_id": "c"}),
    (ipywidgets.Output(), ["not", "a", "chart"]),
])
def test_wrong_arguments_are_refused(output, chart):
    with pytest.raises(TypeError):
        draw_chart(output, chart)
