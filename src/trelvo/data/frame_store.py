"""The data set object that users hold: ``FrameStore``.

Each entry point carries the documentation of the analysis it runs (its
``run``). The analysis modules import their learning libraries (MLflow,
XGBoost, UMAP, the outlier detectors) inside the functions that use them, so
loading this module, and building a data set, costs little more than pandas and
scikit-learn's base; the MLflow store is opened when first used.
"""

import ast
import inspect
import os
import re
from typing import Optional, Union

import numpy as np

from trelvo.data.base import DataSetBase
from trelvo.data.data_tests.shift_check import ShiftCheckTest
from trelvo.data.exploration.base import DataExplorer
from trelvo.data.exploration.duovar import Duovar
from trelvo.data.exploration.explore_assoc import ExploreAssoc
from trelvo.data.exploration.explore_axes import ExploreAxes
from trelvo.data.exploration.explore_manifold import ExploreManifold
from trelvo.data.exploration.solovar import Solovar
from trelvo.data.exploration.summary import DataSummary
from trelvo.data.exploration.trivar import Trivar
from trelvo.data.feature_selection.base import FeatureSelection
from trelvo.data.feature_selection.boostshuffle import FeatureSelectBoostshuffle
from trelvo.data.feature_selection.condindep import FeatureSelectCondindep
from trelvo.data.feature_selection.corr import FeatureSelectCORR
from trelvo.data.outlier_detection.base import OutlierDetection
from trelvo.data.outlier_detection.clusterscore import ODClusterscore
from trelvo.data.outlier_detection.cut_ensemble import ODCutEnsemble
from trelvo.data.outlier_detection.eigenscore import ODPCA
from trelvo.data.preprocessing.base import Preprocessing
from trelvo.data.preprocessing.binning import NumericalBinning
from trelvo.data.preprocessing.encoding import CategoricalEncoding
from trelvo.data.preprocessing.gap_filling import DataImputation
from trelvo.data.preprocessing.scaling import NumericalScaling
from trelvo.data.subsampling.base import SubSampling
from trelvo.data.subsampling.random import SubsampleRandom
from trelvo.utils.helper import add_docs
from trelvo.utils.mlflow import store_write_errors
from trelvo.utils.registry import log_run_files
from trelvo.utils.typecheck import check_types, type_error

__all__ = ["FrameStore"]

_PARAMETERS = re.compile(r"^(?P<indent> *)Parameters\n(?P=indent)-{3,}\n", re.M)
_RAISES = re.compile(r"^(?P<indent> *)Raises\n(?P=indent)-{3,}\n", re.M)
_NAMED = re.compile(r"``(\w+)``")
_ENTRY = re.compile(r"^(?P<name>\w+) : (?P<rest>.*)$")
_DEFAULT = re.compile(r"^(?P<head>.*\bdefault )(?P<value>.+)$")


def _shown(value) -> str:
    return '"%s"' % value if isinstance(value, str) else repr(value)


def _stated_default(text: str):
    """The literal that a documentation line states as a default, or
    ``inspect.Parameter.empty`` when it is no plain literal (``np.nan``, say)."""
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return inspect.Parameter.empty


def _fitted_raises(doc: str, lacking: set) -> str:
    """``doc`` without the entries of its Raises section that name (in double backquotes)
    an argument of ``lacking``: errors that an entry point without it cannot raise."""
    match = _RAISES.search(doc)
    if match is None or not lacking:
        return doc
    indent = match.group("indent")
    lines = doc[match.end():].split("\n")
    entries, end = [], len(lines)
    for number, line in enumerate(lines):
        body = line[len(indent):]
        if line.strip() and (not line.startswith(indent) or not body.startswith(" ")):
            following = lines[number + 1] if number + 1 < len(lines) else ""
            if not line.startswith(indent) or re.fullmatch(r" *-{3,}", following):
                end = number  # the next section
                break
            entries.append([line])
        elif entries:
            entries[-1].append(line)
        else:
            entries.append([line])
    # blank lines that close the section stay in place whichever entries go
    closing = []
    while entries and len(entries[-1]) > 1 and not entries[-1][-1].strip():
        closing.insert(0, entries[-1].pop())
    kept = [line for entry in entries
            if not lacking & set(_NAMED.findall("\n".join(entry[1:]))) for line in entry]
    return doc[:match.end()] + "\n".join(kept + closing + lines[end:])


def _fitted_docs(doc: Optional[str], signature: inspect.Signature,
                 run_signature: Optional[inspect.Signature] = None) -> Optional[str]:
    """``doc`` (an analysis' ``run`` documentation) fitted to an entry point's signature.

    In the Parameters section, an argument that the entry point does not take
    is left out, and a plain default that it changes is stated as its own. In
    the Raises section, an error that only such an argument can bring (its
    entry names the argument) is left out. Everything else is kept as written.
    """
    if doc and run_signature is not None:
        lacking = set(run_signature.parameters) - set(signature.parameters) - {"self"}
        doc = _fitted_raises(doc, lacking)
    match = _PARAMETERS.search(doc or "")
    if match is None:
        return doc
    indent, params = match.group("indent"), signature.parameters
    lines = doc[match.end():].split("\n")
    out, keep = [], True
    for number, line in enumerate(lines):
        body = line[len(indent):]
        if line.strip() and line.startswith(indent) and not body.startswith(" "):
            entry = _ENTRY.match(body)
            if entry is None:  # the next section: the rest is kept as it is
                out.extend(lines[number:])
                break
            name = entry.group("name")
            keep = name in params
            default = _DEFAULT.match(entry.group("rest"))
            if keep and default is not None and params[name].default is not params[name].empty:
                wanted = params[name].default
                stated = _stated_default(default.group("value"))
                if stated is not inspect.Parameter.empty and (
                        type(stated) is not type(wanted) or stated != wanted):
                    line = "%s%s : %s%s" % (indent, name, default.group("head"), _shown(wanted))
        if keep:
            out.append(line)
    return doc[:match.end()] + "\n".join(out)


def _run_docs(run):
    """Give an entry point the documentation of ``run``, fitted to its own arguments."""
    def decorator(func):
        return add_docs(_fitted_docs(run.__doc__, inspect.signature(func),
                                     inspect.signature(run)))(func)
    return decorator


class FrameStore(DataSetBase):

    @check_types
    def __init__(self, name: str = "dataset", experiment_name: str = "default"):
        DataSetBase.__init__(self, name=name, experiment_name=experiment_name)
        self.__explorer = DataExplorer(dataset=self)
        self.__preprocessing = Preprocessing(dataset=self)
        self.__feature_selection = FeatureSelection(dataset=self)
        self.__outlier_detection = OutlierDetection(dataset=self)
        self.__subsampling = SubSampling(dataset=self)
        self.__data_testing = ShiftCheckTest(dataset=self)
        self.plot = self.solovar

    # -- data summary and exploration ------------------------------------------------

    @_run_docs(DataSummary.run)
    @check_types
    def summary(self, dataset: str = "main"):
        return self.__explorer.summary(dataset=dataset)

    @_run_docs(Solovar.run)
    @check_types
    def solovar(self, feature: str, dataset: str = "main", plot_type: str = "density",
                bins: int = 10, sample_size: Optional[int] = None, random_state: int = 0):
        return self.__explorer.solovar(feature=feature, dataset=dataset, plot_type=plot_type,
                                       bins=bins, sample_size=sample_size,
                                       random_state=random_state)

    @_run_docs(Duovar.run)
    @check_types
    def duovar(self, feature_x: str, feature_y: str, feature_color: Optional[str] = None,
               dataset: str = "main", sample_size: Optional[int] = None,
               smoother_order: Optional[int] = None, random_state: int = 0):
        return self.__explorer.duovar(feature_x=feature_x, feature_y=feature_y,
                                      feature_color=feature_color, dataset=dataset,
                                      sample_size=sample_size, smoother_order=smoother_order,
                                      random_state=random_state)

    @_run_docs(Trivar.run)
    @check_types
    def trivar(self, feature_x: str, feature_y: str, feature_z: str,
               feature_color: Optional[str] = None, dataset: str = "main",
               sample_size: int = 1000, random_state: int = 0):
        return self.__explorer.trivar(feature_x=feature_x, feature_y=feature_y,
                                      feature_z=feature_z, feature_color=feature_color,
                                      dataset=dataset, sample_size=sample_size,
                                      random_state=random_state)

    @_run_docs(ExploreAssoc.run)
    @check_types
    def explore_assoc(self, features=None, dataset: str = "main", method: str = "pearson",
                      sample_size: Optional[int] = None, random_state: int = 0):
        return self.__explorer.explore_assoc(features=features, dataset=dataset, method=method,
                                             sample_size=sample_size, random_state=random_state)

    @_run_docs(ExploreAxes.run)
    @check_types
    def explore_axes(self, features=None, n_components: Optional[int] = None,
                     dataset: str = "main", sample_size: Optional[int] = None,
                     categorical_encoding: str = "ordinal", random_state: int = 0):
        return self.__explorer.explore_axes(features=features, n_components=n_components,
                                            dataset=dataset, sample_size=sample_size,
                                            categorical_encoding=categorical_encoding,
                                            random_state=random_state)

    @_run_docs(ExploreManifold.run)
    @check_types
    def explore_manifold(self, features=None, n_neighbors: int = 15, n_components: int = 2,
                         metric: str = "euclidean", dataset: str = "main",
                         sample_size: Optional[int] = None, categorical_encoding: str = "ordinal",
                         random_state: int = 0):
        return self.__explorer.explore_manifold(features=features, n_neighbors=n_neighbors,
                                                n_components=n_components, metric=metric,
                                                dataset=dataset, sample_size=sample_size,
                                                categorical_encoding=categorical_encoding,
                                                random_state=random_state)

    # -- preprocessing steps ---------------------------------------------------------

    @_run_docs(DataImputation.run)
    @check_types
    def impute_missing(self, features=None, dataset: str = "main", method: str = "mean",
                       fill_value=None, missing_values=np.nan, special_values=None,
                       add_indicators: bool = True):
        self.__preprocessing.impute_missing(features=features, dataset=dataset, method=method,
                                            fill_value=fill_value,
                                            missing_values=missing_values,
                                            special_values=special_values,
                                            add_indicators=add_indicators)

    @_run_docs(NumericalScaling.run)
    @check_types
    def scale_numerical(self, features=None, dataset: str = "main", method: str = "minmax",
                        minmax_range: Optional[tuple] = (0, 1), n_quantiles: int = 1000):
        self.__preprocessing.scale_numerical(features=features, dataset=dataset, method=method,
                                             minmax_range=minmax_range, n_quantiles=n_quantiles)

    @_run_docs(NumericalBinning.run)
    @check_types
    def bin_numerical(self, features=None, dataset: str = "main", method: str = "uniform",
                      bins=10):
        self.__preprocessing.bin_numerical(features=features, dataset=dataset, method=method,
                                           bins=bins)

    @_run_docs(CategoricalEncoding.run)
    @check_types
    def encode_categorical(self, features=None, dataset: str = "main", method: str = "ordinal",
                           target: Optional[str] = None):
        self.__preprocessing.encode_categorical(features=features, dataset=dataset,
                                                method=method, target=target)

    # -- preprocessing pipeline ------------------------------------------------------

    def _preprocess_data(self):
        """Preprocess raw data and extra raw data (if exist).

        Every extra data set, in the order of ``get_extra_data_list()``, is
        converted from its raw form with the fitted steps. The main data is
        converted by ``preprocess``.
        """
        for name in self.get_extra_data_list():
            raw = self.raw_extra_data[name]
            self._set_extra_data(name=name, data=self.__preprocessing.transform(raw))

    def get_preprocessor(self):
        """Get preprocessor.

        Returns
        -------
        Preprocessing
            The data set's own preprocessing pipeline (not a copy): changes made
            through it act on this data set.
        """
        return self.__preprocessing

    def reset_preprocess(self):
        """Remove all previous preprocess steps.

        The queued and fitted steps are dropped, and the main data and every
        extra data set go back to their raw form.
        """
        self.__preprocessing.reset()
        self._set_data()
        self._set_extra_data()

    def preprocess(self):
        """Preprocess the internal raw data and extra data based on existing settings.

        The queued steps are fitted in order on the raw main data, each on the
        output of the steps before it, and the result becomes the data set's
        preprocessed data; then every extra data set is converted with the
        fitted steps. A step that fails leaves the data and the steps as they
        were.
        """
        self.__preprocessing.preprocess(self.to_df(raw_data=True))
        self._preprocess_data()

    def transform(self, data):
        """Convert raw data to preprocessed data.

        Parameters
        ----------
        data : pd.DataFrame
            The raw data, e.g., ds.raw_data

        Returns
        -------
        pd.DataFrame of preprocessed data
        """
        return self.__preprocessing.transform(data)

    def inverse_transform(self, data):
        """Convert preprocessed data to raw data.

        Parameters
        ----------
        data : pd.DataFrame
            The preprocessed data, e.g., ds.data

        Returns
        -------
        pd.DataFrame of raw data
        """
        return self.__preprocessing.inverse_transform(data)

    # -- feature selection -----------------------------------------------------------

    @_run_docs(FeatureSelectCORR.run)
    @check_types(skip=("dataset", "method", "random_state"))
    @check_types(skip=("threshold",))
    def feature_select_corr(self, dataset: str = "train", method: str = "pearson",
                            threshold: float = 0.2, random_state: int = 0):
        return self.__feature_selection.feature_select_corr(dataset=dataset, method=method,
                                                            threshold=threshold,
                                                            random_state=random_state)

    @_run_docs(FeatureSelectBoostshuffle.run)
    @check_types(skip=("dataset", "n_repeats", "random_state"))
    @check_types(skip=("threshold",))
    def feature_select_boostshuffle(self, dataset: str = "train", n_repeats: int = 10,
                                    threshold: float = 0.1, random_state: int = 0):
        return self.__feature_selection.feature_select_boostshuffle(
            dataset=dataset, n_repeats=n_repeats, threshold=threshold, random_state=random_state)

    @_run_docs(FeatureSelectCondindep.run)
    @check_types(skip=("dataset", "n_fourier", "n_fourier2", "n_forwards", "random_state"))
    @check_types(skip=("threshold",))
    def feature_select_condindep(self, dataset: str = "train", threshold: float = 1e-6,
                                 n_fourier: int = 25, n_fourier2: int = 5, n_forwards: int = 2,
                                 random_state: int = 0):
        return self.__feature_selection.feature_select_condindep(
            dataset=dataset, threshold=threshold, n_fourier=n_fourier, n_fourier2=n_fourier2,
            n_forwards=n_forwards, random_state=random_state)

    # -- outlier detection -----------------------------------------------------------

    @_run_docs(ODPCA.run)
    @check_types(skip=("dataset", "method", "random_state"))
    @check_types(skip=("threshold", "cumulative_variance_threshold", "alpha"))
    def detect_outlier_eigenscore(self, dataset: str = "main", threshold: float = 0.99,
                                  cumulative_variance_threshold: float = 0.9,
                                  method: str = "mahalanobis", sparse_eigenscore: bool = False,
                                  alpha: float = 1.0, random_state: int = 0):
        return self.__outlier_detection.detect_outlier_eigenscore(
            dataset=dataset, threshold=threshold,
            cumulative_variance_threshold=cumulative_variance_threshold, method=method,
            sparse_eigenscore=sparse_eigenscore, alpha=alpha, random_state=random_state)

    @_run_docs(ODCutEnsemble.run)
    @check_types(skip=("dataset", "n_estimators"))
    @check_types(skip=("threshold",))
    def detect_outlier_cut_ensemble(self, dataset: str = "main", threshold: float = 0.99,
                                    n_estimators: int = 100):
        return self.__outlier_detection.detect_outlier_cut_ensemble(
            dataset=dataset, threshold=threshold, n_estimators=n_estimators)

    @_run_docs(ODClusterscore.run)
    @check_types(skip=("dataset", "method", "n_clusters", "random_state"))
    @check_types(skip=("threshold", "cluster_threshold"))
    def detect_outlier_clusterscore(self, dataset: str = "main", threshold: float = 0.99,
                                    method: str = "kmeans", n_clusters: int = 10,
                                    cluster_threshold: float = 0.1, use_weights: bool = False,
                                    random_state: int = 0):
        return self.__outlier_detection.detect_outlier_clusterscore(
            dataset=dataset, threshold=threshold, method=method, n_clusters=n_clusters,
            cluster_threshold=cluster_threshold, use_weights=use_weights,
            random_state=random_state)

    # -- sampling and drift ----------------------------------------------------------

    @_run_docs(SubsampleRandom.run)
    @check_types
    def subsample_random(self, dataset: str = "main", sample_size=0.2, shuffle: bool = True,
                         stratify: Optional[str] = None, random_state: int = 0):
        return self.__subsampling.subsample_random(dataset=dataset, sample_size=sample_size,
                                                   shuffle=shuffle, stratify=stratify,
                                                   random_state=random_state)

    @_run_docs(ShiftCheckTest.run)
    @check_types
    def shift_check_test(self, dataset1: str = "train", dataset2: str = "test", sample_idx1=None,
                         sample_idx2=None, name1: Optional[str] = None,
                         name2: Optional[str] = None, distance_metric: str = "PSI",
                         psi_method: str = "uniform", psi_bins: int = 10):
        arguments = {"dataset1": dataset1, "dataset2": dataset2, "sample_idx1": sample_idx1,
                     "sample_idx2": sample_idx2, "name1": name1, "name2": name2,
                     "distance_metric": distance_metric, "psi_method": psi_method,
                     "psi_bins": psi_bins}
        return self.__data_testing.run(**arguments)

    # -- fitted preprocessing ----------------------------------------------------------

    @check_types
    def save_preprocessing(self, path_or_buf: Union[str, os.PathLike], run_id: str):
        """Save the preprocessing steps to file.

        The queued and fitted steps are written to a ".pkl" file, which is then
        logged as an artefact of the MLflow run ``run_id`` (at the top level of
        its artefacts, under the file's base name). The local file stays.

        Parameters
        ----------
        path_or_buf : str or path
            The path of the file. ".pkl" is appended unless the path already
            ends in it. None writes "<data set name>.pkl" into the working
            directory.
        run_id : str
            The run id of mlflow.

        Raises
        ------
        TypeError
            When ``run_id`` is not a str, or ``path_or_buf`` neither None, a str
            nor a path. Nothing is written.
        ValueError
            When ``path_or_buf`` is None and the data set's name cannot be a
            file name in the working directory. Nothing is written.
        """
        default = "./" + str(self.name) + ".pkl"
        if path_or_buf is None:
            name = str(self.name)
            if (name.strip() in ("", ".", "..") or "/" in name or "\\" in name or ".." in name
                    or os.sep in name or (os.altsep and os.altsep in name)):
                raise ValueError("The data set name %r cannot name a file in the working "
                                 "directory; pass path_or_buf." % name)
            file_name = default
        else:
            if isinstance(path_or_buf, os.PathLike):
                path_or_buf = os.fspath(path_or_buf)
            if type(path_or_buf) is not str:
                raise type_error("path_or_buf", "str or path", path_or_buf)
            file_name = path_or_buf
        if not file_name.endswith(".pkl"):
            file_name = file_name + ".pkl"
        self.__preprocessing.save(file_name)
        with store_write_errors():
            log_run_files(self.mlflow_client, self.mlflow_client.get_run(run_id), file_name)

    def load_preprocessing(self, path_or_buf: Union[str, os.PathLike]):
        """Load preprocessing steps from a saved file.

        Parameters
        ----------
        path_or_buf : str or path
            The path to the file containing saved preprocessing steps, as
            ``save_preprocessing`` wrote it (".pkl" included). The file is a
            pickle: load only files that you trust.

        The loaded steps replace the data set's queued and fitted steps; the
        data set's data are not converted again (``preprocess`` refits the
        steps on this data set, ``transform`` applies them as they were
        fitted).

        Examples
        --------
        >>> ds.load_preprocessing("path/to/preprocessing.pkl")
        """
        self.__preprocessing.load(path_or_buf)
