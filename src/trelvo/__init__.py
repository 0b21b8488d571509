"""trelvo: build, test, explain and register machine-learning models on tabular data."""

import os as _os

__version__ = "0.1.0"

# The OpenMP thread teams of the fits the package starts (scikit-learn's
# boosting and k-means, torch) wait for work asleep instead of spinning. On a
# machine other jobs share, spinning team mates take the cores from the thread
# that holds the work, and a fit that takes a second alone can take minutes.
# The OpenMP runtime reads the setting when it loads, so it is made here,
# before any of those libraries is imported; a value already set is kept.
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

__all__ = ["__version__", "DataSet"]

# Names loaded on first use, so that ``import trelvo`` stays cheap: the data set
# object pulls in pandas, scikit-learn and MLflow.
_LAZY = {"DataSet": ("trelvo.data.frame_store", "FrameStore"),
         "TestSuite": ("trelvo.testsuite.audit_bench", "AuditBench"),
         "AuditBench": ("trelvo.testsuite.audit_bench", "AuditBench")}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module_name, attribute = _LAZY[name]
        value = getattr(importlib.import_module(module_name), attribute)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
