"""Every tuner lists why a candidate failed, and names the first failure when all fail."""

import numpy as np
import pytest

from trelvo.models.tune.fullgrid import ModelTuneFullgrid
from trelvo.models.tune.optuna import ModelTuneOptuna
from trelvo.models.tune.swarmtune import ModelTunePSO

from .conftest import BEST_DEPTH, tree_model

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.FitFailedWarning",
                                        "ignore:One or more of the test scores are non-finite:UserWarning")

REASON = r"\S*InvalidParameterError: The 'max_depth' parameter .* Got (0|-\d) instead\."


def _grid(ds, depths):
    return ModelTuneFullgrid(ds, tree_model(False)).run({"max_depth": list(depths)}, cv=3)


def _optuna(ds, depths):
    return ModelTuneOptuna(ds, tree_model(False)).run(
        {"max_depth": list(depths)}, n_iter=8, sampler="random", sampler_args={"seed": 0}, cv=3)


def _swarm(ds, depths):
    return ModelTunePSO(ds, tree_model(False)).run(
        {"max_depth": (min(depths), max(depths))}, param_types={"max_depth": "int"}, n_iter=2,
        n_particles=4, cv=3, random_state=3)


TUNERS = [_grid, _optuna, _swarm]


@pytest.mark.parametrize("tune", TUNERS, ids=["grid", "optuna", "swarm"])
def test_a_failed_candidate_is_listed_with_its_reason_and_ranks_last(regression_steps, tune):
    result = tune(regression_steps, [-1, 0, BEST_DEPTH])
    table = result.table
    assert table.columns[-1] == "fit_error"
    failed = table["max_depth"] < 1
    assert 0 < failed.sum() < len(table)
    assert table.loc[failed, "MSE"].isna().all() and table.loc[~failed, "MSE"].notna().all()
    assert table.loc[failed, "fit_error"].str.fullmatch(REASON).all()
    assert table.loc[~failed, "fit_error"].isna().all()
    assert not failed.iloc[:(~failed).sum()].any()  # the failures come last
    reasons = result.value["fit_error"]
    assert [r is None for r in reasons] == list(np.asarray(result.value["param_max_depth"]) >= 1)


@pytest.mark.parametrize("tune", TUNERS, ids=["grid", "optuna", "swarm"])
def test_a_search_in_which_every_candidate_fails_names_the_first_failure(regression_steps, tune):
    with pytest.raises(ValueError, match=r"(?i)the first failure: .*'max_depth' parameter .* Got "
                                         r"(0|-\d) instead"):
        tune(regression_steps, [-2, 0])
