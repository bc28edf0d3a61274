"""Small weights files and vocabularies for the module's tests.

Everything is generated here with numpy: a safetensors container writer
(compact JSON header, F32 tensors unless stated otherwise), a vocabulary with
pieces on the fixed-role lines, a tiny random model (d_model 16, 2 heads,
1 key/value head, one encoder and one decoder layer, optional contrastive
head), and a "scripted" model whose decoder deterministically writes one
chosen sequence of pieces.

How the scripted model works: it has no encoder layers and one decoder
layer whose attention projections are all zero, so attention adds nothing
and the decoder state is the scaled embedding of the current token plus the
feed-forward output. Every chain token's embedding row is a unit vector on
its own axis; gate_proj and up_proj are the identity and down_proj moves
axis k to the axis of the token that should follow, so after the ReLU
product the state points mostly at the successor's axis. With tied output
embeddings the successor gets the highest logit, so greedy decoding walks
the chain END -> c1 -> c2 -> ... -> cN -> END.
"""

import json
import struct

import numpy as np

MARKER = "\u2581"

# Lines 0..5 hold the fixed-role ids (1 end, 3 unknown, 4 prefix, 5 separator).
FIXED = ["<pad>", "</s>", "<s>", "<unk>", "<call>", "<sep>"]

WORDS = [
    "the", "weather", "in", "Paris", "what", "is", "get", "city", "find", "area",
    "of", "a", "triangle", "with", "base", "and", "height", "units", "calculate",
    "number", "name", "arguments", "tool", "call", "hello", "world", "search",
    "book", "flight", "to", "from", "London", "today", "tomorrow",
]

# The decoder of the scripted model writes exactly these pieces, then ends.
CHAIN = ['{"name":"', "get_weather", '","arguments":{"', "city", '":"', "Paris", '"}}']
SCRIPTED_TEXT = "".join(CHAIN)


def base_pieces(extra=()):
    pieces = list(FIXED)
    pieces.append(MARKER)
    pieces += [chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces += [chr(c) for c in range(ord("A"), ord("Z") + 1)]
    pieces += [str(d) for d in range(10)]
    pieces += list('{}[]":,_.-?!\'')
    pieces += [MARKER + w for w in WORDS]
    pieces += [w for w in WORDS]
    for p in extra:
        if p not in pieces:
            pieces.append(p)
    return pieces


def vocab_text(pieces):
    return "\n".join(pieces) + "\n"


def container_bytes(tensors, metadata=None):
    """A safetensors container. Values are numpy arrays (F32, F16, I8 by
    their dtype) or (dtype text, shape, raw bytes) triples."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = {k: str(v) for k, v in metadata.items()}
    chunks = []
    offset = 0
    names = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int8): "I8"}
    for name, value in tensors.items():
        if isinstance(value, np.ndarray):
            dtype = names[value.dtype]
            shape = list(value.shape) or [1]
            data = np.ascontiguousarray(value).tobytes()
        else:
            dtype, shape, data = value
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        chunks.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(chunks)


# ---------------------------------------------------------------------------
# The tiny random model

D_MODEL = 16
HEADS = 2
KV_HEADS = 1
HEAD_DIM = D_MODEL // HEADS
KV_DIM = KV_HEADS * HEAD_DIM
FFN_DIM = 32
HIDDEN_DIM = 12
OUT_DIM = 8


def tiny_metadata(vocab_size, **overrides):
    meta = {
        "d_model": D_MODEL,
        "num_heads": HEADS,
        "num_kv_heads": KV_HEADS,
        "num_encoder_layers": 1,
        "num_decoder_layers": 1,
        "vocab_size": vocab_size,
        "max_enc_len": 48,
        "max_dec_len": 10,
        "ffn_dim": FFN_DIM,
        "no_feedforward": "false",
        "activation": "swiglu",
        "rope_theta": "10000.0",
    }
    meta.update(overrides)
    return meta


def _attention(rng, prefix, out):
    s = 0.4
    out[prefix + ".wq"] = rng.normal(0, s, (D_MODEL, HEADS * HEAD_DIM)).astype(np.float32)
    out[prefix + ".wk"] = rng.normal(0, s, (D_MODEL, KV_DIM)).astype(np.float32)
    out[prefix + ".wv"] = rng.normal(0, s, (D_MODEL, KV_DIM)).astype(np.float32)
    out[prefix + ".wo"] = rng.normal(0, s, (HEADS * HEAD_DIM, D_MODEL)).astype(np.float32)
    out[prefix + ".q_norm"] = rng.normal(0, 0.1, HEAD_DIM).astype(np.float32)
    out[prefix + ".k_norm"] = rng.normal(0, 0.1, HEAD_DIM).astype(np.float32)


def _ffn(rng, prefix, out):
    s = 0.4
    out[prefix + ".ffn.gate_proj"] = rng.normal(0, s, (D_MODEL, FFN_DIM)).astype(np.float32)
    out[prefix + ".ffn.up_proj"] = rng.normal(0, s, (D_MODEL, FFN_DIM)).astype(np.float32)
    out[prefix + ".ffn.down_proj"] = rng.normal(0, s, (FFN_DIM, D_MODEL)).astype(np.float32)
    out[prefix + ".ffn_gate"] = np.array([rng.normal()], np.float32)
    out[prefix + ".ffn_norm"] = rng.normal(0, 0.1, D_MODEL).astype(np.float32)


def tiny_tensors(vocab_size, seed=1, head=True):
    """Every tensor of the tiny model, input-major float matrices.

    Embedding rows all have the small norm 0.25, so that what the layers add
    decides the next token rather than the plain similarity of the current
    token's row with itself (which makes a random model repeat one token or
    stop at once); the decoder then writes varied, query-dependent text."""
    rng = np.random.default_rng(seed)
    emb = rng.normal(0, 1.0, (vocab_size, D_MODEL))
    emb *= 0.25 / np.linalg.norm(emb, axis=1, keepdims=True)
    t = {"embedding": emb.astype(np.float32)}
    _ffn(rng, "encoder.0", t)
    _attention(rng, "encoder.0.self_attn", t)
    t["encoder.0.self_attn_gate"] = np.array([0.5], np.float32)
    t["encoder.0.norm"] = rng.normal(0, 0.1, D_MODEL).astype(np.float32)
    _ffn(rng, "decoder.0", t)
    _attention(rng, "decoder.0.self_attn", t)
    t["decoder.0.self_attn_gate"] = np.array([0.3], np.float32)
    t["decoder.0.self_attn_norm"] = rng.normal(0, 0.1, D_MODEL).astype(np.float32)
    _attention(rng, "decoder.0.cross_attn", t)
    t["decoder.0.cross_attn_gate"] = np.array([1.0], np.float32)
    t["decoder.0.cross_attn_norm"] = rng.normal(0, 0.1, D_MODEL).astype(np.float32)
    t["encoder_final_norm"] = rng.normal(0, 0.1, D_MODEL).astype(np.float32)
    t["decoder_final_norm"] = rng.normal(0, 0.1, D_MODEL).astype(np.float32)
    if head:
        t["contrastive_hidden_kernel"] = rng.normal(0, 0.5, (D_MODEL, HIDDEN_DIM)).astype(np.float32)
        t["contrastive_hidden_bias"] = rng.normal(0, 0.1, HIDDEN_DIM).astype(np.float32)
        t["contrastive_proj_kernel"] = rng.normal(0, 0.5, (HIDDEN_DIM, OUT_DIM)).astype(np.float32)
    return t


# ---------------------------------------------------------------------------
# The scripted model


def scripted_model(chain=CHAIN, max_dec_len=16):
    """(weights bytes, vocabulary text, ids of the chain pieces)."""
    pieces = base_pieces(extra=chain)
    ids = [pieces.index(p) for p in chain]
    order = [1] + ids  # END first: the decoder's first input
    assert len(order) <= D_MODEL and len(set(order)) == len(order)
    vocab_size = len(pieces)

    emb = np.zeros((vocab_size, D_MODEL), np.float32)
    for axis, token in enumerate(order):
        emb[token, axis] = 1.0
    identity = np.eye(D_MODEL, dtype=np.float32)
    down = np.zeros((D_MODEL, D_MODEL), np.float32)  # input-major: [in, out]
    for axis in range(len(order)):
        down[axis, (axis + 1) % len(order)] = 1.0

    t = {"embedding": emb}
    t["decoder.0.ffn.gate_proj"] = identity
    t["decoder.0.ffn.up_proj"] = identity
    t["decoder.0.ffn.down_proj"] = down
    t["decoder.0.ffn_gate"] = np.array([10.0], np.float32)
    for block in ("self_attn", "cross_attn"):
        for m, shape in (("wq", (D_MODEL, D_MODEL)), ("wk", (D_MODEL, KV_DIM)), ("wv", (D_MODEL, KV_DIM)),
                         ("wo", (D_MODEL, D_MODEL))):
            t["decoder.0.%s.%s" % (block, m)] = np.zeros(shape, np.float32)
    meta = tiny_metadata(vocab_size, num_encoder_layers=0, activation="relu", ffn_dim=D_MODEL,
                         max_dec_len=max_dec_len)
    return container_bytes(t, meta), vocab_text(pieces), ids


# A tools list whose one tool is written getWeather (snake case get_weather)
# with the parameter city, in the two forms callers write.
WEATHER_TOOLS = [{
    "name": "getWeather",
    "description": "Get the current weather for a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "City name"}},
                   "required": ["city"]},
}]
WEATHER_COMPACT = json.dumps(WEATHER_TOOLS, separators=(",", ":"))
WEATHER_SPACED = json.dumps(WEATHER_TOOLS)
WEATHER_RESULT = '{"name":"getWeather","arguments":{"city":"Paris"}}'
