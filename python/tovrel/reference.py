"""PyTorch statement of the engine's forward pass.

The same model as `tovrel_native`: a pre-norm encoder-decoder transformer with
zero-centred RMS norms (factor 1 + w), sigmoid-gated residual adds, grouped-query
attention with per-head query/key norms, rotary embedding on the self-attention
queries and keys (element k paired with k + head_dim/2), SwiGLU/GeGLU/ReLU
feed-forward blocks, an embedding table shared by input (times sqrt(d_model)) and
output (plain dot products), and an optional contrastive head (mean pooling,
ReLU hidden layer, projection, L2 normalisation).

Training runs batches with padding masks; `greedy` and `decode_step` run one
request with key/value caches, as the engine does. `Reference.from_file` loads a
weights container written by `tovrel.export` (or any container with the engine's
tensor names), unpacking 4-bit matrices with their ".scale" companions.
"""
from __future__ import annotations

import json
import math
import struct
from dataclasses import dataclass, asdict

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from . import text as T


@dataclass
class Config:
    d_model: int = 128
    num_heads: int = 4
    num_kv_heads: int = 2
    num_encoder_layers: int = 2
    num_decoder_layers: int = 2
    vocab_size: int = 1024
    max_enc_len: int = 256
    max_dec_len: int = 96
    ffn_dim: int = 384
    rope_theta: float = 10000.0
    activation: str = "swiglu"
    no_feedforward: bool = False
    contrastive_hidden: int = 0     # 0: no contrastive head
    contrastive_dim: int = 0

    @property
    def head_dim(self) -> int:
        return self.d_model // self.num_heads

    def metadata(self) -> dict:
        m = {
            "d_model": self.d_model, "num_heads": self.num_heads, "num_kv_heads": self.num_kv_heads,
            "num_encoder_layers": self.num_encoder_layers, "num_decoder_layers": self.num_decoder_layers,
            "vocab_size": self.vocab_size, "max_enc_len": self.max_enc_len, "max_dec_len": self.max_dec_len,
            "ffn_dim": self.ffn_dim, "rope_theta": repr(float(self.rope_theta)), "activation": self.activation,
            "no_feedforward": "true" if self.no_feedforward else "false",
        }
        return {k: str(v) for k, v in m.items()}

    @classmethod
    def from_metadata(cls, md: dict) -> "Config":
        """Reads the keys with the engine's defaults (unreadable values give the default)."""
        def u64(key, default):
            v = md.get(key)
            if v is None:
                return default
            s = v[1:] if v.startswith("+") else v
            return int(s) if s.isdigit() and s.isascii() and int(s) < 2**64 else default
        enc = u64("max_enc_len", None)
        if enc is None:
            enc = u64("max_seq_len", 1024)
        act = md.get("activation", "")
        nf = md.get("no_feedforward")
        try:
            theta = float(md["rope_theta"]) if "rope_theta" in md else 10000.0
        except ValueError:
            theta = 10000.0
        return cls(
            d_model=u64("d_model", 512), num_heads=u64("num_heads", 8), num_kv_heads=u64("num_kv_heads", 4),
            num_encoder_layers=u64("num_encoder_layers", 12), num_decoder_layers=u64("num_decoder_layers", 8),
            vocab_size=u64("vocab_size", 8192), max_enc_len=enc, max_dec_len=u64("max_dec_len", 512),
            ffn_dim=u64("ffn_dim", 2048), rope_theta=theta,
            activation=act if act in ("swiglu", "geglu") else "relu",
            no_feedforward=True if nf is None else nf in ("1", "true", "True"),
        )

    def to_json(self) -> str:
        return json.dumps(asdict(self))


# ---------------------------------------------------------------- quantisation

GROUP = 32


def fake_quant(w: torch.Tensor) -> torch.Tensor:
    """The 4-bit round trip of a [out, in] weight: groups of min(in, 32) inputs per row,
    scale = group absmax / 7 (at least 1e-8), values rounded half away from zero."""
    out_f, in_f = w.shape
    g = min(in_f, GROUP)
    pad = (-in_f) % g
    wp = F.pad(w, (0, pad)) if pad else w
    wg = wp.reshape(out_f, -1, g)
    amax = wg.detach().abs().amax(dim=-1, keepdim=True)
    s = torch.clamp(amax / 7.0, min=1e-8)
    z = wg / s
    q = torch.clamp(torch.trunc(z + torch.copysign(torch.full_like(z, 0.49999997), z)), -8, 7)
    deq = (q * s).reshape(out_f, -1)[:, :in_f]
    return w + (deq - w).detach()


class QLinear(nn.Module):
    """A projection held as a float [out, in] weight; fake-quantised when `qat` is on."""

    def __init__(self, in_f: int, out_f: int, std: float):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(out_f, in_f) * std)
        self.qat = False

    def forward(self, x):
        w = fake_quant(self.weight) if self.qat else self.weight
        return F.linear(x, w)


def rms_norm(x: torch.Tensor, w: torch.Tensor) -> torch.Tensor:
    r = torch.sqrt(x.pow(2).mean(dim=-1, keepdim=True) + 1e-6)
    return ((1.0 + w) * x) * (1.0 / r)


def rope_tables(rows: int, head_dim: int, theta: float):
    half = head_dim // 2
    hd = np.float32(head_dim)
    k = np.arange(half, dtype=np.float32)
    e = (k * np.float32(2)) / hd
    freq = np.power(np.float32(theta), e).astype(np.float32)
    p = np.arange(rows, dtype=np.float32)[:, None]
    angle = (p / freq[None, :]).astype(np.float32)
    return torch.from_numpy(np.cos(angle).astype(np.float32)), torch.from_numpy(np.sin(angle).astype(np.float32))


def apply_rope(x: torch.Tensor, cos: torch.Tensor, sin: torch.Tensor) -> torch.Tensor:
    """x [..., T, H, hd]; cos/sin [T, half]."""
    half = cos.shape[-1]
    a = x[..., :half]
    b = x[..., half:2 * half]
    c = cos[:, None, :]
    s = sin[:, None, :]
    a2 = a * c - b * s
    b2 = a * s + b * c
    return torch.cat([a2, b2, x[..., 2 * half:]], dim=-1)


class Attention(nn.Module):
    def __init__(self, cfg: Config, norm_init: float):
        super().__init__()
        D, H, K, hd = cfg.d_model, cfg.num_heads, cfg.num_kv_heads, cfg.head_dim
        std = D ** -0.5
        self.H, self.K, self.hd = H, K, hd
        self.wq = QLinear(D, H * hd, std)
        self.wk = QLinear(D, K * hd, std)
        self.wv = QLinear(D, K * hd, std)
        self.wo = QLinear(H * hd, D, std / math.sqrt(2 * (cfg.num_encoder_layers + cfg.num_decoder_layers)))
        self.q_norm = nn.Parameter(torch.full((hd,), norm_init))
        self.k_norm = nn.Parameter(torch.full((hd,), norm_init))
        self.scale = float(np.power(np.float32(hd), np.float32(-0.5)))

    def project_q(self, x, rope=None):
        B, Tq, _ = x.shape
        q = rms_norm(self.wq(x).view(B, Tq, self.H, self.hd), self.q_norm)
        if rope is not None:
            q = apply_rope(q, *rope)
        return q

    def project_kv(self, x, rope=None):
        B, Tk, _ = x.shape
        k = rms_norm(self.wk(x).view(B, Tk, self.K, self.hd), self.k_norm)
        v = self.wv(x).view(B, Tk, self.K, self.hd)
        if rope is not None:
            k = apply_rope(k, *rope)
        return k, v

    def attend(self, q, k, v, mask):
        """q [B,Tq,H,hd], k/v [B,Tk,K,hd], mask broadcastable to [B,H,Tq,Tk] (True = keep)."""
        group = self.H // self.K
        if group > 1:
            k = k.repeat_interleave(group, dim=2)
            v = v.repeat_interleave(group, dim=2)
        q, k, v = q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2)
        s = torch.matmul(q, k.transpose(-1, -2)) * self.scale
        if mask is not None:
            s = s.masked_fill(~mask, float("-inf"))
        w = torch.softmax(s, dim=-1)
        o = torch.matmul(w, v).transpose(1, 2).reshape(q.shape[0], q.shape[2], self.H * self.hd)
        return self.wo(o)


class FeedForward(nn.Module):
    def __init__(self, cfg: Config):
        super().__init__()
        D, Fd = cfg.d_model, cfg.ffn_dim
        self.act = cfg.activation
        self.gate_proj = QLinear(D, Fd, D ** -0.5)
        self.up_proj = QLinear(D, Fd, D ** -0.5)
        self.down_proj = QLinear(Fd, D, Fd ** -0.5 / math.sqrt(2 * (cfg.num_encoder_layers + cfg.num_decoder_layers)))

    def forward(self, x):
        g = self.gate_proj(x)
        u = self.up_proj(x)
        if self.act == "swiglu":
            a = (g * torch.sigmoid(g)) * u
        elif self.act == "geglu":
            inner = (g * 0.044715 * g * g + g) * 0.7978846
            a = (g * 0.5 * (torch.tanh(inner) + 1)) * u
        else:
            a = torch.relu(u) * torch.relu(g)
        return self.down_proj(a)


class EncoderLayer(nn.Module):
    def __init__(self, cfg: Config, norm_init: float):
        super().__init__()
        self.self_attn = Attention(cfg, norm_init)
        self.norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.self_attn_gate = nn.Parameter(torch.zeros(1))
        self.ffn = None if cfg.no_feedforward else FeedForward(cfg)
        if self.ffn is not None:
            self.ffn_norm = nn.Parameter(torch.zeros(cfg.d_model))
            self.ffn_gate = nn.Parameter(torch.zeros(1))


class DecoderLayer(nn.Module):
    def __init__(self, cfg: Config, norm_init: float):
        super().__init__()
        self.self_attn = Attention(cfg, norm_init)
        self.self_attn_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.self_attn_gate = nn.Parameter(torch.zeros(1))
        self.cross_attn = Attention(cfg, norm_init)
        self.cross_attn_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.cross_attn_gate = nn.Parameter(torch.zeros(1))
        self.ffn = None if cfg.no_feedforward else FeedForward(cfg)
        if self.ffn is not None:
            self.ffn_norm = nn.Parameter(torch.zeros(cfg.d_model))
            self.ffn_gate = nn.Parameter(torch.zeros(1))


class Reference(nn.Module):
    def __init__(self, cfg: Config, qk_norm_init: float = 0.0):
        super().__init__()
        self.cfg = cfg
        D = cfg.d_model
        self.embedding = nn.Parameter(torch.randn(cfg.vocab_size, D) * D ** -0.5)
        self.encoder = nn.ModuleList([EncoderLayer(cfg, qk_norm_init) for _ in range(cfg.num_encoder_layers)])
        self.decoder = nn.ModuleList([DecoderLayer(cfg, qk_norm_init) for _ in range(cfg.num_decoder_layers)])
        self.encoder_final_norm = nn.Parameter(torch.zeros(D))
        self.decoder_final_norm = nn.Parameter(torch.zeros(D))
        if cfg.contrastive_hidden > 0:
            self.contrastive_hidden_kernel = nn.Parameter(torch.randn(D, cfg.contrastive_hidden) * D ** -0.5)
            self.contrastive_hidden_bias = nn.Parameter(torch.zeros(cfg.contrastive_hidden))
            self.contrastive_proj_kernel = nn.Parameter(
                torch.randn(cfg.contrastive_hidden, cfg.contrastive_dim) * cfg.contrastive_hidden ** -0.5)
        else:
            self.contrastive_hidden_kernel = None
        rows = max(cfg.max_enc_len, cfg.max_dec_len)
        cos, sin = rope_tables(rows, cfg.head_dim, cfg.rope_theta)
        self.register_buffer("rope_cos", cos, persistent=False)
        self.register_buffer("rope_sin", sin, persistent=False)
        self.embed_scale = float(np.sqrt(np.float32(D)))

    def set_qat(self, on: bool):
        for m in self.modules():
            if isinstance(m, QLinear):
                m.qat = on

    def _rope(self, start: int, n: int):
        return self.rope_cos[start:start + n], self.rope_sin[start:start + n]

    # ---- batched forward (training)
    def encode(self, ids: torch.Tensor, lengths: torch.Tensor | None = None) -> torch.Tensor:
        """ids [B, T] (right-padded); returns the final encoder states [B, T, D]."""
        B, Tn = ids.shape
        h = F.embedding(ids, self.embedding) * self.embed_scale
        key_mask = None
        if lengths is not None:
            key_mask = (torch.arange(Tn, device=ids.device)[None, :] < lengths[:, None])[:, None, None, :]
        rope = self._rope(0, Tn)
        for L in self.encoder:
            x = rms_norm(h, L.norm)
            a = L.self_attn
            q = a.project_q(x, rope)
            k, v = a.project_kv(x, rope)
            h = h + torch.sigmoid(L.self_attn_gate) * a.attend(q, k, v, key_mask)
            if L.ffn is not None:
                h = h + torch.sigmoid(L.ffn_gate) * L.ffn(rms_norm(h, L.ffn_norm))
        return rms_norm(h, self.encoder_final_norm)

    def decode(self, dec_ids: torch.Tensor, enc: torch.Tensor, enc_lengths: torch.Tensor | None = None):
        """Teacher-forced decoder over dec_ids [B, S]; returns logits [B, S, V]."""
        B, S = dec_ids.shape
        Tn = enc.shape[1]
        h = F.embedding(dec_ids, self.embedding) * self.embed_scale
        causal = torch.ones(S, S, dtype=torch.bool, device=dec_ids.device).tril()[None, None]
        cross_mask = None
        if enc_lengths is not None:
            cross_mask = (torch.arange(Tn, device=enc.device)[None, :] < enc_lengths[:, None])[:, None, None, :]
        rope = self._rope(0, S)
        for L in self.decoder:
            x = rms_norm(h, L.self_attn_norm)
            a = L.self_attn
            q = a.project_q(x, rope)
            k, v = a.project_kv(x, rope)
            h = h + torch.sigmoid(L.self_attn_gate) * a.attend(q, k, v, causal)
            x = rms_norm(h, L.cross_attn_norm)
            c = L.cross_attn
            q = c.project_q(x)
            k, v = c.project_kv(enc)
            h = h + torch.sigmoid(L.cross_attn_gate) * c.attend(q, k, v, cross_mask)
            if L.ffn is not None:
                h = h + torch.sigmoid(L.ffn_gate) * L.ffn(rms_norm(h, L.ffn_norm))
        h = rms_norm(h, self.decoder_final_norm)
        return torch.matmul(h, self.embedding.t())

    def embed(self, ids: torch.Tensor, lengths: torch.Tensor) -> torch.Tensor:
        """Contrastive embeddings [B, out_dim] of right-padded texts; zero for empty texts."""
        enc = self.encode(ids, lengths)
        m = (torch.arange(ids.shape[1], device=ids.device)[None, :] < lengths[:, None]).to(enc.dtype)
        p = (enc * m[..., None]).sum(1) * (1.0 / lengths.clamp(min=1).to(enc.dtype))[:, None]
        hdn = torch.relu(p @ self.contrastive_hidden_kernel + self.contrastive_hidden_bias)
        e = hdn @ self.contrastive_proj_kernel
        e = e / torch.sqrt((e * e).sum(-1, keepdim=True) + 1e-12)
        return e * (lengths > 0).to(e.dtype)[:, None]

    # ---- one request at a time, with caches (as the engine runs)
    @torch.no_grad()
    def start(self, enc_ids: list[int]) -> dict:
        enc = self.encode(torch.tensor([enc_ids], dtype=torch.long))
        cross = [L.cross_attn.project_kv(enc) for L in self.decoder]
        return {"cross": cross, "self": [None] * len(self.decoder), "pos": 0, "enc": enc}

    @torch.no_grad()
    def decode_step(self, token: int, state: dict) -> torch.Tensor:
        """Logits [V] of the token after `token`, appending to the self-attention caches."""
        pos = state["pos"]
        h = self.embedding[token][None, None, :] * self.embed_scale
        rope = self._rope(pos, 1)
        for i, L in enumerate(self.decoder):
            x = rms_norm(h, L.self_attn_norm)
            a = L.self_attn
            q = a.project_q(x, rope)
            k, v = a.project_kv(x, rope)
            if state["self"][i] is not None:
                pk, pv = state["self"][i]
                k, v = torch.cat([pk, k], 1), torch.cat([pv, v], 1)
            state["self"][i] = (k, v)
            h = h + torch.sigmoid(L.self_attn_gate) * a.attend(q, k, v, None)
            x = rms_norm(h, L.cross_attn_norm)
            c = L.cross_attn
            ck, cv = state["cross"][i]
            h = h + torch.sigmoid(L.cross_attn_gate) * c.attend(c.project_q(x), ck, cv, None)
            if L.ffn is not None:
                h = h + torch.sigmoid(L.ffn_gate) * L.ffn(rms_norm(h, L.ffn_norm))
        h = rms_norm(h, self.decoder_final_norm)
        state["pos"] = pos + 1
        return torch.matmul(h, self.embedding.t())[0, 0]

    @torch.no_grad()
    def greedy(self, tok: T.Tokenizer, query: str, tools_json: str, grammar: bool = True,
               return_logits: bool = False):
        """The engine's `run`: encoder input, greedy decoding under the grammar, names restored."""
        cfg = self.cfg
        tools = T.parse_tools(T.compact_json(tools_json))
        enc_ids = T.encoder_input(tok, query, tools_json, cfg.max_enc_len)
        if not enc_ids:
            return ("", []) if return_logits else ""
        state = self.start(enc_ids)
        cons = T.ToolCallConstraint(tools, [tok.piece_text(i) for i in range(tok.piece_count)]) if grammar else None
        nxt = T.END_ID
        out: list[int] = []
        all_logits = []
        for _ in range(cfg.max_dec_len):
            logits = self.decode_step(nxt, state)
            if return_logits:
                all_logits.append(logits.clone())
            if cons is not None:
                mask = cons.allowed_mask(cfg.vocab_size)
                logits = torch.tensor(mask[:cfg.vocab_size], dtype=torch.float32) + logits
            # ties go to the higher id
            best = int(cfg.vocab_size - 1 - torch.argmax(torch.flip(logits, [0])).item())
            if best == T.END_ID:
                break
            out.append(best)
            if cons is not None:
                t = cons.token_text(best)
                if t is not None:
                    for b in t:
                        cons.advance(b)
            nxt = best
        text = tok.decode_ids(out)
        if tok.piece_count > 4:
            p = tok.piece_text(T.PREFIX_ID)
            if p and text.startswith(p):
                text = text[len(p):]
        text = T.restore_tool_names(text, tools)
        return (text, all_logits) if return_logits else text

    @torch.no_grad()
    def encode_contrastive(self, tok: T.Tokenizer, text: str):
        if self.contrastive_hidden_kernel is None:
            return None
        ids = tok.encode_text(text)[: self.cfg.max_enc_len]
        if not ids:
            return torch.zeros(self.cfg.contrastive_dim)
        return self.embed(torch.tensor([ids]), torch.tensor([len(ids)]))[0]

    # ---- loading
    @classmethod
    def from_file(cls, path) -> "Reference":
        with open(path, "rb") as f:
            return cls.from_bytes(f.read())

    @classmethod
    def from_bytes(cls, data: bytes) -> "Reference":
        header, tensors = read_container(data)
        cfg = Config.from_metadata(header.get("__metadata__", {}))
        if all(k in tensors for k in ("contrastive_hidden_kernel", "contrastive_hidden_bias",
                                      "contrastive_proj_kernel")):
            n = tensors["contrastive_hidden_bias"].size
            if n and tensors["contrastive_hidden_kernel"].size == cfg.d_model * n \
                    and tensors["contrastive_proj_kernel"].size % n == 0:
                cfg.contrastive_hidden = n
                cfg.contrastive_dim = tensors["contrastive_proj_kernel"].size // n
        m = cls(cfg)
        with torch.no_grad():
            for name, p in m.named_parameters():
                tname = _param_to_tensor_name(name)
                if tname.endswith(("wq", "wk", "wv", "wo", "gate_proj", "up_proj", "down_proj")):
                    out_f, in_f = p.shape
                    p.copy_(torch.from_numpy(load_matrix(tensors, tname, in_f, out_f)))
                elif tname in tensors:
                    v = tensors[tname].astype(np.float32).reshape(-1)
                    if tname.endswith("_gate"):
                        p.copy_(torch.tensor([v[0] if v.size else 0.0]))
                    else:
                        p.copy_(torch.from_numpy(v.reshape(p.shape)))
                else:
                    p.zero_()
        return m


def _param_to_tensor_name(name: str) -> str:
    """Parameter names of this module are the engine's tensor names with ".weight" dropped."""
    return name[:-len(".weight")] if name.endswith(".weight") else name


# ---------------------------------------------------------------- container reading

_DT = {"F32": np.float32, "F16": np.float16, "BF16": "bf16", "I8": np.int8, "I4": "i4"}


def read_container(data: bytes):
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n].decode("utf-8"))
    body = data[8 + n:]
    tensors = {}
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
    return header, _TensorTable(tensors)


class _TensorTable(dict):
    def __getitem__(self, k):
        v = dict.__getitem__(self, k)
        if isinstance(v, tuple):   # I4 read as plain integers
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


def unpack_matrix(packed: bytes, scales: np.ndarray, in_f: int, out_f: int) -> np.ndarray:
    """[out, in] float weights of a stored 4-bit matrix (pair-major bytes, group-major scales)."""
    n_groups = scales.size // out_f
    g = min(in_f, GROUP)
    S = g * n_groups
    pairs = (S + 1) // 2
    raw = np.frombuffer(packed, dtype=np.uint8)[: pairs * out_f].reshape(pairs, out_f)
    lo = (raw & 15).astype(np.int16)
    hi = (raw >> 4).astype(np.int16)
    lo[lo > 7] -= 16
    hi[hi > 7] -= 16
    q = np.empty((2 * pairs, out_f), dtype=np.float32)
    q[0::2] = lo
    q[1::2] = hi
    q = q[:S]
    cols = np.arange(S) // g
    s = scales.reshape(n_groups, out_f)[cols]            # [S, out]
    w = (q * s).astype(np.float32)[:in_f]                 # [in, out]
    if w.shape[0] < in_f:
        w = np.concatenate([w, np.zeros((in_f - w.shape[0], out_f), np.float32)])
    return np.ascontiguousarray(w.T)


def load_matrix(tensors, name: str, in_f: int, out_f: int) -> np.ndarray:
    if name in tensors and name + ".scale" in tensors:
        scales = tensors[name + ".scale"]
        if scales.size % out_f == 0:
            return unpack_matrix(tensors.raw(name), scales, in_f, out_f)
    if name in tensors:
        vals = tensors[name].reshape(in_f, out_f)      # input-major floats
        w = torch.from_numpy(np.ascontiguousarray(vals.T))
        return fake_quant(w).numpy()
    return np.zeros((out_f, in_f), np.float32)
