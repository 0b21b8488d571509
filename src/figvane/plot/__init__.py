"""Chart builders. Each returns a chart object whose setters change it in place and
whose ``render()`` returns the ECharts option as plain JSON-able Python objects."""

from . import config, utils
from .bar import barplot, barstemplot
from .base import BaseChart, Node
from .chart import Chart, Figure
from .dist import boxplot, histplot
from .heatmap import heatmap
from .line import kdeplot, lineplot
from .parallel import ParallelChart, parallelplot
from .scatter import Chart3D, scatter3Dplot, scatterplot
from .subplots import SubPlots
from .tree import TreeChart, treeplot

__all__ = [
    "BaseChart", "Chart", "Chart3D", "Figure", "Node", "ParallelChart", "SubPlots", "TreeChart",
    "barplot", "barstemplot", "boxplot", "config", "heatmap", "histplot", "kdeplot", "lineplot",
    "parallelplot", "scatter3Dplot", "scatterplot", "treeplot", "utils",
]
