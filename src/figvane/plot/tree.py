"""Tree diagrams: ``treeplot`` draws a rooted tree top to bottom, one labelled symbol per node."""

from __future__ import annotations

import math
from typing import Any

from ._data import as_array, check_same_length, label_text, to_plain
from .base import BaseChart, Node, legend_names

# Column names of the node table given to ``treeplot``.
ID, PARENT, LABEL, TOOLTIP = "id", "parent", "label", "tooltip"

NODE_COLOR = "#1f77b4"
NODE_FILL = "#c6dbef"
EDGE_COLOR = "#b0b0b0"
HIGHLIGHT_COLOR = "#d62728"


class TreeChart(BaseChart):
    """A chart holding one ECharts "tree" series; it has no axes.

    ``series[0]["data"]`` is a list with the root item; every item is a ``Node``
    with "name" (the label), "nodeId" (its id in the node table),
    "tooltipLines" (the tooltip, one text per line), "children" (the child
    items, in the order given), "itemStyle" and "lineStyle" (the style of the
    edge from its parent: the series draws curved edges, which take their
    style from the child) and, for highlighted nodes and their ancestors,
    "collapsed" False so that they show at any depth.
    """

    def _has_content(self) -> bool:
        return bool(self.series) and bool(self.series[0].get("data"))

    def set_layout(self, top: Any = None, bottom: Any = None, left: Any = None, right: Any = None,
                   **entries: Any) -> None:
        """Margins of the tree inside the canvas (pixels or percent texts), and other series entries."""
        for key, value in (("top", top), ("bottom", bottom), ("left", left), ("right", right)):
            if value is not None:
                self.series[0][key] = value
        self.series[0].update(entries)

    def set_title(self, text: Any = None, fontsize: Any = None, subtitle: Any = None, **entries: Any) -> None:
        """Title text above the chart; a subtitle moves the tree down to make room for it."""
        super().set_title(text, fontsize=fontsize, subtitle=subtitle, **entries)
        if subtitle is not None and self.series and self.series[0].get("top") == _TOP:
            self.series[0]["top"] = _TOP_WITH_SUBTITLE

    def render(self) -> dict:
        """The ECharts option of this chart, as plain JSON-able Python objects."""
        out = self._render_common()
        series = [to_plain(s) for s in self.series]
        out["legend"]["data"] = legend_names(series)
        out["series"] = series
        return out


# Room above the root for the title and the root's label, below the leaves for their labels.
_TOP, _TOP_WITH_SUBTITLE, _BOTTOM = 70, 90, 50


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    try:
        return math.isnan(value)
    except TypeError:
        return False


def _column(nodes: Any, key: str) -> list | None:
    try:
        column = nodes[key]
    except (KeyError, IndexError, TypeError):
        return None
    if isinstance(column, (list, tuple)):
        return list(column)  # as given: numpy would turn a NaN among texts into the text "nan"
    return as_array(column).tolist()


def _node_table(nodes: Any) -> tuple[list, list, list[str], list[list[str]]]:
    if isinstance(nodes, (str, bytes)) or not hasattr(nodes, "__getitem__"):
        raise TypeError("treeplot needs a table of nodes (a dict of columns or a data frame), "
                        f"got {type(nodes).__name__}.")
    columns = {key: _column(nodes, key) for key in (ID, PARENT, LABEL, TOOLTIP)}
    missing = [key for key in (ID, PARENT, LABEL) if columns[key] is None]
    if missing:
        raise ValueError(f"treeplot needs the node columns 'id', 'parent' and 'label'; missing {missing}.")
    ids, parents = columns[ID], columns[PARENT]
    texts = ["" if _is_missing(v) else label_text(v) for v in columns[LABEL]]
    tips = columns[TOOLTIP]
    if tips is None:
        tips = [None] * len(ids)
    check_same_length(id=ids, parent=parents, label=texts, tooltip=tips)
    if not ids:
        raise ValueError("treeplot needs at least one node.")
    lines = [[] if _is_missing(t) else label_text(t).split("\n") for t in tips]
    return ids, parents, texts, lines


def _children(ids: list, parents: list) -> tuple[Any, dict]:
    """The root position and the child positions of every node position, in table order."""
    position: dict = {}
    for i, node_id in enumerate(ids):
        if _is_missing(node_id):
            raise ValueError(f"Node ids must not be missing (row {i}).")
        try:
            if node_id in position:
                raise ValueError(f"Node id {node_id!r} appears more than once.")
        except TypeError:
            raise TypeError(f"Node ids must be hashable, got {type(node_id).__name__} (row {i}).") from None
        position[node_id] = i
    roots = [i for i, p in enumerate(parents) if _is_missing(p)]
    if len(roots) != 1:
        raise ValueError(f"The tree needs exactly one root (a node whose parent is missing), got {len(roots)}.")
    children: dict = {i: [] for i in range(len(ids))}
    for i, p in enumerate(parents):
        if i == roots[0]:
            continue
        try:
            children[position[p]].append(i)
        except (KeyError, TypeError):
            raise ValueError(f"Parent {p!r} of node {ids[i]!r} is not a node id.") from None
    return roots[0], children


def _highlighted(highlight: Any, ids: list) -> set[int]:
    if highlight is None:
        return set()
    wanted = as_array(highlight).tolist() if not isinstance(highlight, (str, bytes)) else [highlight]
    position = {node_id: i for i, node_id in enumerate(ids)}
    unknown = [h for h in wanted if h not in position]
    if unknown:
        raise ValueError(f"Highlighted node(s) {unknown} are not node ids.")
    return {position[h] for h in wanted}


def treeplot(nodes: Any = None, highlight: Any = None, initial_depth: int | None = None,
             chart_id: str | None = None, figsize: Any = None) -> TreeChart:
    """A rooted tree drawn top to bottom, with a label and a tooltip per node.

    `nodes` is a table with one row per node, a dict of equally long columns or
    a data frame: "id" (any hashable values, unique), "parent" (the id of the
    node's parent; None or NaN for the one root), "label" (the text drawn at the
    node) and optionally "tooltip" (the text shown on hovering over the node,
    "\\n" separating its lines; None for no text). Children are drawn from left to
    right in the order of their rows. Internal nodes have their label at their
    right, leaves below.

    `highlight` is a sequence of node ids, for instance the path from the root to
    a leaf: those nodes are drawn in another colour, the edges between two
    highlighted nodes are drawn thicker in that colour, and the highlighted nodes
    and their ancestors stay expanded whatever `initial_depth` is.
    `initial_depth` is how many levels below the root start expanded (None: all);
    clicking a node expands or collapses it. The tree can be zoomed and panned.
    """
    if initial_depth is not None and (type(initial_depth) is not int or initial_depth < 0):
        raise ValueError(f"initial_depth must be None or a non-negative integer, got {initial_depth!r}.")
    ids, parents, texts, lines = _node_table(nodes)
    root, children = _children(ids, parents)
    marked = _highlighted(highlight, ids)

    items: list[Node | None] = [None] * len(ids)
    order = [root]
    for i in order:  # breadth first from the root; the list grows as it is walked
        items[i] = Node(name=texts[i], nodeId=ids[i], tooltipLines=lines[i], children=[], itemStyle=Node(),
                        lineStyle=Node())
        order.extend(children[i])
    unreached = [ids[i] for i, item in enumerate(items) if item is None]
    if unreached:
        raise ValueError(f"Node(s) {unreached[:10]} cannot be reached from the root: their parent ids form a cycle.")
    parent_of = {}
    for i in order:
        for c in children[i]:
            items[i]["children"].append(items[c])
            parent_of[c] = i
    for i in marked:
        item = items[i]
        item["itemStyle"].update(color=HIGHLIGHT_COLOR, borderColor=HIGHLIGHT_COLOR)
        item["label"] = Node(color=HIGHLIGHT_COLOR, fontWeight="bold")
        if parent_of.get(i) in marked:
            item["lineStyle"].update(color=HIGHLIGHT_COLOR, width=3)
        j = i
        while j is not None:
            if items[j]["children"]:
                items[j]["collapsed"] = False
            j = parent_of.get(j)

    series = Node(
        type="tree", name=None, data=[items[root]], orient="TB", layout="orthogonal", edgeShape="curve",
        top=_TOP, bottom=_BOTTOM, left=40, right=40, roam=True,
        symbol="circle", symbolSize=9, expandAndCollapse=True,
        initialTreeDepth=-1 if initial_depth is None else initial_depth,
        itemStyle=Node(color=NODE_FILL, borderColor=NODE_COLOR, borderWidth=1.5),
        lineStyle=Node(color=EDGE_COLOR, width=1.2, curveness=0.5),
        label=Node(position="right", distance=6, fontSize=11, color="#333",
                   backgroundColor="rgba(255,255,255,0.85)", padding=[1, 3]),
        leaves=Node(label=Node(position="bottom", distance=6)),
        emphasis=Node(focus="ancestor"),
        tooltip=Node(textLines="tooltipLines"),
        animationDuration=300, animationDurationUpdate=300,
    )
    chart = TreeChart(chart_id=chart_id, figsize=figsize)
    chart.series.append(series)
    return chart
