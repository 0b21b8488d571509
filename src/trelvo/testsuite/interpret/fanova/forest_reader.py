"""One entry for reading a fitted tree ensemble into functional-ANOVA effects."""

from trelvo.testsuite.interpret.fanova.tree_constant.extractor.additivetrees import (
    InterpretGBDTClassifier, InterpretGBDTRegressor)
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.baggedtrees import (
    InterpretRFClassifier, InterpretRFRegressor)
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM
from trelvo.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.branchnet import InterpretBranchnet
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree
from trelvo.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear
from trelvo.utils.typecheck import check_types

__all__ = ["InterpretEnsembleTree"]

_SIX = ("model", "feature_names", "feature_types", "purification", "tolerance", "sample_size")
_NO_TOLERANCE = ("model", "feature_names", "feature_types", "purification", "sample_size")

# (class names, depth limit, reader, keywords); rows are tried in order.
_ROWS = (
    (("TrCatBoostRegressor", "TrCatBoostClassifier"), 2, InterpretCATBoost, _SIX),
    (("TrXGBRegressor", "TrXGBClassifier"), 2, InterpretXGBoot, _SIX),
    (("TrGLMTreeBoostRegressor", "TrGLMTreeBoostClassifier"), 1, InterpretBGLMTree,
     _NO_TOLERANCE),
    (("TrBranchnetRegressor", "TrBranchnetClassifier"), 1, InterpretBranchnet, _NO_TOLERANCE),
    (("TrLGBMRegressor", "TrLGBMClassifier"), 2, None, None),
    (("TrBaggedtreesRegressor",), 2, InterpretRFRegressor, _SIX),
    (("TrBaggedtreesClassifier",), 2, InterpretRFClassifier, _SIX),
    (("TrAdditivetreesRegressor",), 2, InterpretGBDTRegressor, _SIX),
    (("TrAdditivetreesClassifier",), 2, InterpretGBDTClassifier, _SIX),
)


# Classes for which a depth of 0 or below (LightGBM) or of 0 (XGBoost) sets no
# depth limit, and those for which None does; for CatBoost and XGBoost None
# stands for the library's default depth (6).
_UNLIMITED_AT_OR_BELOW_ZERO = ("TrLGBMRegressor", "TrLGBMClassifier")
_UNLIMITED_AT_ZERO = ("TrXGBRegressor", "TrXGBClassifier")
_DEFAULT_WHEN_NONE = ("TrCatBoostRegressor", "TrCatBoostClassifier", "TrXGBRegressor",
                      "TrXGBClassifier")
UNLIMITED_MESSAGE = ("Does not support an unlimited tree depth: max_depth=%r sets no depth limit; "
                     "use a max_depth of %d at most.")


def _depth_error(kind, depth, limit):
    """The message refusing ``depth`` for a model of class ``kind``, or None when it is read.

    Depth 0 (trees of one leaf, as CatBoost grows them) is read, except where
    it means no limit (XGBoost, LightGBM); so is any depth up to the limit.
    """
    if depth is None:
        if kind in _DEFAULT_WHEN_NONE:
            return "Does not support max_depth > %d." % limit
        return UNLIMITED_MESSAGE % (depth, limit)
    if (kind in _UNLIMITED_AT_OR_BELOW_ZERO and depth <= 0) or (kind in _UNLIMITED_AT_ZERO
                                                                 and depth == 0):
        return UNLIMITED_MESSAGE % (depth, limit)
    if depth < 0:
        return "Does not support max_depth=%r: a depth is 0 or more." % (depth,)
    if depth > limit:
        return "Does not support max_depth > %d." % limit
    return None


class InterpretEnsembleTree:
    """Reader of a fitted tree ensemble into main effects and pairwise interactions.

    Supports XGBoost, CatBoost and LightGBM models (LightGBM also with linear
    leaves), scikit-learn's random forests and its classic gradient boosting,
    all with trees of depth two at most. Random-forest and bagging
    classifiers are read on the probability scale of class 1; every other
    classifier on its raw scale (log-odds). Trees of a single leaf (CatBoost
    of depth 0) are read too: their effects are the intercept alone. A depth
    that sets no limit (XGBoost's 0, LightGBM's 0 or below, None for the
    scikit-learn ensembles) is refused. Fit the reader with ``fit(X)`` on
    the training matrix; effects plus intercept then give the model's raw
    prediction.

    Parameters
    ----------
    model : fitted ensemble tree model
        A ``TrXGB*``, ``TrCatBoost*``, ``TrLGBM*``, ``TrBaggedtrees*`` or
        ``TrAdditivetrees*`` model (regressor or binary classifier).
    feature_names : list of str
        The names of the model's features.
    feature_types : list of str
        The types of the model's features.
    purification : bool, default True
        Whether to perform purification: move what an interaction holds of
        each of its features alone into their main effects.
    tolerance : float, default 1e-3
        The stopping threshold of the purification algorithm.

    Attributes
    ----------
    intercept_ : float
        The intercept term of the unwrapped model.
    effects_ : dict
        All the unwrapped information: the main effects and the pairwise
        interactions, each with its grid and values.
    """

    @check_types
    def __init__(self, model, feature_names, feature_types, purification=True,
                 tolerance: float = 1e-3, sample_size: int = 1000):
        values = {"model": model, "feature_names": feature_names,
                  "feature_types": feature_types, "purification": purification,
                  "tolerance": tolerance, "sample_size": sample_size}
        kind = model.__class__.__name__
        for names, limit, reader, keywords in _ROWS:
            if kind not in names:
                continue
            params = model.get_params()
            message = _depth_error(kind, params.get("max_depth"), limit)
            if message is not None:
                raise ValueError(message)
            if reader is None:  # LightGBM: linear leaves or constant ones
                if params.get("linear_trees") or params.get("linear_tree"):
                    reader, keywords = InterpretLGBMLinear, _NO_TOLERANCE
                else:
                    reader, keywords = InterpretLGBM, _SIX
            self.__unp__ = reader(**{key: values[key] for key in keywords})
            return
        raise ValueError("Not supported estimator.")

    def __getattr__(self, attr):
        # Only ordinary names are forwarded; the reader itself is looked up in
        # this object's own storage, so an object without one (a copy being
        # restored) answers AttributeError instead of forwarding endlessly.
        if attr.startswith("__") and attr.endswith("__"):
            raise AttributeError(attr)
        try:
            reader = self.__dict__["__unp__"]
        except KeyError:
            raise AttributeError("%s has no tree reader yet; %r is not available."
                                 % (type(self).__name__, attr)) from None
        return getattr(reader, attr)
