"""The base of the readers of trees with constant leaves."""

import numpy as np

from trelvo.testsuite.interpret.fanova.tree_effects import (MAIN, PAIR, TreeEffectsBase,
                                                            accumulate_main, accumulate_pair,
                                                            grid_of, group_leaves)

__all__ = ["InterpretConstantTreeBase"]


class InterpretConstantTreeBase(TreeEffectsBase):
    """Turns constant-leaf records {"splits", "values"} into effects.

    A main effect entry is {"fidx": [j], "splits": boundaries, "values": one
    value per interval}; an interaction entry {"fidx": [j1, j2] (j1 < j2),
    "splits1", "splits2", "values": one value per cell}. A record without
    splits adds its value to the intercept.

    Parameters
    ----------
    model : fitted model
    feature_names, feature_types : list of str
    purification : bool, default True
        Move the interactions' row and column means into the main effects.
    tolerance : float, default 1e-3
        Purification stops once every moved mean is below it.
    sample_size : int, default 1000
        Rows of the fitting matrix that weight the purification.
    """

    LINEAR = False

    def _build_effects(self, leaf_nodes):
        for fidx, positions in group_leaves(leaf_nodes).items():
            records = [leaf_nodes[p] for p in positions]
            values = np.array([float(r["values"]) for r in records])
            if not fidx:
                self.intercept_ += float(values.sum())
            elif len(fidx) == 1:
                edges, lb, ub = grid_of(records, "f%d" % fidx[0])
                cells = accumulate_main(len(edges) - 1, lb, ub, values)[:, 0]
                self.effects_[MAIN][self._name(fidx)] = {"fidx": [fidx[0]], "splits": edges,
                                                         "values": cells}
            else:
                edges1, lb1, ub1 = grid_of(records, "f%d" % fidx[0])
                edges2, lb2, ub2 = grid_of(records, "f%d" % fidx[1])
                cells = accumulate_pair(len(edges1) - 1, len(edges2) - 1, lb1, ub1, lb2, ub2,
                                        values)[:, :, 0]
                self.effects_[PAIR][self._name(fidx)] = {
                    "fidx": list(fidx), "splits1": edges1, "splits2": edges2, "values": cells}
