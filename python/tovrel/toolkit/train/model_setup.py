"""What a run starts from: a new vocabulary, an earlier run's checkpoint (--resume),
or an earlier model's weights (--init, a checkpoint or a model folder), and the
model and optimiser built on it."""

from __future__ import annotations

import os
import random
import time

from .options import DATA_DEFAULTS, SHAPE_ARGS, SHAPE_FIELDS
from .vocab import build_vocab


def load_init(path: str) -> dict:
    """What a run started with --init takes from an earlier model: its weights, vocabulary
    and shape. `path` is an earlier run's checkpoint.pt or an exported model directory
    (model.safetensors and vocab.txt, as bundled in models/)."""
    import torch

    if not os.path.isdir(path):
        return torch.load(path, map_location="cpu", weights_only=False)
    from ..reference import Reference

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


def starting_vocabulary(run) -> str:
    """The vocabulary text of the run, and the run's arguments completed from where it starts:
    a resumed checkpoint (`run.resumed`), an earlier model (`run.init`) or a new vocabulary."""
    args = run.args
    if run.resumed is not None:
        saved = run.resumed["args"]
        for k in SHAPE_ARGS + ("seed", "batch", "lr", "qat_fraction", "contrastive_every", "variety", "data", "group"):
            if k in saved:
                setattr(args, k, saved[k])
        run.log(f"resuming from step {run.resumed['step']}")
        return run.resumed["vocab_text"]
    if run.init is not None:
        for k in SHAPE_ARGS:
            # input and output lengths hold no weights (rotary positions): a longer one may be asked for
            if not (k in ("max_enc", "max_dec") and getattr(args, k)):
                setattr(args, k, run.init["args"][k])
        args.enc_layers += args.add_enc_layers
        args.dec_layers += args.add_dec_layers
        run.log(
            f"starting from {args.init} (step {run.init['step']})"
            + (
                f", adding {args.add_enc_layers} encoder and {args.add_dec_layers} decoder layers"
                if args.add_enc_layers or args.add_dec_layers
                else ""
            )
        )
        return run.init["vocab_text"]
    max_enc, pieces = DATA_DEFAULTS[args.data]
    args.max_enc = args.max_enc or max_enc
    args.max_dec = args.max_dec or 96
    args.vocab_pieces = args.vocab_pieces or pieces
    t0 = time.time()
    corpus = None
    if args.data in ("toolgen", "apis"):
        from .. import toolgen as G

        corpus = G.corpus_texts
    vocab_text = run.shared(
        build_vocab(args.seed, args.vocab_pieces, args.out, args.vocab_examples, corpus) if run.lead else None
    )
    run.log(f"vocabulary: {vocab_text.count(chr(10))} entries in {time.time() - t0:.1f}s")
    return vocab_text


def build_model(run):
    """(config, model, optimiser) of the run's shape, seeded by the run's seed."""
    torch, args = run.torch, run.args
    from ..reference import Config, Reference

    random.seed(args.seed)
    torch.manual_seed(args.seed)
    cfg = Config(
        **{field: getattr(args, arg) for arg, field in SHAPE_FIELDS.items()},
        vocab_size=run.tok.piece_count,
        activation="swiglu",
        no_feedforward=False,
        contrastive_hidden=args.d_model,
        contrastive_dim=64,
    )
    model = Reference(cfg, qk_norm_init=args.qk_norm_init)
    model.set_fused(args.attention == "fused")
    model.set_dropout(args.dropout)
    decay = [p for n, p in model.named_parameters() if p.ndim == 2]
    no_decay = [p for n, p in model.named_parameters() if p.ndim < 2]
    opt = torch.optim.AdamW(
        [{"params": decay, "weight_decay": 0.01}, {"params": no_decay, "weight_decay": 0.0}],
        lr=args.lr,
        betas=(0.9, 0.98),
        eps=1e-8,
    )
    return cfg, model, opt
