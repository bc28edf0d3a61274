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
weights container (tovrel.toolkit.weights) written by `tovrel.toolkit.export` or any container
with the engine's tensor names, unpacking 4-bit matrices with their ".scale"
companions and quantising float matrices as the engine does.
"""

from __future__ import annotations

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from . import text_rules as T
from . import weights as W
from .weights import Config


def fake_quant(w: torch.Tensor) -> torch.Tensor:
    """The 4-bit round trip of a [out, in] weight (tovrel.toolkit.weights.quantize_round_trip);
    gradients pass through unchanged."""
    with torch.no_grad():
        deq = torch.from_numpy(W.quantize_round_trip(w.detach().cpu().numpy())).to(w.device)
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
    b = x[..., half : 2 * half]
    c = cos[:, None, :]
    s = sin[:, None, :]
    a2 = a * c - b * s
    b2 = a * s + b * c
    return torch.cat([a2, b2, x[..., 2 * half :]], dim=-1)


class Attention(nn.Module):
    def __init__(self, cfg: Config, norm_init: float):
        super().__init__()
        D, H, K, hd = cfg.d_model, cfg.num_heads, cfg.num_kv_heads, cfg.head_dim
        std = D**-0.5
        self.H, self.K, self.hd = H, K, hd
        self.wq = QLinear(D, H * hd, std)
        self.wk = QLinear(D, K * hd, std)
        self.wv = QLinear(D, K * hd, std)
        self.wo = QLinear(H * hd, D, std / math.sqrt(2 * (cfg.num_encoder_layers + cfg.num_decoder_layers)))
        self.q_norm = nn.Parameter(torch.full((hd,), norm_init))
        self.k_norm = nn.Parameter(torch.full((hd,), norm_init))
        self.scale = float(np.power(np.float32(hd), np.float32(-0.5)))
        # Training sets this: torch's fused attention, about 2.5x faster on long inputs but
        # not in the engine's order of operations. Checks against the engine leave it off.
        self.fused = False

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
        if self.fused:
            o = F.scaled_dot_product_attention(
                q.transpose(1, 2),
                k.transpose(1, 2),
                v.transpose(1, 2),
                attn_mask=mask,
                scale=self.scale,
                enable_gqa=self.H != self.K,
            )
            return self.wo(o.transpose(1, 2).reshape(q.shape[0], q.shape[1], self.H * self.hd))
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
        self.gate_proj = QLinear(D, Fd, D**-0.5)
        self.up_proj = QLinear(D, Fd, D**-0.5)
        self.down_proj = QLinear(Fd, D, Fd**-0.5 / math.sqrt(2 * (cfg.num_encoder_layers + cfg.num_decoder_layers)))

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


class _Layer(nn.Module):
    """What encoder and decoder layers share: the optional feed-forward block with
    its norm and gate, added to the residual stream last, and dropout on what each
    block adds (training only; `drop` 0 leaves the graph as it is)."""

    drop = 0.0

    def _out(self, x):
        return F.dropout(x, self.drop, self.training) if self.drop > 0 else x

    def _add_feed_forward(self, cfg: Config):
        self.ffn = None if cfg.no_feedforward else FeedForward(cfg)
        if self.ffn is not None:
            self.ffn_norm = nn.Parameter(torch.zeros(cfg.d_model))
            self.ffn_gate = nn.Parameter(torch.zeros(1))

    def feed_forward(self, h):
        if self.ffn is not None:
            h = h + torch.sigmoid(self.ffn_gate) * self._out(self.ffn(rms_norm(h, self.ffn_norm)))
        return h


class EncoderLayer(_Layer):
    def __init__(self, cfg: Config, norm_init: float):
        super().__init__()
        self.self_attn = Attention(cfg, norm_init)
        self.norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.self_attn_gate = nn.Parameter(torch.zeros(1))
        self._add_feed_forward(cfg)

    def forward(self, h, rope, key_mask=None):
        """h [B, T, D]; key_mask broadcastable to [B, H, T, T] (True = keep) or None."""
        x = rms_norm(h, self.norm)
        a = self.self_attn
        q = a.project_q(x, rope)
        k, v = a.project_kv(x, rope)
        h = h + torch.sigmoid(self.self_attn_gate) * self._out(a.attend(q, k, v, key_mask))
        return self.feed_forward(h)


class DecoderLayer(_Layer):
    def __init__(self, cfg: Config, norm_init: float):
        super().__init__()
        self.self_attn = Attention(cfg, norm_init)
        self.self_attn_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.self_attn_gate = nn.Parameter(torch.zeros(1))
        self.cross_attn = Attention(cfg, norm_init)
        self.cross_attn_norm = nn.Parameter(torch.zeros(cfg.d_model))
        self.cross_attn_gate = nn.Parameter(torch.zeros(1))
        self._add_feed_forward(cfg)

    def forward(self, h, rope, self_mask, cross_kv, cross_mask=None, past=None):
        """h [B, S, D] at the positions of `rope`; `past`: the self-attention keys and
        values of the positions before (or None); cross_kv: cross_attn.project_kv of the
        encoder states. Returns h and the self-attention keys and values up to here."""
        x = rms_norm(h, self.self_attn_norm)
        a = self.self_attn
        q = a.project_q(x, rope)
        k, v = a.project_kv(x, rope)
        if past is not None:
            k, v = torch.cat([past[0], k], 1), torch.cat([past[1], v], 1)
        h = h + torch.sigmoid(self.self_attn_gate) * self._out(a.attend(q, k, v, self_mask))
        x = rms_norm(h, self.cross_attn_norm)
        c = self.cross_attn
        h = h + torch.sigmoid(self.cross_attn_gate) * self._out(c.attend(c.project_q(x), *cross_kv, cross_mask))
        return self.feed_forward(h), (k, v)


class Reference(nn.Module):
    def __init__(self, cfg: Config, qk_norm_init: float = 0.0):
        super().__init__()
        self.cfg = cfg
        D = cfg.d_model
        self.embedding = nn.Parameter(torch.randn(cfg.vocab_size, D) * D**-0.5)
        self.encoder = nn.ModuleList([EncoderLayer(cfg, qk_norm_init) for _ in range(cfg.num_encoder_layers)])
        self.decoder = nn.ModuleList([DecoderLayer(cfg, qk_norm_init) for _ in range(cfg.num_decoder_layers)])
        self.encoder_final_norm = nn.Parameter(torch.zeros(D))
        self.decoder_final_norm = nn.Parameter(torch.zeros(D))
        if cfg.contrastive_hidden > 0:
            self.contrastive_hidden_kernel = nn.Parameter(torch.randn(D, cfg.contrastive_hidden) * D**-0.5)
            self.contrastive_hidden_bias = nn.Parameter(torch.zeros(cfg.contrastive_hidden))
            self.contrastive_proj_kernel = nn.Parameter(
                torch.randn(cfg.contrastive_hidden, cfg.contrastive_dim) * cfg.contrastive_hidden**-0.5
            )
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

    def set_dropout(self, p: float):
        """Dropout on what every attention and feed-forward block adds, in training."""
        for m in self.modules():
            if isinstance(m, _Layer):
                m.drop = float(p)

    def set_fused(self, on: bool):
        for m in self.modules():
            if isinstance(m, Attention):
                m.fused = on

    def _rope(self, start: int, n: int):
        return self.rope_cos[start : start + n], self.rope_sin[start : start + n]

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
            h = L(h, rope, key_mask)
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
            h, _ = L(h, rope, causal, L.cross_attn.project_kv(enc), cross_mask)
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
            h, state["self"][i] = L(h, rope, None, state["cross"][i], None, state["self"][i])
        h = rms_norm(h, self.decoder_final_norm)
        state["pos"] = pos + 1
        return torch.matmul(h, self.embedding.t())[0, 0]

    @torch.no_grad()
    def greedy(self, tok: T.Tokenizer, query: str, tools_json: str, grammar: bool = True, return_logits: bool = False):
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
                logits = torch.tensor(mask[: cfg.vocab_size], dtype=torch.float32) + logits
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
        if tok.piece_count > T.PREFIX_ID:
            p = tok.piece_text(T.PREFIX_ID)
            if p and text.startswith(p):
                text = text[len(p) :]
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
        header, tensors = W.read_container(data)
        cfg = Config.from_metadata(header.get("__metadata__", {}))
        if all(k in tensors for k in W.CONTRASTIVE_TENSORS):
            hidden_kernel, hidden_bias, proj_kernel = (tensors[k] for k in W.CONTRASTIVE_TENSORS)
            n = hidden_bias.size
            if n and hidden_kernel.size == cfg.d_model * n and proj_kernel.size % n == 0:
                cfg.contrastive_hidden = n
                cfg.contrastive_dim = proj_kernel.size // n
        m = cls(cfg)
        with torch.no_grad():
            for name, p in m.named_parameters():
                tname = W.tensor_name(name)
                if W.is_matrix(tname):
                    out_f, in_f = p.shape
                    p.copy_(torch.from_numpy(W.load_matrix(tensors, tname, in_f, out_f)))
                elif tname in tensors:
                    v = tensors[tname].astype(np.float32).reshape(-1)
                    if tname.endswith("_gate"):
                        p.copy_(torch.tensor([v[0] if v.size else 0.0]))
                    else:
                        p.copy_(torch.from_numpy(v.reshape(p.shape)))
                else:
                    p.zero_()
        return m
