"""Writes a model as the engine loads it.

Weights container: 8-byte little-endian header length, a JSON header (configuration
as text values in "__metadata__", one entry per tensor), then the data area.
Projection matrices are stored as 4-bit bytes (dtype I4) in the engine's layout,
byte g * out + r holding input columns 2g (low nibble) and 2g + 1 (high nibble)
of output row r, with a ".scale" companion (F32, one scale per group of
min(in, 32) inputs per row, group-major). The embedding, norms, gates and the
optional contrastive tensors are F32.

Usage: python -m tovrel.export CHECKPOINT OUT_DIR   (writes model.safetensors, vocab.txt)
"""
from __future__ import annotations

import json
import os
import struct
import sys

import numpy as np

GROUP = 32
MATRIX_SUFFIXES = (".wq", ".wk", ".wv", ".wo", ".gate_proj", ".up_proj", ".down_proj")


def quantize(w_out_in: np.ndarray):
    """Packs a float [out, in] matrix: returns (packed bytes, scales [n_groups, out])."""
    w = np.asarray(w_out_in, dtype=np.float32)
    out_f, in_f = w.shape
    if in_f == 0:
        raise ValueError("a matrix needs at least one input")
    g = min(in_f, GROUP)
    S = in_f + ((g - in_f % g) % g)
    n_groups = S // g
    vals = np.zeros((S, out_f), dtype=np.float32)          # input-major, padded with zeros
    vals[:in_f] = w.T
    grouped = np.abs(vals).reshape(n_groups, g, out_f)
    grouped = np.where(np.isnan(grouped), np.float32(0), grouped)
    amax = grouped.max(axis=1)                               # [n_groups, out]
    s = (amax / np.float32(7)).astype(np.float32)
    s = np.where(s > np.float32(1e-8), s, np.float32(1e-8)).astype(np.float32)
    per_col = np.repeat(s, g, axis=0)                        # [S, out]
    with np.errstate(invalid="ignore", divide="ignore"):
        z = (vals / per_col).astype(np.float32)
    half = np.copysign(np.float32(0.49999997), z).astype(np.float32)
    q = np.trunc((z + half).astype(np.float32))
    q = np.where(np.isnan(q), 0, q)
    q = np.clip(q, -8, 7).astype(np.int16)
    if S % 2:
        q = np.concatenate([q, np.zeros((1, out_f), np.int16)])
    lo = q[0::2] & 15
    hi = q[1::2] & 15
    packed = ((hi << 4) | lo).astype(np.uint8)               # [pairs, out]
    return packed.tobytes(), s


def write_container(path, tensors: list, metadata: dict):
    """tensors: list of (name, dtype text, shape, raw bytes)."""
    header = {"__metadata__": {k: str(v) for k, v in metadata.items()}}
    off = 0
    for name, dt, shape, raw in tensors:
        header[name] = {"dtype": dt, "shape": list(shape), "data_offsets": [off, off + len(raw)]}
        off += len(raw)
    h = json.dumps(header, separators=(",", ":")).encode("utf-8")
    h += b" " * ((8 - len(h) % 8) % 8)
    tmp = str(path) + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for _, _, _, raw in tensors:
            f.write(raw)
    os.replace(tmp, path)


def state_tensors(state: dict) -> list:
    """Container entries of a `tovrel.reference.Reference` state dict (float tensors)."""
    out = []
    for pname, t in state.items():
        arr = t.detach().cpu().float().numpy() if hasattr(t, "detach") else np.asarray(t, np.float32)
        name = pname[:-len(".weight")] if pname.endswith(".weight") else pname
        if name.endswith(MATRIX_SUFFIXES) and arr.ndim == 2:
            packed, scales = quantize(arr)
            out_f = arr.shape[0]
            pairs = len(packed) // out_f
            out.append((name, "I4", [2 * pairs, out_f], packed))
            out.append((name + ".scale", "F32", list(scales.shape), scales.astype("<f4").tobytes()))
        else:
            a = np.ascontiguousarray(arr.astype("<f4"))
            out.append((name, "F32", list(a.shape) if a.ndim else [1], a.tobytes()))
    return out


def export_model(model, weights_path, vocab_text: str | None = None, vocab_path=None):
    """Writes `model` (a Reference) as a weights container and, if given, the vocabulary."""
    write_container(weights_path, state_tensors(model.state_dict()), model.cfg.metadata())
    if vocab_text is not None and vocab_path is not None:
        with open(vocab_path, "w", encoding="utf-8", newline="\n") as f:
            f.write(vocab_text)


def main(argv=None):
    import torch
    from .reference import Config, Reference
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print("usage: python -m tovrel.export CHECKPOINT OUT_DIR", file=sys.stderr)
        return 2
    ck = torch.load(argv[0], map_location="cpu", weights_only=False)
    cfg = Config(**ck["config"])
    m = Reference(cfg)
    m.load_state_dict(ck["model"])
    os.makedirs(argv[1], exist_ok=True)
    export_model(m, os.path.join(argv[1], "model.safetensors"), ck["vocab_text"], os.path.join(argv[1], "vocab.txt"))
    print("wrote", argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
