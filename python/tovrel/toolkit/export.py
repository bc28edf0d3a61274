"""Writes a model as the engine loads it: a weights container (tovrel.toolkit.weights:
layout, tensor names, 4-bit matrices) and the vocabulary text.

Usage: python -m tovrel.toolkit.export CHECKPOINT OUT_DIR   (writes model.safetensors, vocab.txt)
"""

from __future__ import annotations

import os
import sys

import numpy as np

from . import weights as W


def state_tensors(state: dict) -> list:
    """Container entries of a `tovrel.toolkit.reference.Reference` state dict (float tensors)."""
    out = []
    for pname, t in state.items():
        arr = t.detach().cpu().float().numpy() if hasattr(t, "detach") else np.asarray(t, np.float32)
        name = W.tensor_name(pname)
        if W.is_matrix(name) and arr.ndim == 2:
            packed, scales = W.quantize(arr)
            out_f = arr.shape[0]
            pairs = len(packed) // out_f
            out.append((name, "I4", [2 * pairs, out_f], packed))
            out.append((name + W.SCALE_SUFFIX, "F32", list(scales.shape), scales.astype("<f4").tobytes()))
        else:
            a = np.ascontiguousarray(arr.astype("<f4"))
            out.append((name, "F32", list(a.shape) if a.ndim else [1], a.tobytes()))
    return out


def export_model(model, weights_path, vocab_text: str | None = None, vocab_path=None):
    """Writes `model` (a Reference) as a weights container and, if given, the vocabulary."""
    W.write_container(weights_path, state_tensors(model.state_dict()), model.cfg.metadata())
    if vocab_text is not None and vocab_path is not None:
        with open(vocab_path, "w", encoding="utf-8", newline="\n") as f:
            f.write(vocab_text)


def main(argv=None):
    import torch

    from .reference import Reference

    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print("usage: python -m tovrel.toolkit.export CHECKPOINT OUT_DIR", file=sys.stderr)
        return 2
    ck = torch.load(argv[0], map_location="cpu", weights_only=False)
    cfg = W.Config(**ck["config"])
    m = Reference(cfg)
    m.load_state_dict(ck["model"])
    os.makedirs(argv[1], exist_ok=True)
    export_model(m, os.path.join(argv[1], "model.safetensors"), ck["vocab_text"], os.path.join(argv[1], "vocab.txt"))
    print("wrote", argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
