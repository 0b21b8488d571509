"""Hyper-parameter search and tuning by particle swarm.

``PSOSearchCV`` is a scikit-learn search object: it lays the parameter ranges
out as a box of real coordinates, moves a global-best swarm (inertia weight
0.9, cognitive weight 0.3, social weight 0.5) through that box, and lets the
search framework cross-validate every position it visits. ``ModelTunePSO``
runs it on a part of a data set and returns the ranked candidates with box
plots and a parallel-coordinates chart.

The swarm library reconfigures the process's logging whenever one of its
loggers is set up (at import and for every topology it builds): it replaces
the root logger's handlers and level, closes every existing handler,
re-enables disabled loggers and opens "report.log" in the working directory.
This module shields the process from that; see ``_swarm_library_logging``.
"""

from __future__ import annotations

import contextlib
import logging
import logging.config
import numbers
import os
import sys
import threading
from collections.abc import Mapping
from typing import Optional

import numpy as np

_LOG_GUARD = threading.RLock()
_REPORT_FILE = "report.log"
_SWARM_LIBRARY = "pyswarms"


def _from_swarm_library(frame) -> bool:
    name = frame.f_globals.get("__name__", "") if frame is not None else ""
    return name == _SWARM_LIBRARY or name.startswith(_SWARM_LIBRARY + ".")


@contextlib.contextmanager
def _swarm_library_logging():
    """Run a step of the swarm library without letting it touch logging.

    While the block runs, calls of ``logging.config.dictConfig`` made by the
    swarm library are skipped (any other caller reaches the real function).
    As a second line, the block records the root logger's handlers and level,
    the ``disabled`` flag of every existing logger and whether "report.log"
    exists in the working directory, and puts them back afterwards: handlers
    that appeared on the root logger are closed and removed, and a
    "report.log" that one of them opened is deleted when it did not exist
    before the block.
    """
    with _LOG_GUARD:
        root = logging.getLogger()
        handlers = list(root.handlers)
        level = root.level
        flags = {name: lg.disabled for name, lg in list(logging.Logger.manager.loggerDict.items())
                 if isinstance(lg, logging.Logger)}
        try:
            report = os.path.join(os.getcwd(), _REPORT_FILE)
            report_existed = os.path.lexists(report)
        except OSError:  # no usable working directory: nothing to watch
            report, report_existed = None, True
        dict_config = logging.config.dictConfig

        def guarded_dict_config(config):
            if _from_swarm_library(sys._getframe(1)):
                return None
            return dict_config(config)

        logging.config.dictConfig = guarded_dict_config
        try:
            yield
        finally:
            logging.config.dictConfig = dict_config
            opened = set()
            for handler in list(root.handlers):
                if not any(handler is kept for kept in handlers):
                    root.removeHandler(handler)
                    filename = getattr(handler, "baseFilename", None)
                    if filename is not None:
                        opened.add(os.path.abspath(filename))
                    handler.close()
            if list(root.handlers) != handlers:
                for handler in list(root.handlers):
                    root.removeHandler(handler)
                for handler in handlers:
                    root.addHandler(handler)
            root.setLevel(level)
            for name, disabled in flags.items():
                lg = logging.Logger.manager.loggerDict.get(name)
                if isinstance(lg, logging.Logger):
                    lg.disabled = disabled
            if report is not None and not report_existed and os.path.abspath(report) in opened:
                with contextlib.suppress(OSError):
                    os.remove(report)


with _swarm_library_logging():
    import pyswarms.backend as P
    from pyswarms.backend.topology import Star

from sklearn.model_selection._search import BaseSearchCV  # noqa: E402

from trelvo.models.tune.utils import (FIT_ERROR, FitFailures, assemble_tuning_result,  # noqa: E402
                                      metric_list_of, scoring_of)
from trelvo.utils.typecheck import check_types  # noqa: E402

__all__ = ["PSOSearchCV", "ModelTunePSO"]

_INT = "int"
_CATEGORICAL = "categorical"
_PARAM_TYPES = (_INT, _CATEGORICAL)
_SWARM_OPTIONS = {"c1": 0.3, "c2": 0.5, "w": 0.9}


def _bound_vector(name, value, size, which):
    try:
        vector = np.asarray(value, dtype=float).ravel()
    except (TypeError, ValueError):
        raise ValueError("The %s bound of parameter %r must be a number or a numpy array of numbers, "
                         "got %r." % (which, name, value)) from None
    if vector.size == 1 and size > 1:
        vector = np.repeat(vector, size)
    if vector.size != size:
        raise ValueError("The bounds of parameter %r must have the same number of elements (%d), got %d in "
                         "the %s bound." % (name, size, vector.size, which))
    if not np.all(np.isfinite(vector)):
        raise ValueError("The %s bound of parameter %r must be finite, got %r." % (which, name, value))
    return vector


class PSOSearchCV(BaseSearchCV):
    """Particle-swarm search over continuous, integer and categorical parameters.

    Parameters
    ----------
    estimator : estimator object
        The estimator to tune; clones of it are fitted with each candidate.
    param_bounds : dict
        Parameter name to range. A continuous or "int" parameter takes
        ``(lower, upper)``, both inclusive; numpy-array bounds make it a vector
        with one coordinate per element. A "categorical" parameter takes the
        list of its choices.
    n_iter : int, default 10
        Number of swarm iterations.
    n_particles : int, default 10
        Number of particles.
    param_types : dict or None, default None
        Parameter name to "int" or "categorical"; parameters not listed are
        continuous.
    scoring : dict
        Metric name to scorer. The first entry steers the swarm; the others
        are recorded.
    n_jobs, refit, cv, verbose, pre_dispatch, error_score, return_train_score
        As for scikit-learn's searches. With a dict of scorers ``refit`` must
        be False, a metric name or a callable. A non-zero ``verbose`` also
        prints "PSO iteration <i>." before each iteration.
    random_state : int or None, default None
        Seed of numpy's global random generator, set at the start of every
        search (None seeds it from the system's entropy).

    Each iteration evaluates the particles' current positions and then their
    personal bests, so a search records ``2 * n_iter * n_particles``
    candidates in ``cv_results_``. A candidate whose score is NaN (a failed
    fit with ``error_score`` NaN) counts as the worst possible one; a batch of
    particles none of whose fits succeeds is recorded like any other (scored
    ``error_score``) and the swarm goes on. ``cv_results_["fit_error"]`` gives
    each candidate's reason of failure (the exception of its first failed
    fit; None when every fit succeeded). A search in which every fit fails
    raises ``ValueError`` naming the reason of the first failure.

    ``dimensions``, ``index_list`` and ``bounds`` describe the layout of the
    parameters' coordinates; they are computed on construction and again at
    the start of every ``fit``.
    """

    _parameter_constraints: dict = {
        **BaseSearchCV._parameter_constraints,
        "param_bounds": [dict],
        "param_types": [dict, None],
        "n_iter": [numbers.Integral],
        "n_particles": [numbers.Integral],
        "scoring": [dict],
        "random_state": [numbers.Integral, None],
    }

    def __init__(self, estimator, param_bounds, *, n_iter=10, n_particles=10, param_types=None, scoring=None,
                 n_jobs=None, refit=True, cv=None, verbose=0, pre_dispatch="2*n_jobs", random_state=None,
                 error_score=np.nan, return_train_score=False):
        self.param_bounds = param_bounds
        self.param_types = param_types
        self.n_iter = n_iter
        self.n_particles = n_particles
        self.random_state = random_state
        self._init_swarmtune()
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)

    def _types(self) -> dict:
        return {} if self.param_types is None else self.param_types

    def _init_swarmtune(self):
        """Lay the parameters out as coordinates: ``dimensions``, ``index_list``, ``bounds``, ``options``."""
        if not isinstance(self.param_bounds, Mapping):
            raise TypeError("param_bounds must be a dict from parameter name to range, got %s."
                            % type(self.param_bounds).__name__)
        types = self._types()
        lower, upper, index_list, count = [], [], [], 0
        for name, value in self.param_bounds.items():
            if types.get(name) == _CATEGORICAL:
                try:
                    n_choices = len(value)
                except TypeError:
                    raise TypeError("The choices of categorical parameter %r must be a list, got %s."
                                    % (name, type(value).__name__)) from None
                if n_choices == 0:
                    raise IndexError("Categorical parameter %r has no choices." % name)
                size = 1
                lower.append(np.array([-0.5]))
                upper.append(np.array([n_choices - 0.5]))
            else:
                try:
                    first, second = value[0], value[1]
                except (IndexError, KeyError, TypeError):
                    raise IndexError("The range of parameter %r must be a pair (lower, upper), got %r."
                                     % (name, value)) from None
                size = np.size(first) if isinstance(first, np.ndarray) else 1
                if size == 0:
                    raise ValueError("The bounds of parameter %r are empty arrays." % name)
                lo = _bound_vector(name, first, size, "lower")
                hi = _bound_vector(name, second, size, "upper")
                if np.any(lo > hi):
                    raise ValueError("The lower bound of parameter %r exceeds its upper bound: %r > %r."
                                     % (name, first, second))
                lower.append(lo)
                upper.append(hi)
            index_list.append(np.arange(count, count + size))
            count += size
        self.dimensions = count
        self.index_list = index_list
        empty = np.zeros(0)
        self.bounds = (np.concatenate(lower) if lower else empty, np.concatenate(upper) if upper else empty)
        self.options = dict(_SWARM_OPTIONS)

    def _check_search_settings(self):
        types = self._types()
        for name, kind in types.items():
            if name not in self.param_bounds:
                raise KeyError("param_types names %r, which is not in param_bounds." % name)
            if not (isinstance(kind, str) and kind in _PARAM_TYPES):
                raise KeyError("Parameter %r has the type %r; use \"int\" or \"categorical\", and leave "
                               "continuous parameters out of param_types." % (name, kind))
        if not self.param_bounds:
            raise ValueError("param_bounds holds no parameter to search.")
        for name in ("n_iter", "n_particles"):
            if getattr(self, name) < 1:
                raise ValueError("%s must be at least 1, got %r." % (name, getattr(self, name)))
        if not isinstance(self.scoring, dict) or not self.scoring:
            raise TypeError("scoring must be a non-empty dict from metric name to scorer, got %r."
                            % (self.scoring,))

    def _get_params(self, position):
        """Decode each row of a position matrix into a candidate setting (a dict)."""
        position = np.atleast_2d(np.asarray(position, dtype=float))
        clipped = np.clip(position, self.bounds[0], self.bounds[1])
        types = self._types()
        candidates = []
        for row in clipped:
            params = {}
            for (name, value), index in zip(self.param_bounds.items(), self.index_list):
                coords = row[index]
                kind = types.get(name)
                if kind is None:
                    decoded = coords.copy()
                elif kind == _INT:
                    decoded = np.rint(coords).astype(np.int64)
                elif kind == _CATEGORICAL:
                    # The upper bound of an even number of choices rounds one past the last index.
                    choice = int(np.clip(np.rint(coords[0]), 0, len(value) - 1))
                    params[name] = value[choice]
                    continue
                else:
                    continue
                params[name] = decoded.item() if decoded.size == 1 else decoded
            candidates.append(params)
        return candidates

    def fit(self, X, y=None, **params):
        """Run the search (see the class); ``cv_results_`` also holds "fit_error"."""
        self._fit_failures = FitFailures()
        with self._fit_failures.recording():
            super().fit(X, y, **params)
        self.cv_results_[FIT_ERROR] = np.array(self._fit_failures.reasons, dtype=object)
        return self

    def _costs(self, evaluate_candidates, positions, objective):
        n = positions.shape[0]
        failures = getattr(self, "_fit_failures", None)
        if failures is None:
            results = evaluate_candidates(self._get_params(positions))
        else:
            results = failures.evaluate(evaluate_candidates, self._get_params(positions))[0]
        cost = -np.asarray(results[objective][-n:], dtype=float)
        cost[np.isnan(cost)] = np.inf  # a failed or unscored candidate is never a best
        return cost

    def _run_search(self, evaluate_candidates):
        self._check_search_settings()
        self._init_swarmtune()
        np.random.seed(self.random_state)
        objective = "mean_test_%s" % next(iter(self.scoring))
        with _swarm_library_logging():
            topology = Star()
            swarm = P.create_swarm(n_particles=self.n_particles, dimensions=self.dimensions,
                                   options=self.options, bounds=self.bounds)
        no_best = swarm.best_pos
        for i in range(self.n_iter):
            if self.verbose:
                print("PSO iteration %d." % i)
            swarm.current_cost = self._costs(evaluate_candidates, swarm.position, objective)
            swarm.pbest_cost = self._costs(evaluate_candidates, swarm.pbest_pos, objective)
            swarm.pbest_pos, swarm.pbest_cost = P.compute_pbest(swarm)
            if np.min(swarm.pbest_cost) < swarm.best_cost:
                swarm.best_pos, swarm.best_cost = topology.compute_gbest(swarm)
            if swarm.best_pos.size:
                swarm.velocity = topology.compute_velocity(swarm)
            else:
                # No finite best yet: aiming every particle at itself zeroes the social pull.
                swarm.best_pos = swarm.position
                try:
                    swarm.velocity = topology.compute_velocity(swarm)
                finally:
                    swarm.best_pos = no_best
            swarm.position = topology.compute_position(swarm)
        failures = getattr(self, "_fit_failures", None)
        if failures is not None and failures.all_failed:
            raise ValueError("Every fit of the particle-swarm search failed (%d fits of %d candidates); the "
                             "first failure: %s" % (failures.n_fits, len(failures.reasons),
                                                    failures.first_reason))


class ModelTunePSO:
    """Tunes one model on one data set by particle-swarm search with cross-validation.

    Parameters
    ----------
    dataset : DataSet
        The data set; ``run`` tunes on one of its parts.
    model : estimator
        The model to tune (scikit-learn compatible, with a ``name``). Every
        candidate is fitted on a clone; the model itself is left as it is.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_swarmtune"

    @check_types
    def run(self, param_bounds: dict, param_types: Optional[dict] = None, dataset: str = "train",
            n_iter: int = 10, n_particles: int = 10, metric=None, n_jobs: Optional[int] = None, cv=None,
            error_score=np.nan, random_state: int = 0):
        """Search ``param_bounds`` with a particle swarm and rank every evaluated candidate.

        Parameters
        ----------
        param_bounds : dict
            Parameter name to range: ``(lower, upper)`` for a continuous or
            "int" parameter (numpy-array bounds for a vector), the list of
            choices for a "categorical" one.
        param_types : dict or None, default None
            Parameter name to "int" or "categorical"; others are continuous.
        dataset : str, default "train"
            The part of the data set to tune on.
        n_iter : int, default 10
            Number of swarm iterations.
        n_particles : int, default 10
            Number of particles. Each iteration evaluates the particles'
            positions and their personal bests, so the search scores
            ``2 * n_iter * n_particles`` candidates.
        metric : str, list or tuple of str, or None, default None
            Metric name(s); the first ranks the candidates and steers the
            swarm. None: the task type's default metric.
        n_jobs : int or None, default None
            Parallel jobs of the search.
        cv : int, splitter or None, default None
            Cross-validation setting (None: five folds).
        error_score : float or "raise", default NaN
            Score of a candidate whose fit fails; such a candidate is never
            taken as a best.
        random_state : int, default 0
            Seed of the swarm (numpy's global random generator is reseeded).

        Returns
        -------
        ValidationResult
            Key "model_tune_swarmtune". ``value`` is the search's
            ``cv_results_``; ``table`` ranks the candidates by the first metric
            (a column per parameter, per metric, per metric "<metric>_rank",
            and "mean_fit_time"); ``options`` holds a box plot per (parameter,
            metric) and the parallel-coordinates chart under "parallel".
        """
        inputs = {"cv": cv, "dataset": dataset, "error_score": error_score, "metric": metric, "n_iter": n_iter,
                  "n_jobs": n_jobs, "n_particles": n_particles, "param_bounds": param_bounds,
                  "param_types": param_types, "random_state": random_state}
        metric_list = metric_list_of(metric, self.dataset.task_type)
        scoring = scoring_of(metric_list)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        search = PSOSearchCV(estimator=self.model, param_bounds=param_bounds, param_types=param_types,
                             n_iter=n_iter, n_particles=n_particles, scoring=scoring, cv=cv, refit=False,
                             n_jobs=n_jobs, error_score=error_score, random_state=random_state)
        search.fit(X=X, y=y.ravel(), sample_weight=sample_weight)
        return assemble_tuning_result(search.cv_results_, param_space=param_bounds, metric_list=metric_list,
                                      scoring=scoring, key=self.key, title="HPO (PSO Search)",
                                      data=self.dataset.name, model=self.model.name, inputs=inputs,
                                      params_from_results=True)
