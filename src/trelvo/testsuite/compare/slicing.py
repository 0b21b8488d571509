"""The shared road of the slicing comparisons: one binning, the same segments for every model.

A slicing comparison cuts one feature into segments once, from the residuals
of the first model, and runs a single-model slicing test for every model with
those bins ("precompute"). The models' runs share one segmentation of the
evaluated rows, so the segment codes and the grouping are computed once, not
once per model. Each model's segment table is put back in segment order, so
that row i of the joined table is segment i for every model.
"""

import contextlib

import numpy as np

from trelvo.testsuite.compare.utils import check_model_names
from trelvo.testsuite.diagnose.segment_score import _slicing_partition
from trelvo.testsuite.utils.partition_reads import model_output_key, sharing_reads
from trelvo.testsuite.utils.score_utils import float_labels, get_predict_func
from trelvo.testsuite.utils.segment_base import SlicingTestBase
from trelvo.testsuite.utils.slicing_utils import request_bins
from trelvo.utils.constants import CATEGORICAL, CLASSIFICATION, DATE, NUMERICAL, REGRESSION

__all__ = ["slicing_bins", "run_models", "segment_table", "segment_chart"]


def slicing_bins(test, feature, dataset, method, bins, n_estimators, shared=None,
                 counts=True):
    """The bins of ``feature`` from the first model's residuals on the subset ``dataset``.

    ``shared``: a ``SharedReads`` that the models' runs read from too; the
    subset is then read once (only the sliced column where it can, see
    ``_slicing_partition``) and the first model's prediction is kept for its
    run. ``counts`` as for ``get_slicing_bins``.
    """
    ds = test.dataset
    if not isinstance(feature, str):
        raise TypeError("A slicing comparison takes one feature name; got %s."
                        % type(feature).__name__)
    if feature not in ds.all_feature_names:
        raise ValueError("Feature '%s' is not in the data set." % feature)
    models = list(test.model)
    if not models:
        raise ValueError("There is no model to compare.")
    check_model_names(models)
    first = models[0]
    if shared is None:
        data = ds.get_data(dataset=dataset, active_sample=True, active_feature=False)
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        if ds.task_type == REGRESSION:
            prediction = np.asarray(first.predict(X))
        elif ds.task_type == CLASSIFICATION:
            prediction = np.asarray(first.predict_proba(X))[:, 1]
        else:
            raise ValueError("Unsupported task type %r." % (ds.task_type,))
    else:
        data, X, y, sample_weight = shared.get(
            ("partition", dataset, (feature,)),
            lambda: _slicing_partition(ds, dataset, "The slicing comparison", [feature]))
        if ds.task_type == REGRESSION:
            predict_func = get_predict_func(first, REGRESSION)
        elif ds.task_type == CLASSIFICATION:
            predict_func = get_predict_func(first, CLASSIFICATION,
                                            response_method="predict_proba")
        else:
            raise ValueError("Unsupported task type %r." % (ds.task_type,))
        prediction = shared.get(model_output_key(first, predict_func, dataset),
                                lambda: predict_func(X))
    residuals = float_labels(y)[0].ravel() - prediction.astype(float).ravel()
    return request_bins(ds, data, X, residuals, sample_weight, [feature], method, bins,
                        n_estimators, counts=counts)


def run_models(test, single_test, source, shared=None, **run_kwargs):
    """``single_test(dataset, model).run(**run_kwargs)`` for every model, keyed by model name.

    ``source`` names the rows the single-model runs evaluate; runs that
    evaluate the same rows share one segmentation. ``shared``: a
    ``SharedReads`` the runs take the subset, its bins and the predictions
    from (a single-model test that reads through one).
    """
    cache = {}
    results = {}
    for model in test.model:
        single = single_test(dataset=test.dataset, model=model)
        with single._sharing_segments(cache=cache, source=source), \
                (sharing_reads(single, shared) if shared is not None
                 else contextlib.nullcontext()):
            results[model.name] = single.run(**run_kwargs)
    return results


def segment_table(table):
    """A model's segment table in segment order, without "Weak" and "Threshold", renumbered."""
    table = table.sort_index()
    return table.drop(columns=[c for c in ("Weak", "Threshold") if c in table.columns]) \
        .reset_index(drop=True)


def segment_chart(test, feature, rows_by_model, score_key, threshold, metric,
                  count_key="Size", name=None):
    """The multi-model chart of one feature's segments: one series per model."""
    scores, labels = {}, {}
    ticks = counts = None
    for model_name, rows in rows_by_model.items():
        scores[model_name] = np.array([row[score_key] for row in rows], dtype=float)
        labels[model_name] = np.array([model_name] * len(rows))
        ticks = np.array([row["Segment"] for row in rows])
        counts = np.array([row[count_key] for row in rows], dtype=float)
    feature_type = test.dataset.all_feature_types[test.dataset.all_feature_names.index(feature)]
    arguments = dict(scores=scores, counts=counts, labels=labels, threshold=threshold,
                     feature_name=feature, name=test.name if name is None else name,
                     metric=metric)
    if feature_type == CATEGORICAL:
        return SlicingTestBase._visualize_1D_categorical_multi(ticks=ticks.astype(str), **arguments)
    if feature_type in (NUMERICAL, DATE):
        return SlicingTestBase._visualize_1D_numerical_multi(ticks=ticks, **arguments)
    raise ValueError("Slicing supports numerical, categorical and date features; %r is %r."
                     % (feature, feature_type))

