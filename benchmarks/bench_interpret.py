"""Effect importance of a functional-ANOVA model over many rows.

``InterpretFANOVA.calculate_ei`` on a model with 20 main and 40 pairwise
effects over 1,000,000 rows. Each effect is piecewise constant on 32 bins of
its feature(s) and evaluated by the model in one vectorised call (binary
search of the bin, then a table lookup), as the tree readers' effects are.
The interpreter evaluates every effect once on all rows and takes its
variance; there is no loop over rows. The reference is the irreducible part:
the same 60 effect evaluations alone. Target: at most 1.25x of that. The two
run in alternating rounds, each side's best of five counts.
"""

import numpy as np

from _harness import best_of_alternating, print_threads, target
from trelvo.testsuite.interpret.fanova.base import InterpretFANOVA

N_ROWS, N_FEATURES, N_PAIRS, N_BINS = 1_000_000, 20, 40, 32
TARGET = 1.25
ROUNDS = 5


class BinnedEffects:
    """Main effects of every feature and N_PAIRS interactions, constant on bins."""

    name = "binned-effects"

    def __init__(self, rng):
        self.edges = np.linspace(-3, 3, N_BINS - 1)
        self.mains = rng.normal(size=(N_FEATURES, N_BINS))
        pairs = set()
        while len(pairs) < N_PAIRS:
            i, j = sorted(rng.choice(N_FEATURES, 2, replace=False).tolist())
            pairs.add((i, j))
        self.pairs = sorted(pairs)
        self.cells = {pair: rng.normal(size=(N_BINS, N_BINS)) for pair in self.pairs}
        names = ["x%d" % j for j in range(N_FEATURES)]
        self.trelvo_effects_ = {
            "main_effect": {names[j]: {"fidx": [j]} for j in range(N_FEATURES)},
            "interaction": {"%s & %s" % (names[i], names[j]): {"fidx": [i, j]}
                            for i, j in self.pairs},
        }

    def predict_effect(self, fidx, X):
        if np.ndim(fidx) == 0:
            return self.mains[fidx].take(np.searchsorted(self.edges, X[:, fidx]))
        i, j = fidx
        rows = np.searchsorted(self.edges, X[:, i])
        cols = np.searchsorted(self.edges, X[:, j])
        return self.cells[(i, j)].ravel().take(rows * N_BINS + cols)


class Columns:
    feature_names = ["x%d" % j for j in range(N_FEATURES)]
    n_features = N_FEATURES


def main():
    print_threads()
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    model = BinnedEffects(rng)
    host = InterpretFANOVA(model=model, dataset=Columns())

    def evaluate_only():
        for j in range(N_FEATURES):
            model.predict_effect(j, X)
        for pair in model.pairs:
            model.predict_effect(list(pair), X)

    (reference, ours), (_, (names, importance)) = best_of_alternating(
        [evaluate_only, lambda: host.calculate_ei(X)], ROUNDS)
    assert len(names) == N_FEATURES + N_PAIRS and np.isclose(importance.sum(), 1.0)
    ratio = ours / reference
    print(f"calculate_ei, {N_FEATURES} main + {N_PAIRS} pair effects, {N_ROWS:,} rows: "
          f"{ours:.3f} s; the effect evaluations alone {reference:.3f} s")
    target("calculate_ei / the effect evaluations alone", ratio, "<=", TARGET, "x")


if __name__ == "__main__":
    main()
