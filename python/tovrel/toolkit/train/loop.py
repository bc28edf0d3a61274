"""A training run from start to end: where it starts from, the model, the data,
then the loop (plan the step, take a batch, step the optimiser, log, measure,
checkpoint), and the final measurement and checkpoint."""

from __future__ import annotations

import json
import math
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional

from .. import demo_data as D
from .. import text_rules as T
from . import checkpoint, distributed
from .batches import ApiStream, Batches, IndexedStream, ToolgenStream, make_item, training_stream
from .losses import Losses
from .measure import evaluate
from .model_setup import build_model, grow_from, load_init, starting_vocabulary
from .options import parse_args


def _fit_stream(args):
    from ..fit import FitStream

    return FitStream(args.fit_dir, args.seed)


# The indexed streams by --data name (the demo stream is made pool by pool instead).
INDEXED_STREAMS: dict = {
    "toolgen": lambda args: ToolgenStream(args.seed),
    "apis": lambda args: ApiStream(args.seed),
    "fit": _fit_stream,
}


@dataclass
class Run:
    """Everything one training process holds, passed to each step of the run."""

    args: Any
    torch: Any
    device: Any
    rank: int
    world: int
    log_file: Any = None
    resumed: Optional[dict] = None  # the checkpoint resumed from
    init: Optional[dict] = None  # the earlier model started from
    vocab_text: str = ""
    tok: Any = None
    cfg: Any = None
    model: Any = None
    opt: Any = None
    gen: Any = None  # the demo or made-up-tools generator whose state the checkpoint keeps
    step: int = 0
    elapsed_before: float = 0.0
    planned: int = 0
    curve: List[dict] = field(default_factory=list)
    trace: list = field(default_factory=list)
    t_start: float = 0.0

    @property
    def lead(self) -> bool:
        return self.rank == 0

    @property
    def vocab_path(self) -> str:
        return os.path.join(self.args.out, "vocab.txt")

    def log(self, msg: str) -> None:
        if not self.lead:
            return
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        self.log_file.write(line + "\n")
        self.log_file.flush()

    def shared(self, obj):
        return distributed.share(obj, self.world)

    def elapsed(self) -> float:
        return self.elapsed_before + time.time() - self.t_start

    def frac(self) -> float:
        """Progress through the run: by steps when a step count is fixed, else by time."""
        if self.args.steps:
            return self.step / self.args.steps
        return self.elapsed() / (self.args.minutes * 60)


def learning_rate(run: Run, step: int) -> float:
    """Linear warm-up over --warmup steps, then cosine down to a tenth by the end of the run."""
    lr, warm = run.args.lr, getattr(run.args, "warmup", 300)
    if step < warm:
        return lr * (step + 1) / warm
    prog = min(1.0, run.frac())
    return lr * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * prog)))


def read_replay(path: Optional[str]):
    """The (learning rate, quantisation-aware) of every step of a schedule.tsv, or None."""
    if not path:
        return None
    with open(path) as f:
        rows = [ln.split() for ln in f if ln.strip() and not ln.startswith("step")]
    return [(float(r[1]), r[2] == "1") for r in rows]


def plan_step(run: Run, replay, last_ck: float):
    """(stop, learning rate, quantisation-aware, checkpoint now) of this step, decided by
    the first process and shared with the others, so that all stop at the same step."""
    if replay is not None:
        stop = run.step >= len(replay)
        lr_now, qat_on = replay[run.step] if not stop else (0.0, False)
    else:
        stop = run.frac() >= 1.0
        lr_now, qat_on = learning_rate(run, run.step), run.frac() >= 1 - run.args.qat_fraction
    ckpt = time.time() - last_ck > run.args.ckpt_minutes * 60
    return distributed.share_plan(run.torch, run.world, stop, lr_now, qat_on, ckpt)


def log_progress(run: Run, loss_avg: float, closs, lr_now: float) -> None:
    el_t = run.elapsed()
    f = min(1.0, run.frac())
    eta = el_t / max(f, 1e-9) * (1 - f)
    bar_n = int(30 * f)
    run.log(
        f"[{'#' * bar_n}{'.' * (30 - bar_n)}] step {run.step} loss {loss_avg:.4f}"
        + (f" closs {closs.item():.3f}" if closs is not None else "")
        + f" lr {lr_now:.2e} elapsed {el_t / 60:.1f}m eta {eta / 60:.1f}m"
    )


def apply_gradient(torch, model, opt, loss_total):
    """Back-propagates the loss, clips the gradient to norm 1 and steps the optimiser;
    returns the gradient norm before clipping."""
    opt.zero_grad(set_to_none=True)
    loss_total.backward()
    grad_norm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
    opt.step()
    return grad_norm


def train_step(torch, model, opt, losses, items, contrastive: bool):
    """One optimiser step of a single process on `items`: (token loss, contrastive loss
    or None, gradient norm before clipping)."""
    loss, _, closs, _ = losses(model, items, contrastive, "mean")
    loss_total = loss + 0.2 * closs if closs is not None else loss
    return loss.item(), closs, apply_gradient(torch, model, opt, loss_total)


def train(args, indexed: Optional[IndexedStream] = None, on_eval: Optional[Callable[[Run, dict], None]] = None) -> int:
    """Runs training as `args` say. `indexed`: the stream to train on instead of --data's
    (made request by request); `on_eval(run, row)`: called in the first process after
    every held-out measurement."""
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(args.threads)
    rank, world, local_rank = distributed.start_processes(args.device)
    if args.batch % world:
        raise SystemExit(f"--batch {args.batch} does not split over {world} processes")
    device = torch.device(args.device)
    if device.type == "cuda" and world > 1:
        device = torch.device("cuda", local_rank)
        torch.cuda.set_device(device)
    os.makedirs(args.out, exist_ok=True)
    run = Run(args, torch, device, rank, world)
    if run.lead:
        run.log_file = open(os.path.join(args.out, "train.log"), "a", encoding="utf-8")

    # Where the run starts from, and its vocabulary.
    run.resumed = checkpoint.read_checkpoint(run)
    if run.resumed is None and args.init:
        run.init = run.shared(load_init(args.init) if run.lead else None)
    run.vocab_text = starting_vocabulary(run)
    if run.lead:
        with open(run.vocab_path, "w", encoding="utf-8", newline="\n") as f:
            f.write(run.vocab_text)
    run.tok = T.Tokenizer(run.vocab_text)

    # The model, the optimiser and the data.
    run.cfg, run.model, run.opt = build_model(run)
    if indexed is None and args.data in INDEXED_STREAMS:
        indexed = INDEXED_STREAMS[args.data](args)
    if args.data in ("demo", "toolgen", "apis"):
        run.gen = training_stream(args.data, args.seed, "train", args.variety)
    if run.init is not None:
        grow_from(run.model, run.init["model"])
    run.planned = args.steps
    if run.resumed is not None:
        checkpoint.restore(run, run.resumed)
    n_params = sum(p.numel() for p in run.model.parameters())
    run.log(
        f"model: {n_params} parameters, config {run.cfg.to_json()}"
        + (f"; {world} processes, {args.batch // world} requests each per step" if world > 1 else "")
    )
    model, opt = run.model, run.opt
    model.to(device)
    if world > 1:
        # optimiser state lives beside the parameters it belongs to
        for st in opt.state.values():
            for k, v in st.items():
                if torch.is_tensor(v) and k != "step":
                    st[k] = v.to(device)
    held_items = []
    if run.lead:
        held = (
            indexed.heldout(args.eval_size)
            if indexed is not None
            else training_stream(args.data, args.seed + 1000, "heldout").examples(args.eval_size)
        )
        held_items = [make_item(run.tok, e, run.cfg.max_enc_len, run.cfg.max_dec_len) for e in held]
    fam_names = [f.name for f in D.FAMILIES]
    desc_ids = [run.tok.encode_text(f.desc) for f in D.FAMILIES]
    demo_descs = desc_ids if args.data == "demo" and indexed is None else None
    losses = Losses(
        torch,
        F,
        run.tok,
        run.cfg,
        args.data,
        desc_ids,
        {n: i for i, n in enumerate(fam_names)},
        device,
        compile=getattr(args, "compile", False),
    )
    ddp = distributed.wrap(torch, model, losses, device) if world > 1 else None
    batches = Batches(args, run.tok, run.cfg, rank, world, indexed)
    replay = read_replay(args.replay)

    def measure():
        if not args.best_dir:
            return evaluate(model, run.tok, held_items, torch, 48, demo_descs, fam_names)
        # measured as exported: through the 4-bit round trip, as far as the longest held-out call
        qat = any(getattr(m, "qat", False) for m in model.modules())
        model.set_qat(True)
        steps = min(run.cfg.max_dec_len, max((len(it[1]) for it in held_items), default=1) + 1)
        try:
            return evaluate(model, run.tok, held_items, torch, steps, demo_descs, fam_names)
        finally:
            model.set_qat(qat)

    def keep_if_best(r: dict) -> None:
        if args.best_dir and run.lead:
            checkpoint.keep_best(run, r)

    # The loop.
    run.t_start = last_ck = time.time()
    model.train()
    loss_avg = None
    while True:
        stop, lr_now, qat_on, ckpt = plan_step(run, replay, last_ck)
        if stop:
            break
        if qat_on and not any(getattr(m, "qat", False) for m in model.modules()):
            run.log(f"step {run.step}: quantisation-aware phase starts")
        model.set_qat(bool(qat_on))
        for g in opt.param_groups:
            g["lr"] = lr_now
        run.trace.append((run.step, lr_now, int(bool(qat_on))))
        items = batches.at(run.step)
        contrastive = bool(args.contrastive_every) and run.step % args.contrastive_every == 0
        if ddp is None:
            lv, closs, grad_norm = train_step(torch, model, opt, losses, items, contrastive)
        else:
            loss_total, lv, closs = distributed.global_loss(torch, ddp, items, contrastive, world)
            grad_norm = apply_gradient(torch, model, opt, loss_total)
        run.step += 1
        loss_avg = lv if loss_avg is None else 0.98 * loss_avg + 0.02 * lv
        if run.lead and (run.step % 50 == 0 or run.step <= 5 and world > 1):
            log_progress(run, loss_avg, closs, lr_now)
        if run.lead and args.losses:
            with open(args.losses, "a") as f:
                f.write(f"{run.step}\t{lv!r}\t{grad_norm.item()!r}\n")
        if run.lead and run.step % args.eval_every == 0:
            r = measure()
            run.curve.append(
                {
                    "step": run.step,
                    "minutes": round(run.elapsed() / 60, 2),
                    "examples": run.step * args.batch,
                    "loss": round(loss_avg, 4),
                    **{k: round(v, 4) for k, v in r.items()},
                }
            )
            checkpoint.write_curve(run)
            run.log("eval " + json.dumps(run.curve[-1]))
            keep_if_best(run.curve[-1])
            if on_eval is not None:
                on_eval(run, run.curve[-1])
        if ckpt:
            if run.lead:
                checkpoint.save(run)
            last_ck = time.time()

    if run.lead:
        if args.best_dir and run.curve and run.curve[-1]["step"] == run.step:
            r = {k: v for k, v in run.curve[-1].items() if k not in ("step", "minutes", "examples", "loss")}
        else:
            r = measure()
        run.log("final eval (quantisation-aware weights) " + json.dumps(r))
        minutes = round(run.elapsed() / 60, 2)
        keep_if_best({"step": run.step, "minutes": minutes, "examples": run.step * args.batch, **r})
        checkpoint.save(run, final=True)
        run.log_file.close()
    distributed.end_processes(world)
    return 0


def main(argv=None) -> int:
    from . import __doc__ as description

    return train(parse_args(argv, description or ""))
