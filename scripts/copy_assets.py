#!/usr/bin/env python3
"""Copy the ECharts and ECharts GL browser files from node_modules into src/figvane/assets/.

figvane embeds these files into every chart it draws, so charts work without
network access. Run `npm ci` first; running this script again is harmless (files
that are already up to date are left alone).

Usage: python scripts/copy_assets.py [--root PATH]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import shutil
import sys
from pathlib import Path

# (npm package, file inside the package, name in figvane/assets)
ASSETS = [
    ("echarts", "dist/echarts.min.js", "echarts.min.js"),
    ("echarts-gl", "dist/echarts-gl.min.js", "echarts-gl.min.js"),
]


def _digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def copy_assets(root: Path) -> list[tuple[str, str]]:
    """Copy every asset; returns (file name, "copied" or "up to date") per asset."""
    modules = root / "node_modules"
    target = root / "src" / "figvane" / "assets"
    missing = [f"{pkg}/{rel}" for pkg, rel, _ in ASSETS if not (modules / pkg / rel).is_file()]
    if missing:
        raise FileNotFoundError(
            f"Missing in {modules}: {', '.join(missing)}. Install the front-end packages first "
            f"with `npm ci` in {root}."
        )
    target.mkdir(parents=True, exist_ok=True)
    report = []
    for pkg, rel, name in ASSETS:
        src, dst = modules / pkg / rel, target / name
        version = json.loads((modules / pkg / "package.json").read_text(encoding="utf-8")).get("version", "?")
        if dst.is_file() and _digest(dst) == _digest(src):
            status = "up to date"
        else:
            tmp = dst.with_suffix(dst.suffix + ".tmp")
            shutil.copyfile(src, tmp)
            tmp.replace(dst)
            status = "copied"
        report.append((f"{name} ({pkg} {version})", status))
    return report


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="repository root holding node_modules/ and src/figvane/ (default: this script's repository)")
    args = parser.parse_args(argv)
    try:
        report = copy_assets(args.root.resolve())
    except FileNotFoundError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    for name, status in report:
        print(f"{status:>10}: {name} -> src/figvane/assets/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
