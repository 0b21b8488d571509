"""A reader of widget templates: which methods their event handlers call, and whether their tags nest."""

import re
from html.parser import HTMLParser

import pytest

_CALL = re.compile(r"^\s*([A-Za-z_$][\w$]*)\s*(?:\(|$)")


class TemplateReader(HTMLParser):
    """Collects the tags, the methods called by `@event` handlers and the slot-scope names of a template."""

    def __init__(self, text: str):
        super().__init__(convert_charrefs=True)
        self.calls: set[str] = set()
        self.scope_names: set[str] = set()
        self.tags: list[str] = []
        self.attributes: list[tuple[str, str, str | None]] = []
        self.unbalanced: list[str] = []
        self._open: list[str] = []
        self.feed(text)
        self.close()
        self.unbalanced += self._open

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self._open.append(tag)
        for name, value in attrs:
            self.attributes.append((tag, name, value))
            if name.startswith(("@", "v-on:")) and value:
                match = _CALL.match(value)
                if match:
                    self.calls.add(match.group(1))
            if name.startswith(("v-slot", "#")) and value:
                self.scope_names.update(re.findall(r"[A-Za-z_$][\w$]*", value))

    def handle_endtag(self, tag):
        if self._open and self._open[-1] == tag:
            self._open.pop()
        else:
            self.unbalanced.append(tag)


@pytest.fixture
def read_template():
    return TemplateReader


def assert_calls_resolve(widget) -> None:
    """Every method a template handler calls is a kernel event, a front-end method (of the
    `methods` trait or the template's script) or a slot function."""
    reader = TemplateReader(widget.template)
    script = "".join(re.findall(r"<script>(.*?)</script>", widget.template, flags=re.S))
    front_end = set(re.findall(r"([A-Za-z_$][\w$]*)\s*\([^)]*\)\s*\{", (widget.methods or "") + script))
    known = set(widget.events) | front_end | reader.scope_names
    assert reader.calls <= known, reader.calls - known


@pytest.fixture
def calls_resolve():
    return assert_calls_resolve
