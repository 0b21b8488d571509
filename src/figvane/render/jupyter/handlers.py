"""The request handler of the chart library route (imports jupyter_server)."""

from __future__ import annotations

import re

from jupyter_server.base.handlers import JupyterHandler
from jupyter_server.utils import url_path_join
from tornado import web

from .. import assets
from . import ROUTE


class ChartLibraryHandler(JupyterHandler):
    """Sends one of the packaged script files, chosen by its fixed name.

    The route's pattern admits exactly the names in ``assets.SERVED_FILES`` and
    the name only selects an in-memory body, so nothing from the request reaches
    the file system. Requests need the server's usual authentication (a page of
    the server sends its login cookie with script requests).
    """

    _track_activity = False

    @web.authenticated
    def get(self, name: str) -> None:
        try:
            body = assets.served_bytes(name)
        except KeyError:
            raise web.HTTPError(404) from None
        self.set_header("Content-Type", "text/javascript; charset=utf-8")
        if self.get_argument("v", "") == assets.assets_version():
            self.set_header("Cache-Control", "private, max-age=31536000, immutable")
        else:
            self.set_header("Cache-Control", "no-cache")
        self.finish(body)


def add_handlers(web_app) -> str:
    """Register the route on the server's web application; returns its URL path."""
    base = url_path_join(web_app.settings.get("base_url", "/"), ROUTE)
    names = "|".join(re.escape(name) for name in assets.SERVED_FILES)
    web_app.add_handlers(".*$", [(url_path_join(base, f"({names})"), ChartLibraryHandler)])
    return base + "/"
