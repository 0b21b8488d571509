"""Small PyTorch helpers of the package's network models.

* ``FastTensorDataLoader``: mini-batches of row-aligned tensors, taken by
  slicing (no per-row collation as in torch's own loader);
* ``get_torch_device``: the torch device a model runs on;
* ``set_seed``: seeds torch's global generator, from which layer
  initialisation and the loader's shuffling draw.

Importing this module imports torch; the models package loads it only when a
network model is used.
"""

from __future__ import annotations

import math
import numbers

import numpy as np
import torch

__all__ = ["FastTensorDataLoader", "get_torch_device", "set_seed"]


def _is_int(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


class FastTensorDataLoader:
    """Mini-batches over tensors that share their first dimension.

    Iterating yields, batch by batch, a tuple with the batch's rows of every
    tensor, in the order the tensors were given. Batches are consecutive
    blocks of ``batch_size`` rows (the last one may be shorter) that cover
    every row exactly once. With ``shuffle`` the rows are permuted afresh at
    the start of every pass, by ``torch.randperm`` on torch's global
    generator (so ``set_seed`` makes the order reproducible).

    Parameters
    ----------
    *tensors : torch.Tensor
        One or more tensors with the same number of rows.
    batch_size : int, default 32
        Rows per batch, at least 1.
    shuffle : bool, default False
        Permute the rows at every pass.

    Attributes
    ----------
    tensors : tuple of torch.Tensor
        The tensors, whole and in their own order.
    dataset_len : int
        The number of rows.
    batch_size : int
    shuffle : bool
    n_batches : int
        Batches per pass.
    """

    def __init__(self, *tensors, batch_size=32, shuffle=False):
        if not tensors:
            raise ValueError("FastTensorDataLoader needs at least one tensor.")
        for position, tensor in enumerate(tensors):
            if not torch.is_tensor(tensor):
                raise TypeError("Argument %d of FastTensorDataLoader must be a torch tensor, "
                                "got %s." % (position, type(tensor).__name__))
            if tensor.dim() == 0:
                raise ValueError("Argument %d of FastTensorDataLoader is a 0-dim tensor; the "
                                 "loader batches the rows of tensors with at least one "
                                 "dimension." % position)
        lengths = [int(t.shape[0]) for t in tensors]
        if len(set(lengths)) != 1:
            raise ValueError("The tensors of a FastTensorDataLoader must have the same number of "
                             "rows; got %s." % lengths)
        if not _is_int(batch_size):
            raise TypeError("batch_size must be an int, got %s." % type(batch_size).__name__)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1, got %d." % batch_size)
        self.tensors = tuple(tensors)
        self.dataset_len = lengths[0]
        self.batch_size = int(batch_size)
        self.shuffle = bool(shuffle)
        self.n_batches = math.ceil(self.dataset_len / self.batch_size)

    def __iter__(self):
        tensors = self.tensors
        if self.shuffle and self.dataset_len > 1:
            order = torch.randperm(self.dataset_len, device=tensors[0].device)
            tensors = tuple(t[order.to(t.device)] for t in tensors)
        for start in range(0, self.dataset_len, self.batch_size):
            stop = start + self.batch_size
            yield tuple(t[start:stop] for t in tensors)

    def __len__(self):
        return self.n_batches


def get_torch_device(device=None) -> torch.device:
    """The torch device for ``device``: a ``torch.device``, a device name such as "cpu" or
    "cuda:0", or None for the first GPU when CUDA is available and the CPU otherwise.

    Raises ``TypeError`` for another kind of value and ``ValueError`` for a
    name torch does not know or a CUDA device on a machine without CUDA.
    """
    if device is None:
        return torch.device("cuda" if torch.cuda.is_available() else "cpu")
    if isinstance(device, torch.device):
        result = device
    elif isinstance(device, str):
        try:
            result = torch.device(device)
        except RuntimeError as exc:
            raise ValueError("Unknown torch device %r: %s" % (device, exc)) from None
    else:
        raise TypeError("device must be None, a str or a torch.device, got %s."
                        % type(device).__name__)
    if result.type == "cuda" and not torch.cuda.is_available():
        raise ValueError("The torch device %r was asked for, but CUDA is not available on this "
                         "machine; use \"cpu\" or None." % str(result))
    return result


def set_seed(seed) -> None:
    """Seed torch's global generator (CPU and every CUDA device) with ``seed``.

    None leaves the generators as they are, so that what draws from them is
    not reproducible. Any other value must be a non-negative int.
    """
    if seed is None:
        return
    if not _is_int(seed):
        raise TypeError("The seed must be None or an int, got %s." % type(seed).__name__)
    if seed < 0:
        raise ValueError("The seed must be non-negative, got %d." % seed)
    torch.manual_seed(int(seed))
