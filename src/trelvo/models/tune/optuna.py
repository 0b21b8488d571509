"""Hyper-parameter tuning by an Optuna study with cross-validation.

``OptunaSearchCV`` is a scikit-learn search: each Optuna trial proposes one
setting, the search framework cross-validates it, and the setting's mean test
score of the first metric is the trial's value, which the study maximises.
``ModelTuneOptuna`` runs it on a data set with a named Optuna sampler.

Optuna is imported when a search or a tuning run starts, not when this module
is loaded; without it they print how to install it and give no result.
"""

from __future__ import annotations

import importlib

import numpy as np
from scipy.stats import rv_continuous, rv_discrete
from scipy.stats._distn_infrastructure import rv_continuous_frozen, rv_discrete_frozen
from sklearn.model_selection._search import BaseSearchCV

from trelvo.models.tune.utils import (FIT_ERROR, FitFailures, assemble_tuning_result, metric_list_of,
                                      scoring_of)
from trelvo.utils.typecheck import check_types

__all__ = ["OptunaSearchCV", "ModelTuneOptuna"]

EPS = 1e-5
TITLE = "HPO (Optuna Search)"
MISSING_OPTUNA = 'This API requires optuna. Please run "pip install optuna" in terminal.'

# Sampler names, in the order they are compared, and the Optuna sampler class each builds.
SAMPLERS = (("grid", "GridSampler"), ("random", "RandomSampler"), ("tpe", "TPESampler"),
            ("cma-es", "CmaEsSampler"), ("gp", "GPSampler"), ("qmc", "QMCSampler"))


def _import_optuna():
    """The Optuna module, or None (after printing how to install it) when it cannot be imported."""
    try:
        return importlib.import_module("optuna")
    except Exception:
        print(MISSING_OPTUNA)
        return None


def _objective_metric(scoring) -> str:
    if not isinstance(scoring, dict) or not scoring:
        raise TypeError("OptunaSearchCV needs scoring as a non-empty dict from metric name to scorer "
                        "(its first name is the objective), got %r." % (scoring,))
    return next(iter(scoring))


class OptunaSearchCV(BaseSearchCV):
    """Cross-validated search over parameter settings proposed by an Optuna study.

    Parameters
    ----------
    estimator : estimator
        The estimator whose parameters are searched; clones of it are fitted.
    param_distributions : dict
        Parameter name to its search space: a list of choices, or a continuous
        or discrete scipy distribution (a frozen one or an instance), of which
        the range between the 1e-5 and 0.99999 quantiles is searched.
    sampler : optuna sampler
        The sampler of every study of this search.
    n_iter : int, default 10
        Number of trials, each evaluating one setting.
    scoring : dict
        Metric name to scorer; the first name is the objective.
    random_state : int or None
        Seed of numpy's process-wide generator at the start of each search.
    n_jobs, refit, cv, verbose, pre_dispatch, error_score, return_train_score
        As for every scikit-learn search.

    Attributes
    ----------
    study : optuna study or None
        The study of the latest search.
    best_params_, best_score_
        The setting and objective value of the study's best trial (with
        ``refit`` the framework's own choice replaces them).

    Every trial is a candidate of ``cv_results_``. A setting whose fits fail
    is scored ``error_score``; its trial fails with the value NaN, the reason
    (the exception of its first failed fit) in the trial's user attribute
    "fit_error" and in ``cv_results_["fit_error"]`` (None for a setting whose
    fits all succeeded), and the study goes on. A search in which no trial
    completes raises ``ValueError``, naming the first failure's reason.
    """

    def __init__(self, estimator, param_distributions, sampler, *, n_iter=10, scoring=None, n_jobs=None,
                 refit=True, cv=None, verbose=0, pre_dispatch="2*n_jobs", random_state=None,
                 error_score=np.nan, return_train_score=False):
        self.param_distributions = param_distributions
        self.sampler = sampler
        self.n_iter = n_iter
        self.study = None
        self.best_params_ = None
        self.best_score_ = None
        self.random_state = random_state
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)

    def _suggest_param(self, trial, param_name, param_distribution):
        """The value that ``trial`` suggests for ``param_name`` from its search space."""
        if isinstance(param_distribution, list):
            return trial.suggest_categorical(param_name, param_distribution)
        if isinstance(param_distribution, (rv_continuous, rv_continuous_frozen)):
            return trial.suggest_float(param_name, param_distribution.ppf(EPS), param_distribution.ppf(1 - EPS))
        if isinstance(param_distribution, (rv_discrete, rv_discrete_frozen)):
            return trial.suggest_int(param_name, param_distribution.ppf(EPS), param_distribution.ppf(1 - EPS))
        raise ValueError("Unsupported parameter type for %s: %s" % (param_name, type(param_distribution)))

    def fit(self, X, y=None, **params):
        """Run the search (see the class); ``cv_results_`` also holds "fit_error"."""
        self._fit_failures = FitFailures()
        with self._fit_failures.recording():
            super().fit(X, y, **params)
        if hasattr(self, "cv_results_"):
            self.cv_results_[FIT_ERROR] = np.array(self._fit_failures.reasons, dtype=object)
        return self

    def _run_search(self, evaluate_candidates):
        optuna = _import_optuna()
        if optuna is None:
            return
        np.random.seed(self.random_state)
        objective_column = "mean_test_%s" % _objective_metric(self.scoring)
        self.study = optuna.create_study(direction="maximize", sampler=self.sampler)

        failures = getattr(self, "_fit_failures", None) or FitFailures()

        def objective_func(trial):
            params = {name: self._suggest_param(trial, name, space)
                      for name, space in self.param_distributions.items()}
            results, reasons = failures.evaluate(evaluate_candidates, [params])
            if reasons[0] is not None:
                trial.set_user_attr(FIT_ERROR, reasons[0])
            return float(results[objective_column][-1])

        self.study.optimize(objective_func, n_trials=self.n_iter)
        complete = optuna.trial.TrialState.COMPLETE
        if not any(t.state == complete for t in self.study.trials):
            reason = failures.first_reason
            raise ValueError(
                "No trial of the Optuna search completed (%d trials run): every setting failed to fit or "
                "scored NaN. %s" % (len(self.study.trials),
                                    "Pass error_score='raise' to see why the fits fail." if reason is None
                                    else "The first failure: %s" % reason))
        self.best_params_ = self.study.best_params
        self.best_score_ = self.study.best_value


def _build_sampler(optuna, sampler, sampler_args):
    for name, class_name in SAMPLERS:
        if sampler == name:
            return getattr(optuna.samplers, class_name)(**sampler_args)
    raise ValueError("Unknown sampler %r; the samplers are %s."
                     % (sampler, ", ".join(repr(name) for name, _ in SAMPLERS)))


class ModelTuneOptuna:
    """Tunes a model's hyper-parameters by a cross-validated Optuna search."""

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_optuna"

    @check_types
    def run(self, param_distributions: dict, dataset: str = "train", n_iter: int = 10, sampler: str = "tpe",
            sampler_args: dict = None, metric=None, n_jobs: int = None, cv=None, error_score=np.nan,
            random_state: int = 0):
        """Searches the parameters by ``n_iter`` Optuna trials, each cross-validating one setting.

        Arguments:
            param_distributions: dict from parameter name to its search space: a
                list of choices, or a continuous or discrete scipy distribution
                (its range between the 1e-5 and 0.99999 quantiles is searched).
            dataset: the part of the data set to tune on ("train", "test", "main", ...).
            n_iter: the number of trials.
            sampler: the Optuna sampler: "grid", "random", "tpe", "cma-es", "gp" or "qmc".
            sampler_args: keyword arguments of the sampler's constructor (its
                seed, and the search space of "grid"); None for none.
            metric: a metric name ("MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss",
                "Brier"), or a list or tuple of names; None: "MSE" for regression,
                "AUC" for classification. The first name is the objective.
            n_jobs: parallel jobs of the search (None: one).
            cv: folds or splitter of the cross-validation (None: five folds).
            error_score: score of a fit that fails ("raise" raises its error).
            random_state: seed of numpy's process-wide generator at the start of the search.

        Returns a ``ValidationResult`` "model_tune_optuna", or None when Optuna
        cannot be imported: ``value`` the search's ``cv_results_``, one entry per
        recorded trial (scores with the scorers' signs: errors negated);
        ``table`` one row per trial (its position in ``value`` as index): the
        parameter values, each metric's mean score, each metric's rank
        ("<metric>_rank", 1 = best) and "mean_fit_time", best first;
        ``options`` one box plot per (parameter, metric) pair, keyed by the
        pair, and the parallel-coordinates chart under "parallel". The model
        itself is not fitted.
        """
        inputs = {"cv": cv, "dataset": dataset, "error_score": error_score, "metric": metric, "n_iter": n_iter,
                  "n_jobs": n_jobs, "param_distributions": param_distributions, "random_state": random_state,
                  "sampler": sampler, "sampler_args": sampler_args}
        optuna = _import_optuna()
        if optuna is None:
            return None
        metric_list = metric_list_of(metric, self.dataset.task_type)
        scoring = scoring_of(metric_list)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        sampler_object = _build_sampler(optuna, sampler, {} if sampler_args is None else sampler_args)
        search = OptunaSearchCV(estimator=self.model, param_distributions=param_distributions, n_iter=n_iter,
                                sampler=sampler_object, scoring=scoring, cv=cv, refit=False, n_jobs=n_jobs,
                                random_state=random_state, error_score=error_score)
        search.fit(X=X, y=y.ravel(), sample_weight=sample_weight)
        return assemble_tuning_result(
            search.cv_results_, param_space=param_distributions, metric_list=metric_list, scoring=scoring,
            key=self.key, title=TITLE, data=self.dataset.name, model=self.model.name, inputs=inputs,
            params_from_results=True)
