"""The base of the package's tests."""

import inspect
from typing import NamedTuple

import pandas as pd

from trelvo.testsuite.utils.arg_checks import check_rows, check_target_present
from trelvo.utils.constants import (CLASSIFICATION, CLASSIFICATION_METRIC_DEFAULT, REGRESSION,
                                    REGRESSION_METRIC_DEFAULT)
from trelvo.utils.threads import package_threads

__all__ = ["TestBase", "TestDispatcher", "PartitionNeed", "PARTITION_ARGUMENTS", "add_need",
           "check_partitions", "check_test_partitions", "run_arguments"]

# the arguments of a test's run that name a partition it reads
PARTITION_ARGUMENTS = ("dataset", "train_dataset", "test_dataset")


class PartitionNeed(NamedTuple):
    """What a run needs of one partition it reads."""

    rows: int = 1  # the fewest rows it works with
    target: bool = True  # whether it reads the target, which then must hold no missing value
    reason: str = ""  # why it needs that many rows, when more than one


def add_need(needs: dict, partition, rows: int = 1, target: bool = True, reason: str = ""):
    """Add a need of ``partition`` to ``needs`` (partition -> ``PartitionNeed``), in place.

    Needs of one partition combine: the larger row count (with its reason),
    and the target read if either reads it. A partition that is not a string
    is left out: the run refuses its type itself.
    """
    if not isinstance(partition, str):
        return needs
    old = needs.get(partition)
    if old is not None:
        if old.rows >= rows:
            rows, reason = old.rows, old.reason
        target = target or old.target
    needs[partition] = PartitionNeed(rows, target, reason)
    return needs


def check_partitions(dataset, needs: dict, what: str) -> None:
    """Refuse a partition of ``needs`` that is too small or whose read target has gaps.

    ``what`` names the test in the messages. Every partition is checked before
    the test does any work; a name the data set does not know is left to the
    test, which refuses it as before.
    """
    if not needs:
        return
    known = set(dataset.get_data_list())
    for partition, need in needs.items():
        if partition not in known:
            continue
        n_rows, target = dataset._partition_target(dataset=partition)
        check_rows(partition, n_rows, what, need.rows, need.reason)
        if need.target and target is not None:
            check_target_present(partition, target.name, int(pd.isna(target).sum()), what)


def run_arguments(func, kwargs):
    """The keywords of a call ``func(**kwargs)`` with ``func``'s defaults filled in, or None.

    None when the call does not bind; the call itself then refuses it.
    """
    try:
        bound = inspect.signature(func).bind(**kwargs)
    except TypeError:
        return None
    bound.apply_defaults()
    return dict(bound.arguments)


def check_test_partitions(test, what: str, kwargs) -> None:
    """Check the partitions that ``test.run(**kwargs)`` reads (``TestBase.partition_needs``).

    A test without ``partition_needs`` is run unchecked.
    """
    needs_of = getattr(test, "partition_needs", None)
    if needs_of is None:
        return
    arguments = run_arguments(test.run, kwargs)
    if arguments is not None:
        check_partitions(test.dataset, needs_of(arguments), what)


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

    # whether a run reads the target of the partitions it reads
    reads_target = True

    def partition_needs(self, arguments) -> dict:
        """Partition name -> ``PartitionNeed`` of a run with ``arguments``.

        ``arguments`` are the keywords of ``run`` with its defaults filled in.
        The dispatcher checks each partition named here before the run starts:
        it must have the rows needed and, where its target is read, no missing
        target value. Here every partition argument of ``run`` needs one row,
        and its target is read when ``reads_target`` is true; a test that needs
        more says so by overriding this method.
        """
        needs = {}
        for name in PARTITION_ARGUMENTS:
            if name in arguments:
                add_need(needs, arguments[name], target=self.reads_target)
        return needs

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
    models, for comparisons), checks the partitions the run will read
    (``check_test_partitions``), calls the test's ``run`` with the keywords
    given and returns the result unchanged. The run's BLAS/OpenMP pools and torch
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
            test = test_class(self.dataset, self.model)
            check_test_partitions(test, name, kwargs)
            return test.run(**kwargs)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = test_class.run.__doc__
    return method
