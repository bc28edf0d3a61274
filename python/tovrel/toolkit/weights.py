"""The weights container the engine loads: its layout, the model configuration in
its metadata, the tensor names and the 4-bit storage of projection matrices.

Layout: 8-byte little-endian header length, a JSON header (configuration as text
values in "__metadata__", one entry per tensor: dtype, shape, data_offsets), then
the data area.

Tensor names: "embedding", "encoder_final_norm", "decoder_final_norm"; per encoder
layer i "encoder.{i}.self_attn.{wq,wk,wv,wo,q_norm,k_norm}", "encoder.{i}.norm",
"encoder.{i}.self_attn_gate" and, with feed-forward blocks,
"encoder.{i}.ffn.{gate_proj,up_proj,down_proj}", "encoder.{i}.ffn_norm",
"encoder.{i}.ffn_gate"; per decoder layer the same with "self_attn_norm" for
"norm" and a second block "cross_attn" (with "cross_attn_norm",
"cross_attn_gate"); the optional contrastive head "contrastive_hidden_kernel",
"contrastive_hidden_bias", "contrastive_proj_kernel". The parameter names of
`tovrel.toolkit.reference.Reference` are these names (".weight" added for matrices).

Projection matrices are stored as 4-bit bytes (dtype I4): byte g * out + r holds
input columns 2g (low nibble) and 2g + 1 (high nibble) of output row r, with a
".scale" companion (F32, one scale per group of min(in, GROUP) inputs per row,
group-major). A matrix stored as floats (input-major) is quantised the same way
when loaded. Everything else is F32.
"""

from __future__ import annotations

import json
import os
import struct
from dataclasses import asdict, dataclass

import numpy as np

from .text_rules import parse_f32

# Inputs per quantisation scale (a narrower matrix has one group of all its inputs).
GROUP = 32
# 4-bit levels: a group's largest magnitude maps to QMAX; values are clamped to QMIN..QMAX.
QMAX = 7
QMIN = -8
# Smallest scale, so that an all-zero group divides by something.
MIN_SCALE = np.float32(1e-8)
# Just below one half: added with the value's sign before truncating, so that
# rounding goes half away from zero with the engine's f32 arithmetic.
ROUNDING_HALF = np.float32(0.49999997)

SCALE_SUFFIX = ".scale"
ATTENTION_MATRICES = ("wq", "wk", "wv", "wo")
FFN_MATRICES = ("gate_proj", "up_proj", "down_proj")
CONTRASTIVE_TENSORS = ("contrastive_hidden_kernel", "contrastive_hidden_bias", "contrastive_proj_kernel")


def tensor_name(param_name: str) -> str:
    """The tensor name of a `Reference` parameter (".weight" dropped)."""
    return param_name[: -len(".weight")] if param_name.endswith(".weight") else param_name


def is_matrix(name: str) -> bool:
    """Whether the tensor `name` is a projection matrix (stored 4-bit)."""
    return name.rsplit(".", 1)[-1] in ATTENTION_MATRICES + FFN_MATRICES


def matrix_names(cfg: "Config") -> list[str]:
    """Every projection matrix a model of `cfg` has, encoder layers first."""
    names = []
    for stack, count, blocks in (
        ("encoder", cfg.num_encoder_layers, ("self_attn",)),
        ("decoder", cfg.num_decoder_layers, ("self_attn", "cross_attn")),
    ):
        for i in range(count):
            names += [f"{stack}.{i}.{b}.{m}" for b in blocks for m in ATTENTION_MATRICES]
            if not cfg.no_feedforward:
                names += [f"{stack}.{i}.ffn.{m}" for m in FFN_MATRICES]
    return names


# ---------------------------------------------------------------- configuration


@dataclass
class Config:
    """Model hyper-parameters; the defaults are what the engine takes for absent metadata."""

    d_model: int = 512
    num_heads: int = 8
    num_kv_heads: int = 4
    num_encoder_layers: int = 12
    num_decoder_layers: int = 8
    vocab_size: int = 8192
    max_enc_len: int = 1024
    max_dec_len: int = 512
    ffn_dim: int = 2048
    rope_theta: float = 10000.0
    activation: str = "relu"  # "relu", "swiglu" or "geglu"
    no_feedforward: bool = True
    contrastive_hidden: int = 0  # 0: no contrastive head (not metadata: read from the tensors)
    contrastive_dim: int = 0

    @property
    def head_dim(self) -> int:
        return self.d_model // self.num_heads

    def metadata(self) -> dict:
        m = {
            "d_model": self.d_model,
            "num_heads": self.num_heads,
            "num_kv_heads": self.num_kv_heads,
            "num_encoder_layers": self.num_encoder_layers,
            "num_decoder_layers": self.num_decoder_layers,
            "vocab_size": self.vocab_size,
            "max_enc_len": self.max_enc_len,
            "max_dec_len": self.max_dec_len,
            "ffn_dim": self.ffn_dim,
            "rope_theta": repr(float(self.rope_theta)),
            "activation": self.activation,
            "no_feedforward": "true" if self.no_feedforward else "false",
        }
        return {k: str(v) for k, v in m.items()}

    @classmethod
    def from_metadata(cls, md: dict) -> "Config":
        """Reads the keys as the engine does: absent or unreadable values keep the defaults."""
        c = cls()

        def u64(key):
            v = md.get(key)
            if v is None:
                return None
            s = v[1:] if v.startswith("+") else v
            return int(s) if s.isdigit() and s.isascii() and int(s) < 2**64 else None

        enc = u64("max_enc_len")
        if enc is None:
            enc = u64("max_seq_len")
        if enc is not None:
            c.max_enc_len = enc
        for key in (
            "d_model",
            "num_heads",
            "num_kv_heads",
            "num_encoder_layers",
            "num_decoder_layers",
            "vocab_size",
            "max_dec_len",
            "ffn_dim",
        ):
            v = u64(key)
            if v is not None:
                setattr(c, key, v)
        if md.get("activation") in ("swiglu", "geglu"):
            c.activation = md["activation"]
        if "no_feedforward" in md:
            c.no_feedforward = md["no_feedforward"] in ("1", "true", "True")
        theta = parse_f32(md["rope_theta"]) if "rope_theta" in md else None
        if theta is not None:
            c.rope_theta = theta
        return c

    def to_json(self) -> str:
        return json.dumps(asdict(self))


# ---------------------------------------------------------------- 4-bit matrices


def quantize_levels(w_out_in: np.ndarray):
    """The 4-bit levels of a float [out, in] matrix: (levels [padded in, out] as int16,
    scales [n_groups, out] as f32). Inputs are padded with zeros to whole groups; NaN
    counts as zero, as in the engine."""
    w = np.asarray(w_out_in, dtype=np.float32)
    out_f, in_f = w.shape
    if in_f == 0:
        raise ValueError("a matrix needs at least one input")
    g = min(in_f, GROUP)
    S = in_f + ((g - in_f % g) % g)
    n_groups = S // g
    vals = np.zeros((S, out_f), dtype=np.float32)  # input-major, padded with zeros
    vals[:in_f] = w.T
    grouped = np.abs(vals).reshape(n_groups, g, out_f)
    grouped = np.where(np.isnan(grouped), np.float32(0), grouped)
    amax = grouped.max(axis=1)  # [n_groups, out]
    s = (amax / np.float32(QMAX)).astype(np.float32)
    s = np.where(s > MIN_SCALE, s, MIN_SCALE).astype(np.float32)
    per_col = np.repeat(s, g, axis=0)  # [S, out]
    with np.errstate(invalid="ignore", divide="ignore"):
        z = (vals / per_col).astype(np.float32)
    half = np.copysign(ROUNDING_HALF, z).astype(np.float32)
    q = np.trunc((z + half).astype(np.float32))
    q = np.where(np.isnan(q), 0, q)
    return np.clip(q, QMIN, QMAX).astype(np.int16), s


def quantize(w_out_in: np.ndarray):
    """Packs a float [out, in] matrix: returns (packed bytes, scales [n_groups, out])."""
    q, s = quantize_levels(w_out_in)
    if q.shape[0] % 2:
        q = np.concatenate([q, np.zeros((1, q.shape[1]), np.int16)])
    lo = q[0::2] & 15
    hi = q[1::2] & 15
    packed = ((hi << 4) | lo).astype(np.uint8)  # [pairs, out]
    return packed.tobytes(), s


def dequantize(q: np.ndarray, scales: np.ndarray, in_f: int) -> np.ndarray:
    """[out, in] float weights of levels [>= in, out] (float) and group-major scales [n_groups, out]."""
    n_groups, out_f = scales.shape
    g = min(in_f, GROUP)
    S = min(g * n_groups, q.shape[0])
    cols = np.arange(S) // g
    w = (q[:S] * scales[cols]).astype(np.float32)[:in_f]  # [in, out]
    if w.shape[0] < in_f:
        w = np.concatenate([w, np.zeros((in_f - w.shape[0], out_f), np.float32)])
    return np.ascontiguousarray(w.T)


def quantize_round_trip(w_out_in: np.ndarray) -> np.ndarray:
    """The float [out, in] weights the engine computes with for a float matrix `w_out_in`."""
    q, s = quantize_levels(w_out_in)
    return dequantize(q.astype(np.float32), s, np.shape(w_out_in)[1])


def unpack_matrix(packed: bytes, scales: np.ndarray, in_f: int, out_f: int) -> np.ndarray:
    """[out, in] float weights of a stored 4-bit matrix (pair-major bytes, group-major scales)."""
    n_groups = scales.size // out_f
    pairs = (min(in_f, GROUP) * n_groups + 1) // 2
    raw = np.frombuffer(packed, dtype=np.uint8)[: pairs * out_f].reshape(pairs, out_f)
    lo = (raw & 15).astype(np.int16)
    hi = (raw >> 4).astype(np.int16)
    lo[lo > 7] -= 16
    hi[hi > 7] -= 16
    q = np.empty((2 * pairs, out_f), dtype=np.float32)
    q[0::2] = lo
    q[1::2] = hi
    return dequantize(q, scales.reshape(n_groups, out_f), in_f)


def load_matrix(tensors: "TensorTable", name: str, in_f: int, out_f: int) -> np.ndarray:
    """[out, in] float weights of the matrix `name` as the engine computes with them:
    unpacked when stored 4-bit with its scales, quantised when stored as floats,
    zeros when absent."""
    if name in tensors and name + SCALE_SUFFIX in tensors:
        scales = tensors[name + SCALE_SUFFIX]
        if scales.size % out_f == 0:
            return unpack_matrix(tensors.raw(name), scales, in_f, out_f)
    if name in tensors:
        vals = tensors[name].reshape(in_f, out_f)  # input-major floats
        return quantize_round_trip(vals.T)
    return np.zeros((out_f, in_f), np.float32)


# ---------------------------------------------------------------- the container


def write_container(path, tensors: list, metadata: dict):
    """tensors: list of (name, dtype text, shape, raw bytes)."""
    header: dict[str, object] = {"__metadata__": {k: str(v) for k, v in metadata.items()}}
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


def read_header(path) -> dict:
    """The JSON header of a container file (metadata and tensor entries), without its data."""
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) < 8:
            raise ValueError("buffer too short")
        n = struct.unpack("<Q", head)[0]
        return json.loads(f.read(n).decode("utf-8"))


_DT = {"F32": np.float32, "F16": np.float16, "I8": np.int8}


def read_container(data: bytes):
    """(header, TensorTable) of a container's bytes."""
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8 : 8 + n].decode("utf-8"))
    body = data[8 + n :]
    tensors: dict[str, object] = {}
    for k, info in header.items():
        if k == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = body[a:b]
        dt = info["dtype"]
        if dt == "I4":
            tensors[k] = ("I4", raw, info["shape"])
            continue
        if dt == "BF16":
            u = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = u.view(np.float32)
        else:
            arr = np.frombuffer(raw, dtype=np.dtype(_DT[dt]).newbyteorder("<")).astype(np.float32)
        tensors[k] = arr
    return header, TensorTable(tensors)


class TensorTable(dict):
    """Tensors by name as flat f32 arrays; I4 tensors read as their plain levels."""

    def __getitem__(self, k):
        v = dict.__getitem__(self, k)
        if isinstance(v, tuple):  # I4 read as plain integers
            raw = np.frombuffer(v[1], dtype=np.uint8)
            lo = (raw & 15).astype(np.int8)
            hi = (raw >> 4).astype(np.int8)
            lo[lo > 7] -= 16
            hi[hi > 7] -= 16
            return np.stack([lo, hi], 1).reshape(-1).astype(np.float32)
        return v

    def raw(self, k):
        v = dict.__getitem__(self, k)
        return v[1] if isinstance(v, tuple) else v.tobytes()
