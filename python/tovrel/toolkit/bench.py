"""Request latency of a model on held-out demo requests (``python -m tovrel bench``).

    python -m tovrel bench [--model DIR] [-n 50] [--seed 7] [--reference]

Times ``tovrel_native`` on ``n`` held-out requests of the demo stream and, with
``--reference``, the PyTorch reference on the same requests (one thread).
"""

from __future__ import annotations

import os
import statistics
import sys
import time
from typing import Optional, Sequence

from ..__main__ import CommandError, CommandParser, _fail
from ..model import model_folder
from . import demo_data as D


def _engine(model_dir: str):
    import tovrel_native

    return tovrel_native.TovrelEngine.load(
        os.path.join(model_dir, "model.safetensors"), os.path.join(model_dir, "vocab.txt")
    )


def run_bench(args) -> int:
    if args.n < 1:
        raise CommandError(f"-n must be at least 1, not {args.n}")
    model_dir = model_folder(args.model)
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
        print(
            f"{name:30} {len(v):8d} {statistics.mean(v):9.2f} {statistics.median(v):10.2f} "
            f"{v2[int(0.9 * (len(v2) - 1))]:8.2f}"
        )
    if args.reference:
        print(f"speed-up (median): {statistics.median(rows[1][1]) / statistics.median(rows[0][1]):.1f}x")
    return 0


def main(argv: Optional[Sequence[str]] = None, prog: str = "python -m tovrel.toolkit.bench") -> int:
    ap = CommandParser(prog=prog, description="Request latency on held-out requests.")
    ap.add_argument("-n", type=int, default=50)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--reference", action="store_true", help="also time the PyTorch reference")
    ap.add_argument("--model", help="model folder, or a bundled model's name (default: demo)")
    args = ap.parse_args(list(sys.argv[1:] if argv is None else argv))
    try:
        return run_bench(args)
    except (CommandError, OSError, ValueError, ImportError, MemoryError) as e:
        _fail(str(e) or type(e).__name__, 1, prog)
    except KeyboardInterrupt:
        _fail("interrupted", 130, prog)
    return 1


if __name__ == "__main__":
    sys.exit(main())
