"""Interpretation of the package's tree-ensemble models as functional-ANOVA models.

A mixin listed after the model's own bases. ``extract_model_info`` reads the
fitted trees (of depth two at most) into main effects and pairwise
interactions; the model then describes them in ``trelvo_effects_`` and
evaluates them with ``predict_effect``, as every functional-ANOVA model does,
and ``interpret(dataset)`` hands it to the functional-ANOVA interpreter.
Effects plus ``trelvo_intercept_`` give the model's raw prediction (the
log-odds of a boosted classifier, the class-1 probability of a forest
classifier).
"""

from __future__ import annotations

import numpy as np

__all__ = ["FANOVATreeInterpretBase"]


class FANOVATreeInterpretBase:
    """``extract_model_info``, ``trelvo_effects_``, ``predict_effect`` and ``interpret``."""

    def extract_model_info(self, X, feature_names=None, feature_types=None):
        """Read the fitted trees into effects on the training matrix ``X``.

        Parameters
        ----------
        X : 2-D array
            The training rows; a sample of them weights the purification.
        feature_names, feature_types : list of str, default None
            The features' names (None: X0, X1, ...) and types (None: all
            numerical).
        """
        from trelvo.testsuite.interpret.fanova.constants import EFFECT_NAME
        from trelvo.testsuite.interpret.fanova.forest_reader import InterpretEnsembleTree

        X = np.asarray(X, dtype=float)
        names = (list(feature_names) if feature_names is not None
                 else ["X%d" % j for j in range(X.shape[1])])
        types = (list(feature_types) if feature_types is not None
                 else ["numerical"] * X.shape[1])
        reader = InterpretEnsembleTree(self, names, types)
        reader.fit(X)
        effects = reader.effects_
        self.__dict__["fanova_reader_"] = reader
        self.__dict__["trelvo_intercept_"] = reader.intercept_
        self.__dict__["trelvo_effects_"] = {"main_effect": dict(effects[EFFECT_NAME[1]]),
                                            "interaction": dict(effects[EFFECT_NAME[2]])}
        return self

    def predict_effect(self, fidx, X):
        """The effect of feature position ``fidx`` (an int) or of the pair ``fidx`` on rows X.

        An effect the model does not have is zero on every row.
        """
        reader = self.__dict__.get("fanova_reader_")
        if reader is None:
            raise AttributeError("The effects are not read yet; call extract_model_info or "
                                 "interpret first.")
        return reader._predict_effect(np.asarray(X, dtype=float), fidx)

    def interpret(self, dataset):
        """Read the effects on ``dataset``'s training rows and return the functional-ANOVA
        interpreter of this model on ``dataset``."""
        from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA

        self.extract_model_info(dataset.train_x, feature_names=dataset.feature_names,
                                feature_types=dataset.feature_types)
        return InterpretFANOVA(model=self, dataset=dataset)
