"""Argument type checks driven by a callable's annotations.

``@check_types`` enforces the declared types of a function's parameters on
every call, before the body runs:

* ``str``, ``int``, ``list``, ``tuple`` and ``dict`` (also the bare ``typing``
  aliases and parameterised forms such as ``List[str]``) admit an object of
  exactly that type: a subclass, a ``bool`` for an ``int`` or a numpy scalar is
  refused;
* ``None`` passes only where the default is ``None`` or the declaration is
  ``Optional[...]``;
* ``float`` converts any real number (``bool``, ``int``, numpy scalars) to a
  Python float, which is what the body receives; text and ``None`` (unless
  allowed as above) are refused;
* ``bool``, other unions, class names and unannotated parameters are not
  checked, nor are ``*args``/``**kwargs``; ``skip`` names further parameters
  to leave unchecked.

On a call, every ``float`` parameter is converted first, in parameter order,
and only then are the exact-type parameters checked, in parameter order; so a
value that is not a number is reported before a wrong text or integer.

A declared ``int`` or ``str`` return value is checked the same way. A refusal
raises ``TypeError`` with the message
"Argument '<name>' has incorrect type (expected <type>, got <type>)".

The annotations are resolved with ``typing.get_type_hints`` when the decorator
is applied (string annotations in the function's module namespace). An
annotation that cannot be resolved is an error of the decorated code and
raises ``TypeError`` there and then, rather than leaving its parameter
unchecked.
"""

from __future__ import annotations

import functools
import inspect
import numbers
import typing

__all__ = ["check_types", "check_type", "type_error", "TYPE_MESSAGE", "RETURN_MESSAGE"]

TYPE_MESSAGE = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
RETURN_MESSAGE = "Return value of '%.200s' has incorrect type (expected %.200s, got %.200s)"

_EXACT = (str, int, list, tuple, dict)
_ORIGINS = {list: list, tuple: tuple, dict: dict}
_FLOAT = "float"


def type_error(name: str, expected: str, value) -> TypeError:
    """The package's TypeError for argument ``name`` holding ``value``."""
    return TypeError(TYPE_MESSAGE % (name, expected, type(value).__name__))


def _resolve(annotation):
    """Map an annotation to (kind, nullable): kind is an exact type, "float" or None."""
    if annotation is inspect.Parameter.empty:
        return None, False
    if isinstance(annotation, str):
        simple = {"str": str, "int": int, "list": list, "tuple": tuple, "dict": dict,
                  "float": float, "List": list, "Tuple": tuple, "Dict": dict}
        annotation = simple.get(annotation, None)
        if annotation is None:
            return None, False
    if annotation is float:
        return _FLOAT, False
    if annotation in _EXACT:
        return annotation, False
    origin = typing.get_origin(annotation)
    if origin in _ORIGINS:
        return _ORIGINS[origin], False
    if annotation in (typing.List, typing.Tuple, typing.Dict):
        return _ORIGINS[typing.get_origin(annotation)], False
    if origin is typing.Union or _is_pipe_union(annotation):
        members = [a for a in typing.get_args(annotation) if a is not type(None)]
        if len(members) == 1 and len(typing.get_args(annotation)) == 2:
            kind, _ = _resolve(members[0])
            return kind, True
    return None, False


def _is_pipe_union(annotation) -> bool:
    import types

    return isinstance(annotation, types.UnionType)


def check_type(name: str, value, kind, nullable: bool = False):
    """Check (and for floats, convert) one value; returns the value to use."""
    if value is None and nullable:
        return None
    if kind is _FLOAT:
        if isinstance(value, (str, bytes)) or value is None:
            raise type_error(name, "float", value)
        if isinstance(value, numbers.Real) or hasattr(type(value), "__float__"):
            try:
                return float(value)
            except (TypeError, ValueError):
                pass
        raise type_error(name, "float", value)
    if type(value) is not kind:
        raise type_error(name, kind.__name__, value)
    return value


class _Plan:
    """What one decorated callable checks: its float and exact-type parameters."""

    __slots__ = ("signature", "floats", "checks", "returns")

    def __init__(self, func, skip):
        self.signature = inspect.signature(func)
        try:
            hints = typing.get_type_hints(func)
        except Exception as exc:
            raise TypeError("check_types cannot resolve the annotations of %r: %s: %s"
                            % (_display_name(func), type(exc).__name__, exc)) from exc
        self.floats = []
        self.checks = []
        for name, param in self.signature.parameters.items():
            if name in skip or param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
                continue
            kind, nullable = _resolve(hints.get(name, param.annotation))
            if kind is None:
                continue
            nullable = nullable or param.default is None
            (self.floats if kind is _FLOAT else self.checks).append((name, kind, nullable))
        ret = hints.get("return", self.signature.return_annotation)
        kind, nullable = _resolve(ret)
        self.returns = (kind, nullable) if kind in (int, str) else None

    def apply(self, args, kwargs):
        """The (args, kwargs) to call with: floats converted, exact types checked."""
        bound = self.signature.bind(*args, **kwargs)
        arguments = bound.arguments
        changed = False
        for name, kind, nullable in self.floats:
            if name in arguments:
                value = arguments[name]
            else:
                value = self.signature.parameters[name].default
            new = check_type(name, value, kind, nullable)
            if name not in arguments or new is not value:
                arguments[name] = new
                changed = True
        for name, kind, nullable in self.checks:
            if name in arguments:
                check_type(name, arguments[name], kind, nullable)
        if changed:
            return bound.args, bound.kwargs
        return args, kwargs


def check_types(func=None, *, skip=()):
    """Decorate ``func`` so that its annotated arguments are checked on each call."""
    if func is None:
        return lambda f: check_types(f, skip=skip)
    if isinstance(func, (staticmethod, classmethod)):
        return type(func)(check_types(func.__func__, skip=skip))
    if isinstance(func, property):
        return property(check_types(func.fget, skip=skip) if func.fget else None,
                        func.fset, func.fdel, func.__doc__)

    plan = _Plan(func, frozenset(skip))
    active = bool(plan.floats or plan.checks)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        if active:
            args, kwargs = plan.apply(args, kwargs)
        result = func(*args, **kwargs)
        if plan.returns is not None:
            kind, nullable = plan.returns
            if not (result is None and nullable) and type(result) is not kind:
                raise TypeError(RETURN_MESSAGE % (_display_name(func), kind.__name__,
                                                  type(result).__name__))
        return result

    return wrapper


def _display_name(func) -> str:
    """``Class.method`` (or the function's name), without enclosing scopes."""
    return func.__qualname__.rsplit(".<locals>.", 1)[-1]
