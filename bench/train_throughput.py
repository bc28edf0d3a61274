"""Training examples per second of the general model's runs, settings against settings.

    python bench/train_throughput.py [--init models/demo] [--steps 8] [--rounds 3] \
        [--config NAME=OPTIONS ...]

Each config is a set of `python -m tovrel.toolkit.train` options (the data stream and what
a step does) on top of the general model's run (scripts/train-model: the demo model's
weights, 1024 input ids, batch 32, contrastive loss every second step, one thread). The
configs take turns, `--steps` optimiser steps each per round over `--rounds` rounds, so
that a machine whose load changes during the run slows them alike; each config resumes
its own stream and weights where its previous round ended, and its first step (warm-up,
compilation) is left out of the timing. The report: examples per second per config (the
sum over rounds), and its ratio to the first config. Run it on an otherwise quiet core and
say what `uptime` said.
"""

from __future__ import annotations

import argparse
import os
import shlex
import sys
import tempfile
import time

BASE = (
    "--init models/demo --max-enc 1024 --max-dec 128 --batch 32 --lr 1e-3 --contrastive-every 2 --threads 1 --seed 19"
)
DEFAULT_CONFIGS = [
    "toolgen=--data toolgen",
    "apis=--data apis",
]


class Config:
    """One config's model, optimiser and batches, stepped a few steps at a time."""

    def __init__(self, name: str, options: str, out: str):
        import torch
        import torch.nn.functional as F
        from tovrel.toolkit import text_rules as T
        from tovrel.toolkit.train import loop
        from tovrel.toolkit.train.batches import Batches
        from tovrel.toolkit.train.losses import Losses
        from tovrel.toolkit.train.model_setup import build_model, grow_from, load_init, starting_vocabulary
        from tovrel.toolkit.train.options import parse_args

        self.name, self.torch, self.loop = name, torch, loop
        args = parse_args(shlex.split(BASE + " " + options) + ["--out", out])
        torch.set_num_threads(args.threads)
        run = loop.Run(args, torch, torch.device("cpu"), 0, 1, log_file=open(os.devnull, "w"))
        run.init = load_init(args.init)
        run.vocab_text = starting_vocabulary(run)
        run.tok = T.Tokenizer(run.vocab_text)
        run.cfg, run.model, run.opt = build_model(run)
        grow_from(run.model, run.init["model"])
        self.run = run
        self.losses = Losses(torch, F, run.tok, run.cfg, args.data, [], {}, run.device, compile=args.compile)
        self.batches = Batches(args, run.tok, run.cfg, 0, 1, loop.INDEXED_STREAMS[args.data](args))
        self.step = 0
        self.seconds = 0.0
        self.examples = 0
        self.tokens = 0

    def steps(self, n: int, timed: bool) -> None:
        run, args = self.run, self.run.args
        run.model.train()
        for _ in range(n):
            t0 = time.perf_counter()
            items = self.batches.at(self.step)
            contrastive = bool(args.contrastive_every) and self.step % args.contrastive_every == 0
            self.loop.train_step(self.torch, run.model, run.opt, self.losses, items, contrastive)
            if timed:
                self.seconds += time.perf_counter() - t0
                self.examples += len(items)
                self.tokens += sum(max(len(it[0]) for it in items) for _ in items)
            self.step += 1


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=8, help="timed steps per config per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--config", action="append", default=None, help="NAME=OPTIONS (repeatable)")
    args = ap.parse_args(argv)
    specs = [c.split("=", 1) for c in (args.config or DEFAULT_CONFIGS)]
    with tempfile.TemporaryDirectory() as tmp:
        configs = [Config(name, opts, os.path.join(tmp, name)) for name, opts in specs]
        for c in configs:
            c.steps(1, timed=False)
        for r in range(args.rounds):
            for c in configs:
                c.steps(args.steps, timed=True)
            print(f"round {r + 1}: " + ", ".join(f"{c.name} {c.examples / c.seconds:.2f} ex/s" for c in configs))
    base = configs[0].examples / configs[0].seconds
    print("| config | options | steps | examples/s | padded input ids/s | ratio |")
    print("|---|---|---:|---:|---:|---:|")
    for (name, opts), c in zip(specs, configs):
        eps = c.examples / c.seconds
        print(f"| {name} | `{opts}` | {c.step - 1} | {eps:.2f} | {c.tokens / c.seconds:.0f} | {eps / base:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
