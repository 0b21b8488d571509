"""trelvo: build, test, explain and register machine-learning models on tabular data."""

__version__ = "0.1.0"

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
