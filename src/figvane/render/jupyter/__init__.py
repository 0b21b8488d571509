"""Jupyter server extension that serves the chart library to notebook pages.

With it, a notebook output carries only its chart's configuration and a small
loader; the page fetches ECharts, ECharts GL and figvane's runtime once, from
``<base URL>figvane/static/<file>`` of the server that shows the notebook. The
extension is enabled by ``etc/jupyter/jupyter_server_config.d/figvane.json``,
which the package installs.

A kernel uses the served library only when it knows that the page showing its
outputs can fetch it: the extension puts ``FIGVANE_SERVER_LIBRARY`` =
"<server pid>:<files digest>" into the server's environment, which the kernels
it starts inherit, and a kernel accepts it when it is a direct child of that
server and its own files have the same digest. Everywhere else (a terminal
IPython, a kernel started by another front end or by nbconvert, a process that
merely inherited the variable, another figvane version) outputs carry the
library themselves (see ``figvane.render.shared``). jupyter_server is imported
only when the server loads the extension.
"""

from __future__ import annotations

import os

from .. import assets

ENV_NAME = "FIGVANE_SERVER_LIBRARY"
ROUTE = "figvane/static"


def _jupyter_server_extension_points() -> list[dict]:
    return [{"module": "figvane.render.jupyter"}]


def _load_jupyter_server_extension(serverapp) -> None:
    from .handlers import add_handlers

    try:
        version = assets.assets_version()
    except assets.AssetMissingError as exc:
        serverapp.log.warning("figvane: the chart library is not served, notebook charts embed it: %s", exc)
        return
    url = add_handlers(serverapp.web_app)
    os.environ[ENV_NAME] = f"{os.getpid()}:{version}"
    serverapp.log.info("figvane: serving the chart library at %s", url)


def server_library_available() -> bool:
    """Whether this process is a kernel whose notebook page gets the chart library from its server."""
    value = os.environ.get(ENV_NAME, "")
    pid, _, version = value.partition(":")
    if not version or pid != str(os.getppid()):
        return False
    try:
        return version == assets.assets_version()
    except assets.AssetMissingError:
        return False
