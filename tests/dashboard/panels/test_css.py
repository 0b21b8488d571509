"""The dashboard stylesheet: fifteen class rules in one style element."""

import re

from IPython.display import HTML

from trelvo.dashboard.panels import css

EXPECTED = [
    (".title", ["height: 10px", "padding: 0px"]),
    (".hidden", ["overflow: hidden"]),
    (".height-space", ["height:10px"]),
    (".width-space", ["width:20px"]),
    (".v-snack__wrapper", ["min-width: 20% !important"]),
    (".input-card", ["margin-bottom: 10px", "overflow: hidden"]),
    (".textinput", ["width: 180px", "text-align: center"]),
    (".btn", ["margin: 10px"]),
    (".setting-btn", ["width: 50px", "height: 50px", "padding: 10px"]),
    (".select", ["width: 200px"]),
    (".progress", ["overflow: hidden"]),
    (".vuetify-styles", ["overflow: hidden !important"]),
    (".selected", ["background-color: #bbb"]),
    (".card", ["position: relative", "margin: 0.5rem 0.1rem 1rem 0.2rem", "background-color: #fff",
               "-webkit-transition: -webkit-box-shadow .25s", "transition: -webkit-box-shadow .25s",
               "transition: box-shadow .25s", "transition: box-shadow .25s, -webkit-box-shadow .25s",
               "border-radius: 2px",
               "box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), 0 1px 5px 0 rgb(0 0 0 / 20%)",
               "padding: 24px", "color: white", "overflow: hidden"]),
    (".v-input--radio-group__input", ["flex-direction: row !important"]),
]


def rules(text: str) -> list[tuple[str, list[str]]]:
    return [(selector.strip(), [d.strip() for d in body.split(";") if d.strip()])
            for selector, body in re.findall(r"([^{}]+)\{([^{}]*)\}", text)]


def test_the_stylesheet_is_one_style_element_with_the_fifteen_rules_in_order():
    text = css.load_css().data
    assert text.count("<style>") == 1 and text.count("</style>") == 1
    assert text.strip().startswith("<style>") and text.strip().endswith("</style>")
    inner = text.strip()[len("<style>"):-len("</style>")]
    assert rules(inner) == EXPECTED


def test_each_load_gives_a_new_object_with_the_same_text():
    first, second = css.load_css(), css.load_css()
    assert isinstance(first, HTML) and first is not second and first.data == second.data


def test_apply_css_displays_the_style_element_once(monkeypatch):
    shown = []
    monkeypatch.setattr(css, "display", lambda *objs: shown.extend(objs))
    assert css.apply_css() is None
    assert len(shown) == 1 and shown[0].data == css.load_css().data
