"""figvane: trelvo's charting layer.

Builders (``barplot``, ``lineplot``, ``heatmap``, ...) return chart objects whose
setters change them in place; ``render()`` gives the ECharts option as a plain
dict holding "chart_id". ``figvane_plot`` draws a chart or a rendered option in
a notebook (offline: under a Jupyter server with figvane's extension the chart
library is served once per page; in other kernels the first chart output
carries it for the later ones; elsewhere it is embedded), ``figvane_save``
writes self-contained HTML, or PNG/SVG drawn by a headless Chromium.

Typical use::

    import figvane as mc
    chart = mc.barplot(x=["a", "b"], y=[1, 2], orient="horizontal")
    chart.set_title("Importance")
    options = chart.render()
    mc.figvane_plot(options)
"""

from . import plot, render
from .plot import (Figure, SubPlots, barplot, barstemplot, boxplot, heatmap, histplot, kdeplot, lineplot,
                   parallelplot, scatter3Dplot, scatterplot, treeplot)
from .render import figvane_plot, figvane_save

__version__ = "0.1.0"

__all__ = [
    "Figure", "SubPlots", "barplot", "barstemplot", "boxplot", "figvane_plot", "figvane_save", "heatmap",
    "histplot", "kdeplot", "lineplot", "parallelplot", "plot", "render", "scatter3Dplot", "scatterplot", "treeplot",
]
