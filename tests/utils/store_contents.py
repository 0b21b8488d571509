"""What the store tests put in a store before they break it."""

import numpy as np

from trelvo.models import TrElasticNet
from trelvo.models.model_roster import ModelRoster
from trelvo.testsuite.audit_bench import AuditBench
from trelvo.utils.results import ValidationResult


def zoo_and_suite(ds, zoo_name="z"):
    """A zoo on ``ds`` with the model "m" registered, and a suite with the test "t0" registered."""
    zoo = ModelRoster(ds, name=zoo_name)
    x = np.arange(30.0).reshape(10, 3)
    zoo.add_model(TrElasticNet().fit(x, x[:, 0]), name="m")
    zoo.register("m")
    suite = AuditBench(name="suite")
    suite.register("t0", ValidationResult(key="k"))
    return zoo, suite
