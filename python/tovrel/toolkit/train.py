"""Trains the vocabulary and a model on synthetic tool-calling data.

    python -m tovrel.toolkit.train --out /path/run [--data demo|toolgen] [--minutes 75] [--seed 1] [--resume]
    torchrun --nproc-per-node N [--nnodes M ...] -m tovrel.toolkit.train --out /path/run ...

Data: `--data demo` (the default) is the demo model's stream (`tovrel.toolkit.demo_data`, its
tool families at `--variety`); `--data toolgen` is made-up tools of every kind with
requests that want no call (`tovrel.toolkit.toolgen`), with a longer encoder input (1024 ids)
and a larger vocabulary (4000 pieces) by default.

Processes: under torchrun the run uses DistributedDataParallel (gloo on the CPU,
nccl with --device cuda, each process on the GPU of its local rank). `--batch` is the
global batch: every process builds the same deterministic global batch and trains on
its share of it (requests rank, rank + N, ...), and the losses are divided by the
counts of the whole batch, so N processes compute the gradient one process would.
The first process builds the vocabulary, reads checkpoints and shares them, decides
the learning rate and when to stop, and alone writes the log, the learning curve and
the checkpoints. Without torchrun the run is a single process as before.

Vocabulary: SentencePiece BPE trained on the class runs of the training texts
(letter runs, single digits, punctuation runs), so no piece joins letters to
punctuation or to the word marker. The marker stands alone, so a word copied from
a request into a call is the same ids in both. Fixed-role lines: 0 <pad>,
1 </s> (start and end of decoding), 2 <s>, 3 <unk>, 4 the marker, 5 <sep>, then
the 256 byte tokens, then the learned pieces with their scores.

Model: `tovrel.toolkit.reference.Reference`, trained with teacher forcing on the encoder
input the engine builds (query, separator, compacted tools text with snake-case
names) and the target call; a contrastive loss ranks the tool descriptions for
each request; the last part of the run trains through the 4-bit round trip
(quantisation-aware) so that the exported model keeps its accuracy.

Everything is seeded; a checkpoint (model, optimiser, data generator state) is
written every few minutes and at the end, and --resume continues from it.
--init starts a new run from an earlier run's weights; with --add-enc-layers and
--add-dec-layers the new run's stacks are deeper, and the added layers start as the
identity so that training begins from what the earlier model already does.
Progress goes to standard output and OUT/train.log; held-out exact match is
measured during training and written to OUT/curve.tsv.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import sys
import time
from collections import Counter

from . import demo_data as D
from . import text_rules as T

FIXED = ["<pad>", "</s>", "<s>", "<unk>", T.WORD_MARKER, "<sep>"]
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


def build_vocab(seed: int, pieces: int, workdir: str, examples: int = 30000, corpus=None) -> str:
    import sentencepiece as spm

    counts: Counter = Counter()
    for t in (corpus or D.corpus_texts)(seed, examples):
        for run in T.split_runs(T.normalize(t)):
            if run != T.WORD_MARKER:
                counts[run] += 1
    tsv = os.path.join(workdir, "vocab_corpus.tsv")
    with open(tsv, "w", encoding="utf-8") as f:
        for run, c in counts.most_common():
            f.write(f"{run}\t{c}\n")
    prefix = os.path.join(workdir, "spm")
    spm.SentencePieceTrainer.train(
        input=tsv,
        input_format="tsv",
        model_prefix=prefix,
        model_type="bpe",
        vocab_size=pieces,
        character_coverage=1.0,
        add_dummy_prefix=False,
        split_digits=True,
        byte_fallback=False,
        unk_id=0,
        bos_id=-1,
        eos_id=-1,
        pad_id=-1,
        normalization_rule_name="identity",
        remove_extra_whitespaces=False,
        max_sentencepiece_length=16,
        num_threads=1,
        minloglevel=2,
    )
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    lines = [p + "\t-inf" if p != T.WORD_MARKER else p for p in FIXED]
    lines += ["<0x%02X>\t-inf" % b for b in range(256)]
    seen = set(FIXED)
    for i in range(sp.get_piece_size()):
        if sp.is_unknown(i) or sp.is_control(i):
            continue
        p = sp.id_to_piece(i)
        if p in seen or "\t" in p or "\n" in p or "\r" in p or T.WORD_MARKER in p:
            continue
        if len(T.split_runs(p)) != 1:
            continue
        seen.add(p)
        lines.append(f"{p}\t{sp.get_score(i):g}")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- batches


def make_item(tok: T.Tokenizer, e: D.Example, max_enc: int, max_dec: int):
    enc = T.encoder_input(tok, e.query, e.tools_json, max_enc)
    tgt = tok.encode_text(e.target)
    if tgt and tgt[0] == T.PREFIX_ID:
        tgt = tgt[1:]
    tgt = tgt[: max_dec - 1] + [T.END_ID]
    return enc, tgt, e


def collate(items, torch, device=None):
    B = len(items)
    te = max(len(i[0]) for i in items)
    td = max(len(i[1]) for i in items)
    enc = torch.zeros(B, te, dtype=torch.long)
    dec_in = torch.zeros(B, td, dtype=torch.long)
    dec_out = torch.full((B, td), -100, dtype=torch.long)
    el = torch.tensor([len(i[0]) for i in items])
    for b, (e, t, _) in enumerate(items):
        enc[b, : len(e)] = torch.tensor(e)
        dec_in[b, 0] = T.END_ID
        dec_in[b, 1 : len(t)] = torch.tensor(t[:-1])
        dec_out[b, : len(t)] = torch.tensor(t)
    if device is not None:
        return enc.to(device), el.to(device), dec_in.to(device), dec_out.to(device)
    return enc, el, dec_in, dec_out


def pad_texts(id_lists, torch, device=None):
    n = max(1, max(len(x) for x in id_lists))
    ids = torch.zeros(len(id_lists), n, dtype=torch.long)
    for i, x in enumerate(id_lists):
        if x:
            ids[i, : len(x)] = torch.tensor(x)
    lengths = torch.tensor([len(x) for x in id_lists])
    if device is not None:
        return ids.to(device), lengths.to(device)
    return ids, lengths


def load_init(path: str) -> dict:
    """What a run started with --init takes from an earlier model: its weights, vocabulary
    and shape. `path` is an earlier run's checkpoint.pt or an exported model directory
    (model.safetensors and vocab.txt, as bundled in models/)."""
    import torch

    if not os.path.isdir(path):
        return torch.load(path, map_location="cpu", weights_only=False)
    from .reference import Reference

    model = Reference.from_file(os.path.join(path, "model.safetensors"))
    with open(os.path.join(path, "vocab.txt"), encoding="utf-8", newline="") as f:
        vocab_text = f.read()
    shape = {arg: getattr(model.cfg, field) for arg, field in SHAPE_FIELDS.items()}
    shape["vocab_pieces"] = None
    return {"vocab_text": vocab_text, "args": shape, "model": model.state_dict(), "step": 0}


def grow_from(model, state) -> None:
    """Loads an earlier model's weights into `model`, whose stacks may have more layers.

    The extra layers sit on top of each stack and keep their random query, key, value
    and input projections, but their attention output and feed-forward down projections
    start at zero: each adds exactly nothing to the residual stream, so the grown model
    computes what the earlier one did until training moves those projections."""
    import torch

    missing, unexpected = model.load_state_dict(state, strict=False)
    if unexpected:
        raise ValueError(f"the earlier model has weights this one lacks: {unexpected[:3]}")
    new = {
        f"{name}.{i}.": L
        for name, stack in (("encoder", model.encoder), ("decoder", model.decoder))
        for i, L in enumerate(stack)
        if not any(k.startswith(f"{name}.{i}.") for k in state)
    }
    stray = [k for k in missing if not k.startswith(tuple(new))]
    if stray:
        raise ValueError(f"the earlier model lacks weights this one needs: {stray[:3]}")
    with torch.no_grad():
        for L in new.values():
            for a in (L.self_attn, getattr(L, "cross_attn", None)):
                if a is not None:
                    a.wo.weight.zero_()
            if L.ffn is not None:
                L.ffn.down_proj.weight.zero_()


# ---------------------------------------------------------------- evaluation


def batched_greedy(model, items, torch, max_steps: int):
    """Unconstrained greedy decoding of a batch (for the learning curve)."""
    device = model.embedding.device
    enc, el, _, _ = collate(items, torch, device)
    with torch.no_grad():
        states = model.encode(enc, el)
        B = enc.shape[0]
        dec = torch.full((B, 1), T.END_ID, dtype=torch.long, device=device)
        done = torch.zeros(B, dtype=torch.bool, device=device)
        outs: list[list[int]] = [[] for _ in range(B)]
        for _ in range(max_steps):
            logits = model.decode(dec, states, el)[:, -1]
            nxt = logits.argmax(-1)
            for b in range(B):
                if not done[b]:
                    if nxt[b].item() == T.END_ID:
                        done[b] = True
                    else:
                        outs[b].append(nxt[b].item())
            if bool(done.all()):
                break
            dec = torch.cat([dec, nxt[:, None]], 1)
    return outs


def evaluate(model, tok, items, torch, max_steps, desc_ids=None, fam_names=None):
    model.eval()
    em = parse = name_ok = 0
    for s in range(0, len(items), 50):
        chunk = items[s : s + 50]
        outs = batched_greedy(model, chunk, torch, max_steps)
        for (_enc, _tgt, e), o in zip(chunk, outs):
            text = tok.decode_ids(o)
            try:
                got = json.loads(text)
                parse += 1
            except ValueError:
                got = None
            if not e.target:  # no call wanted: right when nothing is written
                em += text == ""
                name_ok += text == ""
                continue
            want = json.loads(e.target)
            if got == want:
                em += 1
            if isinstance(got, dict) and got.get("name") == want["name"]:
                name_ok += 1
    res = {"em": em / len(items), "parse": parse / len(items), "name": name_ok / len(items)}
    if desc_ids is not None and model.contrastive_hidden_kernel is not None:
        device = model.embedding.device
        with torch.no_grad():
            dv = model.embed(*pad_texts(desc_ids, torch, device))
            q = [tok.encode_text(e.query) for _, _, e in items]
            qv = model.embed(*pad_texts(q, torch, device))
            best = (qv @ dv.t()).argmax(-1)
        top1 = sum(1 for i, (_, _, e) in enumerate(items) if fam_names[best[i]] == e.tool)
        res["retrieve"] = top1 / len(items)
    model.train()
    return res


# ---------------------------------------------------------------- training

DATA_DEFAULTS = {  # per data stream: max_enc, vocab_pieces
    "demo": (256, 1400),
    "toolgen": (1024, 4000),
}


def training_stream(data: str, seed: int, split: str = "train", variety: int = 0):
    if data == "toolgen":
        from . import toolgen as G

        return G.ToolGen(seed, split)
    return D.Generator(seed, split, variety=variety)


class _Forward:
    """The losses of one batch shard, run through the (possibly distributed) model.

    `reduction="mean"` is the single-process run: the token loss and the contrastive
    loss are means over the batch, exactly as they always were. `reduction="sum"` gives
    the sums and counts that a distributed run divides by the counts of the whole
    global batch, so that its gradient is the single-process gradient of that batch."""

    def __init__(self, torch, F, tok, cfg, data, desc_ids, fam_index, device):
        self.torch, self.F, self.tok, self.cfg = torch, F, tok, cfg
        self.data, self.desc_ids, self.fam_index, self.device = data, desc_ids, fam_index, device

    def __call__(self, model, items, contrastive: bool, reduction: str):
        torch, F, tok, cfg, dev = self.torch, self.F, self.tok, self.cfg, self.device
        enc, el, dec_in, dec_out = collate(items, torch, dev)
        states = model.encode(enc, el)
        logits = model.decode(dec_in, states, el)
        loss = F.cross_entropy(
            logits.reshape(-1, logits.shape[-1]), dec_out.reshape(-1), ignore_index=-100, reduction=reduction
        )
        n_tok = int((dec_out != -100).sum())
        closs, n_c = None, 0
        if contrastive and self.data == "demo":
            q_ids = [tok.encode_text(e.query)[: cfg.max_enc_len] for _, _, e in items]
            qv = model.embed(*pad_texts(q_ids, torch, dev))
            dv = model.embed(*pad_texts(self.desc_ids, torch, dev))
            labels = torch.tensor([self.fam_index[e.tool] for _, _, e in items], device=dev)
            closs = F.cross_entropy((qv @ dv.t()) / 0.05, labels, reduction=reduction)
            n_c = len(items)
        elif contrastive:
            # the request against the descriptions of the tools offered with it
            sel = [e for _, _, e in items if e.tool and len(e.tool_names) > 1]
            if sel:
                qv = model.embed(*pad_texts([tok.encode_text(e.query)[: cfg.max_enc_len] for e in sel], torch, dev))
                descs = [tok.encode_text(d)[: cfg.max_enc_len] for e in sel for d in e.descriptions]
                dv = model.embed(*pad_texts(descs, torch, dev))
                parts, o = [], 0
                for i, e in enumerate(sel):
                    k = len(e.descriptions)
                    label = torch.tensor([e.tool_names.index(e.tool)], device=dev)
                    parts.append(F.cross_entropy((qv[i : i + 1] @ dv[o : o + k].t()) / 0.05, label, reduction="sum"))
                    o += k
                closs = torch.stack(parts).sum()
                if reduction == "mean":
                    closs = closs / len(sel)
                n_c = len(sel)
        return loss, n_tok, closs, n_c


def _distributed(device: str):
    """(rank, world size, local rank) under torchrun, else (0, 1, 0)."""
    world = int(os.environ.get("WORLD_SIZE", "1"))
    if world <= 1:
        return 0, 1, 0
    import torch.distributed as dist

    backend = "nccl" if device.startswith("cuda") else "gloo"
    dist.init_process_group(backend=backend)
    return dist.get_rank(), dist.get_world_size(), int(os.environ.get("LOCAL_RANK", "0"))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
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
        "bundled demo model byte for byte, fused for toolgen",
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
        help="training stream: the demo model's tool families (tovrel.toolkit.demo_data) or made-up tools of every "
        "kind with declines (tovrel.toolkit.toolgen)",
    )
    ap.add_argument(
        "--variety",
        type=int,
        default=0,
        help="training phrasings and values of --data demo (see tovrel.toolkit.demo_data)",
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
    ap.add_argument("--qk-norm-init", type=float, default=0.5, help="initial q/k norm weight (factor 1 + w)")
    ap.add_argument("--qat-fraction", type=float, default=0.2)
    ap.add_argument("--contrastive-every", type=int, default=2)
    ap.add_argument("--eval-every", type=int, default=300)
    ap.add_argument("--eval-size", type=int, default=200)
    ap.add_argument("--threads", type=int, default=1)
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
    args = ap.parse_args(argv)
    if (args.add_enc_layers or args.add_dec_layers) and not args.init:
        ap.error("--add-enc-layers and --add-dec-layers need --init")
    if args.add_enc_layers < 0 or args.add_dec_layers < 0:
        ap.error("--add-enc-layers and --add-dec-layers take a count of layers to add")

    if args.attention is None:
        args.attention = "fused" if args.data == "toolgen" else "engine"

    import torch
    import torch.nn.functional as F

    from .export import export_model
    from .reference import Config, Reference

    torch.set_num_threads(args.threads)
    rank, world, local_rank = _distributed(args.device)
    lead = rank == 0
    if args.batch % world:
        ap.error(f"--batch {args.batch} does not split over {world} processes")
    device = torch.device(args.device)
    if device.type == "cuda" and world > 1:
        device = torch.device("cuda", local_rank)
        torch.cuda.set_device(device)
    os.makedirs(args.out, exist_ok=True)
    log_f = open(os.path.join(args.out, "train.log"), "a", encoding="utf-8") if lead else None

    def log(msg):
        if not lead:
            return
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log_f.write(line + "\n")
        log_f.flush()

    def shared(obj):
        """The first process's `obj` in every process (checkpoints and vocabulary are read
        and built once, so the processes need no shared disk)."""
        if world == 1:
            return obj
        import torch.distributed as dist

        box = [obj]
        dist.broadcast_object_list(box, 0)
        return box[0]

    ck_path = os.path.join(args.out, "checkpoint.pt")
    vocab_path = os.path.join(args.out, "vocab.txt")
    resume = shared(args.resume and lead and os.path.exists(ck_path))
    if resume:
        ck = shared(torch.load(ck_path, map_location="cpu", weights_only=False) if lead else None)
        vocab_text = ck["vocab_text"]
        saved = ck["args"]
        for k in SHAPE_ARGS + ("seed", "batch", "lr", "qat_fraction", "contrastive_every", "variety", "data"):
            if k in saved:
                setattr(args, k, saved[k])
        log(f"resuming from step {ck['step']}")
    elif args.init:
        init = shared(load_init(args.init) if lead else None)
        vocab_text = init["vocab_text"]
        for k in SHAPE_ARGS:
            # input and output lengths hold no weights (rotary positions): a longer one may be asked for
            if not (k in ("max_enc", "max_dec") and getattr(args, k)):
                setattr(args, k, init["args"][k])
        args.enc_layers += args.add_enc_layers
        args.dec_layers += args.add_dec_layers
        log(
            f"starting from {args.init} (step {init['step']})"
            + (
                f", adding {args.add_enc_layers} encoder and {args.add_dec_layers} decoder layers"
                if args.add_enc_layers or args.add_dec_layers
                else ""
            )
        )
    else:
        max_enc, pieces = DATA_DEFAULTS[args.data]
        args.max_enc = args.max_enc or max_enc
        args.max_dec = args.max_dec or 96
        args.vocab_pieces = args.vocab_pieces or pieces
        t0 = time.time()
        corpus = None
        if args.data == "toolgen":
            from . import toolgen as G

            corpus = G.corpus_texts
        vocab_text = shared(
            build_vocab(args.seed, args.vocab_pieces, args.out, args.vocab_examples, corpus) if lead else None
        )
        log(f"vocabulary: {vocab_text.count(chr(10))} entries in {time.time() - t0:.1f}s")
    if lead:
        with open(vocab_path, "w", encoding="utf-8", newline="\n") as f:
            f.write(vocab_text)
    tok = T.Tokenizer(vocab_text)

    random.seed(args.seed)
    torch.manual_seed(args.seed)
    cfg = Config(
        **{field: getattr(args, arg) for arg, field in SHAPE_FIELDS.items()},
        vocab_size=tok.piece_count,
        activation="swiglu",
        no_feedforward=False,
        contrastive_hidden=args.d_model,
        contrastive_dim=64,
    )
    model = Reference(cfg, qk_norm_init=args.qk_norm_init)
    model.set_fused(args.attention == "fused")
    n_params = sum(p.numel() for p in model.parameters())
    decay = [p for n, p in model.named_parameters() if p.ndim == 2]
    no_decay = [p for n, p in model.named_parameters() if p.ndim < 2]
    opt = torch.optim.AdamW(
        [{"params": decay, "weight_decay": 0.01}, {"params": no_decay, "weight_decay": 0.0}],
        lr=args.lr,
        betas=(0.9, 0.98),
        eps=1e-8,
    )
    gen = training_stream(args.data, args.seed, "train", args.variety)
    if args.init and not resume:
        grow_from(model, init["model"])
    step = 0
    elapsed_before = 0.0
    planned = args.steps
    curve = []
    trace = []
    if resume:
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        gen.rng.setstate(ck["gen_state"])
        torch.set_rng_state(ck["torch_rng"])
        step = ck["step"]
        elapsed_before = ck["elapsed"]
        planned = ck["planned"]
        curve = ck.get("curve", [])
        trace = ck.get("trace", [])[:step]
    log(
        f"model: {n_params} parameters, config {cfg.to_json()}"
        + (f"; {world} processes, {args.batch // world} requests each per step" if world > 1 else "")
    )
    model.to(device)
    if world > 1:
        # optimiser state lives beside the parameters it belongs to
        for st in opt.state.values():
            for k, v in st.items():
                if torch.is_tensor(v) and k != "step":
                    st[k] = v.to(device)

    held = training_stream(args.data, args.seed + 1000, "heldout")
    held_items = (
        [make_item(tok, e, cfg.max_enc_len, cfg.max_dec_len) for e in held.examples(args.eval_size)] if lead else []
    )
    fam_names = [f.name for f in D.FAMILIES]
    desc_ids = [tok.encode_text(f.desc) for f in D.FAMILIES]
    fam_index = {n: i for i, n in enumerate(fam_names)}
    forward = _Forward(torch, F, tok, cfg, args.data, desc_ids, fam_index, device)
    if world > 1:
        from torch.nn.parallel import DistributedDataParallel as DDP

        class Shard(torch.nn.Module):
            """The model under DDP: its forward is one batch shard's losses."""

            def __init__(self, m):
                super().__init__()
                self.m = m

            def forward(self, items, contrastive):
                return forward(self.m, items, contrastive, "sum")

        ddp = DDP(
            Shard(model), device_ids=[device.index] if device.type == "cuda" else None, find_unused_parameters=True
        )

    POOL = 16

    cache = {}

    def next_batch():
        """Batch `step` of the run: a pure function of the seed and the step, so resuming is exact.
        Under torchrun every process takes its share of the same global batch (requests rank,
        rank + world, ...), so the run sees the same data as one process. Made-up tools are
        made request by request, each process only its share: a pool of 16 batches is ordered
        by the number of tools of each request (drawn before the request is made) so that a
        batch holds requests of similar length. The demo stream makes whole pools and sorts
        them by length, as it always did."""
        p = step // POOL
        if args.data == "toolgen":
            from . import toolgen as G

            if cache.get("p") != p:
                cache.clear()
                cache["p"] = p
                first = p * POOL * args.batch
                order = sorted(range(first, first + POOL * args.batch), key=lambda i: (G.stream_tools(args.seed, i), i))
                batches = [order[j : j + args.batch] for j in range(0, len(order), args.batch)]
                random.Random(args.seed * 7919 + p).shuffle(batches)
                cache["batches"] = batches
            return [
                make_item(tok, G.stream_example(args.seed, i), cfg.max_enc_len, cfg.max_dec_len)
                for i in cache["batches"][step % POOL][rank::world]
            ]
        if cache.get("p") != p:
            cache.clear()
            cache["p"] = p
            g = training_stream(args.data, args.seed * 7919 + p, "train", args.variety)
            items = [make_item(tok, g.example(), cfg.max_enc_len, cfg.max_dec_len) for _ in range(args.batch * POOL)]
            items.sort(key=lambda it: len(it[0]))
            batches = [items[j : j + args.batch] for j in range(0, len(items), args.batch)]
            g.rng.shuffle(batches)
            cache["batches"] = batches
        return cache["batches"][step % POOL][rank::world]

    replay = None
    if args.replay:
        with open(args.replay) as f:
            rows = [ln.split() for ln in f if ln.strip() and not ln.startswith("step")]
        replay = [(float(r[1]), r[2] == "1") for r in rows]

    def frac():
        """Progress through the run: by steps when a step count is fixed, else by time."""
        if args.steps:
            return step / args.steps
        return (elapsed_before + time.time() - t_start) / (args.minutes * 60)

    def lr_at(s):
        warm = 300
        if s < warm:
            return args.lr * (s + 1) / warm
        prog = min(1.0, frac())
        return args.lr * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * prog)))

    def save(final=False):
        state = {k: v.detach().cpu() for k, v in model.state_dict().items()}
        ck = {
            "model": state,
            "opt": opt.state_dict(),
            "gen_state": gen.rng.getstate(),
            "torch_rng": torch.get_rng_state(),
            "step": step,
            "elapsed": elapsed_before + (time.time() - t_start),
            "planned": planned,
            "config": json.loads(cfg.to_json()),
            "vocab_text": vocab_text,
            "args": vars(args),
            "curve": curve,
            "trace": trace,
        }
        tmp = ck_path + ".tmp"
        torch.save(ck, tmp)
        os.replace(tmp, ck_path)
        cpu_model = model if device.type == "cpu" else Reference(cfg)
        if cpu_model is not model:
            cpu_model.load_state_dict(state)
        export_model(cpu_model, os.path.join(args.out, "model.safetensors"), vocab_text, vocab_path)
        with open(os.path.join(args.out, "schedule.tsv"), "w") as f:
            f.write("step\tlr\tqat\n")
            for st, lr, q in trace:
                f.write(f"{st}\t{lr!r}\t{q}\n")
        log(f"checkpoint at step {step}" + (" (final)" if final else ""))

    def plan():
        """(stop, learning rate, quantisation-aware, checkpoint now) of this step, decided by
        the first process and shared with the others, so that all stop at the same step."""
        if replay is not None:
            stop = step >= len(replay)
            lr_now, qat_on = replay[step] if not stop else (0.0, False)
        else:
            stop = frac() >= 1.0
            lr_now, qat_on = lr_at(step), frac() >= 1 - args.qat_fraction
        ckpt = time.time() - last_ck > args.ckpt_minutes * 60
        if world > 1:
            import torch.distributed as dist

            t = torch.tensor([float(stop), lr_now, float(qat_on), float(ckpt)], dtype=torch.float64)
            dist.broadcast(t, 0)
            return bool(t[0]), float(t[1]), bool(t[2]), bool(t[3])
        return stop, lr_now, qat_on, ckpt

    t_start = time.time()
    last_ck = time.time()
    model.train()
    loss_avg = None
    while True:
        stop, lr_now, qat_on, ckpt = plan()
        if stop:
            break
        if qat_on and not any(getattr(m, "qat", False) for m in model.modules()):
            log(f"step {step}: quantisation-aware phase starts")
        model.set_qat(bool(qat_on))
        for g in opt.param_groups:
            g["lr"] = lr_now
        trace.append((step, lr_now, int(bool(qat_on))))
        items = next_batch()
        contrastive = bool(args.contrastive_every) and step % args.contrastive_every == 0
        if world == 1:
            loss, _, closs, _ = forward(model, items, contrastive, "mean")
            loss_total = loss + 0.2 * closs if closs is not None else loss
            lv = loss.item()
        else:
            import torch.distributed as dist

            loss_sum, n_tok, closs_sum, n_c = ddp(items, contrastive)
            counts = torch.tensor([n_tok, n_c], dtype=torch.float64)
            dist.all_reduce(counts)
            # DDP averages gradients over the processes: scaling by the world size makes the
            # gradient that of the global batch's mean losses
            loss_total = loss_sum * (world / counts[0].item())
            closs = None
            if closs_sum is not None and counts[1] > 0:
                closs = closs_sum / counts[1].item()
                loss_total = loss_total + 0.2 * world * closs
            shown = torch.tensor([loss_sum.item(), closs.item() if closs is not None else 0.0], dtype=torch.float64)
            dist.all_reduce(shown)
            lv = shown[0].item() / counts[0].item()
            closs = torch.tensor(shown[1].item()) if counts[1] > 0 else None
        opt.zero_grad(set_to_none=True)
        loss_total.backward()
        grad_norm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        loss_avg = lv if loss_avg is None else 0.98 * loss_avg + 0.02 * lv
        if lead and (step % 50 == 0 or step <= 5 and world > 1):
            el_t = elapsed_before + time.time() - t_start
            f = min(1.0, frac())
            eta = el_t / max(f, 1e-9) * (1 - f)
            bar_n = int(30 * f)
            log(
                f"[{'#' * bar_n}{'.' * (30 - bar_n)}] step {step} loss {loss_avg:.4f}"
                + (f" closs {closs.item():.3f}" if closs is not None else "")
                + f" lr {lr_now:.2e} elapsed {el_t / 60:.1f}m eta {eta / 60:.1f}m"
            )
        if lead and args.losses:
            with open(args.losses, "a") as f:
                f.write(f"{step}\t{lv!r}\t{grad_norm.item()!r}\n")
        if lead and step % args.eval_every == 0:
            r = evaluate(model, tok, held_items, torch, 48, desc_ids if args.data == "demo" else None, fam_names)
            el_t = elapsed_before + time.time() - t_start
            curve.append(
                {
                    "step": step,
                    "minutes": round(el_t / 60, 2),
                    "examples": step * args.batch,
                    "loss": round(loss_avg, 4),
                    **{k: round(v, 4) for k, v in r.items()},
                }
            )
            with open(os.path.join(args.out, "curve.tsv"), "w") as f:
                keys = list(curve[-1].keys())
                f.write("\t".join(keys) + "\n")
                for c in curve:
                    f.write("\t".join(str(c.get(k, "")) for k in keys) + "\n")
            log("eval " + json.dumps(curve[-1]))
        if ckpt:
            if lead:
                save()
            last_ck = time.time()
    if lead:
        r = evaluate(model, tok, held_items, torch, 48, desc_ids if args.data == "demo" else None, fam_names)
        log("final eval (quantisation-aware weights) " + json.dumps(r))
        save(final=True)
        log_f.close()
    if world > 1:
        import torch.distributed as dist

        dist.barrier()
        dist.destroy_process_group()
    return 0


if __name__ == "__main__":
    sys.exit(main())
