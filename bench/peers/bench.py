"""Side-by-side speed of tovrel_native and peer runtimes at equal model shape.

One request = one encoder pass over a fixed input plus a fixed number of greedy
decode steps with key/value caches, on one thread in every engine. Every engine
gets the same random weights: they are drawn once (seeded) as a
`tovrel.toolkit.reference.Reference`, written as a weights container by the project's
exporter (4-bit), read back, and the peers are built from the weights read back
(the floats the engine computes with), each through its own Python API:

- tovrel: `tovrel_native.TovrelEngine.run_stream` on the container; the
  per-token callback's times give the encoder (time to the first token less one
  step; it includes the tools scan and tokenizing) and the decode step (median
  gap between tokens, grammar mask included). The model's max_enc_len is the
  input length (the tool text is cut there) and its max_dec_len the step count;
  the end token's embedding row is zero in every engine, so that greedy
  decoding never stops early (checked).
- ONNX Runtime: the reference exported with torch.onnx (an encoder graph that
  also projects the cross-attention keys/values, and a decoder-step graph with
  the self-attention caches as inputs and outputs), MatMul weights quantised by
  ONNX Runtime's MatMulNBitsQuantizer (4 bit, block 32, symmetric) with f32
  compute and with int8 compute (accuracy_level 4). The logits product with the
  shared embedding stays f32, as in tovrel.
- CTranslate2: a Transformer spec filled through its model spec API, compute
  types int8 and float32. It expresses RMS norms (the zero-centred weight w is
  given as 1 + w), grouped-query attention, per-head q/k norms, rotary embedding
  (halves, not interleaved), the scaled shared embedding. It cannot express the
  sigmoid-gated residual adds: the gate is folded into the output projection
  (same result in float, same operations less one scalar multiply). It always
  has a feed-forward block: a model without one gets a block of width 1 (an
  extra norm, two tiny products and an add per layer). CTranslate2 quantises
  the embedding and output projection in int8 mode; tovrel keeps them f32.
  Timed like tovrel, by translate_batch's per-token callback.
- PyTorch eager float32: the reference model itself (`start`, `decode_step`).

This is a speed comparison at equal shape, not an accuracy one: the peers'
numbers are not checked against tovrel's.

Rounds are interleaved: round r runs every engine once, in an order rotated
by r; the table gives medians over rounds. Prints a markdown table per shape
and one line of JSON with the ratios (peer / tovrel).

    bench/peers/run [--quick] [--rounds N] [--shape default|demo|all]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
SEED = 1234
# Median encoder input length (ids, demo vocabulary) of the BFCL tool lists,
# measured once over /work/shared/data/bfcl (tool lists only).
BFCL_MEDIAN_IDS = 603


# Process processor time by default: on a shared machine a lower-priority process
# is often preempted, and wall time then measures the scheduler. Every engine
# here computes on one thread (CTranslate2's worker thread while the caller
# waits), so processor time is its compute time. --wall switches to wall time.
clock = time.process_time


def set_one_thread():
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    os.environ.setdefault("MKL_NUM_THREADS", "1")
    import torch

    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)


# ---------------------------------------------------------------- the shapes


def shapes(which: str):
    from tovrel.toolkit import weights as W

    out = []
    if which in ("default", "all"):
        cfg = W.Config(max_enc_len=320, max_dec_len=40)
        out.append(("default", "d_model 512, 12+8 layers, no ffn, vocab 8192", cfg))
    if which in ("demo", "all"):
        md = W.read_header(ROOT / "models/demo/model.safetensors")["__metadata__"]
        cfg = W.Config.from_metadata(md)
        cfg.max_enc_len, cfg.max_dec_len = BFCL_MEDIAN_IDS, 30
        desc = (
            f"demo: d_model {cfg.d_model}, {cfg.num_encoder_layers}+{cfg.num_decoder_layers} layers, "
            f"{cfg.activation} ffn {cfg.ffn_dim}, vocab {cfg.vocab_size}"
        )
        out.append(("demo", desc, cfg))
    return out


def random_reference(cfg, seed: int):
    """A Reference of `cfg` with random weights (norms and gates too), end row zero."""
    import torch
    from tovrel.toolkit import text_rules as T
    from tovrel.toolkit.reference import Reference

    torch.manual_seed(seed)
    m = Reference(cfg)
    with torch.no_grad():
        for name, p in m.named_parameters():
            if name.endswith("_gate"):
                p.copy_(torch.randn_like(p))
            elif "norm" in name:
                p.copy_(0.1 * torch.randn_like(p))
        m.embedding[T.END_ID].zero_()
    return m


def request_text(tok, n_ids: int):
    """A query and a synthetic tool list whose encoder input is cut at exactly `n_ids` ids."""
    from tovrel.toolkit import text_rules as T

    query = "Find the weather in Paris tomorrow and book a table for two at eight"
    tools: list = []
    while True:
        k = len(tools)
        tools.append(
            {
                "name": f"lookup_record_{k}",
                "description": f"Returns record number {k} of the catalogue with its fields and owner",
                "parameters": {
                    "type": "object",
                    "properties": {
                        "record_id": {"type": "integer", "description": "the record number"},
                        "fields": {"type": "array", "items": {"type": "string"}},
                    },
                    "required": ["record_id"],
                },
            }
        )
        tools_json = json.dumps(tools)
        ids = T.encoder_input(tok, query, tools_json, n_ids)
        if len(ids) == n_ids:
            return query, tools_json, ids


# ---------------------------------------------------------------- engines
#
# Each engine's `request()` runs one request and returns
# (encoder ms, decode ms per step, request ms).


def stamp_times(t0, stamps, t1, steps, name):
    """(encoder ms, decode ms per step, request ms) of a request that began at t0, chose
    its tokens at `stamps` and ended at t1: a step is the median gap between tokens, the
    encoder the time to the first token less one step."""
    if len(stamps) != steps:
        raise RuntimeError(f"{name} ran {len(stamps)} steps, not {steps}")
    step = float(np.median(np.diff(stamps)))
    return 1e3 * (stamps[0] - t0 - step), 1e3 * step, 1e3 * (t1 - t0)


class Tovrel:
    name = "tovrel"

    def __init__(self, weights, vocab, query, tools_json, steps):
        import tovrel_native

        self.engine = tovrel_native.TovrelEngine.load(str(weights), str(vocab))
        self.query, self.tools, self.steps = query, tools_json, steps

    def request(self):
        stamps: list[float] = []
        cb = stamps.append
        t0 = clock()
        self.engine.run_stream(self.query, self.tools, lambda i, p: cb(clock()))
        t1 = clock()
        return stamp_times(t0, stamps, t1, self.steps, self.name)


class TorchEager:
    name = "PyTorch eager float32 (the reference model)"

    def __init__(self, model, ids, steps):
        self.m, self.ids, self.steps = model.eval(), ids, steps

    def request(self):
        import torch
        from tovrel.toolkit import text_rules as T

        with torch.no_grad():
            t0 = clock()
            state = self.m.start(self.ids)
            t1 = clock()
            tok = T.END_ID
            for _ in range(self.steps):
                tok = int(torch.argmax(self.m.decode_step(tok, state)))
            t2 = clock()
        return 1e3 * (t1 - t0), 1e3 * (t2 - t1) / self.steps, 1e3 * (t2 - t0)


# ---- ONNX Runtime


def export_onnx(model, cfg, out_dir: Path):
    """Exports the encoder (ids -> cross keys/values of every decoder layer) and one
    decoder step (token, position, self caches, cross keys/values -> logits, self caches)."""
    import torch
    from tovrel.toolkit.reference import rms_norm

    L, K, hd = cfg.num_decoder_layers, cfg.num_kv_heads, cfg.head_dim

    class Enc(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.m = model

        def forward(self, ids):
            enc = self.m.encode(ids)
            return tuple(t for layer in self.m.decoder for t in layer.cross_attn.project_kv(enc))

    class Step(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.m = model

        def forward(self, token, pos, past, cross):
            m = self.m
            h = torch.nn.functional.embedding(token, m.embedding) * m.embed_scale
            rope = (m.rope_cos[pos], m.rope_sin[pos])
            new = []
            for i, layer in enumerate(m.decoder):
                h, kv = layer(h, rope, None, (cross[2 * i], cross[2 * i + 1]), None, (past[2 * i], past[2 * i + 1]))
                new += list(kv)
            h = rms_norm(h, m.decoder_final_norm)
            return (torch.matmul(h, m.embedding.t())[:, 0], *new)

    T_ex, P_ex = 7, 3
    ids = torch.zeros(1, T_ex, dtype=torch.long)
    kv_names = [f"{kind}_{i}" for i in range(L) for kind in ("k", "v")]
    torch.onnx.export(
        Enc(),
        (ids,),
        str(out_dir / "encoder.onnx"),
        input_names=["ids"],
        output_names=["cross_" + n for n in kv_names],
        dynamic_shapes={"ids": {1: "T"}},
        dynamo=True,
        external_data=False,
    )
    past = [torch.zeros(1, P_ex, K, hd) for _ in range(2 * L)]
    cross = [torch.zeros(1, T_ex, K, hd) for _ in range(2 * L)]
    torch.onnx.export(
        Step(),
        (torch.zeros(1, 1, dtype=torch.long), torch.zeros(1, dtype=torch.long), past, cross),
        str(out_dir / "step.onnx"),
        input_names=["token", "pos"] + ["past_" + n for n in kv_names] + ["cross_" + n for n in kv_names],
        output_names=["logits"] + ["present_" + n for n in kv_names],
        dynamic_shapes={
            "token": None,
            "pos": None,
            "past": [{1: "P"}] * (2 * L),
            "cross": [{1: "T"}] * (2 * L),
        },
        dynamo=True,
        external_data=False,
    )


def quantize_onnx(src: Path, dst: Path, accuracy_level: int, vocab: int):
    """MatMul weights to 4 bit (block 32, symmetric), except the logits product."""
    import onnx
    from onnxruntime.quantization.matmul_nbits_quantizer import MatMulNBitsQuantizer

    logging.getLogger("onnxruntime.quantization.matmul_nbits_quantizer").setLevel(logging.WARNING)

    model = onnx.load(str(src))
    inits = {t.name: t for t in model.graph.initializer}
    exclude = []
    for node in model.graph.node:
        if node.op_type == "MatMul" and node.input[1] in inits:
            if vocab in tuple(inits[node.input[1]].dims):
                exclude.append(node.name)
    q = MatMulNBitsQuantizer(
        model, bits=4, block_size=32, is_symmetric=True, accuracy_level=accuracy_level, nodes_to_exclude=exclude
    )
    q.process()
    q.model.save_model_to_file(str(dst), use_external_data_format=False)
    done = onnx.load(str(dst))
    return sum(n.op_type == "MatMulNBits" for n in done.graph.node), sum(n.op_type == "MatMul" for n in done.graph.node)


class Ort:
    def __init__(self, name, enc_path, step_path, cfg, ids, steps):
        import onnxruntime as ort

        so = ort.SessionOptions()
        so.intra_op_num_threads = 1
        so.inter_op_num_threads = 1
        so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        prov = ["CPUExecutionProvider"]
        self.name = name
        self.enc = ort.InferenceSession(str(enc_path), so, providers=prov)
        self.step = ort.InferenceSession(str(step_path), so, providers=prov)
        self.ids = np.array([ids], dtype=np.int64)
        self.steps = steps
        self.L, self.K, self.hd = cfg.num_decoder_layers, cfg.num_kv_heads, cfg.head_dim
        self.kv = [f"{kind}_{i}" for i in range(self.L) for kind in ("k", "v")]

    def request(self):
        from tovrel.toolkit import text_rules as T

        t0 = clock()
        cross = self.enc.run(None, {"ids": self.ids})
        t1 = clock()
        feed = {"cross_" + n: c for n, c in zip(self.kv, cross)}
        past = [np.zeros((1, 0, self.K, self.hd), np.float32) for _ in self.kv]
        tok = T.END_ID
        for pos in range(self.steps):
            feed["token"] = np.array([[tok]], np.int64)
            feed["pos"] = np.array([pos], np.int64)
            for n, p in zip(self.kv, past):
                feed["past_" + n] = p
            out = self.step.run(None, feed)
            tok = int(np.argmax(out[0]))
            past = out[1:]
        t2 = clock()
        return 1e3 * (t1 - t0), 1e3 * (t2 - t1) / self.steps, 1e3 * (t2 - t0)


# ---- CTranslate2


def ct2_spec(model, cfg, vocab_tokens):
    """A CTranslate2 Transformer spec holding the reference's weights (see the module text
    for what it approximates)."""
    import torch
    from ctranslate2.specs import common_spec, transformer_spec

    act = {
        "swiglu": common_spec.Activation.SWISH,
        "geglu": common_spec.Activation.GELUTanh,
        "relu": common_spec.Activation.RELU,
    }[cfg.activation]
    glu = not cfg.no_feedforward
    common = dict(
        pre_norm=True,
        activation=act,
        ffn_glu=glu,
        rms_norm=True,
        num_heads_kv=cfg.num_kv_heads,
        head_dim=cfg.head_dim,
        rotary_dim=0,
        rotary_interleave=False,
        rotary_base=cfg.rope_theta,
        qk_norm=True,
    )
    enc = transformer_spec.TransformerEncoderSpec(cfg.num_encoder_layers, cfg.num_heads, **common)
    dec = transformer_spec.TransformerDecoderSpec(cfg.num_decoder_layers, cfg.num_heads, **common)
    spec = transformer_spec.TransformerSpec(enc, dec)

    def f32(t):
        return t.detach().float().numpy().copy()

    def norm(spec_norm, w):
        spec_norm.gamma = 1.0 + f32(w)

    def attention(spec_attn, attn, layer_norm_w, gate, self_attention):
        norm(spec_attn.layer_norm, layer_norm_w)
        g = float(torch.sigmoid(gate.detach()).reshape(-1)[0])
        q, k, v, o = (f32(getattr(attn, n).weight) for n in ("wq", "wk", "wv", "wo"))
        if self_attention:
            spec_attn.linear[0].weight = np.concatenate([q, k, v])
            spec_attn.linear[1].weight = o * g
        else:
            spec_attn.linear[0].weight = q
            spec_attn.linear[1].weight = np.concatenate([k, v])
            spec_attn.linear[2].weight = o * g
        norm(spec_attn.q_norm, attn.q_norm)
        norm(spec_attn.k_norm, attn.k_norm)

    def ffn(spec_ffn, layer):
        if layer.ffn is None:
            # the narrowest block CTranslate2 can hold, contributing zero
            spec_ffn.layer_norm.gamma = np.ones(cfg.d_model, np.float32)
            spec_ffn.linear_0.weight = np.zeros((1, cfg.d_model), np.float32)
            spec_ffn.linear_1.weight = np.zeros((cfg.d_model, 1), np.float32)
            if glu:
                spec_ffn.linear_0_noact.weight = np.zeros((1, cfg.d_model), np.float32)
            return
        norm(spec_ffn.layer_norm, layer.ffn_norm)
        g = float(torch.sigmoid(layer.ffn_gate.detach()).reshape(-1)[0])
        spec_ffn.linear_0.weight = f32(layer.ffn.gate_proj.weight)
        spec_ffn.linear_0_noact.weight = f32(layer.ffn.up_proj.weight)
        spec_ffn.linear_1.weight = f32(layer.ffn.down_proj.weight) * g

    emb = f32(model.embedding)
    enc.embeddings[0].weight = emb
    enc.scale_embeddings = True
    dec.embeddings.weight = emb
    dec.scale_embeddings = True
    dec.projection.weight = emb
    norm(enc.layer_norm, model.encoder_final_norm)
    norm(dec.layer_norm, model.decoder_final_norm)
    for s, layer in zip(enc.layer, model.encoder):
        attention(s.self_attention, layer.self_attn, layer.norm, layer.self_attn_gate, True)
        ffn(s.ffn, layer)
    for s, layer in zip(dec.layer, model.decoder):
        attention(s.self_attention, layer.self_attn, layer.self_attn_norm, layer.self_attn_gate, True)
        attention(s.attention, layer.cross_attn, layer.cross_attn_norm, layer.cross_attn_gate, False)
        ffn(s.ffn, layer)
    spec.config.layer_norm_epsilon = 1e-6
    spec.register_source_vocabulary(vocab_tokens)
    spec.register_target_vocabulary(vocab_tokens)
    spec.config.bos_token, spec.config.eos_token, spec.config.unk_token = "<s>", "</s>", "<unk>"
    spec.config.decoder_start_token = "</s>"
    return spec


class Ct2:
    def __init__(self, name, model_dir, compute_type, ids, vocab_tokens, steps):
        import ctranslate2

        self.name = name
        self.tr = ctranslate2.Translator(
            str(model_dir), device="cpu", compute_type=compute_type, intra_threads=1, inter_threads=1
        )
        self.source = [[vocab_tokens[i] for i in ids]]
        self.steps = steps

    def request(self):
        # timed as tovrel is: the per-token callback's times
        stamps: list[float] = []
        cb = stamps.append
        t0 = clock()
        self.tr.translate_batch(
            self.source,
            beam_size=1,
            max_decoding_length=self.steps,
            min_decoding_length=self.steps,
            callback=lambda step: cb(clock()),
        )
        t1 = clock()
        return stamp_times(t0, stamps, t1, self.steps, self.name)


# ---------------------------------------------------------------- one shape


def build_engines(key, cfg, work: Path, log):
    import torch
    from tovrel.toolkit import text_rules as T
    from tovrel.toolkit.export import export_model
    from tovrel.toolkit.reference import Reference

    work.mkdir(parents=True, exist_ok=True)
    vocab = ROOT / "models/demo/vocab.txt"
    tok = T.Tokenizer.from_file(vocab)
    query, tools_json, ids = request_text(tok, cfg.max_enc_len)
    steps = cfg.max_dec_len

    weights = work / "model.safetensors"
    export_model(random_reference(cfg, SEED), weights)
    model = Reference.from_file(weights).eval()  # the floats tovrel computes with
    engines = [Tovrel(weights, vocab, query, tools_json, steps)]

    log(f"[{key}] exporting ONNX")
    with contextlib.redirect_stdout(sys.stderr):
        export_onnx(model, cfg, work)
    for level, label in ((0, "f32 compute"), (4, "int8 compute (accuracy_level 4)")):
        counts = []
        for g in ("encoder", "step"):
            counts.append(quantize_onnx(work / f"{g}.onnx", work / f"{g}.q{level}.onnx", level, cfg.vocab_size))
        log(f"[{key}] ONNX level {level}: (MatMulNBits, MatMul) encoder {counts[0]}, step {counts[1]}")
        engines.append(
            Ort(
                f"ONNX Runtime, MatMulNBits 4-bit, {label}",
                work / "encoder.q{}.onnx".format(level),
                work / "step.q{}.onnx".format(level),
                cfg,
                ids,
                steps,
            )
        )

    log(f"[{key}] building the CTranslate2 model")
    pieces = [f"t{i}" for i in range(cfg.vocab_size)]
    pieces[0:4] = ["<blank>", "</s>", "<s>", "<unk>"]
    spec = ct2_spec(model, cfg, pieces)
    ct2_dir = work / "ct2"
    ct2_dir.mkdir(exist_ok=True)
    spec.validate()
    spec.optimize(quantization=None)
    spec.save(str(ct2_dir))
    for ctype, label in (("int8", "int8"), ("float32", "float32")):
        engines.append(Ct2(f"CTranslate2 {label}", ct2_dir, ctype, ids, pieces, steps))

    with torch.no_grad():
        engines.append(TorchEager(model, ids, steps))
    return engines, len(ids), steps


def versions():
    import ctranslate2
    import onnxruntime
    import torch

    return {"onnxruntime": onnxruntime.__version__, "ctranslate2": ctranslate2.__version__, "torch": torch.__version__}


def measure(engines, rounds, log):
    for e in engines:  # warm-up
        e.request()
    times: dict[str, list] = {e.name: [] for e in engines}
    for r in range(rounds):
        order = engines[r % len(engines) :] + engines[: r % len(engines)]
        for e in order:
            times[e.name].append(e.request())
        log(f"  round {r + 1}/{rounds} done")
    return {name: tuple(statistics.median(t[i] for t in ts) for i in range(3)) for name, ts in times.items()}


def table(desc, n_ids, steps, med, ver):
    ours = med["tovrel"]
    lines = [
        f"### {desc}; request = {n_ids} encoder ids + {steps} decode steps",
        "",
        "| engine | encoder ms | decode ms/step | request ms | request / ours |",
        "|---|---:|---:|---:|---:|",
    ]
    ratios = {}
    for name, (e, s, r) in med.items():
        label = name
        if name.startswith("ONNX Runtime,"):
            label = name.replace("ONNX Runtime,", f"ONNX Runtime {ver['onnxruntime']},")
        elif name.startswith("CTranslate2"):
            label = name.replace("CTranslate2", f"CTranslate2 {ver['ctranslate2']}")
        elif name.startswith("PyTorch"):
            label = name.replace("PyTorch", f"PyTorch {ver['torch'].split('+')[0]}")
        lines.append(f"| {label} | {e:.2f} | {s:.3f} | {r:.1f} | {r / ours[2]:.2f} |")
        if name != "tovrel":
            ratios[name] = {
                "request": round(r / ours[2], 3),
                "encoder": round(e / ours[0], 3),
                "decode": round(s / ours[1], 3),
            }
    return "\n".join(lines), ratios


FOOTNOTE = (
    "One thread per engine, same random weights, medians over interleaved rounds of {clock}. Speed at equal shape, "
    "not accuracy. CTranslate2 approximations: sigmoid residual gates folded into the output projections; "
    "a zero feed-forward block of width 1 per layer where the model has none (CTranslate2 always has one); "
    "int8 mode also quantises the embedding and output projection (tovrel and ONNX Runtime keep the logits "
    "product f32). tovrel's encoder time includes the tools scan and tokenizing; peers start from ids."
)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="two rounds (a smoke run)")
    ap.add_argument("--shape", choices=("default", "demo", "all"), default="all")
    ap.add_argument("--wall", action="store_true", help="wall time instead of process processor time")
    ap.add_argument("--work", default=str(ROOT / "build/peers-work"))
    args = ap.parse_args(argv)
    rounds = 2 if args.quick else args.rounds
    global clock
    clock = time.perf_counter if args.wall else time.process_time
    set_one_thread()

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    ver = versions()
    all_ratios = {}
    for key, desc, cfg in shapes(args.shape):
        engines, n_ids, steps = build_engines(key, cfg, Path(args.work) / key, log)
        log(f"[{key}] {rounds} rounds")
        med = measure(engines, rounds, log)
        text, ratios = table(desc, n_ids, steps, med, ver)
        print(text + "\n")
        all_ratios[key] = ratios
    print(FOOTNOTE.format(clock="wall time" if args.wall else "process processor time") + "\n")
    timing = "wall" if args.wall else "process processor time"
    print(json.dumps({"rounds": rounds, "clock": timing, "ratios_peer_over_tovrel": all_ratios}, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
