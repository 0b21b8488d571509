"""Hyper-parameter tuning by exhaustive grid search with cross-validation."""

from __future__ import annotations

import numpy as np
from sklearn.model_selection import GridSearchCV, ParameterGrid

from trelvo.models.tune.utils import (FIT_ERROR, FitFailures, assemble_tuning_result,
                                      metric_list_of, scoring_of)
from trelvo.utils.typecheck import check_types

__all__ = ["ModelTuneFullgrid"]

TITLE = "HPO (Grid Search)"


class _GridSearchCV(GridSearchCV):
    """``GridSearchCV`` that records why each candidate's fits failed.

    ``cv_results_["fit_error"]`` gives each candidate's reason of failure (the
    exception of its first failed fit; None when every fit succeeded). A search
    in which every fit fails raises ``ValueError`` naming the first reason.
    """

    def fit(self, X, y=None, **params):
        self._fit_failures = FitFailures()
        with self._fit_failures.recording():
            super().fit(X, y, **params)
        failures = self._fit_failures
        if failures.all_failed:
            raise ValueError("Every fit of the grid search failed (%d fits of %d candidates); the "
                             "first failure: %s" % (failures.n_fits, len(failures.reasons),
                                                    failures.first_reason))
        self.cv_results_[FIT_ERROR] = np.array(failures.reasons, dtype=object)
        return self

    def _run_search(self, evaluate_candidates):
        self._fit_failures.evaluate(evaluate_candidates, ParameterGrid(self.param_grid))


class ModelTuneFullgrid:
    """Tunes a model's hyper-parameters by cross-validated grid search over every combination."""

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_fullgrid"

    @check_types
    def run(self, param_grid: dict, dataset: str = "train", metric=None, n_jobs: int = None, cv=None,
            error_score=np.nan):
        """Scores every combination of the candidate values by cross-validation.

        Arguments:
            param_grid: dict from parameter name to its list (or tuple) of candidates.
            dataset: the part of the data set to tune on ("train", "test", "main", ...).
            metric: a metric name ("MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss",
                "Brier"), or a list or tuple of names; None: "MSE" for regression,
                "AUC" for classification. The first name ranks the candidates.
            n_jobs: parallel jobs of the search (None: one).
            cv: folds or splitter of the cross-validation (None: five folds).
            error_score: score of a fit that fails ("raise" raises its error).

        Returns a ``ValidationResult`` "model_tune_fullgrid": ``value`` the search's
        ``cv_results_`` (scores with the scorers' signs: errors negated);
        ``table`` one row per candidate (its position in ``value`` as index):
        the parameter values, each metric's mean score, each metric's rank
        ("<metric>_rank", 1 = best) and the mean fit time ("Time"), best first;
        ``options`` one box plot per (parameter, metric) pair, keyed by the
        pair, and the parallel-coordinates chart under "parallel". When some
        candidate's fits failed, the table's last column "fit_error" gives each
        candidate's reason (the exception of its first failed fit; None for the
        others), as ``value["fit_error"]`` does. The model itself is not fitted.

        Raises ``ValueError`` naming the first failure's reason when every fit
        of the search fails.
        """
        inputs = {"cv": cv, "dataset": dataset, "error_score": error_score, "metric": metric,
                  "n_jobs": n_jobs, "param_grid": param_grid}
        metric_list = metric_list_of(metric, self.dataset.task_type)
        scoring = scoring_of(metric_list)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        search = _GridSearchCV(estimator=self.model, param_grid=param_grid, scoring=scoring, cv=cv,
                              refit=False, n_jobs=n_jobs, error_score=error_score)
        search.fit(X=X, y=y.ravel(), sample_weight=sample_weight)
        return assemble_tuning_result(
            search.cv_results_, param_space=param_grid, metric_list=metric_list, scoring=scoring,
            key=self.key, title=TITLE, data=self.dataset.name, model=self.model.name, inputs=inputs)
