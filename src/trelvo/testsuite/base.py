"""The base of the package's tests."""

from trelvo.utils.constants import CLASSIFICATION_METRIC_DEFAULT, REGRESSION_METRIC_DEFAULT

__all__ = ["TestBase"]


class TestBase:
    """A test built on a data set and a model (or a list of models for comparisons).

    Subclasses set their result ``key`` and expose one ``run``. The default
    metric names are class attributes, read through the test object when a
    ``metric`` argument is None.
    """

    __test__ = False  # not a pytest test class, whatever its name says

    REGRESSION_METRIC_DEFAULT = REGRESSION_METRIC_DEFAULT
    CLASSIFICATION_METRIC_DEFAULT = CLASSIFICATION_METRIC_DEFAULT

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
