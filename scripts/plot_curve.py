#!/usr/bin/env python3
"""Draws a training run's learning curve: held-out exact match (OUT/curve.tsv, measured
during training on the run's held-out split; OUT/engine_curve.tsv, when present, holds
measurements of the checkpoints through the engine, drawn dashed) and the training loss
of every step (OUT/losses.tsv, smoothed) against steps, into one PNG.

    scripts/plot_curve.py RUN [RUN ...] --out curve.png [--title TEXT]

Several runs are drawn one after the other (a run started with --init continues the
step count of the one before it).
"""

from __future__ import annotations

import argparse
import csv
import os


def read_tsv(path: str) -> list[list[str]]:
    """Rows of a tab-separated file without a header."""
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, delimiter="\t"))


def read_table(path: str) -> list[dict[str, str]]:
    """Rows of a tab-separated file with a header, by column name."""
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def smooth(values: list[float], k: int) -> list[float]:
    out, acc = [], 0.0
    for i, v in enumerate(values):
        acc += v
        if i >= k:
            acc -= values[i - k]
        out.append(acc / min(i + 1, k))
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("runs", nargs="+")
    ap.add_argument("--out", required=True)
    ap.add_argument("--title", default="")
    ap.add_argument("--smooth", type=int, default=50, help="steps in the loss's moving average")
    args = ap.parse_args(argv)

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_em, ax_loss) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    offset = 0
    for run in args.runs:
        name = os.path.basename(os.path.normpath(run))
        last = offset
        lp = os.path.join(run, "losses.tsv")
        if os.path.exists(lp):
            # a resumed run writes again the steps after its last checkpoint: the later value counts
            by_step = {int(r[0]): float(r[1]) for r in read_tsv(lp)}
            steps = [offset + s for s in sorted(by_step)]
            ax_loss.plot(steps, smooth([by_step[s] for s in sorted(by_step)], args.smooth), label=name)
            last = max(last, steps[-1] if steps else offset)
        cp = os.path.join(run, "curve.tsv")
        if os.path.exists(cp):
            rows = read_table(cp)
            steps = [offset + int(r["step"]) for r in rows]
            for key, label in (("em", "exact match"), ("name", "right tool"), ("parse", "valid JSON")):
                if rows and key in rows[0]:
                    ax_em.plot(steps, [float(r[key]) for r in rows], marker="o", label=f"{name}: {label}")
            last = max(last, steps[-1] if steps else offset)
        ep = os.path.join(run, "engine_curve.tsv")
        if os.path.exists(ep):
            # the same checkpoints measured through the engine with strict decoding
            rows = read_table(ep)
            steps = [offset + int(r["step"]) for r in rows]
            for key in [k for k in (rows[0] if rows else {}) if k != "step"]:
                ax_em.plot(steps, [float(r[key]) for r in rows], linestyle="--", label=f"engine: {key}")
            last = max(last, steps[-1] if steps else offset)
        offset = last
    ax_em.set_ylabel("held-out share")
    ax_em.set_ylim(0, 1)
    ax_em.grid(alpha=0.3)
    ax_em.legend(fontsize=8)
    ax_loss.set_ylabel(f"training token loss ({args.smooth}-step mean)")
    ax_loss.set_yscale("log")
    ax_loss.set_xlabel("step")
    ax_loss.grid(alpha=0.3)
    if args.title:
        fig.suptitle(args.title)
    fig.tight_layout()
    fig.savefig(args.out, dpi=100)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
