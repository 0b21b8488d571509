"""Feature selection by randomized conditional-independence tests (FBEDk).

`FeatureSelectCondindep` keeps the features on which the target depends. Each
decision rests on a kernel (conditional) independence test made cheap by
random Fourier features: `rit` tests two variables, `condindep` a variable
against the target given a set of conditioning columns. `forward` grows a
selection with early dropping, `forward_k` repeats it, `backward` prunes the
selection and `fbedk` runs both; `run` does this on a partition of a data set.

The heavy arithmetic of a test (the kernel widths, medians of pairwise
distances among the first 500 rows, and the per-candidate covariance products
of the random features) runs in the compiled engine; the random draws are
numpy's. Within
one iteration of a search every candidate is tested against the same target
and conditioning columns, so what depends only on those (their widths,
features, covariances and residuals) is computed once per iteration; each
candidate's result is exactly what `condindep` returns for it.
"""

import copy
import math

import momentchi2.utilities
import numpy as np
import pandas as pd
from momentchi2 import hbe, lpb4

from trelvo import _core
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types


class _NumpyWithMath:
    """numpy as the chi-square approximations expect it.

    The four-moment approximation reads ``np.math.factorial``, which numpy 2 no
    longer has; without it every call would fail over to the cruder moment
    match. Only the approximation's own module sees this stand-in.
    """

    math = math

    def __getattr__(self, name):
        return getattr(np, name)


if not hasattr(momentchi2.utilities.np, "math"):
    momentchi2.utilities.np = _NumpyWithMath()

__all__ = ["FeatureSelectCondindep"]

# Leading rows behind every kernel width.
_WIDTH_ROWS = 500
# Random features per variable of the unconditional test when `condindep` hands
# it a case without usable conditioning columns (the test's own default).
_RIT_FOURIER = 5
# Ridge added to the conditioning covariance before its pseudo-inverse.
_RIDGE = 1e-10

_STATUS_CODES = {"Selected": -1, "Candidate": 0, "Pruned": 1}


def _quiet():
    """numpy's floating-point warnings and errors off for the test arithmetic only.

    Constant columns, NaN and infinite values are answered by the tests
    themselves (skipped or dropped), so numpy's warnings about them would be
    noise; outside this block the caller's settings hold.
    """
    return np.errstate(all="ignore")


def _leading_rows(r):
    return r if r < _WIDTH_ROWS else _WIDTH_ROWS


def _column(v):
    return np.asarray(v, dtype=np.float64).reshape(-1, 1)


def _positive_variance(v):
    return bool(np.var(v) > 0)


def _kernel_width(a, r1):
    """Median Euclidean distance between the first r1 rows of a, pairs i > j."""
    return float(_core.median_pair_distance(np.ascontiguousarray(a[:r1], dtype=np.float64)))


def _check_length(x, n):
    if x.shape[0] != n:
        raise ValueError("x and y must hold the same number of samples, got %d and %d"
                         % (x.shape[0], n))


def _raw_features(a, n_fourier, sigma, random_state):
    """Random Fourier features, C-contiguous for the engine."""
    return np.ascontiguousarray(FeatureSelectCondindep.random_fourier_features(
        a, n_fourier=n_fourier, sigma=sigma, random_state=random_state))


def _features(a, n_fourier, sigma, random_state):
    """Standardised random Fourier features, C-contiguous for the engine."""
    return np.ascontiguousarray(FeatureSelectCondindep.normalize(
        _raw_features(a, n_fourier, sigma, random_state)))


def _candidate_test(x, side, r1, r, random_state):
    """(p-value, statistic) of the standardised candidate x against a prepared side.

    The engine standardises x's random features and forms, in one call, the
    conditional cross-covariance and the null covariance (`side` holds the
    target/conditioning parts, see the test classes).
    """
    q = side.n_fourier2
    four_x = _raw_features(x, q, _kernel_width(x, r1), random_state)
    cxy_z, cov = _core.condindep_statistics(four_x, side.f_yz, side.z_i_czz, side.proj,
                                            side.res_y, side.centre)
    return _pvalue(cov, r * np.sum(cxy_z ** 2))


def _pvalue(cov, stat):
    """P-value of `stat` under the weighted chi-square law of `cov`'s eigenvalues."""
    eig_val = np.sort(np.linalg.eigh(cov)[0])[::-1]
    eig_val = eig_val[eig_val > 0]
    try:
        pval = 1 - lpb4(eig_val, stat)
    except Exception:
        pval = 1 - hbe(eig_val, stat)
    if pval < 0:
        return 0, float(stat)
    return float(pval), float(stat)


class _UnconditionalTest:
    """`rit` against one fixed y: the y side is prepared once, calls take x."""

    # The candidate's features are centred (no conditioning set to project on).
    centre = True

    def __init__(self, y, n_fourier2, random_state, r):
        self.r, self.r1 = r, _leading_rows(r)
        self.n_fourier2, self.random_state = n_fourier2, random_state
        with _quiet():
            y = _column(y)
            self.n = y.shape[0]
            self.y_ok = _positive_variance(y)
            if self.y_ok:
                y = FeatureSelectCondindep.normalize(y)
                f_y = _features(y, n_fourier2, _kernel_width(y, self.r1), random_state)
                self.f_yz = f_y
                self.res_y = np.ascontiguousarray(f_y - f_y.mean(axis=0))
                self.z_i_czz = np.zeros((self.n, 0))
                self.proj = np.zeros((0, n_fourier2))

    def __call__(self, x):
        with _quiet():
            x = _column(x)
            if not _positive_variance(x) or not self.y_ok:
                return 1, 0
            _check_length(x, self.n)
            return _candidate_test(FeatureSelectCondindep.normalize(x), self, self.r1, self.r,
                                   self.random_state)


class _ConditionalTest:
    """`condindep` against one fixed y and z: the y and z sides are prepared once."""

    # The candidate's residual features are its part unexplained by z.
    centre = False

    def __init__(self, y, z, n_fourier, n_fourier2, random_state, r):
        self.plain = None
        if z is None:
            self.plain = _UnconditionalTest(y, n_fourier2, random_state, r)
            return
        with _quiet():
            y = _column(y)
            z = np.asarray(z, dtype=np.float64)
            if z.ndim != 2:
                raise ValueError("z must be a two-dimensional array (n_samples, n_columns), got %d "
                                 "dimension(s)" % z.ndim)
            z = z[:, np.std(z, axis=0) > 0]
            if z.shape[1] == 0:
                self.plain = _UnconditionalTest(y, _RIT_FOURIER, random_state, r)
                return
            self.r, self.r1 = r, _leading_rows(r)
            self.n_fourier2, self.random_state = n_fourier2, random_state
            self.n = y.shape[0]
            self.y_ok = _positive_variance(y)
            if not self.y_ok:
                return
            if z.shape[0] != self.n:
                raise ValueError("y and z must hold the same number of samples, got %d and %d"
                                 % (self.n, z.shape[0]))
            normalize = FeatureSelectCondindep.normalize
            y, z = normalize(y), normalize(z)
            y = np.hstack([y, z])
            f_z = _features(z, n_fourier, _kernel_width(z, self.r1), random_state)
            f_y = _features(y, n_fourier2, _kernel_width(y, self.r1), random_state)
            # The conditioning covariance can be nearly singular (condition
            # numbers near 1e9 are common), and its pseudo-inverse magnifies
            # rounding: these once-per-step blocks are formed as numpy forms
            # them, so the statistics stay within rounding of a numpy
            # evaluation. The per-candidate blocks go to the engine.
            c_zz = np.cov(f_z, rowvar=False)
            c_zy = np.cov(np.hstack([f_z, f_y]), rowvar=False)[:n_fourier, n_fourier:]
            i_czz = np.linalg.pinv(c_zz + _RIDGE * np.eye(n_fourier))
            self.z_i_czz = np.ascontiguousarray(f_z @ i_czz)
            self.res_y = np.ascontiguousarray(f_y - self.z_i_czz @ c_zy)
            self.proj = np.ascontiguousarray(i_czz @ c_zy)
            # One engine call gives a candidate's Cxy and Cxz.
            self.f_yz = np.ascontiguousarray(np.hstack([f_y, f_z]))

    def __call__(self, x):
        if self.plain is not None:
            return self.plain(x)
        with _quiet():
            x = _column(x)
            if not _positive_variance(x) or not self.y_ok:
                return 1, 0
            _check_length(x, self.n)
            return _candidate_test(FeatureSelectCondindep.normalize(x), self, self.r1, self.r,
                                   self.random_state)


def _tester(y, z, n_fourier, n_fourier2, random_state, r):
    """A callable column -> (p-value, statistic) equal to `condindep` with y and z.

    The searches reach the test through the class, so a replaced `condindep`
    is what they call; the class's own is evaluated with its y and z sides
    prepared once.
    """
    condindep = FeatureSelectCondindep.condindep
    if condindep is not _OWN_CONDINDEP:
        return lambda column: condindep(x=column, y=y, z=z, n_fourier=n_fourier,
                                        n_fourier2=n_fourier2, random_state=random_state)
    return _ConditionalTest(y, z, n_fourier, n_fourier2, random_state, r)


class FeatureSelectCondindep:
    """Feature selection by randomized conditional-independence tests and FBEDk."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_condindep"

    # Columns centred on their means and divided by their population standard
    # deviations (a zero deviation counts as 1, so a constant column becomes 0).
    @staticmethod
    def normalize(x):
        std = np.std(x, axis=0)
        std[std == 0] = 1
        return (x - np.mean(x, axis=0)) / std

    # sqrt(2) * cos(x @ w.T + b): w is n_fourier x n_features standard normal
    # divided by sigma (0 read as 1), b uniform on [0, 2 pi); both drawn, in that
    # order, from a new generator seeded with random_state.
    @staticmethod
    def random_fourier_features(x, n_fourier=25, sigma=1, random_state=None):
        if sigma == 0:
            sigma = 1
        x = np.asarray(x)
        n_samples, n_features = x.shape
        rng = np.random.default_rng(random_state)
        weights = rng.normal(0, 1, size=(n_fourier, n_features)) * (1 / sigma)
        phases = rng.uniform(0, 1, size=n_fourier) * 2 * np.pi
        return np.sqrt(2) * np.cos(x @ weights.T + phases)

    # Unconditional test of x against y: (p-value, statistic); (1, 0) when
    # either is constant or holds a NaN.
    @staticmethod
    def rit(x, y, n_fourier2=5, random_state=0):
        r = x.shape[0]
        return _UnconditionalTest(y, n_fourier2, random_state, r)(x)

    # Test of x against y given the columns of z: (p-value, statistic). Without
    # z, or without a usable (non-constant, finite) column of it, the
    # unconditional test answers.
    @staticmethod
    def condindep(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        r = x.shape[0]
        return _ConditionalTest(y, z, n_fourier, n_fourier2, random_state, r)(x)

    # One forward pass with early dropping; extends `selected` in place and
    # returns it with one step log per added column.
    @staticmethod
    def forward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        x = np.asarray(x)
        step_logs = []
        n_features = x.shape[1]
        candidate_features = sorted(set(range(n_features)) - set(selected))
        while candidate_features:
            results = np.full((n_features, 3), np.nan)
            test = _tester(y, x[:, sorted(selected)], n_fourier, n_fourier2, random_state,
                           x.shape[0])
            for fidx in candidate_features:
                pval, stat = test(x[:, [fidx]])
                results[fidx] = (fidx, pval, stat)
            pvals = results[:, 1].copy()
            stats = results[:, 2].copy()
            results = results[results[:, 1] <= threshold]
            if results.shape[0] == 0:
                break
            results = results[np.argsort(results[:, 2])][::-1]
            selected.append(int(results[0, 0]))
            step_logs.append({"selected": copy.copy(selected), "p-value": pvals,
                              "statistic": stats})
            candidate_features = [int(i) for i in results[1:, 0]]
        return selected, step_logs

    # Up to n_forwards forward passes, each starting from the previous
    # selection; stops after a pass that adds nothing.
    @staticmethod
    def forward_k(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        selected = []
        step_logs = []
        for _ in range(n_forwards):
            selected_new, logs_new = FeatureSelectCondindep.forward(
                x, y, copy.copy(selected), n_fourier=n_fourier, n_fourier2=n_fourier2,
                threshold=threshold, random_state=random_state)
            step_logs.extend(logs_new)
            if len(selected_new) == len(selected):
                break
            selected = selected_new
        return selected, step_logs

    # One elimination pass, the last added first: a feature whose p-value given
    # the rest of the selection (ascending order) exceeds threshold is removed.
    @staticmethod
    def backward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        x = np.asarray(x)
        step_logs = []
        n_features = x.shape[1]
        selected_init = copy.copy(selected)[::-1]
        for fidx in selected_init:
            selected_temp = sorted(i for i in selected if i != fidx)
            pval, stat = FeatureSelectCondindep.condindep(
                x=x[:, [fidx]], y=y, z=x[:, selected_temp], n_fourier=n_fourier,
                n_fourier2=n_fourier2, random_state=random_state)
            if pval > threshold:
                pvals = np.full(n_features, np.nan)
                stats = np.full(n_features, np.nan)
                pvals[fidx] = pval
                stats[fidx] = stat
                selected.remove(fidx)
                step_logs.append({"selected": copy.copy(selected), "p-value": pvals,
                                  "statistic": stats})
        return selected, step_logs

    @staticmethod
    def fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0):
        """Feature selection based on CONDINDEP and FBEDk.

        Parameters
        ----------
        x : array-like of shape (n_samples, n_features)
            The input data.
        y : array-like of shape (n_samples, )
            The target feature.
        threshold : float, default=1e-2
            The threshold of accepting a feature.
        n_fourier : int, default=25
            The number of Random Fourier Features for conditioning set.
        n_fourier2 : int, default=5
            The number of Random Fourier Features for non-conditioning set.
        n_forwards : int, default=2
            The number of forward repetition in fbedk.
        random_state : int, default=0
            The random seed for controlling the randomness.

        Returns
        -------
        selected : list of int
            The selected Markov boundary feature indices.
        logs : list
            The information about the feature selection process.
        """
        selected, step_logs_forward = FeatureSelectCondindep.forward_k(
            x, y, n_forwards=n_forwards, n_fourier=n_fourier, n_fourier2=n_fourier2,
            threshold=threshold, random_state=random_state)
        selected, step_logs_backward = FeatureSelectCondindep.backward(
            x, y, selected, n_fourier=n_fourier, n_fourier2=n_fourier2,
            threshold=threshold, random_state=random_state)
        return selected, step_logs_forward + step_logs_backward

    @check_types
    def run(self, dataset: str = "train", threshold: float = 1e-6, n_fourier: int = 25,
            n_fourier2: int = 5, n_forwards: int = 2, random_state: int = 0):
        """Performs feature selection using CONDINDEP and FBEDk to identify important features based on conditional independence testing.

        The selection has two stages. The randomized conditional-independence
        test (CONDINDEP), which uses random Fourier features for non-parametric
        testing, is combined with forward-backward selection with early
        dropping (FBEDk): a forward selection of potentially important features
        (repeated up to ``n_forwards`` times) followed by a backward
        elimination of redundant ones.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="train"
            Dataset partition to use for feature selection.
        threshold : float, default=1e-6
            P-value threshold for feature significance; features with p-values below this are retained.
        n_fourier : int, default=25
            Number of random Fourier features for conditioning set in CONDINDEP test.
        n_fourier2 : int, default=5
            Number of random Fourier features for non-conditioning set in CONDINDEP test.
        n_forwards : int, default=2
            Number of forward selection iterations in FBEDk algorithm.
        random_state : int, default=0
            Seed for random number generation to ensure reproducibility.

        Returns
        -------
        ValidationResult
            A container object with the following components:

            - key: "data_fs_condindep"
            - data: Name of the dataset used
            - inputs: Input parameters
            - value: Dictionary containing:

              - "step_logs": Information on each selection step
              - "selected": Names of the selected features

            - table: Step-by-step selection status of each feature
            - options: Configuration of the feature-selection heat map, drawn by the result's ``plot()``

        Examples
        --------
        See the gallery of feature-selection example scripts.
        """
        import figvane as mc

        inputs = {"dataset": dataset, "n_forwards": n_forwards, "n_fourier": n_fourier,
                  "n_fourier2": n_fourier2, "random_state": random_state, "threshold": threshold}
        x, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        if y is None:
            raise ValueError("The data set has no target; set one with set_target() before "
                             "selecting features.")
        x = np.asarray(x, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64).ravel()
        selected, step_logs = FeatureSelectCondindep.fbedk(
            x, y, n_forwards=n_forwards, n_fourier=n_fourier, n_fourier2=n_fourier2,
            threshold=threshold, random_state=random_state)

        names = list(self.dataset.feature_names)
        value = {"step_logs": step_logs, "selected": [names[i] for i in selected]}

        cells = np.zeros((len(step_logs), len(names)), dtype=object)
        for row, log in zip(cells, step_logs):
            pvals = np.asarray(log["p-value"], dtype=np.float64)
            row[pvals <= threshold] = "Candidate"
            row[pvals > threshold] = "Pruned"
            row[np.isnan(pvals)] = "Pruned"
            row[list(log["selected"])] = "Selected"
        status = pd.DataFrame(cells, columns=names)
        codes = np.array([[_STATUS_CODES[c] for c in row] for row in cells],
                         dtype=np.int64).reshape(cells.shape)

        chart = mc.heatmap(codes)
        chart.set_yaxis(data=names)
        chart.set_xaxis("Steps")
        chart.set_tooltip(precision=4)
        chart.set_title("Feature Selection (CONDINDEP)")
        options = chart.render()

        table = status.T
        table.index.name = "Names"
        table.columns.name = "Steps"
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                table=table, value=value, options=options)


_OWN_CONDINDEP = FeatureSelectCondindep.condindep
