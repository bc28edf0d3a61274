#!/usr/bin/env python3
"""Writes small fixed encoder-decoder models with their expected outputs.

The forward pass below is a separate statement of the model's arithmetic in
NumPy float32: every product and sum is rounded to f32 in the order the C++
code promises (dot products in element order, vectorised only across
independent rows), and the transcendental functions are the C library's
single-precision ones called through ctypes. On the portable kernel path the
C++ results must match these bit for bit.

Run from anywhere: python3 make_model_fixtures.py [--out DIR]  (by default
rewrites the .bin files next to this script). tests/checks/model_fixtures_check.py
regenerates them into a temporary directory and compares with the committed
files.
"""
import argparse
import ctypes
import ctypes.util
import os
import struct

import numpy as np

F32 = np.float32
libm = ctypes.CDLL(ctypes.util.find_library("m"))
for name in ("expf", "tanhf", "cosf", "sinf", "sqrtf"):
    getattr(libm, name).restype = ctypes.c_float
    getattr(libm, name).argtypes = [ctypes.c_float]
libm.powf.restype = ctypes.c_float
libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]


def expf(v):
    return F32(libm.expf(float(v)))


def vec(fn, a):
    a = np.asarray(a, dtype=F32)
    return np.array([fn(float(z)) for z in a.ravel()], dtype=F32).reshape(a.shape)


# ---------------------------------------------------------------- matrices

class Matrix:
    def __init__(self, packed, scales, in_features, out_features, n_groups):
        self.packed = packed  # uint8, pair-major then row
        self.scales = scales  # f32, group-major then row
        self.in_features = in_features
        self.out_features = out_features
        self.n_groups = n_groups


def random_matrix(rng, in_features, out_features, scale_lo, scale_hi):
    g = min(in_features, 32)
    s = in_features + ((g - in_features % g) % g)
    n_groups = s // g
    p2 = (s + 1) // 2
    nib_lo = rng.integers(-8, 8, size=(p2, out_features))
    nib_hi = rng.integers(-8, 8, size=(p2, out_features))
    # Storage-only columns hold nibble 0.
    for pair in range(p2):
        if 2 * pair >= in_features:
            nib_lo[pair, :] = 0
        if 2 * pair + 1 >= in_features:
            nib_hi[pair, :] = 0
    packed = (((nib_hi & 15) << 4) | (nib_lo & 15)).astype(np.uint8).ravel()
    scales = rng.uniform(scale_lo, scale_hi, size=n_groups * out_features).astype(F32)
    return Matrix(packed, scales, in_features, out_features, n_groups)


def matvec(m, x):
    """Portable per-row update: t = hi*x1 + lo*x0; y = t*s + y, pair by pair."""
    x = np.asarray(x, dtype=F32)
    assert x.shape == (m.in_features,)
    rows = m.out_features
    g_size = min(m.in_features, 32)
    p2 = (g_size * m.n_groups + 1) // 2
    y = np.zeros(rows, dtype=F32)
    for g in range(p2):
        x0 = x[2 * g] if 2 * g < m.in_features else F32(0)
        x1 = x[2 * g + 1] if 2 * g + 1 < m.in_features else F32(0)
        k = (2 * g) // g_size
        b = m.packed[g * rows:(g + 1) * rows]
        lo = (b & 15).astype(np.int32)
        lo = np.where(lo >= 8, lo - 16, lo)
        hi = b.view(np.int8).astype(np.int32) >> 4
        s = m.scales[k * rows:(k + 1) * rows]
        m0 = lo.astype(F32) * x0
        m1 = hi.astype(F32) * x1
        t = m1 + m0
        u = t * s
        y = u + y
    return y


def matmul_rows(m, X):
    return np.stack([matvec(m, row) for row in X])


# ---------------------------------------------------------------- blocks

def rms_norm(x, w):
    x = np.array(x, dtype=F32)
    n = x.shape[0]
    ss = F32(0)
    for i in range(n):
        ss = F32(ss + F32(x[i] * x[i]))
    r = F32(libm.sqrtf(float(F32(F32(ss / F32(n)) + F32(1e-6)))))
    inv = F32(F32(1) / r)
    m = min(n, len(w))
    x[:m] = ((F32(1) + w[:m]) * x[:m]) * inv
    return x


def sigmoid(z):
    e = expf(-F32(z))
    return F32(F32(1) / F32(e + F32(1)))


def gated_residual_add(h, o, gate):
    s = sigmoid(gate)
    return (o * s) + h


def combine(act, a, b):
    if act == 0:
        return np.where(b > 0, b, F32(0)) * np.where(a > 0, a, F32(0))
    if act == 1:
        e = vec(libm.expf, -a)
        sg = F32(1) / (e + F32(1))
        return (sg * a) * b
    if act == 2:
        inner = a * F32(0.044715)
        inner = inner * a
        inner = inner * a
        inner = inner + a
        inner = inner * F32(0.7978846)
        half = a * F32(0.5)
        t = vec(libm.tanhf, inner)
        return (half * (t + F32(1))) * b
    raise ValueError(act)


def feed_forward(ff, act, x):
    a = matvec(ff["gate_proj"], x)
    b = matvec(ff["up_proj"], x)
    return matvec(ff["down_proj"], combine(act, a, b))


def rope_table(rows, half, head_dim, theta):
    cos = np.zeros((rows, half), dtype=F32)
    sin = np.zeros((rows, half), dtype=F32)
    hd = F32(head_dim)
    for p in range(rows):
        pf = F32(p)
        for k in range(half):
            e = F32(F32(F32(k) * F32(2)) / hd)
            freq = F32(libm.powf(float(theta), float(e)))
            angle = F32(pf / freq)
            cos[p, k] = libm.cosf(float(angle))
            sin[p, k] = libm.sinf(float(angle))
    return cos, sin


def apply_rope(cos, sin, x, n_heads, head_dim, pos):
    """x: one position's heads (n_heads * head_dim), rotated in place."""
    half = cos.shape[1]
    x = x.copy()
    for j in range(n_heads):
        a = x[j * head_dim:j * head_dim + half].copy()
        b = x[j * head_dim + half:j * head_dim + 2 * half].copy()
        c = cos[pos]
        s = sin[pos]
        x[j * head_dim:j * head_dim + half] = (a * c) - (b * s)
        x[j * head_dim + half:j * head_dim + 2 * half] = (a * s) + (b * c)
    return x


def attend(q, K, V, kv_head, hd, scale):
    m = K.shape[0]
    if m == 0:
        return np.zeros(hd, dtype=F32)
    keys = K[:, kv_head * hd:(kv_head + 1) * hd]
    vals = V[:, kv_head * hd:(kv_head + 1) * hd]
    s = np.zeros(m, dtype=F32)
    for d in range(hd):
        s = s + q[d] * keys[:, d]
    s = s * scale
    mx = F32(-np.inf)
    for v in s:
        if v > mx:
            mx = v
    if mx == -np.inf:
        w = np.full(m, F32(1) / F32(m), dtype=F32)
    else:
        e = vec(libm.expf, s - mx)
        total = F32(0)
        for v in e:
            total = F32(total + v)
        if total == 0:
            w = np.full(m, F32(1) / F32(m), dtype=F32)
        else:
            w = e * F32(F32(1) / total)
    out = np.zeros(hd, dtype=F32)
    for j in range(m):
        out = (vals[j] * w[j]) + out
    return out


class Shape:
    def __init__(self, cfg):
        self.d = cfg["d_model"]
        self.nh = cfg["num_heads"]
        self.nkv = cfg["num_kv_heads"]
        self.hd = self.d // self.nh
        self.kv_dim = self.nkv * self.hd
        self.group = self.nh // self.nkv
        self.scale = F32(libm.powf(float(F32(self.hd)), -0.5))


def norm_heads(x, n_heads, hd, w):
    x = x.copy()
    for j in range(n_heads):
        x[j * hd:(j + 1) * hd] = rms_norm(x[j * hd:(j + 1) * hd], w)
    return x


def encoder_self_attention(sh, blk, X, cos, sin):
    n = X.shape[0]
    Q = matmul_rows(blk["wq"], X)
    K = matmul_rows(blk["wk"], X)
    V = matmul_rows(blk["wv"], X)
    for i in range(n):
        Q[i] = norm_heads(Q[i], sh.nh, sh.hd, blk["q_norm"])
    for i in range(n):
        K[i] = norm_heads(K[i], sh.nkv, sh.hd, blk["k_norm"])
    for i in range(n):
        Q[i] = apply_rope(cos, sin, Q[i], sh.nh, sh.hd, i)
        K[i] = apply_rope(cos, sin, K[i], sh.nkv, sh.hd, i)
    heads = np.zeros((n, sh.d), dtype=F32)
    for i in range(n):
        for h in range(sh.nh):
            heads[i, h * sh.hd:(h + 1) * sh.hd] = attend(Q[i, h * sh.hd:(h + 1) * sh.hd], K, V, h // sh.group,
                                                         sh.hd, sh.scale)
    return matmul_rows(blk["wo"], heads)


def encode(model, ids):
    cfg = model["cfg"]
    sh = Shape(cfg)
    emb = model["embedding"].reshape(cfg["vocab"], sh.d)
    embed_scale = F32(libm.sqrtf(float(F32(sh.d))))
    E = np.stack([emb[t] * embed_scale for t in ids])
    for layer in model["enc"]:
        X = np.stack([rms_norm(row, layer["self_attn_norm"]) for row in E])
        O = encoder_self_attention(sh, layer["self_attn"], X, model["cos"], model["sin"])
        E = gated_residual_add(E, O, layer["self_attn_gate"])
        if layer["act"] != 3:
            for t in range(len(ids)):
                x = rms_norm(E[t], layer["ffn_norm"])
                f = feed_forward(layer["ffn"], layer["act"], x)
                E[t] = gated_residual_add(E[t], f, layer["ffn_gate"])
    E = np.stack([rms_norm(row, model["encoder_final_norm"]) for row in E])
    cross = []
    for layer in model["dec"]:
        blk = layer["cross_attn"]
        K = matmul_rows(blk["wk"], E)
        V = matmul_rows(blk["wv"], E)
        for i in range(len(ids)):
            K[i] = norm_heads(K[i], sh.nkv, sh.hd, blk["k_norm"])
        cross.append((K, V))
    return E, cross


def decode(model, cross, tokens):
    cfg = model["cfg"]
    sh = Shape(cfg)
    emb = model["embedding"].reshape(cfg["vocab"], sh.d)
    embed_scale = F32(libm.sqrtf(float(F32(sh.d))))
    self_k = [np.zeros((0, sh.kv_dim), dtype=F32) for _ in model["dec"]]
    self_v = [np.zeros((0, sh.kv_dim), dtype=F32) for _ in model["dec"]]
    all_logits = []
    for tok in tokens:
        h = emb[tok] * embed_scale
        for li, layer in enumerate(model["dec"]):
            blk = layer["self_attn"]
            x = rms_norm(h, layer["self_attn_norm"])
            q = norm_heads(matvec(blk["wq"], x), sh.nh, sh.hd, blk["q_norm"])
            k = norm_heads(matvec(blk["wk"], x), sh.nkv, sh.hd, blk["k_norm"])
            v = matvec(blk["wv"], x)
            pos = self_k[li].shape[0]
            q = apply_rope(model["cos"], model["sin"], q, sh.nh, sh.hd, pos)
            k = apply_rope(model["cos"], model["sin"], k, sh.nkv, sh.hd, pos)
            self_k[li] = np.vstack([self_k[li], k])
            self_v[li] = np.vstack([self_v[li], v])
            heads = np.concatenate([attend(q[hh * sh.hd:(hh + 1) * sh.hd], self_k[li], self_v[li], hh // sh.group,
                                           sh.hd, sh.scale) for hh in range(sh.nh)])
            h = gated_residual_add(h, matvec(blk["wo"], heads), layer["self_attn_gate"])

            blk = layer["cross_attn"]
            x = rms_norm(h, layer["cross_attn_norm"])
            q = norm_heads(matvec(blk["wq"], x), sh.nh, sh.hd, blk["q_norm"])
            K, V = cross[li]
            heads = np.concatenate([attend(q[hh * sh.hd:(hh + 1) * sh.hd], K, V, hh // sh.group, sh.hd, sh.scale)
                                    for hh in range(sh.nh)])
            h = gated_residual_add(h, matvec(blk["wo"], heads), layer["cross_attn_gate"])

            if layer["act"] != 3:
                x = rms_norm(h, layer["ffn_norm"])
                h = gated_residual_add(h, feed_forward(layer["ffn"], layer["act"], x), layer["ffn_gate"])
        h = rms_norm(h, model["decoder_final_norm"])
        logits = np.zeros(cfg["vocab"], dtype=F32)
        for d in range(sh.d):
            logits = logits + h[d] * emb[:, d]
        all_logits.append(logits)
    return np.stack(all_logits)


# ---------------------------------------------------------------- model

def build(seed, cfg, enc_acts, dec_acts):
    rng = np.random.default_rng(seed)
    sh = Shape(cfg)
    d, f = sh.d, cfg["ffn_dim"]
    sc = (0.01, 0.04)

    def norm(n):
        return rng.uniform(-0.3, 0.3, size=n).astype(F32)

    def gate():
        return F32(rng.uniform(-2.0, 2.0))

    def block():
        return {"wq": random_matrix(rng, d, sh.nh * sh.hd, *sc), "wk": random_matrix(rng, d, sh.kv_dim, *sc),
                "wv": random_matrix(rng, d, sh.kv_dim, *sc), "wo": random_matrix(rng, sh.nh * sh.hd, d, *sc),
                "q_norm": norm(sh.hd), "k_norm": norm(sh.hd)}

    def ffn():
        return {"gate_proj": random_matrix(rng, d, f, *sc), "up_proj": random_matrix(rng, d, f, *sc),
                "down_proj": random_matrix(rng, f, d, *sc)}

    model = {"cfg": cfg, "embedding": rng.normal(0.0, 0.5, size=cfg["vocab"] * d).astype(F32)}
    model["encoder_final_norm"] = norm(d)
    model["decoder_final_norm"] = norm(d)
    model["enc"] = []
    for act in enc_acts:
        layer = {"self_attn": block(), "self_attn_norm": norm(d), "self_attn_gate": gate(), "act": act}
        if act != 3:
            layer.update(ffn=ffn(), ffn_norm=norm(d), ffn_gate=gate())
        model["enc"].append(layer)
    model["dec"] = []
    for act in dec_acts:
        layer = {"self_attn": block(), "self_attn_norm": norm(d), "self_attn_gate": gate(),
                 "cross_attn": block(), "cross_attn_norm": norm(d), "cross_attn_gate": gate(), "act": act}
        if act != 3:
            layer.update(ffn=ffn(), ffn_norm=norm(d), ffn_gate=gate())
        model["dec"].append(layer)
    rows = max(cfg["max_enc_len"], cfg["max_dec_len"])
    model["cos"], model["sin"] = rope_table(rows, sh.hd // 2, sh.hd, F32(cfg["rope_theta"]))
    return model


# ---------------------------------------------------------------- file

def write(path, model, ids, tokens, states, logits):
    cfg = model["cfg"]
    out = bytearray(b"TVMODEL1")

    def u64(v):
        out.extend(struct.pack("<Q", v))

    def f32(v):
        out.extend(struct.pack("<f", float(v)))

    def floats(a):
        out.extend(np.asarray(a, dtype="<f4").tobytes())

    def matrix(m):
        u64(m.in_features)
        u64(m.out_features)
        u64(m.n_groups)
        out.extend(m.packed.tobytes())
        floats(m.scales)

    def block(b):
        for key in ("wq", "wk", "wv", "wo"):
            matrix(b[key])
        floats(b["q_norm"])
        floats(b["k_norm"])

    def ffn_part(layer):
        out.append(layer["act"])
        if layer["act"] != 3:
            for key in ("gate_proj", "up_proj", "down_proj"):
                matrix(layer["ffn"][key])
            floats(layer["ffn_norm"])
            f32(layer["ffn_gate"])

    for key in ("d_model", "num_heads", "num_kv_heads", "vocab", "ffn_dim", "max_enc_len", "max_dec_len"):
        u64(cfg[key])
    u64(len(model["enc"]))
    u64(len(model["dec"]))
    f32(cfg["rope_theta"])
    floats(model["embedding"])
    floats(model["encoder_final_norm"])
    floats(model["decoder_final_norm"])
    for layer in model["enc"]:
        block(layer["self_attn"])
        floats(layer["self_attn_norm"])
        f32(layer["self_attn_gate"])
        ffn_part(layer)
    for layer in model["dec"]:
        block(layer["self_attn"])
        floats(layer["self_attn_norm"])
        f32(layer["self_attn_gate"])
        block(layer["cross_attn"])
        floats(layer["cross_attn_norm"])
        f32(layer["cross_attn_gate"])
        ffn_part(layer)
    u64(len(ids))
    out.extend(np.asarray(ids, dtype="<u4").tobytes())
    floats(states)
    u64(len(tokens))
    out.extend(np.asarray(tokens, dtype="<u4").tobytes())
    floats(logits)
    with open(path, "wb") as fh:
        fh.write(bytes(out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    here = parser.parse_args().out
    # Odd sizes: head_dim 9 (one unrotated element), kv_dim 18 and d_model 36
    # (rows outside 8-row blocks, inputs beyond one 32-wide group), 11 encoder
    # tokens (one 8-key block plus a remainder). Every activation kind and an
    # absent feed-forward block.
    odd = {"d_model": 36, "num_heads": 4, "num_kv_heads": 2, "vocab": 50, "ffn_dim": 40, "max_enc_len": 12,
           "max_dec_len": 8, "rope_theta": 10000.0}
    # Wider heads: head_dim 64, two query heads on one key/value head.
    wide = {"d_model": 128, "num_heads": 2, "num_kv_heads": 1, "vocab": 24, "ffn_dim": 64, "max_enc_len": 20,
            "max_dec_len": 6, "rope_theta": 500.0}
    cases = [
        ("model_odd.bin", build(11, odd, [1, 2], [0, 3]), [3, 17, 5, 0, 49, 22, 22, 8, 41, 13, 30], [1, 7, 7, 30, 49]),
        ("model_wide.bin", build(12, wide, [0], [2]), [4, 9, 23, 1, 1, 15, 6, 18, 11, 2, 20, 7, 3, 16, 5, 12, 19],
         [1, 23, 0, 5]),
    ]
    for name, model, ids, tokens in cases:
        states, cross = encode(model, ids)
        logits = decode(model, cross, tokens)
        write(os.path.join(here, name), model, ids, tokens, states, logits)
        print(name, "states", states.shape, "logits", logits.shape, "max |logit|", float(np.abs(logits).max()))


if __name__ == "__main__":
    main()
