"""The charting layer's modules import one way: the chart kinds call the renderer, never the reverse."""

import ast
from pathlib import Path

import figvane

ROOT = Path(figvane.__file__).parent
# What the renderer may read of the chart package: settings, plain-data helpers and the option forms.
BELOW_THE_CHART_KINDS = {"figvane.plot.config", "figvane.plot._data", "figvane.plot.forms"}


def _imports(path: Path) -> set[str]:
    """Every figvane module that `path` imports, at module level or inside a function."""
    package = "figvane." + ".".join(path.relative_to(ROOT).parent.parts)
    package = package.rstrip(".")
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            parts = package.split(".")
            base = node.module or ""
            if node.level:
                parts = parts[:len(parts) - node.level + 1]
                base = ".".join(parts + ([base] if base else []))
            for alias in node.names:
                name = base + "." + alias.name
                found.add(name if (ROOT.parent / (name.replace(".", "/") + ".py")).exists() else base)
    return {name for name in found if name.startswith("figvane.")}


def test_the_renderer_imports_no_chart_kind():
    taken = {}
    for path in sorted((ROOT / "render").rglob("*.py")):
        for name in _imports(path):
            if name.startswith("figvane.plot") and name not in BELOW_THE_CHART_KINDS | {"figvane.plot"}:
                taken.setdefault(str(path.relative_to(ROOT)), set()).add(name)
    assert taken == {}


def test_the_option_forms_import_neither_a_chart_kind_nor_the_renderer():
    assert _imports(ROOT / "plot" / "forms.py") <= BELOW_THE_CHART_KINDS
