"""The callbacks that a panel assigns to a widget's attributes before the widget is used."""

from __future__ import annotations


def assigned(owner, name: str):
    """The function the panel assigned to ``owner.<name>``; TypeError while it is unset."""
    func = getattr(owner, name, None)
    if func is None:
        raise TypeError(f"{type(owner).__name__}.{name} is not set: assign a function to it "
                        f"before the widget receives events.")
    return func
