"""Profile of one feature across the local linear models of a ReLU network."""

import numpy as np

import figvane as mc
from trelvo.utils.results import ValidationResult
from trelvo.utils.typecheck import check_types

__all__ = ["TextmodelLens"]

# Local models whose samples spread the feature less than this are not drawn.
_MIN_SPREAD = 1e-5


def _percent_text(importance) -> str:
    """``importance`` in percent, two decimals at most, shortest form with a decimal point."""
    return repr(round(float(importance) * 100, 2))


class TextmodelLens:
    """Report of one feature's contribution within each local linear model.

    Mixed into the interpreter of ReLU networks, which provides ``dataset``,
    ``model`` (its ``name``) and the hooks ``get_llm_statistics(X, y)`` and
    ``calculate_fi(X)``.
    """

    @check_types
    def run_textmodel_lens(self, feature: str, dataset: str = "test", nllms: int = 30):
        """One feature's contribution within each of the network's local linear models.

        For each charted local model (the first ``nllms`` in the interpreter's
        order) the line chart shows the feature's contribution, its weight
        times its value centred over the model's own samples, against the
        value: a straight line through height 0 whose slope is the weight.
        Beside it, one density curve per model shows where its samples lie.
        Models whose samples spread the feature by less than 1e-5 (a single
        sample, or a constant value) are left out. The title gives the
        feature's overall importance in percent.

        Parameters
        ----------
        feature : str
            The feature to profile, one of the data set's feature names.
        dataset : str, default "test"
            The split to read: "main", "train", "test" or the name of an extra
            data set.
        nllms : int, default 30
            The largest number of local models to draw, at least 0.

        Returns
        -------
        ValidationResult
            - key: "textmodel_lens"
            - data: the data set's name
            - model: the model's name
            - inputs: {"dataset", "feature", "nllms"} as given
            - value: {"feature": feature, "sample_idx_by_llms": the row
              positions of every local model's samples, "feature_names":
              feature names, "feature_importance": their importances}
            - options: the figure of the line and density charts, or None
              when no local model can be drawn

        Raises
        ------
        TypeError
            An argument of the wrong type; nothing is read.
        ValueError
            ``nllms`` below 0, or a ``feature`` that is not a feature of the
            data set.

        Examples
        --------
        >>> result = ts.interpret_textmodel_lens(feature="age")
        >>> result.plot()
        """
        if nllms < 0:
            raise ValueError("nllms must be at least 0")
        inputs = {"dataset": dataset, "feature": feature, "nllms": nllms}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        feature_names = self.dataset.feature_names
        if feature not in feature_names:
            raise ValueError("Feature '%s' is not a feature of the data set; its features are %s."
                             % (feature, list(feature_names)))
        fidx = feature_names.index(feature)
        host_count, all_bias_weight, sample_idx_by_llms, _, _, _ = self.get_llm_statistics(X, y)
        if type(host_count) is not int:
            raise TypeError("get_llm_statistics must give the number of local models as an int, "
                            "got %s." % type(host_count).__name__)
        fi_names, fi_importance = self.calculate_fi(X)
        value = {"feature": feature, "sample_idx_by_llms": sample_idx_by_llms,
                 "feature_names": fi_names, "feature_importance": fi_importance}
        options = self._visualize_textmodel_lens(
            X=X, fidx=fidx, feature_names=fi_names, sample_idx_by_llms=sample_idx_by_llms,
            all_weights=np.asarray(all_bias_weight)[:, 1:], feature_importance=fi_importance,
            nllms=min(host_count, nllms))
        return ValidationResult(key="textmodel_lens", data=self.dataset.name,
                                model=self.model.name, inputs=inputs, value=value,
                                options=options)

    @staticmethod
    def _visualize_textmodel_lens(X, fidx, feature_names, sample_idx_by_llms, all_weights,
                                  feature_importance, nllms):
        """Line and density charts of feature ``fidx`` over local models 0 .. nllms - 1.

        Returns the figure's configuration, or None when no model has points to draw.
        """
        xx_all, xx_label, yy_all = [], [], []
        for k in range(nllms):
            xx = np.asarray(X[sample_idx_by_llms[k], fidx], dtype=float)
            weight = all_weights[k, fidx]
            if xx.size == 0:
                continue
            yy = xx * weight
            yy = yy - yy.mean()
            tmpidx = np.argsort(xx)
            if np.std(xx) < _MIN_SPREAD:
                continue
            try:
                points = (xx[tmpidx], yy[tmpidx], [k] * xx.size)
            except (IndexError, TypeError, ValueError):
                continue
            xx_all.append(points[0])
            yy_all.append(points[1])
            xx_label.extend(points[2])
        if not xx_label:
            return None
        xx_all = np.concatenate(xx_all)
        yy_all = np.concatenate(yy_all)

        line = mc.lineplot(xx_all, yy_all, label=xx_label, symbol="circle")
        density = mc.kdeplot(x=xx_all, label=xx_label, common_norm=False)
        xmin, xmax = np.min(xx_all), np.max(xx_all)
        line.set_xaxis(lim=(xmin, xmax), axis_type="value")
        density.set_xaxis(lim=(xmin, xmax), axis_type="value")
        # Ten units across, one down: the lines on the left seven, the densities on the right two.
        figure = mc.SubPlots([line, density], subplots_grid=[10, 1],
                             subplots_position=[[[0, 7], [0, 1]], [[8, 10], [0, 1]]])
        figure.set_title("LLM Feature Importance of " + str(feature_names[fidx]) + ": "
                         + _percent_text(feature_importance[fidx]) + "%", fontsize=15)
        return figure.render()
