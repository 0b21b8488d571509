from typing import Dict, List, Optional, Tuple, Union

import numpy as np
import pytest

from trelvo.utils.typecheck import check_types


@check_types
def target(s: str = "a", i: int = 1, lst: list = None, tup: tuple = (1,), d: dict = None,
           f: float = 0.5, opt: Optional[int] = 3, b: bool = True, u: Union[int, str] = 1,
           free=None, *args, **kwargs):
    return dict(s=s, i=i, lst=lst, tup=tup, d=d, f=f, opt=opt, b=b, u=u, free=free)


def _message(name, expected, got):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"s": 1}, "s", "str", "int"),
    ({"s": None}, "s", "str", "NoneType"),
    ({"s": np.str_("a")}, "s", "str", "str_"),
    ({"i": True}, "i", "int", "bool"),
    ({"i": np.int64(1)}, "i", "int", "int64"),
    ({"i": 1.0}, "i", "int", "float"),
    ({"lst": (1, 2)}, "lst", "list", "tuple"),
    ({"tup": [1]}, "tup", "tuple", "list"),
    ({"d": [("a", 1)]}, "d", "dict", "list"),
    ({"f": "0.5"}, "f", "float", "str"),
    ({"f": None}, "f", "float", "NoneType"),
    ({"opt": 2.0}, "opt", "int", "float"),
])
def test_refusals_name_argument_and_types(kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        target(**kwargs)
    assert str(err.value) == _message(name, expected, got)


def test_subclass_of_str_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Name"):
        target(s=Name("x"))


@pytest.mark.parametrize("value, expected", [
    (1, 1.0), (True, 1.0), (np.float32(0.25), 0.25), (np.int64(3), 3.0), (0.5, 0.5),
])
def test_float_is_converted_before_the_body_runs(value, expected):
    out = target(f=value)
    assert type(out["f"]) is float and out["f"] == expected


def test_float_default_is_converted_too():
    @check_types
    def g(alpha: float = 1):
        return alpha

    assert type(g()) is float


def test_none_passes_only_where_allowed_and_unchecked_parameters_pass():
    out = target("x", 2, None, (1,), None, 1, None, "not a bool", 1.5, object())
    assert out["opt"] is None and out["b"] == "not a bool" and out["u"] == 1.5


def test_positional_and_keyword_binding_and_extra_arguments():
    out = target("x", 3, [1], f=2, extra=1)
    assert out["s"] == "x" and out["i"] == 3 and out["f"] == 2.0
    with pytest.raises(TypeError, match="incorrect type"):
        target("x", "3")
    with pytest.raises(TypeError):
        check_types(lambda a: a)()  # missing argument: ordinary binding error


def test_container_annotations_are_checked_by_their_kind():
    @check_types
    def g(models: List[object] = None, cfg: Optional[Dict[str, int]] = None,
          pair: Tuple[int, int] = (0, 0)):
        return models, cfg, pair

    assert g([1], {"a": 1}, (1, 2)) == ([1], {"a": 1}, (1, 2))
    with pytest.raises(TypeError, match="'models'.*expected list, got tuple"):
        g(models=(1,))
    with pytest.raises(TypeError, match="'pair'.*expected tuple, got list"):
        g(pair=[1, 2])


def test_skip_leaves_named_parameters_unchecked():
    @check_types(skip=("features",))
    def g(features: list = None, n: int = 1):
        return features

    assert g(features="a") == "a"
    with pytest.raises(TypeError):
        g(n="1")


def test_methods_properties_and_return_values():
    class Thing:
        @check_types
        def scale(self, factor: float, label: str = "x") -> str:
            return label * int(factor)

        @property
        @check_types
        def count(self) -> int:
            return self._count

        @check_types
        def name(self) -> str:
            return self._name

    t = Thing()
    assert t.scale(2) == "xx"
    t._count, t._name = True, None
    with pytest.raises(TypeError, match="Return value of 'Thing.count' has incorrect type "
                                        r"\(expected int, got bool\)"):
        t.count
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        t.name()
    t._count = 3
    assert t.count == 3


def test_string_annotations_from_postponed_evaluation():
    namespace = {}
    exec("from __future__ import annotations\n"
         "from trelvo.utils.typecheck import check_types\n"
         "@check_types\n"
         "def g(n: int = 1, f: float = 1):\n"
         "    return n, f\n", namespace)
    g = namespace["g"]
    assert g() == (1, 1.0)
    with pytest.raises(TypeError, match="expected int, got bool"):
        g(True)


def test_numbers_are_converted_before_exact_types_are_checked():
    @check_types
    def g(name: str = "a", count: int = 1, share: float = 0.5):
        return name, count, share

    with pytest.raises(TypeError, match="'share'.*expected float, got str"):
        g(name=None, count="1", share="x")
    with pytest.raises(TypeError, match="'name'.*expected str, got NoneType"):
        g(name=None, count="1", share=1)


def test_unresolvable_annotation_fails_when_decorating():
    namespace = {}
    source = ("from __future__ import annotations\n"
              "from trelvo.utils.typecheck import check_types\n"
              "@check_types\n"
              "def g(n: Missing = 1):\n"
              "    return n\n")
    with pytest.raises(TypeError, match="cannot resolve the annotations of 'g'.*Missing"):
        exec(source, namespace)


class Model:
    pass


# Declarations as the test suite records them (postponed, as text), with values
# that they admit (True) or refuse (False).
@pytest.mark.parametrize("declaration, default, value, admitted", [
    ("str", "'test'", "train", True),
    ("str", "'test'", None, False),
    ("str", "None", None, True),
    ("int", "0", True, False),
    ("int", "0", np.int64(1), False),
    ("Tuple", "(0, 1)", [0, 1], False),
    ("tuple", "None", (0.1,), True),
    ("List[Model]", "None", (Model(),), False),
    ("List[Model]", "None", [], True),
    ("Optional[Dict[str, Any]]", "None", [("a", 1)], False),
    ("Optional[Dict[str, Any]]", "None", {"a": 1}, True),
    ("bool", "True", 0, True),
    ("Union[int, Dict]", "10", "anything", True),
    ("Union[float, int, Tuple]", "0.1", [0.1], True),
    ("Union[str, Tuple[str]]", "None", 3, True),
    ("Model", "None", "not a model", True),
])
def test_suite_declarations(declaration, default, value, admitted):
    namespace = {"Model": Model}
    exec("from __future__ import annotations\n"
         "from typing import Any, Dict, List, Optional, Tuple, Union\n"
         "from trelvo.utils.typecheck import check_types\n"
         "@check_types\n"
         "def g(x: %s = %s):\n"
         "    return x\n" % (declaration, default), namespace)
    if admitted:
        assert namespace["g"](value) is value
    else:
        with pytest.raises(TypeError, match="Argument 'x' has incorrect type"):
            namespace["g"](value)
