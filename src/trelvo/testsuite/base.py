"""The base of the package's tests."""

from trelvo.utils.constants import (CLASSIFICATION, CLASSIFICATION_METRIC_DEFAULT, REGRESSION,
                                    REGRESSION_METRIC_DEFAULT)
from trelvo.utils.threads import package_threads

__all__ = ["TestBase", "TestDispatcher"]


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

    def default_metric(self, metric):
        """``metric``, or when it is None the default metric of the data set's task.

        A task type other than regression and classification leaves None.
        """
        if metric is None:
            task_type = self.dataset.task_type
            if task_type == REGRESSION:
                return self.REGRESSION_METRIC_DEFAULT
            if task_type == CLASSIFICATION:
                return self.CLASSIFICATION_METRIC_DEFAULT
        return metric


class TestDispatcher:
    """Runs the tests of one family by method name.

    A subclass sets ``tests``, its one table from method name to test class;
    a method is generated for every row when the subclass is created. Calling
    it builds the test on the dispatcher's data set and model (the list of
    models, for comparisons), calls the test's ``run`` with the keywords given
    and returns the result unchanged. The run's BLAS/OpenMP pools and torch
    use the package's thread count (``trelvo.utils.threads.package_threads``).
    """

    __test__ = False

    tests = {}

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name, test_class in cls.tests.items():
            setattr(cls, name, _dispatch_method(name, test_class))


def _dispatch_method(name, test_class):
    def method(self, **kwargs):
        with package_threads():
            return test_class(self.dataset, self.model).run(**kwargs)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = test_class.run.__doc__
    return method
