"""Command line of tovrel.

    python -m tovrel run "remind me to call Anna at 5pm" [--tools tools.json] [--tool-choice auto|required|none|NAME]
                         [--no-strict] [--stream]
    python -m tovrel serve [--host 127.0.0.1] [--port 8000] [--max-body-bytes N] [--body-timeout SECONDS]
                           [--max-batch N] [--max-queue N]
    python -m tovrel retrieve "what's the weather in Oslo" [--tools tools.json] [--top-k 3]
    python -m tovrel tokenize "some text"
    python -m tovrel inspect [--weights model.safetensors]
    python -m tovrel bench [-n 50] [--reference]     (training toolkit: tovrel.toolkit.bench)
    python -m tovrel fit --tools TOOLS --out DIR [--examples FILE] [--minutes 30]   (tovrel.toolkit.fit)

Every command takes --model DIR (a folder with model.safetensors and vocab.txt)
and --threads N (the threads one call is split over; default: the usable cores);
without it the bundled demo model is used, with its demo tools. Errors are one
line on stderr ("python -m tovrel: error: ...") and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import sys
import warnings
from typing import List, Optional, Sequence

from .model import MAX_THREADS, MalformedCall, Model, SchemaViolationWarning, ToolsDroppedWarning, load, model_folder

PROG = "python -m tovrel"


class CommandError(Exception):
    """An error to report as one line."""


def _model_dir(args) -> str:
    return model_folder(args.model)


def _tools_text(args, model_dir: str) -> str:
    """The tools file's text: --tools, else the model folder's tools.json; it must be UTF-8 JSON."""
    path = args.tools or os.path.join(model_dir, "tools.json")
    if not os.path.isfile(path):
        raise CommandError(f"no tools file: {path} (pass --tools FILE, a JSON array of tools)")
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise CommandError(f"tools file {path} is not UTF-8 text (byte {e.start})") from None
    try:
        json.loads(text)
    except ValueError as e:
        raise CommandError(f"tools file {path} is not valid JSON ({e})") from None
    return text


def cmd_run(args) -> int:
    model = _load(args)
    tools = _tools_text(args, model.path or "")

    def echo(_id: int, piece: str) -> None:
        sys.stdout.write(piece)
        sys.stdout.flush()

    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ToolsDroppedWarning)
            warnings.simplefilter("always", SchemaViolationWarning)
            call = model.call(
                args.query,
                tools,
                tool_choice=args.tool_choice,
                strict=not args.no_strict,
                on_token=echo if args.stream else None,
            )
    finally:
        if args.stream:
            sys.stdout.write("\n")
    for w in caught:
        _warn(str(w.message))
    print("no call" if call is None else call.text)
    return 0


def _load(args) -> Model:
    if args.threads is not None and not 1 <= args.threads <= MAX_THREADS:
        raise CommandError(f"--threads must be between 1 and {MAX_THREADS}, not {args.threads}")
    if args.tool_first is not None and args.tool_first < 0:
        raise CommandError(f"--tool-first must be 0 or more, not {args.tool_first}")
    return load(args.model, threads=args.threads, tool_first=args.tool_first)


def cmd_serve(args) -> int:
    try:
        from .server import serve
    except ImportError as e:
        raise CommandError(f"the server needs its extra packages ({e}): pip install 'tovrel[serve]'") from None
    if args.max_body_bytes < 1:
        raise CommandError(f"--max-body-bytes must be at least 1, not {args.max_body_bytes}")
    if not args.body_timeout > 0:
        raise CommandError(f"--body-timeout must be above 0, not {args.body_timeout}")
    if args.max_batch is not None and not 1 <= args.max_batch <= 65536:
        raise CommandError(f"--max-batch must be between 1 and 65536, not {args.max_batch}")
    if args.max_queue < 0:
        raise CommandError(f"--max-queue must be at least 0, not {args.max_queue}")
    model = _load(args)
    serve(
        model,
        host=args.host,
        port=args.port,
        model_id=os.path.basename(model.path or "") or "tovrel",
        max_body_bytes=args.max_body_bytes,
        body_timeout=args.body_timeout,
        max_batch=args.max_batch,
        max_queue=args.max_queue,
    )
    return 0


def cmd_retrieve(args) -> int:
    if args.top_k < 0:
        raise CommandError(f"--top-k must be at least 0, not {args.top_k}")
    model = _load(args)
    from .tools import prepare_tools

    tools = prepare_tools(_tools_text(args, model.path or ""))
    described = dict(reversed(list(zip(tools.names, tools.descriptions))))
    for rank, (name, score) in enumerate(model.retrieve(args.query, tools, args.top_k), 1):
        print(f"{rank}\t{score:.4f}\t{name}\t{described[name]}")
    return 0


def _read_vocab(path: str) -> str:
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def cmd_tokenize(args) -> int:
    from . import _native

    vocab = _read_vocab(os.path.join(_model_dir(args), "vocab.txt"))
    pieces, _ = _native.vocabulary(vocab)
    ids = _native.encode_text(vocab, args.text)
    print(" ".join(str(i) for i in ids))
    print(" ".join(repr(pieces[i]) for i in ids))
    print(f"{len(ids)} tokens")
    return 0


def read_header(path: str) -> dict:
    """The JSON header of a weights container; ValueError when the file is not one."""
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) < 8:
            raise ValueError(f"{path} is not a weights container (too short)")
        n = struct.unpack("<Q", head)[0]
        raw = f.read(min(n, 1 << 30))
    try:
        header = json.loads(raw.decode("utf-8")) if len(raw) == n else None
    except ValueError:
        header = None
    if not isinstance(header, dict):
        raise ValueError(f"{path} is not a weights container (no readable header)")
    return header


def _engine_config(weights: str, vocab_text: str):
    """The configuration the engine reads from a weights file, or the engine's load error."""
    from . import _native

    with open(weights, "rb") as f:
        data = f.read()
    try:
        return _native.Engine.from_bytes(data, vocab_text).config(), None
    except (OSError, ValueError) as e:
        return None, str(e)


def _expected_tensors(cfg: dict) -> List[str]:
    attention = ("wq", "wk", "wv", "wo")
    ffn = () if cfg.get("no_feedforward") else ("gate_proj", "up_proj", "down_proj")
    names = []
    for i in range(int(cfg.get("num_encoder_layers", 0))):
        names += [f"encoder.{i}.self_attn.{m}" for m in attention] + [f"encoder.{i}.ffn.{m}" for m in ffn]
    for i in range(int(cfg.get("num_decoder_layers", 0))):
        names += [f"decoder.{i}.{b}.{m}" for b in ("self_attn", "cross_attn") for m in attention]
        names += [f"decoder.{i}.ffn.{m}" for m in ffn]
    return names


def inspect_report(weights: str, vocab: Optional[str]) -> List[str]:
    """Configuration (as the engine reads it), tensor table and warnings of a weights file."""
    header = read_header(weights)
    md = header.get("__metadata__", {}) or {}
    tensors = {k: v for k, v in header.items() if k != "__metadata__"}
    warnings = []
    pieces = None
    vocab_text = ""
    if vocab:
        from . import _native

        vocab_text = _read_vocab(vocab)
        pieces, has_scores = _native.vocabulary(vocab_text)
    cfg, load_error = _engine_config(weights, vocab_text)
    lines = ["configuration:"]
    if cfg is None:
        lines.append("  (the engine cannot load this file)")
        warnings.append(f"the engine cannot load this file: {load_error}")
        cfg = {}
    for k, v in cfg.items():
        given = k in md or (k == "max_enc_len" and "max_seq_len" in md)
        shown = str(v).lower() if isinstance(v, bool) else v
        lines.append(f"  {k:20} {shown}" + ("" if given else "  (default)"))
    lines.append(f"tensors: {len(tensors)}")
    total = 0
    for k in sorted(tensors):
        v = tensors[k]
        nb = v["data_offsets"][1] - v["data_offsets"][0]
        total += nb
        lines.append(f"  {k:40} {v['dtype']:5} {str(v['shape']):14} {nb:>10} bytes")
    lines.append(f"  total {total} bytes")
    if "embedding" not in tensors:
        warnings.append("missing embedding tensor")
    expected = _expected_tensors(cfg)
    for name in expected:
        if name not in tensors:
            warnings.append(f"missing tensor {name} (loads as zeros)")
        elif name + ".scale" not in tensors:
            warnings.append(f"{name} has no .scale companion (quantised at load)")
    known = set(expected) | {e + ".scale" for e in expected}
    if pieces is not None:
        lines.append(f"vocabulary: {len(pieces)} entries, {'scores' if has_scores else 'no scores'}")
        if cfg and len(pieces) > int(cfg.get("vocab_size", 0)):
            warnings.append(f"vocabulary has {len(pieces)} entries but vocab_size is {cfg.get('vocab_size')}")
    has_head = all(
        k in tensors for k in ("contrastive_hidden_kernel", "contrastive_hidden_bias", "contrastive_proj_kernel")
    )
    lines.append("contrastive head: " + ("present" if has_head else "absent"))
    if cfg:
        d, h, kv = (int(cfg.get(k, 1)) for k in ("d_model", "num_heads", "num_kv_heads"))
        if h == 0 or kv == 0 or d % h or h % kv:
            warnings.append("head counts do not divide the width")
    for k in tensors:
        base = k.split(".")[0]
        if cfg and base in ("encoder", "decoder"):
            idx = k.split(".")[1]
            limit = int(cfg.get("num_encoder_layers" if base == "encoder" else "num_decoder_layers", 0))
            if idx.isdigit() and int(idx) >= limit and k not in known:
                warnings.append(f"tensor {k} is beyond the configured layers (ignored)")
    lines.append("warnings:" + ("" if warnings else " none"))
    lines += ["  " + w for w in warnings]
    return lines


def cmd_inspect(args) -> int:
    if args.weights:
        weights, vocab = args.weights, args.vocab
        if not os.path.isfile(weights):
            raise CommandError(f"no such file: {weights}")
    else:
        d = _model_dir(args)
        weights, vocab = os.path.join(d, "model.safetensors"), args.vocab or os.path.join(d, "vocab.txt")
    if vocab and not os.path.isfile(vocab):
        raise CommandError(f"no such file: {vocab}")
    print("\n".join(inspect_report(weights, vocab)))
    return 0


# Commands of the training toolkit, reached through this command line: the
# module that runs each, by name, so that nothing here imports the toolkit
# unless one of them is asked for.
TOOLKIT_COMMANDS = {
    "bench": ("tovrel.toolkit.bench", "request latency on held-out requests"),
    "fit": ("tovrel.toolkit.fit", "make a model for your own tools"),
}


def _forward(name: str, argv: List[str]) -> int:
    import importlib

    module, _ = TOOLKIT_COMMANDS[name]
    try:
        command = importlib.import_module(module)
    except ImportError as e:
        _fail(f"{name} needs the training toolkit's packages ({e}): pip install 'tovrel[train]'")
    return command.main(argv, prog=f"{PROG} {name}")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, no usage text
        _fail(message, 2)


class CommandParser(argparse.ArgumentParser):
    """The parser of a command forwarded to the toolkit: errors are one line under its own name."""

    def error(self, message: str):
        _fail(message, 2, self.prog)


def _warn(message: str) -> None:
    print(f"{PROG}: warning: {' '.join(str(message).split())}", file=sys.stderr)


def _fail(message: str, status: int = 1, prog: str = PROG):
    print(f"{prog}: error: {' '.join(str(message).split())}", file=sys.stderr)
    sys.exit(status)


def _parser() -> argparse.ArgumentParser:
    ap = _Parser(prog=PROG, description="Run and inspect tovrel models.")
    sub = ap.add_subparsers(dest="cmd", required=True, parser_class=_Parser)

    def common(p):
        p.add_argument(
            "--model",
            help="folder with model.safetensors and vocab.txt, or a bundled model's name: demo (the default), general",
        )
        p.add_argument(
            "--threads",
            type=int,
            help="threads one call's work is split over (default: the cores this process may use); "
            "the answers are the same for every count",
        )
        p.add_argument(
            "--tool-first",
            type=int,
            metavar="N",
            help="from N tools offered, the model's retrieval head picks the tool a call names, and the "
            "model still decides whether to call (0: never; default: the model's own setting)",
        )

    p = sub.add_parser("run", help="turn a request into a tool call")
    p.add_argument("query")
    p.add_argument("--tools", help="tools JSON file (default: the model's demo tools)")
    p.add_argument(
        "--tool-choice",
        default="auto",
        metavar="auto|required|none|NAME",
        help="auto: call or not as the model sees fit; required: always call; none: never call; "
        "a tool's name: call that tool (default: auto)",
    )
    p.add_argument(
        "--no-strict", action="store_true", help="let the model write freely instead of always fitting a tool's schema"
    )
    p.add_argument("--stream", action="store_true", help="print tokens as they are generated")
    common(p)
    p.set_defaults(fn=cmd_run)
    p = sub.add_parser("serve", help="serve the model over an OpenAI-compatible HTTP API")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8000, help="0: any free port (the address is printed)")
    p.add_argument(
        "--max-body-bytes",
        type=int,
        default=4 << 20,
        help="refuse request bodies longer than this with 413 (default: 4 MiB)",
    )
    p.add_argument(
        "--body-timeout",
        type=float,
        default=30.0,
        help="refuse a request whose body takes longer than this many seconds to arrive, with 408 (default: 30)",
    )
    p.add_argument(
        "--max-batch",
        type=int,
        help="requests the model decodes together, each joining at the next decode step (default: 16)",
    )
    p.add_argument(
        "--max-queue",
        type=int,
        default=64,
        help="requests that may wait for the model; more are refused with 429 (default: 64)",
    )
    common(p)
    p.set_defaults(fn=cmd_serve)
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
    for name, (_, help_text) in TOOLKIT_COMMANDS.items():
        sub.add_parser(name, help=help_text + " (training toolkit)", add_help=False)
    return ap


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    for a in argv:
        try:
            a.encode("utf-8")
        except UnicodeEncodeError:
            _fail(f"argument is not valid UTF-8: {a.encode('utf-8', 'backslashreplace').decode('ascii', 'replace')}", 2)
    if argv and argv[0] in TOOLKIT_COMMANDS:
        return _forward(argv[0], argv[1:])
    args = _parser().parse_args(argv)
    try:
        return args.fn(args)
    except (CommandError, MalformedCall, OSError, ValueError, TypeError, ImportError, MemoryError) as e:
        _fail(str(e) or type(e).__name__)
    except KeyboardInterrupt:
        _fail("interrupted", 130)
    except BaseException as e:
        if not _is_internal_fault(e):
            raise
        _fail(f"internal fault in the engine: {e}")
    return 1


def _is_internal_fault(e: BaseException) -> bool:
    try:
        from ._native import InternalFault
    except ImportError:
        return False
    return isinstance(e, InternalFault)


if __name__ == "__main__":
    sys.exit(main())
