"""One thread count for the engine, torch and the BLAS/OpenMP pools: the setting, else the affinity."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch
from threadpoolctl import threadpool_info, threadpool_limits

from trelvo import _core
from trelvo.models.glmtree import branchnet
from trelvo.models.glmtree.branchnet import BoostGLMTreeModule, TrBranchnetRegressor
from trelvo.testsuite.base import TestBase, TestDispatcher
from trelvo.utils.threads import package_threads, thread_count, torch_threads

AFFINITY = len(os.sched_getaffinity(0))


def pool_threads(user_api):
    return {entry["num_threads"] for entry in threadpool_info() if entry["user_api"] == user_api}


@pytest.mark.parametrize("value, expected", [
    ("3", 3), ("1", 1), (" 5 ", 5), ("007", 7), ("99999", 1024), ("", AFFINITY), (None, AFFINITY)])
def test_the_setting_else_the_affinity(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("TRELVO_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("TRELVO_NUM_THREADS", value)
    assert thread_count() == _core.default_thread_count() == expected


@pytest.mark.parametrize("value", ["0", "-2", "abc", "4.5", "2e3", "+-1", "3 4"])
def test_a_setting_that_is_not_a_positive_count_is_refused(monkeypatch, value):
    monkeypatch.setenv("TRELVO_NUM_THREADS", value)
    with pytest.raises(ValueError, match="TRELVO_NUM_THREADS must be a positive integer"):
        thread_count()
    # a kernel left to its default count refuses it too; an explicit count needs no default
    ids = np.zeros((3, 2), dtype=np.int32)
    with pytest.raises(ValueError, match="TRELVO_NUM_THREADS"):
        _core.leaf_hamming(ids, ids)
    assert _core.leaf_hamming(ids, ids, n_threads=2).shape == (3, 3)


def test_torch_and_the_pools_follow_the_setting_inside_the_block_only(monkeypatch):
    monkeypatch.setenv("TRELVO_NUM_THREADS", "3")
    before = torch.get_num_threads()
    with threadpool_limits(limits=2):
        with package_threads() as n:
            assert n == 3
            assert pool_threads("openmp") <= {3} and pool_threads("blas") <= {3}
            assert torch.get_num_threads() == 3
        assert pool_threads("openmp") <= {2} and pool_threads("blas") <= {2}
    assert torch.get_num_threads() == before
    with pytest.raises(RuntimeError):
        with torch_threads(2):
            assert torch.get_num_threads() == 2
            raise RuntimeError
    assert torch.get_num_threads() == before


def test_the_neural_tree_trains_and_certifies_on_the_setting(monkeypatch):
    seen = []
    real_forward = BoostGLMTreeModule.forward

    def forward(self, *args, **kwargs):
        seen.append(torch.get_num_threads())
        return real_forward(self, *args, **kwargs)

    monkeypatch.setattr(BoostGLMTreeModule, "forward", forward)
    # The certificate's small batches run on one thread by their own rule; here every batch
    # is large enough for the package's count, so that all of the model's work follows it.
    monkeypatch.setattr(branchnet, "CERTIFY_SERIAL_SIZE", 0)
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(200, 2))
    y = 2 * X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=200)
    torch.set_num_threads(1)
    try:
        monkeypatch.setenv("TRELVO_NUM_THREADS", "3")
        model = TrBranchnetRegressor(feature_names=["a", "b"], n_estimators=5, nn_max_epochs=3,
                                     mono_increasing_list=["a"]).fit(X, y)
        assert seen and set(seen) == {3}
        assert torch.get_num_threads() == 1
        seen.clear()
        monkeypatch.setenv("TRELVO_NUM_THREADS", "2")
        model.certify_mono(n_samples=500)
        model.predict(X)
        assert seen and set(seen) == {2}
    finally:
        torch.set_num_threads(1)


def test_a_suite_test_runs_its_pools_on_the_setting(monkeypatch):
    seen = {}

    class Probe(TestBase):
        def run(self, **kwargs):
            seen.update(openmp=pool_threads("openmp"), blas=pool_threads("blas"),
                        torch=torch.get_num_threads(), kwargs=kwargs)
            return "result"

    class Dispatcher(TestDispatcher):
        tests = {"probe": Probe}

    monkeypatch.setenv("TRELVO_NUM_THREADS", "2")
    assert Dispatcher(None, None).probe(alpha=1) == "result"
    assert seen == {"openmp": {2}, "blas": {2}, "torch": 2, "kwargs": {"alpha": 1}}


CHILD = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    import torch
    from trelvo import _core
    from trelvo.models.glmtree.branchnet import BoostGLMTreeModule, TrBranchnetRegressor
    from trelvo.utils.threads import thread_count

    seen = set()
    real_forward = BoostGLMTreeModule.forward
    def forward(self, *args, **kwargs):
        seen.add(torch.get_num_threads())
        return real_forward(self, *args, **kwargs)
    BoostGLMTreeModule.forward = forward
    X = np.random.default_rng(0).uniform(-1, 1, size=(100, 2))
    TrBranchnetRegressor(feature_names=["a", "b"], n_estimators=3, nn_max_epochs=2).fit(X, X[:, 0])
    print(json.dumps({"cpus": sorted(os.sched_getaffinity(0)), "package": thread_count(),
                      "engine": _core.default_thread_count(), "torch_fit": sorted(seen)}))
""")


@pytest.mark.skipif(AFFINITY < 3, reason="needs at least three CPUs to reduce the mask to two")
@pytest.mark.parametrize("setting, expected", [(None, 2), ("3", 3)])
def test_under_a_reduced_affinity_mask(setting, expected):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    env = {k: v for k, v in os.environ.items() if k != "TRELVO_NUM_THREADS"}
    if setting is not None:
        env["TRELVO_NUM_THREADS"] = setting
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus), timeout=300, check=True)
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["cpus"] == cpus
    assert report["package"] == report["engine"] == expected
    assert report["torch_fit"] == [expected]


@pytest.mark.parametrize("setting, expected", [(None, "PASSIVE"), ("ACTIVE", "ACTIVE")])
def test_openmp_teams_wait_asleep_unless_told_otherwise(setting, expected):
    env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    if setting is not None:
        env["OMP_WAIT_POLICY"] = setting
    code = "import os, trelvo; print(os.environ.get('OMP_WAIT_POLICY'))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120, check=True)
    assert out.stdout.strip() == expected


LATE_POOL_CHILD = textwrap.dedent("""
    import json
    from threadpoolctl import threadpool_info
    from trelvo import _core
    from trelvo.utils.threads import package_threads

    def openmp():
        return sorted({p["num_threads"] for p in threadpool_info() if p["user_api"] == "openmp"})

    stamp = _core.loaded_objects_stamp()
    with package_threads(3):
        before = openmp()
    import sklearn.ensemble  # brings an OpenMP runtime loaded after the first block
    with package_threads(2):
        inside = openmp()
    print(json.dumps({"before": before, "inside": inside,
                      "moved": _core.loaded_objects_stamp() != stamp}))
""")


def test_a_pool_loaded_after_an_earlier_block_is_limited_too():
    out = subprocess.run([sys.executable, "-c", LATE_POOL_CHILD], capture_output=True, text=True,
                         timeout=300, check=True)
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["before"] == [] and report["moved"]
    assert report["inside"] == [2]
