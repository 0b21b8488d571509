"""Colour palettes and layout defaults shared by the chart builders.

The palettes are plain lists; callers that want a variant build a new list
(for instance ``DEFAULT_SQUENCIAL_PALETTE + ["#eeeeee"]``) rather than editing these.
"""

# Categorical colours, one per series in drawing order.
DEFAULT_PALETTE = [
    "#1f77b4",
    "#ff7f0e",
    "#2ca02c",
    "#d62728",
    "#9467bd",
    "#8c564b",
    "#e377c2",
    "#7f7f7f",
    "#bcbd22",
    "#17becf",
]

# Low-to-high colour ramp for continuous visual maps (heat maps, coloured scatters).
DEFAULT_SQUENCIAL_PALETTE = [
    "#313695",
    "#4575b4",
    "#74add1",
    "#abd9e9",
    "#e0f3f8",
    "#ffffbf",
    "#fee090",
    "#fdae61",
    "#f46d43",
    "#d73027",
    "#a50026",
]
# Correctly spelt alias.
DEFAULT_SEQUENTIAL_PALETTE = DEFAULT_SQUENCIAL_PALETTE

# Two-sided ramp for signed values around zero.
DEFAULT_DIVERGING_PALETTE = [
    "#2166ac",
    "#67a9cf",
    "#d1e5f0",
    "#f7f7f7",
    "#fddbc7",
    "#ef8a62",
    "#b2182b",
]

# Colour of stems in stem-and-bar charts.
STEM_COLOR = "#333333"

# Default drawing size in pixels when a configuration carries no "figsize".
DEFAULT_WIDTH = 600
DEFAULT_HEIGHT = 450

# Scatter charts built with ``sampling=True`` keep at most this many points.
SAMPLING_LIMIT = 5000
# Above this many points, scatters with ``allow_large=True`` use ECharts' large mode.
LARGE_THRESHOLD = 2000

# Number of evaluation points of a density curve.
KDE_GRID_SIZE = 200

# A horizontal bar chart draws at most this many bars at once, each with its name;
# with more, a slider at its left edge scrolls through them.
SHOWN_BARS = 15
