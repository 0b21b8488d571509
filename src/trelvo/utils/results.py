"""The record that every test and analysis of the package hands back."""

from __future__ import annotations

import numbers
import os
import unicodedata
import warnings

from .typecheck import check_types

__all__ = ["ValidationResult"]

_INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."


# What a figure name (a feature or group name, taken from the data) may not
# bring into a file name: path separators, which would make folders, and "..".
_SEPARATORS = tuple({"/", "\\", os.sep, os.altsep} - {None})


def _safe_file_part(text: str) -> str:
    """``text`` as a piece of one file name: separators, ".." and NUL replaced by "_"."""
    for separator in _SEPARATORS:
        text = text.replace(separator, "_")
    return text.replace("..", "_").replace("\x00", "_")


def _name_part(part) -> str:
    """A figure name's key as text in a file name: a text, or an integer such as an expert id."""
    if isinstance(part, str):
        return _safe_file_part(part)
    if isinstance(part, numbers.Integral) and not isinstance(part, bool):
        return str(int(part))
    raise ValueError("Invalid key type")


def _file_stem(base, chart_name) -> str:
    if chart_name is None:
        return base
    parts = chart_name if isinstance(chart_name, tuple) else (chart_name,)
    return base + "-" + "-".join(_name_part(part) for part in parts)


def _folded(stem: str) -> str:
    """``stem`` as a file system that ignores case and Unicode form sees it: "A_B" and
    "a_b", or "café" composed and decomposed, are one file name there."""
    return unicodedata.normalize("NFC", unicodedata.normalize("NFC", stem).casefold())


def _file_stems(base, charts) -> list:
    """The file name (without folder and extension) of every chart, in order; an invalid
    name gives its error in its place. Charts whose names differ get different files, also
    where the file system ignores case and Unicode form: a chart whose file name an earlier
    chart holds, so compared, gets the first free numbered one."""
    stems = []
    for chart_name, _ in charts:
        try:
            stems.append(_file_stem(base, chart_name))
        except ValueError as error:
            stems.append(error)
    taken = {_folded(stem) for stem in stems if isinstance(stem, str)}
    owner = {}  # folded file name: (chart name, file name) of the chart that holds it
    out = []
    for (chart_name, _), stem in zip(charts, stems):
        if isinstance(stem, str) and _folded(stem) in owner:
            first_name, first_stem = owner[_folded(stem)]
            number = 2
            while _folded("%s-%d" % (stem, number)) in taken:
                number += 1
            renamed = "%s-%d" % (stem, number)
            taken.add(_folded(renamed))
            warnings.warn("The charts %r and %r both give the file name %r; the chart %r is "
                          "saved as %r." % (first_name, chart_name, first_stem, chart_name,
                                            renamed),
                          UserWarning, stacklevel=4)
            stem = renamed
        if isinstance(stem, str):
            owner.setdefault(_folded(stem), (chart_name, stem))
        out.append(stem)
    return out


def _is_chart(value) -> bool:
    return "chart_id" in value


def _has_key(options, name) -> bool:
    if isinstance(name, list):
        return False
    try:
        return name in options
    except TypeError:  # an unhashable name is never a key
        return False


class ValidationResult:
    """Holds a validation result, and plots and saves its figures.

    Attributes
    ----------
    key : str
        The result key, naming the producing test or analysis (e.g. "diagnose_reliability").
    data : str, default None
        The name of the data set used.
    model : str, default None
        The name of the model, or a list of names for comparisons.
    inputs : dict, default None
        The arguments of the producing call.
    value : Any, default None
        The detailed results.
    table : pandas.DataFrame or dict of pandas.DataFrame, default None
        The result tables.
    func : Any, default None
        An optional callable produced by the analysis.
    options : dict, default None
        The chart configurations: None, one chart (a dict holding "chart_id"),
        or a nested dict of charts.
    """

    def __init__(self, key, data=None, model=None, inputs=None, value=None, table=None,
                 func=None, options=None):
        self.key = key
        self.data = data
        self.model = model
        self.inputs = inputs
        self.value = value
        self.table = table
        self.func = func
        self.options = options

    def __repr__(self):
        return "ValidationResult(key=%r, data=%r, model=%r)" % (self.key, self.data, self.model)

    def _flatten_options(self, options, parent_key=None):
        if options is None:
            yield None, None
            return
        if _is_chart(options):
            yield None, options
            return
        for key, value in options.items():
            if value is None:
                continue
            if parent_key is None:
                path = key
            elif isinstance(parent_key, (str, int, float)):
                path = (parent_key, key)
            elif isinstance(parent_key, tuple):
                path = parent_key + (key,)
            else:
                continue
            if _is_chart(value):
                yield path, value
            else:
                yield from self._flatten_options(value, parent_key=path)

    def get_figure_names(self):
        if self.options is None:
            return []
        return [name for name, chart in self._flatten_options(self.options) if chart is not None]

    def _select(self, options, name):
        if name is None:
            return options
        if _has_key(options, name):
            return options[name]
        if isinstance(name, (tuple, list)):
            selection = options
            for part in name:
                selection = selection[part]
            return selection
        raise ValueError(_INVALID_NAME)

    @check_types
    def plot(self, name=None, figsize: tuple = (6, 6), display: bool = False,
             n_bars: int = None, popup: bool = True):
        if self.options is None:
            return None
        from IPython.display import HTML

        from figvane import figvane_plot
        from figvane.plot.base import copy_options
        from figvane.render.html import single_library

        # A copy to adjust (size, pop-up, bars) with the stored options left as they are.
        selection = self._select(copy_options(self.options), name)
        output = ""
        for _, chart in list(self._flatten_options(selection)):
            if chart is None:
                continue
            if n_bars is not None:
                for series in chart["series"]:
                    if series["type"] == "bar":
                        self._bar_plot_setting(options=chart, n_bars=n_bars)
                        break
            chart["figsize"] = {"width": figsize[0] * 100, "height": figsize[1] * 100}
            if not popup:
                chart["toolbox"]["popup"] = False
            output += figvane_plot(chart, return_html=True, silent=not display)
        # One output: the chart library that each chart would embed is held once.
        return HTML(single_library(output))

    @check_types
    def plot_save(self, name=None, figsize: tuple = (6, 6), file_name: str = None,
                  format: str = "png"):
        """Write one image file per selected chart; returns None.

        The files are named ``<folder><base>-<figure name>`` ("images/" and the
        result's key unless ``file_name`` gives them), the parts of a nested
        name joined with "-". Separators and ".." in a name become "_", so two
        different names can give one file name ("a/b" and "a_b"); names that
        differ only in case or Unicode form ("Age" and "age") are one file
        name too where the file system ignores those, so they count as one.
        The first chart keeps the name, each later one gets the first free
        "-2", "-3", ... after it, with a warning that names both charts.
        """
        if self.options is None:
            return None
        from figvane import figvane_save
        from figvane.plot.base import copy_options

        selection = self._select(copy_options(self.options), name)
        if file_name is None:
            folder, base = "images/", _safe_file_part(str(self.key))
        else:
            pieces = file_name.split("/")
            base = pieces[-1]
            folder = "/".join(pieces[:-1]) + "/" if len(pieces) > 1 else ""
        root = os.path.abspath(folder or os.curdir)
        charts = [(chart_name, chart) for chart_name, chart in self._flatten_options(selection)
                  if chart is not None]
        for (chart_name, chart), stem in zip(charts, _file_stems(base, charts)):
            if isinstance(stem, Exception):
                raise stem
            chart["figsize"] = {"width": figsize[0] * 100, "height": figsize[1] * 100}
            # Every file lands in the chosen folder itself, whatever the names hold.
            if os.path.dirname(os.path.abspath(os.path.join(root, stem))) != root:
                raise ValueError("Cannot save the chart %r: %r does not name a file in the "
                                 "folder %r." % (chart_name, stem, folder or os.curdir))
            figvane_save(chart, file_name=folder + stem, format=format)
        return None

    @check_types
    def _bar_plot_setting(self, options: dict, n_bars: int):
        for axis in options["yAxis"]:
            if axis["type"] == "category":
                m = min(len(axis["data"]), n_bars)
                axis["data"] = axis["data"][-m:]
        return options
