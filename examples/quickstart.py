"""trelvo quickstart: the main road from data to models, diagnostics and their report.

Run with `make demo`. Files are written to examples/output/, the MLflow store to
examples/output/mlflow unless MLFLOW_HOME is set. The exit status is 1 when the
report does not draw in headless Chromium or a reloaded result differs.
"""

import os
import pathlib
import sys
import time
from urllib.parse import urlsplit

import numpy as np
from sklearn.neural_network import MLPClassifier

import figvane as mc
from trelvo import _core
from trelvo import AuditBench, DataSet
from trelvo.models import (TrBranchnetRegressor, TrLogisticRegression, TrMoERegressor,
                           TrXGBClassifier)
from trelvo.models.model_roster import ModelRoster
from trelvo.models.wrappers.sklearn import TrSKLearnClassifier
from trelvo.testsuite.utils.score_utils import get_scorer_funcs
from trelvo.utils.constants import CLASSIFICATION_METRICS
from trelvo.utils.results import ValidationResult

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")


def drift_result() -> ValidationResult:
    """Compare two periods of synthetic data and keep the findings as a result."""
    rng = np.random.default_rng(0)
    features = ["temperature", "humidity", "wind", "hour", "weekday"]
    before = rng.normal(size=(2000, len(features)))
    after = rng.normal(size=(2000, len(features)))
    after[:, 0] += 0.8  # a planted drift in temperature
    after[:, 2] *= 1.5  # and a wider spread of wind

    energy = {name: _core.energy_distance(np.ascontiguousarray(before[:, [j]]),
                                          np.ascontiguousarray(after[:, [j]]))
              for j, name in enumerate(features)}
    overall = _core.energy_distance(before, after)
    ranked = sorted(energy, key=energy.get)

    bars = mc.barplot(x=ranked, y=[round(energy[k], 4) for k in ranked], orient="horizontal")
    bars.set_title("Energy distance by feature")
    bars.set_xaxis(axis_name="Energy distance")

    grid = np.linspace(-4, 5, 60)
    curves = mc.lineplot(x=np.concatenate([grid, grid]).tolist(),
                         y=np.concatenate([np.mean(before[:, 0][:, None] <= grid, axis=0),
                                           np.mean(after[:, 0][:, None] <= grid, axis=0)]).tolist(),
                         label=["before"] * len(grid) + ["after"] * len(grid))
    curves.set_title("Empirical distribution of temperature")
    curves.set_xaxis(axis_name="temperature")
    curves.set_yaxis(axis_name="share of samples")
    curves.set_legend()

    return ValidationResult(
        key="data_drift_demo", data="synthetic periods",
        inputs={"n_samples": 2000, "features": features},
        value={"energy_distance": energy, "overall": overall},
        options={"summary": bars.render(), "temperature": curves.render()})


def load_and_register():
    """Load a built-in data set, describe its columns, split it, explore and register it."""
    ds = DataSet(name="SimuCredit")
    ds.load("SimuCredit")
    ds.set_target("Approved")
    ds.set_protected_features(["Gender", "Ethnicity"])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    print("SimuCredit: %d rows, task %s, %d features; train part %s" %
          (ds.shape[0], ds.task_type, ds.n_features, X.shape))
    print(ds.summary().table["numerical"][["missing", "mean", "max"]])

    drift = ds.shift_check_test(dataset1="train", dataset2="test", distance_metric="PSI")
    print("Drift table (PSI, train vs test):",
          ", ".join("%s=%.4f" % kv for kv in list(drift.value["Distance_Scores"].items())[:5]))
    outliers = ds.detect_outlier_cut_ensemble(dataset="main")
    print("Outlier detector: %s" % outliers.key)
    outliers.plot_save(file_name=os.path.join(OUTPUT, "outliers"), format="html")

    ds.impute_missing(features=["Savings"])
    ds.scale_numerical(method="standardize")
    ds.preprocess()
    client = ds.mlflow_client
    experiment = client.get_experiment_by_name("quickstart-preprocessing")
    experiment_id = (experiment.experiment_id if experiment
                     else client.create_experiment("quickstart-preprocessing"))
    run_id = client.create_run(experiment_id).info.run_id
    path = os.path.join(OUTPUT, "SimuCredit_preprocessing")
    ds.save_preprocessing(path, run_id)
    client.set_terminated(run_id)
    fresh = DataSet()
    fresh.load_preprocessing(path + ".pkl")
    rows = ds.raw_data.iloc[:5]
    print("Reloaded preprocessing gives the same rows:",
          fresh.transform(rows).equals(ds.transform(rows)))

    ds.register(name="SimuCredit_quickstart", override=True)
    registered = ds.list_registered_data("SimuCredit_quickstart")
    print("Registered:", registered["Name"].tolist(),
          "splits", registered["Tags"].iloc[0]["data_splits"])
    return ds


def fit_and_score(ds) -> list:
    """Fit two models on the training part, score them on the test part and return them."""
    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    X_test, y_test, _ = ds.get_X_y_data(dataset="test")
    models = [TrXGBClassifier(max_depth=3, n_estimators=200),
              TrLogisticRegression(name="Logistic-Regression", feature_names=ds.feature_names,
                                   feature_types=ds.feature_types, solver="newton-cholesky")]
    scores = {}
    for model in models:
        model.fit(X_train, y_train.ravel())
        row = {}
        for metric in CLASSIFICATION_METRICS:
            _, score, predict = get_scorer_funcs(model, metric)
            row[metric] = round(float(score(y=y_test.ravel(), prediction=predict(X_test))), 4)
        scores[model.name] = row
    print("Test scores:")
    for name, row in scores.items():
        print("  %-22s %s" % (name, "  ".join("%s=%.4f" % kv for kv in row.items())))
    return models


def model_zoo(ds):
    """Train two models together, rank them, register both and reload one."""
    zoo = ModelRoster(ds, name="quickstart-zoo")
    zoo.add_model(TrXGBClassifier(max_depth=3, n_estimators=100), name="xgb")
    zoo.add_model(TrLogisticRegression(feature_names=ds.feature_names,
                                       feature_types=ds.feature_types,
                                       solver="newton-cholesky"), name="logistic")
    zoo.train_all()
    board = zoo.leaderboard(order_by="test AUC", ascending=False)
    scores = board[[c for c in board.columns if c.startswith(("train", "test"))]]
    print(scores.astype(float).round(4).to_string())
    zoo.register("xgb")
    zoo.register("logistic")
    listing = zoo.list_registered_models()
    print("Registered models:", list(zip(listing["Name"], listing["Version"])))
    model = zoo.load_registered_model("xgb")
    X_test, y_test, _ = ds.get_X_y_data(dataset="test")
    print("Reloaded %s, test accuracy %.4f" %
          (model.name, float(np.mean(model.predict(X_test) == y_test.ravel()))))
    return model


def diagnose(ds, model) -> tuple:
    """Run the diagnostics through the test suite; unreliable samples go to the drift test."""
    ts = AuditBench(ds, model, name="quickstart")
    accuracy = ts.diagnose_accuracy_table()
    print("Accuracy table:")
    print(accuracy.table.round(4).to_string())

    residuals = ts.diagnose_residual_analysis(sample_size=500)
    largest = {feature: float(table["Mean"].abs().max())
               for feature, table in residuals.table.items()}
    feature = max(largest, key=largest.get)
    print("Residual analysis of %d features; largest binned mean residual: %s (%.4f)"
          % (len(largest), feature, largest[feature]))

    # SimuCredit's planted weak region: thin files (low Savings) have noisy labels
    slicing = ts.diagnose_segment_score(features="Savings", method="quantile", bins=6)
    weak = slicing.table[slicing.table["Weak"]]
    print("Slicing Savings by AUC: %d of %d segments at or below the test AUC %.4f, weakest first:"
          % (len(weak), len(slicing.table), slicing.value[0]["Threshold"]))
    print(weak.head(3).round(4).to_string())
    weak_found = bool(slicing.table.index[0] == 0)
    print("The weakest segment is the lowest Savings bin (the thin files): %s" % weak_found)

    robustness = ts.diagnose_robustness(noise_levels=(0.1, 0.2), n_repeats=5)
    print("Robustness, mean AUC by noise level:",
          ", ".join("%s=%.4f" % kv for kv in robustness.table.mean().items()))

    reliability = ts.diagnose_reliability(alpha=0.1)
    print("Reliability:", reliability.table.round(4).to_dict("records")[0])
    drift = ds.shift_check_test(**reliability.value["data_info"])
    print("Unreliable vs remaining samples, largest PSI:",
          ", ".join("%s=%.4f" % kv for kv in list(drift.value["Distance_Scores"].items())[:3]))

    resilience = ts.diagnose_resilience()
    worst, whole = resilience.table.iloc[0], resilience.table.iloc[-1]
    print("Resilience: AUC %.4f on the worst %d%% of test samples, %.4f on all of them"
          % (worst["Score"], round(100 * worst["Alpha"]), whole["Score"]))

    clusters = ts.diagnose_error_groups(n_clusters=5, sample_size=1000)
    print("Residual clusters, worst first:")
    print(clusters.table.round(4).to_string())
    return ts, {"diagnose_accuracy_table": accuracy, "diagnose_error_groups": clusters,
                "diagnose_segment_score": slicing}, weak_found


def compare(ds, models, feature) -> bool:
    """Set the two models side by side and save the comparison charts."""
    ts = AuditBench(ds, models=models, name="quickstart-compare")
    accuracy = ts.compare_accuracy_table()
    auc = accuracy.table.xs("AUC", axis=1, level=1)
    print("Compared models, test AUC:", ", ".join("%s=%.4f" % (name, auc.loc["test", name])
                                                  for name in auc.columns))
    robustness = ts.compare_robustness(noise_levels=(0.1, 0.3), n_repeats=3)
    slicing = ts.compare_segment_score(features=feature, method="quantile", bins=8)
    weakest = {name: min(rows, key=lambda r: r["AUC"] if r["AUC"] == r["AUC"] else 1)["Segment"]
               for name, rows in slicing.value.items()}
    print("Weakest %s segment by model:" % feature,
          ", ".join("%s %s" % kv for kv in weakest.items()))
    saved = []
    for result in (accuracy, robustness, slicing):
        base = os.path.join(OUTPUT, result.key)
        result.plot_save(file_name=base, format="html")
        saved.append(result.key)
    print("Comparison charts saved:", ", ".join(saved))
    return len(saved) == 3


def explain(ds, model) -> bool:
    """Explain the fitted model: the planted hinge, the planted interaction, one row's SHAP."""
    ts = AuditBench(ds, model, name="quickstart-explain")
    pdp = ts.explain_depcurve(features="Utilization", sample_size=2000)
    effect = pdp.value["Effect"]
    half = len(effect) // 2
    drop_low, drop_high = effect[0] - effect[half], effect[half] - effect[-1]
    print("Partial dependence of Utilization: falls by %.4f over its lower half and by %.4f "
          "over its upper half (the planted hinge)" % (drop_low, drop_high))
    ale = ts.explain_ale(features="Utilization", sample_size=2000)
    local = ale.value["Utilization"]["Effect"]
    middle = len(local) // 2
    ale_low, ale_high = local[0] - local[middle], local[middle] - local[-1]
    print("Accumulated local effect of Utilization: falls by %.4f over its lower half and by "
          "%.4f over its upper half" % (ale_low, ale_high))
    features = ("Inquiries", "OpenAccounts", "HomeLoan", "Savings", "Utilization")
    interplay = ts.explain_interplay(features=features, sample_size=1000, grid_resolution=8)
    table = interplay.table.stack()
    pair = table.idxmax()
    print("Strongest interaction (H-statistic): %s & %s (H^2 = %.4f)" % (pair[0], pair[1],
                                                                       table.max()))
    shap = ts.explain_shap(sample_index=0, baseline_sample_size=100)
    top = shap.table.reindex(shap.table["Effect"].abs().sort_values(ascending=False).index)
    print("SHAP of test row 0, largest contributions:",
          ", ".join("%s=%.4f" % (n, e) for n, e in zip(top["Name"][:3], top["Effect"][:3])))
    for result in (pdp, ale, interplay, shap):
        result.plot_save(file_name=os.path.join(OUTPUT, result.key), format="html")
    partner = interplay.table["OpenAccounts"].idxmax()
    print("OpenAccounts interacts most with %s (the planted pair is Inquiries x OpenAccounts)"
          % partner)
    found = drop_high > drop_low and ale_high > ale_low and partner == "Inquiries"
    print("The planted hinge and interaction are found: %s" % found)
    return found


def interpret(ds, logistic) -> bool:
    """Read the logistic model's coefficients and one row's contributions, then the local
    linear models of a ReLU network fitted on the same data."""
    ts = AuditBench(ds, logistic, name="quickstart-interpret")
    coefs = ts.interpret_coef()
    top = coefs.table.reindex(coefs.table["Coefficients"].abs()
                              .sort_values(ascending=False).index)
    print("Logistic coefficients, largest first:",
          ", ".join("%s=%.4f" % row for row in top.head(4).itertuples(index=False)))
    local = ts.interpret_pointwise_imp(sample_index=0, centered=False)
    X_test, _, _ = ds.get_X_y_data(dataset="test")
    margin = local.table["Importance"].sum() + logistic.intercept_[0]
    exact = bool(np.isclose(margin, logistic.decision_function(X_test[:1])[0]))
    print("Contributions of test row 0 plus the intercept give its log-odds %.4f: %s"
          % (margin, exact))

    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    network = MLPClassifier(hidden_layer_sizes=(16, 8), max_iter=200, early_stopping=True,
                            random_state=0).fit(X_train, y_train.ravel())
    mlp = TrSKLearnClassifier(network, name="ReLU-MLP")
    ts.set_model(mlp)
    summary = ts.interpret_llm_summary()
    print("The ReLU network applies %d local linear models to the %d test rows; the largest "
          "covers %d" % (len(summary.table), len(X_test), summary.table["Count"].iloc[0]))
    importance = ts.interpret_fi()
    strongest = importance.table.sort_values("Score").iloc[-1]
    print("Most important feature for the network (local linear contributions): %s (%.4f)"
          % (strongest["Name"], strongest["Score"]))
    lens = ts.interpret_textmodel_lens()  # profiles the most important feature
    pointwise = ts.interpret_pointwise_linear(sample_index=0, centered=False)
    log_odds = pointwise.table["Importance"].sum()
    region = next(k for k, rows in enumerate(lens.value["sample_idx_by_llms"]) if 0 in rows)
    log_odds += summary.table["Bias"].iloc[region]
    probability = network.predict_proba(X_test[:1])[0, 1]
    reproduced = bool(np.isclose(1 / (1 + np.exp(-log_odds)), probability))
    print("Test row 0's local linear model reproduces the network's probability %.4f: %s"
          % (probability, reproduced))
    for result in (coefs, local, summary, lens):
        result.plot_save(file_name=os.path.join(OUTPUT, result.key), format="html")
    return exact and reproduced and strongest["Name"] == "Utilization"


def read_trees(ds, model) -> bool:
    """Read a depth-two boosted model into effects, check them, draw the planted ones, and
    interpret the residuals of ``model``."""
    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    X_test, _, _ = ds.get_X_y_data(dataset="test")
    boosted = TrXGBClassifier(max_depth=2, n_estimators=200, name="XGB-depth-2")
    boosted.fit(X_train, y_train.ravel())
    ts = AuditBench(ds, boosted, name="quickstart-trees")
    importance = ts.interpret_ei()  # reads the trees into effects on the training rows
    ranked = importance.table.sort_values("Importance", ascending=False)
    print("Effects of the boosted model, largest first:",
          ", ".join("%s=%.4f" % row for row in ranked.head(4).itertuples(index=False)))
    effects = boosted.trelvo_effects_
    total = np.full(len(X_test), boosted.trelvo_intercept_)
    for entry in list(effects["main_effect"].values()) + list(effects["interaction"].values()):
        fidx = entry["fidx"][0] if len(entry["fidx"]) == 1 else entry["fidx"]
        total += boosted.predict_effect(fidx=fidx, X=X_test)
    sums_back = bool(np.allclose(total, boosted.decision_function(X_test), atol=1e-4))
    print("Intercept plus %d main effects and %d interactions give back the model's log-odds "
          "on the test rows: %s" % (len(effects["main_effect"]), len(effects["interaction"]),
                                    sums_back))
    pairs = ranked[ranked["Name"].str.contains(" & ")]
    print("Strongest interaction of the boosted model: %s (%.4f)"
          % (pairs["Name"].iloc[0], pairs["Importance"].iloc[0]))
    hinge = ts.interpret_effects(features="Utilization")
    curve = np.asarray(hinge.value["Effect"])
    pair = ts.interpret_effects(features=("Inquiries", "OpenAccounts"))
    print("Utilization's effect falls by %.4f over its range; the Inquiries & OpenAccounts "
          "interaction spans %.4f" % (curve[0] - curve[-1], np.ptp(pair.value["Effect"])))
    residuals = ts.diagnose_error_explainer(n_estimators=50)
    worst = residuals.value["Effect Importance"]
    strongest = worst["Name"][int(np.argmax(worst["Importance"]))]
    print("The boosted model's absolute residuals depend most on: %s" % strongest)
    for name, result in (("interpret_ei", importance), ("effect_utilization", hinge),
                         ("effect_inquiries_openaccounts", pair),
                         ("diagnose_error_explainer", residuals)):
        result.plot_save(file_name=os.path.join(OUTPUT, name), format="html")
    return sums_back and curve[0] > curve[-1]


def mixture_of_experts() -> bool:
    """Fit a mixture of experts on BikeSharing, gated by working days, and check that the
    experts and the gate recover the two planted regimes of the day's rentals."""
    ds = DataSet(name="BikeSharing")
    ds.load("BikeSharing")
    ds.set_target("cnt")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    moe = TrMoERegressor(n_clusters=2, cluster_features=["workingday"],
                         feature_names=ds.feature_names, n_estimators=300,
                         name="MoE-BikeSharing").fit(X_train, y_train.ravel())
    ts = AuditBench(ds, moe, name="quickstart-experts")
    clusters = ts.interpret_expertmix_cluster_analysis()
    working = int(np.argmax(moe.centroids_[:, 0]))  # the cluster of working days
    print("Experts' clusters by workingday centre: %s; test MSE per cluster: %s"
          % (np.round(moe.centroids_[:, 0], 3).tolist(),
             np.round(clusters.table["MSE"].to_numpy(), 1).tolist()))
    effects = ts.interpret_effects(features="hr")
    shapes = {}
    for expert, value in effects.value.items():
        grid = np.asarray(value["Value"], dtype=float)
        curve = np.ravel(np.asarray(value["Effect"], dtype=float))
        at = {hour: curve[np.argmin(np.abs(grid - hour))] for hour in (3, 8, 13)}
        shapes[expert] = at
        print("Expert %s: hour effect at 3h %.1f, 8h %.1f, 13h %.1f" % (expert, at[3], at[8],
                                                                       at[13]))
    commute = shapes[working][8] > shapes[working][13]  # the morning peak of working days
    midday = all(at[13] > at[8] for expert, at in shapes.items() if expert != working)
    X_test, _, _ = ds.get_X_y_data(dataset="test")
    row = int(np.flatnonzero(X_test[:, ds.feature_names.index("workingday")] == 1)[0])
    weights = ts.interpret_local_expertmix_weights(sample_index=row)
    weight = float(np.ravel(weights.value["weight"])[working])
    print("Gate weight of the working-day expert for test row %d (a working day): %.4f"
          % (row, weight))
    for name, result in (("expertmix_clusters", clusters), ("expertmix_hr_effects", effects),
                         ("expertmix_weights", weights)):
        result.plot_save(file_name=os.path.join(OUTPUT, name), format="html")
    found = commute and midday and weight > 0.9
    print("The experts and the gate recover the working-day and weekend regimes: %s" % found)
    return found


def neural_tree() -> bool:
    """Fit a neural tree on CaliforniaHousing that must rise with income and fall with
    crowding, certify it, and draw the income effect."""
    ds = DataSet(name="CaliforniaHousing")
    ds.load("CaliforniaHousing")
    ds.set_target("MedHouseVal")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X_train, y_train, _ = ds.get_X_y_data(dataset="train")
    # a patience of 5 epochs: training stops, certified, well within the 20 epochs
    model = TrBranchnetRegressor(feature_names=ds.feature_names, n_estimators=50, nn_lr=1e-3,
                                 nn_max_epochs=20, nn_n_epoch_no_change=5,
                                 mono_increasing_list=["MedInc"],
                                 mono_decreasing_list=["AveOccup"], name="NeuralTree")
    model.fit(X_train, y_train.ravel())
    certified = model.certify_mono()
    X_test, y_test, _ = ds.get_X_y_data(dataset="test")
    r2 = 1 - np.mean((model.predict(X_test) - y_test.ravel()) ** 2) / np.var(y_test)
    ts = AuditBench(ds, model, name="quickstart-neural-tree")
    effect = ts.interpret_effects(features="MedInc")
    curve = np.ravel(np.asarray(effect.value["Effect"], dtype=float))
    rising = bool(np.all(np.diff(curve) >= -1e-6 * max(1.0, np.abs(curve).max())))
    print("Neural tree (monotone in MedInc and AveOccup): certified %s, test R2 %.3f, "
          "MedInc effect from %.2f to %.2f, never falling: %s"
          % (certified, r2, curve[0], curve[-1], rising))
    effect.plot_save(file_name=os.path.join(OUTPUT, "neural_tree_medinc"), format="html")
    return certified and rising and r2 > 0.6


def tune(ds) -> bool:
    """Tune a boosted model's depth and learning rate by grid, Optuna and particle swarm."""
    from trelvo.models.tune.fullgrid import ModelTuneFullgrid
    from trelvo.models.tune.optuna import ModelTuneOptuna
    from trelvo.models.tune.swarmtune import ModelTunePSO

    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)  # one line per tuner, not per trial
    model = TrXGBClassifier(n_estimators=50)
    grid = ModelTuneFullgrid(ds, model).run(
        param_grid={"max_depth": [1, 2, 3], "learning_rate": [0.05, 0.3]}, metric="AUC", cv=3)
    study = ModelTuneOptuna(ds, model).run(
        param_distributions={"max_depth": [1, 2, 3], "learning_rate": [0.05, 0.1, 0.3]},
        n_iter=8, metric="AUC", cv=3)
    swarm = ModelTunePSO(ds, model).run(
        param_bounds={"max_depth": (1, 3), "learning_rate": (0.05, 0.3)},
        param_types={"max_depth": "int"}, n_iter=3, n_particles=4, metric="AUC", cv=3)
    found = True
    for name, result in (("grid", grid), ("optuna", study), ("swarm", swarm)):
        best = result.table.iloc[0]
        print("Tuning by %s: %d candidates, best max_depth=%s learning_rate=%.3f (AUC %.4f)"
              % (name, len(result.table), best["max_depth"], float(best["learning_rate"]),
                 best["AUC"]))
        result.plot_save(name="parallel", file_name=os.path.join(OUTPUT, "tune_" + name),
                         format="html")
        found = found and best["AUC"] > 0.6
    return found


GROUPS = {"Gender": {"feature": "Gender", "protected": 0, "reference": 1},
          "Ethnicity": {"feature": "Ethnicity", "protected": 1, "reference": 0}}


def fairness(ts) -> tuple:
    """Measure the groups' fairness, then try both mitigations on the most disparate group."""
    result = ts.diagnose_fairness(group_config=GROUPS, threshold=0.8)
    air = result.table.loc["AIR"]
    worst = air.idxmin()
    print("Fairness (AIR, protected over reference approval rate):",
          ", ".join("%s=%.4f" % kv for kv in air.items()),
          "; KS distance of the %s outputs %.4f" % (worst, result.value[worst]["distance"]))

    cutoffs = ts.diagnose_equity_cutoffs(group_config=GROUPS)
    sweep = cutoffs.table["Fairness"][worst]
    best = (sweep - 1).abs().idxmin()
    near = min(sweep.index, key=lambda c: abs(c - 0.5))
    accuracy = cutoffs.table["Performance"]["ACC"]
    print("Cut-offs: %s AIR %.4f at %.3f (accuracy %.4f), %.4f at %.3f (accuracy %.4f)"
          % (worst, sweep[near], near, accuracy[near], sweep[best], best, accuracy[best]))

    rebin = ts.diagnose_equity_rebin(group_config=GROUPS, binning_method="quantile", bins=5)
    binned = rebin.table["Fairness"][worst]
    feature = (binned - 1).abs().idxmin()
    print("Binning one feature at a time: %s AIR closest to 1 after binning %s (%.4f, %s %.4f)"
          % (worst, feature, binned[feature], rebin.table["Performance"].columns[0],
             rebin.table["Performance"].iloc[:, 0][feature]))
    reduced = abs(sweep[best] - 1) < abs(air[worst] - 1)
    print("The disparity of %s is reduced by a cut-off: %s" % (worst, reduced))
    return worst, reduced, {"diagnose_fairness": result, "diagnose_equity_cutoffs": cutoffs}


def register_and_report(ts, results: dict) -> bool:
    """Register results (replacing those of an earlier run), reload one, export the report."""
    for name, result in results.items():
        for run_id in ts.list_registered_tests(name)["Id"]:
            ts.delete_registed_test(name, run_id=run_id)
        ts.register(name, result)
    listing = ts.list_registered_tests()
    print("Registered tests of suite %r:" % ts.name, listing["Name"].tolist())
    print("Test suites in the store:", AuditBench.list()["Name"].tolist())

    name = "diagnose_accuracy_table"
    document = ts.load_registered_test(name)
    original, loaded = results[name].table, document["table"]
    same = (loaded.index.tolist() == original.index.map(str).tolist()
            and loaded.columns.tolist() == original.columns.map(str).tolist()
            and np.allclose(loaded.to_numpy(float), original.to_numpy(float)))
    print("Reloaded %s: its table equals the original: %s" % (document["name"], same))

    path = os.path.join(OUTPUT, "report.html")
    ts.export_report(path)
    print("Report written to", path)
    return same


_CHARTS_DRAWN = """() => Array.from(document.querySelectorAll('.figvane-chart')).map(el => {
    const chart = el.__fvChart, canvas = el.querySelector('canvas');
    return !!chart && !chart.isDisposed() && el.getAttribute('data-fv-ready') === '1'
        && !!canvas && canvas.width > 0 && canvas.height > 0; })"""


def check_report(path: str, screenshot: str) -> list:
    """Open the report in headless Chromium and return what went wrong (nothing: all is drawn).

    Only file and loopback requests are let through; every other request is
    aborted and counts as a problem, as does a page error, a console error or a
    chart that is not drawn. A screenshot of the whole page is saved.
    """
    from figvane.render import export

    executable = export.chromium_path()
    if not os.path.isfile(executable):
        return ["Chromium not found at %s (apt-get install chromium, or set FIGVANE_CHROMIUM)"
                % executable]
    try:
        from playwright.sync_api import Error as PlaywrightError
        from playwright.sync_api import sync_playwright
    except ImportError:
        return ["Playwright's Python package is not installed (pip install playwright)"]
    problems = []

    def route(request_route):
        url = request_route.request.url
        parts = urlsplit(url)
        if parts.scheme == "file" or parts.hostname == "127.0.0.1":
            request_route.continue_()
        else:
            problems.append("blocked request: " + url)
            request_route.abort()

    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=executable, headless=True,
                                     args=export.LAUNCH_ARGS + export.GL_ARGS)
        try:
            context = browser.new_context(viewport={"width": 1280, "height": 900},
                                          service_workers="block")
            context.route("**/*", route)
            page = context.new_page()
            page.on("pageerror", lambda error: problems.append("page error: %s" % error))
            page.on("console", lambda message: problems.append("console error: " + message.text)
                    if message.type == "error" else None)
            page.goto(pathlib.Path(path).resolve().as_uri())
            try:
                page.wait_for_function("() => (%s)().every(Boolean)" % _CHARTS_DRAWN,
                                       timeout=30000)
            except PlaywrightError:
                pass  # the charts that are not drawn are counted below
            drawn = page.evaluate(_CHARTS_DRAWN)
            if not drawn:
                problems.append("the report has no chart")
            elif not all(drawn):
                problems.append("%d of %d charts are not drawn" % (drawn.count(False), len(drawn)))
            page.screenshot(path=screenshot, full_page=True)
        finally:
            browser.close()
    print("Report check in Chromium: %d of %d charts drawn, %d problems; screenshot %s"
          % (sum(drawn), len(drawn), len(problems), screenshot))
    return problems


STEP_TIMES = []


def step(func, *args):
    """Run one step of the walk-through, print how long it took and return its result."""
    start = time.perf_counter()
    result = func(*args)
    seconds = time.perf_counter() - start
    STEP_TIMES.append((func.__name__, seconds))
    print("-- step %s took %.1f s" % (func.__name__, seconds))
    return result


def print_step_times():
    total = sum(seconds for _, seconds in STEP_TIMES)
    print("Step times:")
    for name, seconds in STEP_TIMES:
        print("  %-22s %7.1f s" % (name, seconds))
    print("  %-22s %7.1f s" % ("total", total))


def main() -> int:
    os.makedirs(OUTPUT, exist_ok=True)
    os.environ.setdefault("MLFLOW_HOME", os.path.join(OUTPUT, "mlflow"))
    ds = step(load_and_register)
    models = step(fit_and_score, ds)
    model = step(model_zoo, ds)
    ts, results, weak_found = step(diagnose, ds, model)
    compared = step(compare, ds, models, "Savings")
    explained = step(explain, ds, model)
    interpreted = step(interpret, ds, models[1]) and step(read_trees, ds, model)
    experts = step(mixture_of_experts)
    certified = step(neural_tree)
    tuned = step(tune, ds)
    worst, reduced, found = step(fairness, ts)
    results.update(found)
    reloaded = step(register_and_report, ts, results)
    problems = step(check_report, os.path.join(OUTPUT, "report.html"),
                    os.path.join(OUTPUT, "report.png"))
    result = step(drift_result)
    print("Overall energy distance between the periods: %.4f" % result.value["overall"])
    print("Figures:", result.get_figure_names())
    base = os.path.join(OUTPUT, result.key)
    result.plot_save(file_name=base, format="html")
    try:
        result.plot_save(file_name=base, format="png")
    except RuntimeError as err:  # no headless browser on this machine
        print("PNG export skipped:", err)
    for name in sorted(os.listdir(OUTPUT)):
        print("wrote", os.path.join(OUTPUT, name))
    print_step_times()
    for problem in problems:
        print("Report check failed:", problem, file=sys.stderr)
    if not reloaded:
        print("The reloaded accuracy table differs from the original.", file=sys.stderr)
    if worst != "Ethnicity" or not reduced:
        print("The planted disparity of Ethnicity was not found and reduced.", file=sys.stderr)
    if not weak_found:
        print("The planted weak region of Savings was not found first.", file=sys.stderr)
    if not explained:
        print("The planted hinge or interaction was not found by the explainers.", file=sys.stderr)
    if not interpreted:
        print("The interpretations did not reproduce the models or missed Utilization.",
              file=sys.stderr)
    if not experts:
        print("The mixture of experts did not recover the planted regimes.", file=sys.stderr)
    if not certified:
        print("The neural tree was not certified monotone, or its income effect falls.",
              file=sys.stderr)
    if not tuned:
        print("A tuner found no setting with a test AUC above 0.6.", file=sys.stderr)
    if not compared:
        print("The comparison charts were not all saved.", file=sys.stderr)
    ok = (reloaded and not problems and weak_found and worst == "Ethnicity" and reduced
          and compared and explained and interpreted and experts and certified and tuned)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
