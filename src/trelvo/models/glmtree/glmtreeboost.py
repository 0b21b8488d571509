"""Boosted GLM trees of depth one: linear models in the leaves of one-split trees.

The booster adds up stages. Stage 0 is one ridge GLM over all features,
fitted to the whole training part with learning rate 1 (least squares for the
regressor; a logistic model fitted by Newton steps for the classifier). Every
later stage is a tree of depth one: a split of one feature at one threshold,
with a weighted ridge model over all features in each of its two leaves,
fitted to what the stages before it left unexplained, and scaled by
``learning_rate``:

* regression: the leaves fit the residual y - F with the sample weights;
* classification: the leaves fit the Newton working response
  (y - p) / (p (1 - p)) with the weights w p (1 - p), p = sigmoid(F), which
  makes each stage one Newton step of the log-loss. A Newton step overshoots
  where those weights are small, so each leaf then keeps the share (in
  [0, 1]) of its step that lowers the log-loss of its rows most: no stage
  raises the training loss.

The raw prediction is the sum over the stages of learning rate times leaf
prediction, with no separate base score: the regressor predicts it, and the
classifier's probability of class 1 is its sigmoid.

Split search. The features are standardised (weighted mean and standard
deviation of the training part) for the ridge fits, and the sample weights
of the training part are scaled to mean 1. The penalty ``reg_lambda``
applies to the standardised slopes of the global GLM (not to its intercept)
and to every coefficient of a leaf model, intercept included: a leaf then
moves the prediction by a bounded step also where its weights are small
(rows that the classifier already scores with confidence).
The candidate thresholds of a feature are the distinct quantile edges that cut
its training values into at most ``n_bins`` bins. For every feature and bin,
the engine kernel ``trelvo._core.glmtree_bin_stats`` sums the weighted normal
equations of the linear fit (counts, z z^T, z r and r^2 with z = (x, 1));
prefix sums over the bins give both sides of every candidate, one batched
solve gives their ridge fits, and the split with the largest loss reduction
wins (ties go to the lowest feature, then the lowest threshold). Candidates
that leave fewer than ``min_samples_leaf`` training rows, or a weight below
``MIN_LEAF_WEIGHT`` (the scaled sample weights, times p (1 - p) for the
classifier), on a side are not considered; when no candidate is left,
boosting ends.

Every sum over the rows runs in the engine kernel or in einsum's own loops,
never in a threaded BLAS product, so a fit does not depend on the number of
threads.

Early stopping. A share ``val_ratio`` of the rows, drawn with
``random_state``, is held out. After every stage the loss on it (weighted mean
squared error, or weighted log-loss) is recorded; when ``n_iter_no_change``
stages in a row have not lowered the best loss, training stops and the model
keeps the stages up to the best one.

The fitted form is what a network built from the booster reads:
``estimators_`` (one ``GLMTreeStage`` per stage, stage 0 first),
``learning_rates_`` (one float per stage, 1.0 for stage 0), and per stage a
node table ``tree_`` and the leaf models ``leaf_estimators_``. A split stage
has nodes 1 (the split), 2 (the rows with x_f > t) and 3 (x_f <= t), in
this order in both mappings; stage 0 has node 1 only. Every leaf model has
``coef_`` (one slope per input column, on the raw input scale) and
``intercept_``.
"""

from __future__ import annotations

import math
import numbers

import numpy as np
from scipy.special import expit
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.model_selection import train_test_split

from trelvo import _core
from trelvo.models.base import ModelBaseClassifier, ModelBaseRegressor
from trelvo.utils.typecheck import type_error

__all__ = ["TrGLMTreeBoostRegressor", "TrGLMTreeBoostClassifier", "GLMTreeStage", "GLMTreeLeaf"]

# Largest number of bins per feature.
MAX_BINS = 256
# Newton steps of the classifier's global GLM: at most this many, and none
# once a step moves no coefficient by more than the tolerance.
NEWTON_MAX_ITER = 100
NEWTON_TOL = 1e-10
# Floor of p (1 - p) in the working response and weights of the classifier.
MIN_HESSIAN = 1e-12
# Least total weight of a leaf (sample weights scaled to mean 1, times
# p (1 - p) for the classifier): a Newton step fitted to less says little.
MIN_LEAF_WEIGHT = 1.0
# Bisection steps of the classifier's leaf step length (2**-20 accuracy).
STEP_SEARCH_ITER = 20

# Attributes that fit sets; a new fit starts by removing them.
_FITTED = ("estimators_", "learning_rates_", "n_iter_", "train_loss_", "validation_loss_",
           "bin_edges_", "x_mean_", "x_scale_")


# -- fitted parts -----------------------------------------------------------------------

class GLMTreeLeaf:
    """The linear model of one leaf: ``X @ coef_ + intercept_`` on the raw inputs.

    ``coef_`` holds one slope per input column (float64 array), ``intercept_``
    is a float.
    """

    def __init__(self, coef, intercept):
        self.coef_ = np.asarray(coef, dtype=np.float64)
        self.intercept_ = float(intercept)

    def predict(self, X):
        """The leaf model's values on the rows of the 2-D float array ``X``."""
        return _matvec(X, self.coef_) + self.intercept_

    def __repr__(self):
        return "GLMTreeLeaf(coef=%s, intercept=%r)" % (np.array2string(self.coef_, precision=4),
                                                      self.intercept_)


class GLMTreeStage:
    """One boosting stage: a depth-one tree with a linear model per leaf, or one linear model.

    ``tree_`` maps node numbers to node records, root first (node 1). A
    record has the entries "feature" (the split column, None for a leaf),
    "threshold" (the split value, None for a leaf), "is_leaf", "depth",
    "n_samples" (training rows that reach the node) and, for a leaf below
    the split, "parent" (1) and "side" (">" or "<="); the split node also
    has "loss_reduction", the drop of the stage's weighted squared loss
    against one ridge model over all its rows. ``leaf_estimators_`` maps the
    same node numbers to the leaf models (``GLMTreeLeaf``), None for the
    split node. A split stage's nodes are 1, then 2 (x_f > t), then 3
    (x_f <= t).
    """

    def __init__(self, tree, leaf_estimators):
        self.tree_ = tree
        self.leaf_estimators_ = leaf_estimators

    @property
    def is_split(self) -> bool:
        """Whether the stage splits (three nodes) or is one linear model (one node)."""
        return len(self.tree_) == 3

    def apply(self, X):
        """The leaf node number (int64) that each row of ``X`` reaches."""
        if not self.is_split:
            return np.ones(X.shape[0], dtype=np.int64)
        root = self.tree_[1]
        return np.where(X[:, root["feature"]] > root["threshold"], 2, 3).astype(np.int64)

    def predict(self, X):
        """The stage's leaf predictions (before its learning rate) on the rows of ``X``."""
        if not self.is_split:
            return self.leaf_estimators_[1].predict(X)
        root = self.tree_[1]
        above = X[:, root["feature"]] > root["threshold"]
        return np.where(above, self.leaf_estimators_[2].predict(X), self.leaf_estimators_[3].predict(X))


# -- settings ---------------------------------------------------------------------------

def _is_int(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _is_real(value) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _int_setting(name, value, low, high=None):
    if not _is_int(value):
        raise type_error(name, "int", value)
    value = int(value)
    if value < low or (high is not None and value > high):
        bounds = ">= %d" % low if high is None else "in [%d, %d]" % (low, high)
        raise ValueError("%s must be %s, got %d." % (name, bounds, value))
    return value


def _real_setting(name, value, low, low_open=False, high=None, high_open=False):
    if not _is_real(value):
        raise type_error(name, "float", value)
    value = float(value)
    too_low = value <= low if low_open else value < low
    too_high = high is not None and (value >= high if high_open else value > high)
    if not math.isfinite(value) or too_low or too_high:
        bounds = ("(" if low_open else "[") + "%g, " % low
        bounds += ("inf)" if high is None else "%g%s" % (high, ")" if high_open else "]"))
        raise ValueError("%s must be a finite number in %s, got %r." % (name, bounds, value))
    return value


def _checked_settings(model) -> dict:
    """The model's settings, checked: each a scalar of its kind and in its range."""
    max_depth = model.max_depth
    if not _is_int(max_depth):
        raise type_error("max_depth", "int", max_depth)
    if max_depth != 1:
        raise ValueError("max_depth=%d is not supported: the booster grows trees of depth one "
                         "only (max_depth=1)." % max_depth)
    n_iter_no_change = model.n_iter_no_change
    if n_iter_no_change is not None:
        n_iter_no_change = _int_setting("n_iter_no_change", n_iter_no_change, 1)
    verbose = model.verbose
    if not isinstance(verbose, (bool, np.bool_, numbers.Integral)):
        raise type_error("verbose", "bool", verbose)
    random_state = model.random_state
    if random_state is not None and not _is_int(random_state):
        raise type_error("random_state", "int or None", random_state)
    return dict(
        n_estimators=_int_setting("n_estimators", model.n_estimators, 0),
        learning_rate=_real_setting("learning_rate", model.learning_rate, 0.0, low_open=True),
        reg_lambda=_real_setting("reg_lambda", model.reg_lambda, 0.0),
        n_bins=_int_setting("n_bins", model.n_bins, 2, MAX_BINS),
        min_samples_leaf=_int_setting("min_samples_leaf", model.min_samples_leaf, 1),
        val_ratio=_real_setting("val_ratio", model.val_ratio, 0.0, high=1.0, high_open=True),
        n_iter_no_change=n_iter_no_change,
        verbose=bool(verbose),
        random_state=None if random_state is None else int(random_state),
    )


# -- numerics ---------------------------------------------------------------------------

def _standardisation(X, w):
    """Weighted column means and standard deviations (1 where a column is constant)."""
    mean = np.average(X, axis=0, weights=w)
    scale = np.sqrt(np.average((X - mean) ** 2, axis=0, weights=w))
    tiny = scale <= 10.0 * np.finfo(np.float64).eps * np.maximum(np.abs(mean), 1.0)
    scale[tiny] = 1.0
    return mean, scale


def _bin_edges(X, n_bins):
    """Per column, the distinct quantile edges that cut its values into at most ``n_bins`` bins."""
    levels = np.linspace(0.0, 1.0, n_bins + 1)[1:-1]
    return [np.unique(np.quantile(X[:, j], levels)) for j in range(X.shape[1])]


def _bin_codes(X, edges):
    """The bin of every value: the number of the column's edges below it, so x <= edges[t] iff code <= t."""
    codes = np.empty(X.shape, dtype=np.int32)
    for j, e in enumerate(edges):
        codes[:, j] = np.searchsorted(e, X[:, j], side="left")
    return codes


def _penalty(d, reg_lambda, intercept):
    """The diagonal of the ridge penalty: reg_lambda on the slopes and, if ``intercept``, on the intercept (last)."""
    penalty = np.full(d, reg_lambda)
    if not intercept:
        penalty[-1] = 0.0
    return penalty


def _ridge_solve(A, b):
    """Solutions of the stacked systems A x = b (A (..., d, d), b (..., d)); pseudo-inverse when singular."""
    try:
        return np.linalg.solve(A, b[..., None])[..., 0]
    except np.linalg.LinAlgError:
        return (np.linalg.pinv(A, hermitian=True) @ b[..., None])[..., 0]


def _symmetric(tri, d):
    """Full symmetric matrices (..., d, d) from upper triangles (..., d (d + 1) / 2) in row-major order."""
    iu0, iu1 = np.triu_indices(d)
    A = np.empty(tri.shape[:-1] + (d, d))
    A[..., iu0, iu1] = tri
    A[..., iu1, iu0] = tri
    return A


def _fit_ridge(Z, target, weight, penalty):
    """Weighted ridge coefficients of ``target`` on the columns of ``Z`` (intercept column last)."""
    A = _gram(Z, weight)
    A[np.diag_indices_from(A)] += penalty
    return _ridge_solve(A, np.einsum("ni,n->i", Z, weight * target))


# Products over the rows go through einsum's own loops rather than BLAS: the
# sums then do not depend on the number of BLAS threads (nor does the fit),
# and a product with a vector gains nothing from threads that only cost
# start-up.
def _matvec(A, v):
    """A @ v for a matrix and a vector."""
    return np.einsum("ij,j->i", A, v)


def _gram(Z, weight):
    """Z^T diag(weight) Z."""
    return np.einsum("ni,nj->ij", Z * weight[:, None], Z)


def _log_loss(y, F, w):
    """Weighted sum of the log-loss of the log-odds F."""
    return float(np.sum(w * (np.logaddexp(0.0, F) - y * F)))


def _fit_logistic(Z, y, w, penalty):
    """Ridge logistic coefficients on the columns of ``Z`` (intercept last), by Newton steps.

    Minimises the weighted log-loss plus half the penalty times the squared
    coefficients; a step that does not lower it is halved until it does.
    """
    beta = np.zeros(Z.shape[1])
    share = float(np.clip(np.average(y, weights=w), 1e-6, 1.0 - 1e-6))
    beta[-1] = math.log(share / (1.0 - share))

    def objective(b):
        return _log_loss(y, _matvec(Z, b), w) + 0.5 * float(np.sum(penalty * b * b))

    current = objective(beta)
    for _ in range(NEWTON_MAX_ITER):
        p = expit(_matvec(Z, beta))
        hess = _gram(Z, w * np.maximum(p * (1.0 - p), MIN_HESSIAN))
        hess[np.diag_indices_from(hess)] += penalty
        grad = np.einsum("ni,n->i", Z, w * (y - p)) - penalty * beta
        step = _ridge_solve(hess, grad)
        for _ in range(60):
            trial = objective(beta + step)
            if trial <= current:
                break
            step = 0.5 * step
        else:
            break  # no step lowers the objective: at its minimum, to rounding
        beta, current = beta + step, trial
        if np.max(np.abs(step)) <= NEWTON_TOL * (1.0 + np.max(np.abs(beta))):
            break
    return beta


def _newton_step_length(y, F, s, w):
    """The step t in [0, 1] that minimises the weighted log-loss of F + t s (to about 1e-6)."""
    def slope(t):
        return float(np.sum(w * s * (expit(F + t * s) - y)))

    if slope(1.0) <= 0.0:
        return 1.0
    if slope(0.0) >= 0.0:
        return 0.0
    low, high = 0.0, 1.0  # slope(low) < 0 < slope(high); the loss is convex in t
    for _ in range(STEP_SEARCH_ITER):
        mid = 0.5 * (low + high)
        if slope(mid) < 0.0:
            low = mid
        else:
            high = mid
    return low


def _raw_leaf(beta, mean, scale):
    """The leaf model on the raw inputs from coefficients on the standardised ones (intercept last)."""
    slopes = beta[:-1] / scale
    return GLMTreeLeaf(slopes, beta[-1] - np.sum(slopes * mean))


def _best_split(count, zz, zr, n_edges, reg_lambda, min_samples_leaf, min_leaf_weight=MIN_LEAF_WEIGHT):
    """The best depth-one split from the per-bin statistics of ``glmtree_bin_stats``.

    Candidate (j, t) puts the bins 0..t of feature j (x <= edges[j][t]) on
    one side and the rest on the other, for t < n_edges[j]; each side needs
    ``min_samples_leaf`` rows and a weight of ``min_leaf_weight``. Returns None when
    no candidate is allowed, else a dict with the feature, the edge index,
    the ridge coefficients of the sides "above" (x > t) and "below", their
    row counts and the loss reduction against one ridge model on all rows.
    """
    p, n_bins = count.shape
    d = zr.shape[-1]
    if n_bins < 2:
        return None

    def below_above(a):
        # bins 0..t and bins t+1.. for t = 0 .. n_bins - 2
        below = np.cumsum(a, axis=1)[:, :-1]
        above = np.cumsum(a[:, ::-1], axis=1)[:, ::-1][:, 1:]
        return below, above

    n_below, n_above = below_above(count)
    zz_below, zz_above = below_above(zz)
    zr_below, zr_above = below_above(zr)
    allowed = np.arange(n_bins - 1)[None, :] < np.asarray(n_edges)[:, None]
    allowed &= (n_below >= min_samples_leaf) & (n_above >= min_samples_leaf)
    # the last entry of the triangle is the (constant, constant) one: the weight
    allowed &= (zz_below[..., -1] >= min_leaf_weight) & (zz_above[..., -1] >= min_leaf_weight)
    js, ts = np.nonzero(allowed)
    if js.size == 0:
        return None

    penalty = _penalty(d, reg_lambda, intercept=True)

    def fits(tri, b):
        A = _symmetric(tri, d)
        A[..., np.arange(d), np.arange(d)] += penalty
        beta = _ridge_solve(A, b)
        return beta, np.sum(b * beta, axis=-1)

    beta_below, gain_below = fits(zz_below[js, ts], zr_below[js, ts])
    beta_above, gain_above = fits(zz_above[js, ts], zr_above[js, ts])
    gains = np.full((p, n_bins - 1), -np.inf)
    gains[js, ts] = gain_below + gain_above
    best = int(np.argmax(gains))  # the first largest: lowest feature, then lowest bin
    j, t = divmod(best, n_bins - 1)
    k = int(np.flatnonzero((js == j) & (ts == t))[0])
    _, gain_all = fits(zz[j].sum(axis=0), zr[j].sum(axis=0))
    return dict(feature=j, edge=t, above=beta_above[k], below=beta_below[k],
                n_above=int(n_above[j, t]), n_below=int(n_below[j, t]),
                loss_reduction=float(gains[j, t] - gain_all))


def _weighted_mean(values, w):
    total = float(np.sum(w))
    if total > 0.0:
        return float(np.sum(w * values) / total)
    return float(np.mean(values)) if values.size else float("nan")


# -- the booster ------------------------------------------------------------------------

class _GLMTreeBoost:
    """Shared fitting and prediction of the two boosters (a mix-in placed before the model base)."""

    # The package's models have a display name; the booster's is not a setting.
    name = None

    _is_classifier = False

    def __init__(self, *, max_depth=1, n_estimators=100, learning_rate=0.1, reg_lambda=1.0,
                 n_bins=32, min_samples_leaf=20, val_ratio=0.2, n_iter_no_change=5,
                 verbose=False, random_state=0):
        self.max_depth = max_depth
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.reg_lambda = reg_lambda
        self.n_bins = n_bins
        self.min_samples_leaf = min_samples_leaf
        self.val_ratio = val_ratio
        self.n_iter_no_change = n_iter_no_change
        self.verbose = verbose
        self.random_state = random_state

    # -- task-specific pieces ---------------------------------------------------------

    def _loss(self, y, F, w):
        """Weighted mean loss of the raw predictions F."""
        if self._is_classifier:
            return _weighted_mean(np.logaddexp(0.0, F) - y * F, w)
        return _weighted_mean((y - F) ** 2, w)

    def _working_response(self, y, F, w):
        """The target and weights that a stage's leaves fit."""
        if self._is_classifier:
            p = expit(F)
            q = np.maximum(p * (1.0 - p), MIN_HESSIAN)
            return (y - p) / q, w * q
        return y - F, w

    def _global_glm(self, Z, y, w, penalty):
        if self._is_classifier:
            return _fit_logistic(Z, y, w, penalty)
        return _fit_ridge(Z, y, w, penalty)

    # -- fitted state -----------------------------------------------------------------

    def __sklearn_is_fitted__(self):
        """True once ``fit`` has succeeded."""
        return "estimators_" in self.__dict__

    def _prediction_data(self, X):
        return self._validate_prediction_inputs(X)

    def _raw(self, X):
        raw = np.zeros(X.shape[0])
        for stage, rate in zip(self.estimators_, self.learning_rates_):
            raw += rate * stage.predict(X)
        return raw

    def raw_predict(self, X):
        """The raw prediction: the sum over the stages of learning rate times leaf prediction."""
        return self._raw(self._prediction_data(X))

    # -- training ---------------------------------------------------------------------

    def fit(self, X, y, sample_weight=None):
        """Fit the booster on ``X`` and ``y`` with row weights ``sample_weight`` (None: equal).

        Returns the booster. Unusable settings raise ``TypeError`` or
        ``ValueError`` before any data is read; a failed fit leaves the
        booster unfitted.
        """
        for key in _FITTED:
            self.__dict__.pop(key, None)
        settings = _checked_settings(self)
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        if not np.any(sample_weight > 0):
            raise ValueError("The sample weights are all zero; at least one row needs a positive weight.")
        if self._is_classifier and np.unique(y[sample_weight > 0]).size < 2:
            raise ValueError("The classifier needs rows of both classes (0 and 1) with positive "
                             "weight; got only class %d." % int(y[sample_weight > 0][0]))

        rows = np.arange(X.shape[0])
        holdout = settings["val_ratio"] > 0.0
        if holdout:
            train, valid = train_test_split(rows, test_size=settings["val_ratio"],
                                            random_state=settings["random_state"])
            train, valid = np.sort(train), np.sort(valid)
        else:
            train, valid = rows, rows[:0]
        X_tr, y_tr, w_tr = X[train], y[train], sample_weight[train]
        X_va, y_va, w_va = X[valid], y[valid], sample_weight[valid]
        if not np.any(w_tr > 0):
            raise ValueError("The training part (without the held-out share val_ratio) has no "
                             "row with positive weight.")
        # reg_lambda and the least leaf weight are meant for weights of mean 1
        w_tr = w_tr / np.mean(w_tr)
        stopping = holdout and settings["n_iter_no_change"] is not None

        mean, scale = _standardisation(X_tr, w_tr)
        Xs_tr = np.ascontiguousarray((X_tr - mean) / scale)
        edges = _bin_edges(X_tr, settings["n_bins"])
        codes = _bin_codes(X_tr, edges)
        n_edges = [len(e) for e in edges]
        n_tr, p = X_tr.shape
        penalty = _penalty(p + 1, settings["reg_lambda"], intercept=False)
        verbose = settings["verbose"]

        # Stage 0: one GLM over all features.
        Z = np.hstack([Xs_tr, np.ones((n_tr, 1))])
        stage = GLMTreeStage(
            {1: {"feature": None, "threshold": None, "is_leaf": True, "depth": 0, "n_samples": n_tr}},
            {1: _raw_leaf(self._global_glm(Z, y_tr, w_tr, penalty), mean, scale)})
        del Z
        stages, rates = [stage], [1.0]
        F_tr = np.zeros(n_tr)
        F_va = np.zeros(X_va.shape[0])
        F_tr += 1.0 * stage.predict(X_tr)
        F_va += 1.0 * stage.predict(X_va)
        train_loss = [self._loss(y_tr, F_tr, w_tr)]
        valid_loss = [self._loss(y_va, F_va, w_va)] if holdout else None
        if verbose:
            print("Stage 0: global GLM, train loss %.6g%s"
                  % (train_loss[0], ", validation loss %.6g" % valid_loss[0] if holdout else ""))
        best_loss, best_count = (valid_loss[0], 1) if holdout else (None, 1)

        rate = settings["learning_rate"]
        n_iter = 0
        for s in range(1, settings["n_estimators"] + 1):
            r, h = self._working_response(y_tr, F_tr, w_tr)
            count, zz, zr, _ = _core.glmtree_bin_stats(Xs_tr, codes, r, h, settings["n_bins"])
            split = _best_split(count, zz, zr, n_edges, settings["reg_lambda"],
                                settings["min_samples_leaf"])
            if split is None:
                if verbose:
                    print("Stage %d: no split leaves min_samples_leaf rows and enough weight on "
                          "each side; boosting ends." % s)
                break
            j, threshold = split["feature"], float(edges[split["feature"]][split["edge"]])
            if self._is_classifier:
                # A Newton step can overshoot where the weights p (1 - p) are
                # small: each leaf takes the share of its step that lowers the
                # log-loss of its rows most.
                above = X_tr[:, j] > threshold
                for key, rows in (("above", above), ("below", ~above)):
                    beta = split[key]
                    step = _matvec(Xs_tr, beta[:-1])[rows] + beta[-1]
                    split[key] = _newton_step_length(y_tr[rows], F_tr[rows], step, w_tr[rows]) * beta
            stage = GLMTreeStage(
                {1: {"feature": j, "threshold": threshold, "is_leaf": False, "depth": 0,
                     "n_samples": n_tr, "loss_reduction": split["loss_reduction"]},
                 2: {"feature": None, "threshold": None, "is_leaf": True, "depth": 1,
                     "n_samples": split["n_above"], "parent": 1, "side": ">"},
                 3: {"feature": None, "threshold": None, "is_leaf": True, "depth": 1,
                     "n_samples": split["n_below"], "parent": 1, "side": "<="}},
                {1: None, 2: _raw_leaf(split["above"], mean, scale),
                 3: _raw_leaf(split["below"], mean, scale)})
            stages.append(stage)
            rates.append(rate)
            n_iter = s
            F_tr += rate * stage.predict(X_tr)
            F_va += rate * stage.predict(X_va)
            train_loss.append(self._loss(y_tr, F_tr, w_tr))
            if holdout:
                valid_loss.append(self._loss(y_va, F_va, w_va))
            if verbose:
                print("Stage %d: split X%d <= %.6g, train loss %.6g%s"
                      % (s, j, threshold, train_loss[-1],
                         ", validation loss %.6g" % valid_loss[-1] if holdout else ""))
            if holdout:
                if valid_loss[-1] < best_loss:
                    best_loss, best_count = valid_loss[-1], len(stages)
                elif stopping and len(stages) - best_count >= settings["n_iter_no_change"]:
                    if verbose:
                        print("Early stopping: the validation loss has not improved for %d stages; "
                              "keeping %d stages." % (settings["n_iter_no_change"], best_count))
                    break
        if stopping:
            stages, rates = stages[:best_count], rates[:best_count]

        self.bin_edges_ = edges
        self.x_mean_ = mean
        self.x_scale_ = scale
        self.n_iter_ = n_iter
        self.train_loss_ = np.array(train_loss)
        self.validation_loss_ = np.array(valid_loss) if holdout else None
        self.learning_rates_ = rates
        self.estimators_ = stages
        return self


_PARAMETERS = """

    Parameters
    ----------
    max_depth : int, default 1
        Depth of the trees; only 1 is supported.
    n_estimators : int, default 100
        Largest number of depth-one stages after the global GLM (stage 0).
    learning_rate : float, default 0.1
        Scale of every depth-one stage (stage 0 has 1).
    reg_lambda : float, default 1.0
        Ridge penalty on the standardised coefficients: the slopes of the
        global GLM, and the slopes and intercepts of the leaf models.
    n_bins : int, default 32
        Largest number of quantile bins per feature (2 to 256); the bin edges
        are the candidate thresholds.
    min_samples_leaf : int, default 20
        Least number of training rows in a leaf.
    val_ratio : float, default 0.2
        Share of the rows held out for early stopping (0: none held out).
    n_iter_no_change : int or None, default 5
        Stages without a lower held-out loss after which training stops
        (None: never stop early).
    verbose : bool, default False
        Print one line per stage.
    random_state : int or None, default 0
        Seed of the held-out share.

    Attributes
    ----------
    estimators_ : list of GLMTreeStage
        The stages in boosting order, stage 0 (the global GLM, one node) first.
    learning_rates_ : list of float
        One learning rate per stage, 1.0 for stage 0.
    n_iter_ : int
        Depth-one stages fitted before training stopped (some may have been
        dropped again by early stopping).
    train_loss_, validation_loss_ : arrays
        Loss after every fitted stage on the training part and the held-out
        share (None without a held-out share).
    bin_edges_ : list of arrays
        The candidate thresholds of each feature.
    x_mean_, x_scale_ : arrays
        The standardisation of the features for the ridge fits.
    """


class TrGLMTreeBoostRegressor(RegressorMixin, _GLMTreeBoost, ModelBaseRegressor):
    """Boosted GLM trees of depth one for regression.

    A global ridge regression, then depth-one trees with a ridge regression
    over all features in each leaf, fitted to the residuals; ``predict``
    gives the sum of the stages.
    """

    def _predict(self, X):
        """The predictions (float64, one per row of ``X``)."""
        return self.raw_predict(X)


class TrGLMTreeBoostClassifier(ClassifierMixin, _GLMTreeBoost, ModelBaseClassifier):
    """Boosted GLM trees of depth one for binary classification (labels 0 and 1).

    A global ridge logistic regression, then depth-one trees with weighted
    ridge models in the leaves, each a Newton step of the log-loss. The
    decision value is the sum of the stages (the log-odds of class 1), the
    probability of class 1 its sigmoid.
    """

    _is_classifier = True

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    def _decision_function(self, X):
        """The log-odds of class 1 (float64, one per row of ``X``)."""
        return self.raw_predict(X)

    def _predict_proba(self, X):
        """The probabilities of class 0 and class 1, shape (rows, 2)."""
        p = expit(self.raw_predict(X))
        return np.column_stack([1.0 - p, p])


TrGLMTreeBoostRegressor.__doc__ += _PARAMETERS
TrGLMTreeBoostClassifier.__doc__ += _PARAMETERS
