"""The data summary panel has the page load the chart library as soon as it shows."""

import os

import ipywidgets
import pytest

from figvane.render import assets
from figvane.render.jupyter import ENV_NAME
from trelvo.dashboard.panels import profile_panel as pp

from .test_profile_panel import LocalPanel, workspace


@pytest.fixture
def quiet(monkeypatch):
    """Nothing is printed for the output areas outside a notebook."""
    monkeypatch.setattr(pp, "display", lambda *args, **kwargs: None)
    monkeypatch.setattr(pp, "clear_output", lambda *args, **kwargs: None)


@pytest.mark.parametrize("served", [True, False], ids=["server-serves-library", "no-server"])
def test_the_shown_panel_ends_with_a_hidden_output_that_loads_the_chart_library(quiet, monkeypatch,
                                                                               served):
    if served:
        monkeypatch.setenv(ENV_NAME, "%d:%s" % (os.getppid(), assets.assets_version()))
    else:
        monkeypatch.delenv(ENV_NAME, raising=False)
    panel = LocalPanel(workspace())
    shown = panel.show_panel()

    *kept, warmup = shown.children
    assert [type(w).__name__ for w in kept] == ["Html", "Html", "Html", "DialogKeys"]
    assert isinstance(warmup, ipywidgets.Output) and warmup.layout.display == "none"
    if not served:
        # Every chart output embeds the library here: a blank chart would add a megabyte.
        assert warmup.outputs == ()
        return
    (output,) = warmup.outputs
    markup = output["data"]["text/html"]
    assert 'class="figvane-chart"' in markup and "figvane/static/" in markup
    assert len(markup) < 50_000  # the loader, not the library
    # The panel itself is untouched: header, body with the first tab, stylesheet, dialog keys.
    assert "trelvo-header" in kept[0].class_ and shown.children[1].children[0].children
