"""The command line of a training run: its options and their checks."""

from __future__ import annotations

import argparse

# Arguments that fix the model's shape and vocabulary: taken from the checkpoint when
# resuming or starting from an earlier run.
SHAPE_ARGS = ("d_model", "heads", "kv_heads", "enc_layers", "dec_layers", "ffn", "max_enc", "max_dec", "vocab_pieces")
# The shape arguments that are Config fields, by argument name.
SHAPE_FIELDS = {
    "d_model": "d_model",
    "heads": "num_heads",
    "kv_heads": "num_kv_heads",
    "enc_layers": "num_encoder_layers",
    "dec_layers": "num_decoder_layers",
    "ffn": "ffn_dim",
    "max_enc": "max_enc_len",
    "max_dec": "max_dec_len",
}
# Per data stream: the encoder input length and vocabulary size of a new run.
DATA_DEFAULTS = {
    "demo": (256, 1400),
    "toolgen": (1024, 4000),
    "apis": (1024, 4000),
    "fit": (None, None),  # starts from an earlier model (--init): its vocabulary and input length
}


def parser(description: str = "") -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--minutes", type=float, default=75.0, help="training time budget")
    ap.add_argument("--steps", type=int, default=0, help="fixed step count (overrides --minutes)")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument(
        "--attention",
        choices=("fused", "engine"),
        default=None,
        help="torch's fused attention (about 2.5x faster on long inputs) or the engine's order of "
        "operations; default: engine for the demo stream, whose recorded schedules rebuild the "
        "bundled demo model byte for byte, fused for the others",
    )
    ap.add_argument(
        "--replay",
        default=None,
        help="schedule.tsv of an earlier run: the same learning rate and quantisation-aware flag at "
        "every step, and the same number of steps (rebuilds that run exactly)",
    )
    ap.add_argument(
        "--init",
        default=None,
        help="checkpoint of an earlier run to start from (its weights, vocabulary and model shape; "
        "a new optimiser and schedule)",
    )
    ap.add_argument(
        "--add-enc-layers",
        type=int,
        default=0,
        help="with --init: encoder layers added on top of the earlier run's, starting as the identity",
    )
    ap.add_argument(
        "--add-dec-layers",
        type=int,
        default=0,
        help="with --init: decoder layers added on top of the earlier run's, starting as the identity",
    )
    ap.add_argument(
        "--data",
        choices=sorted(DATA_DEFAULTS),
        default="demo",
        help="training stream: the demo model's tool families (tovrel.toolkit.demo_data), made-up tools of "
        "every kind with declines (tovrel.toolkit.toolgen), those mixed with real APIs' tools "
        "(tovrel.toolkit.toolgen.apis), or requests for one set of tools (tovrel.toolkit.fit, "
        "with --fit-dir and --init)",
    )
    ap.add_argument(
        "--fit-dir",
        default=None,
        help="with --data fit: the folder with the tools (tools.json) and examples (examples.jsonl) to fit",
    )
    ap.add_argument(
        "--best-dir",
        default=None,
        help="export the model to this folder whenever its held-out exact match (measured through the 4-bit "
        "round trip) is the best so far; best.json there holds the measurement",
    )
    ap.add_argument(
        "--variety",
        type=int,
        default=0,
        help="training phrasings and values of --data demo (see tovrel.toolkit.demo_data)",
    )
    ap.add_argument(
        "--group",
        choices=("tools", "length"),
        default=None,
        help="how an indexed stream's batches gather requests of similar length: by the tool count drawn before "
        "a request is made, or by the encoder input's own length (less padding; every process makes the whole "
        "pool); default: length for --data apis, tools for the others",
    )
    ap.add_argument("--vocab-pieces", type=int, default=None, help="default: 1400 (demo), 4000 (toolgen)")
    ap.add_argument("--vocab-examples", type=int, default=30000, help="training examples the vocabulary is built on")
    ap.add_argument("--d-model", type=int, default=128)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--enc-layers", type=int, default=2)
    ap.add_argument("--dec-layers", type=int, default=3)
    ap.add_argument("--ffn", type=int, default=384)
    ap.add_argument("--max-enc", type=int, default=None, help="encoder input ids; default: 256 (demo), 1024 (toolgen)")
    ap.add_argument("--max-dec", type=int, default=None, help="output ids; default 96")
    ap.add_argument("--batch", type=int, default=32, help="global batch (split over the processes of a torchrun)")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--dropout", type=float, default=0.0, help="dropout on what each block adds")
    ap.add_argument("--warmup", type=int, default=300, help="steps of linear learning-rate warm-up")
    ap.add_argument("--qk-norm-init", type=float, default=0.5, help="initial q/k norm weight (factor 1 + w)")
    ap.add_argument("--qat-fraction", type=float, default=0.2)
    ap.add_argument("--contrastive-every", type=int, default=2)
    ap.add_argument("--eval-every", type=int, default=300)
    ap.add_argument("--eval-size", type=int, default=200)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument(
        "--compile",
        action="store_true",
        help="torch.compile the token loss's forward and backward (once per run, with dynamic shapes)",
    )
    ap.add_argument(
        "--device",
        default="cpu",
        help="cpu, cuda or cuda:N (under torchrun each process takes the GPU of its local rank)",
    )
    ap.add_argument("--ckpt-minutes", type=float, default=5.0)
    ap.add_argument(
        "--losses",
        default=None,
        help="append the token loss and the gradient norm (before clipping) of every step to this file",
    )
    return ap


def parse_args(argv=None, description: str = "") -> argparse.Namespace:
    ap = parser(description)
    args = ap.parse_args(argv)
    if (args.add_enc_layers or args.add_dec_layers) and not args.init:
        ap.error("--add-enc-layers and --add-dec-layers need --init")
    if args.add_enc_layers < 0 or args.add_dec_layers < 0:
        ap.error("--add-enc-layers and --add-dec-layers take a count of layers to add")
    if args.data == "fit" and not (args.fit_dir and (args.init or args.resume)):
        ap.error("--data fit needs --fit-dir and --init (the model to start from)")
    if args.group is None:
        args.group = "length" if args.data == "apis" else "tools"
    if args.attention is None:
        args.attention = "engine" if args.data == "demo" else "fused"
    return args
