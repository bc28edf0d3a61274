"""Command line of tovrel.

    python -m tovrel run "remind me to call Anna at 5pm" [--tools tools.json] [--stream]
    python -m tovrel retrieve "what's the weather in Oslo" [--tools tools.json] [--top-k 3]
    python -m tovrel tokenize "some text"
    python -m tovrel inspect [--weights model.safetensors]
    python -m tovrel bench [-n 50]

Every command takes --model DIR (a folder with model.safetensors and vocab.txt);
without it the bundled demo model is used, with its demo tools.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import struct
import sys
import time

from .paths import find_model


def _model_dir(args) -> str:
    return args.model or find_model()


def _engine(model_dir: str):
    try:
        import tovrel_native
    except ImportError as e:  # pragma: no cover - depends on the installation
        sys.exit(f"tovrel_native is not installed ({e}); run: pip install .")
    return tovrel_native.TovrelEngine.load(os.path.join(model_dir, "model.safetensors"),
                                           os.path.join(model_dir, "vocab.txt"))


def _tools_text(args, model_dir: str) -> str:
    path = args.tools or os.path.join(model_dir, "tools.json")
    if not os.path.isfile(path):
        sys.exit(f"no tools file: {path} (pass --tools FILE, a JSON array of tools)")
    with open(path, encoding="utf-8") as f:
        return f.read()


def cmd_run(args) -> int:
    model_dir = _model_dir(args)
    engine = _engine(model_dir)
    tools = _tools_text(args, model_dir)
    if args.stream:
        def on_token(_id, piece):
            sys.stdout.write(piece)
            sys.stdout.flush()
        out = engine.run_stream(args.query, tools, on_token)
        sys.stdout.write("\n")
    else:
        out = engine.run(args.query, tools)
    print(out)
    return 0


def cmd_retrieve(args) -> int:
    model_dir = _model_dir(args)
    engine = _engine(model_dir)
    tools = json.loads(_tools_text(args, model_dir))
    if isinstance(tools, dict):
        tools = [tools]
    names, descs = [], []
    for t in tools:
        f = t.get("function", t) if isinstance(t, dict) else {}
        names.append(str(f.get("name", "?")))
        descs.append(str(f.get("description") or f.get("name", "")))
    if engine.contrastive_dim() == 0:
        sys.exit("this model has no contrastive head")
    for rank, (i, score) in enumerate(engine.retrieve_tools(args.query, descs, args.top_k), 1):
        print(f"{rank}\t{score:.4f}\t{names[i]}\t{descs[i]}")
    return 0


def cmd_tokenize(args) -> int:
    from .text import Tokenizer
    tok = Tokenizer.from_file(os.path.join(_model_dir(args), "vocab.txt"))
    ids = tok.encode_text(args.text)
    print(" ".join(str(i) for i in ids))
    print(" ".join(repr(tok.pieces[i]) for i in ids))
    print(f"{len(ids)} tokens")
    return 0


def read_header(path: str):
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) < 8:
            raise ValueError("buffer too short")
        n = struct.unpack("<Q", head)[0]
        header = json.loads(f.read(n).decode("utf-8"))
    return header


def inspect_report(weights: str, vocab: str | None) -> list[str]:
    from .weights import Config
    header = read_header(weights)
    md = header.get("__metadata__", {}) or {}
    cfg = Config.from_metadata(md)
    lines = ["configuration:"]
    for k, v in cfg.metadata().items():
        lines.append(f"  {k:20} {v}" + ("" if k in md or (k == 'max_enc_len' and 'max_seq_len' in md) else "  (default)"))
    tensors = {k: v for k, v in header.items() if k != "__metadata__"}
    lines.append(f"tensors: {len(tensors)}")
    total = 0
    for k in sorted(tensors):
        v = tensors[k]
        nb = v["data_offsets"][1] - v["data_offsets"][0]
        total += nb
        lines.append(f"  {k:40} {v['dtype']:5} {str(v['shape']):14} {nb:>10} bytes")
    lines.append(f"  total {total} bytes")
    warnings = []
    D, H, K = cfg.d_model, cfg.num_heads, cfg.num_kv_heads
    if "embedding" not in tensors:
        warnings.append("missing embedding tensor")
    expected = []
    for i in range(cfg.num_encoder_layers):
        blocks = [f"encoder.{i}.self_attn"]
        expected += [f"{b}.{m}" for b in blocks for m in ("wq", "wk", "wv", "wo")]
        if not cfg.no_feedforward:
            expected += [f"encoder.{i}.ffn.{m}" for m in ("gate_proj", "up_proj", "down_proj")]
    for i in range(cfg.num_decoder_layers):
        blocks = [f"decoder.{i}.self_attn", f"decoder.{i}.cross_attn"]
        expected += [f"{b}.{m}" for b in blocks for m in ("wq", "wk", "wv", "wo")]
        if not cfg.no_feedforward:
            expected += [f"decoder.{i}.ffn.{m}" for m in ("gate_proj", "up_proj", "down_proj")]
    for name in expected:
        if name not in tensors:
            warnings.append(f"missing tensor {name} (loads as zeros)")
        elif name + ".scale" not in tensors:
            warnings.append(f"{name} has no .scale companion (quantised at load)")
    known = set(expected) | {e + ".scale" for e in expected}
    if vocab and os.path.isfile(vocab):
        from .text import Tokenizer
        tok = Tokenizer.from_file(vocab)
        lines.append(f"vocabulary: {tok.piece_count} entries, {'scores' if tok.scores else 'no scores'}")
        if tok.piece_count > cfg.vocab_size:
            warnings.append(f"vocabulary has {tok.piece_count} entries but vocab_size is {cfg.vocab_size}")
    has_head = all(k in tensors for k in ("contrastive_hidden_kernel", "contrastive_hidden_bias",
                                          "contrastive_proj_kernel"))
    lines.append("contrastive head: " + ("present" if has_head else "absent"))
    if D % H or H % K:
        warnings.append("head counts do not divide the width")
    for k in tensors:
        base = k.split(".")[0]
        if base in ("encoder", "decoder"):
            idx = k.split(".")[1]
            limit = cfg.num_encoder_layers if base == "encoder" else cfg.num_decoder_layers
            if idx.isdigit() and int(idx) >= limit and k not in known:
                warnings.append(f"tensor {k} is beyond the configured layers (ignored)")
    lines.append("warnings:" + ("" if warnings else " none"))
    lines += ["  " + w for w in warnings]
    return lines


def cmd_inspect(args) -> int:
    if args.weights:
        weights, vocab = args.weights, args.vocab
    else:
        d = _model_dir(args)
        weights, vocab = os.path.join(d, "model.safetensors"), os.path.join(d, "vocab.txt")
    print("\n".join(inspect_report(weights, vocab)))
    return 0


def cmd_bench(args) -> int:
    from . import data as D
    model_dir = _model_dir(args)
    engine = _engine(model_dir)
    g = D.Generator(args.seed, "heldout")
    exs = [g.example() for _ in range(args.n)]
    engine.run(exs[0].query, exs[0].tools_json)
    lat = []
    for e in exs:
        s = time.perf_counter()
        engine.run(e.query, e.tools_json)
        lat.append(1000 * (time.perf_counter() - s))
    rows = [("tovrel_native", lat)]
    if args.reference:
        from .evaluate import reference_latency
        rl, _ = reference_latency(model_dir, exs, threads=1)
        rows.append(("pytorch reference (1 thread)", [1000 * x for x in rl]))
    print(f"{'runner':30} {'requests':>8} {'mean ms':>9} {'median ms':>10} {'p90 ms':>8}")
    for name, v in rows:
        v2 = sorted(v)
        print(f"{name:30} {len(v):8d} {statistics.mean(v):9.2f} {statistics.median(v):10.2f} "
              f"{v2[int(0.9 * (len(v2) - 1))]:8.2f}")
    if args.reference:
        print(f"speed-up (median): {statistics.median(rows[1][1]) / statistics.median(rows[0][1]):.1f}x")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m tovrel", description="Run and inspect tovrel models.")
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p):
        p.add_argument("--model", help="folder with model.safetensors and vocab.txt (default: the demo model)")

    p = sub.add_parser("run", help="turn a request into a tool call")
    p.add_argument("query")
    p.add_argument("--tools", help="tools JSON file (default: the model's demo tools)")
    p.add_argument("--stream", action="store_true", help="print tokens as they are generated")
    common(p)
    p.set_defaults(fn=cmd_run)
    p = sub.add_parser("retrieve", help="rank the tools of a tools file for a request")
    p.add_argument("query")
    p.add_argument("--tools")
    p.add_argument("--top-k", type=int, default=5)
    common(p)
    p.set_defaults(fn=cmd_retrieve)
    p = sub.add_parser("tokenize", help="show the token ids and pieces of a text")
    p.add_argument("text")
    common(p)
    p.set_defaults(fn=cmd_tokenize)
    p = sub.add_parser("inspect", help="configuration, tensor table and warnings of a weights file")
    p.add_argument("--weights")
    p.add_argument("--vocab")
    common(p)
    p.set_defaults(fn=cmd_inspect)
    p = sub.add_parser("bench", help="request latency on held-out requests")
    p.add_argument("-n", type=int, default=50)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--reference", action="store_true", help="also time the PyTorch reference")
    common(p)
    p.set_defaults(fn=cmd_bench)
    args = ap.parse_args(argv)
    return args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
