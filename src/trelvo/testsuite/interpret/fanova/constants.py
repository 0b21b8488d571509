"""Names shared by the functional-ANOVA readers."""

__all__ = ["EFFECT_NAME"]

# The groups of a tree reader's ``effects_``: item 1 holds the main effects,
# item 2 the pairwise interactions; the intercept is kept as ``intercept_``.
EFFECT_NAME = ("intercept", "main_effect", "interaction")
