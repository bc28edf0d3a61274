"""The command line of a fit.

    python -m tovrel fit --tools TOOLS --out DIR [--examples FILE] [--minutes 30] [--from general]
                         [--processes N] [--seed 1] [--max-enc N]

TOOLS: a JSON tools file (as `run` takes it), a .py file (its public functions), or
module:function,... . Progress goes to the terminal; running the same command again
resumes the fit. Errors are one line on stderr and a non-zero status."""

from __future__ import annotations

import shlex
import sys
from typing import Any, Dict, Optional, Sequence

from ...__main__ import CommandParser, _fail
from .run import FitError, Progress, fit


def _bar(p: Progress) -> str:
    n = int(24 * p.fraction)
    exact = "-" if p.exact is None else f"{p.exact:.0%}"
    best = "" if p.best is None or p.best == p.exact else f" (best {p.best:.0%})"
    left = "" if p.left_minutes is None else f"  {p.left_minutes:.0f} min left"
    loss = "-" if p.loss is None else f"{p.loss:.3f}"
    return (
        f"[{'#' * n}{'.' * (24 - n)}] {p.fraction:4.0%}  {p.examples:,} requests  loss {loss}"
        f"  held-out exact {exact}{best}{left}"
    )


def main(argv: Optional[Sequence[str]] = None, prog: str = "python -m tovrel fit") -> int:
    ap = CommandParser(prog=prog, description="Make a model for your own tools, on this machine.")
    ap.add_argument("--tools", required=True, help="tools JSON file, a .py file, or module:function,...")
    ap.add_argument("--out", required=True, help="the model folder to write (running again resumes)")
    ap.add_argument("--examples", help='JSON lines {"query": ..., "call": {"name": ..., "arguments": {...}} | null}')
    ap.add_argument("--minutes", type=float, default=30.0, help="training time (default 30)")
    ap.add_argument("--from", dest="from_model", default="general", help="model to start from (default: general)")
    ap.add_argument("--processes", type=int, default=None, help="training processes (default: one per core)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-enc", type=int, default=None, help="input length in ids (default: the starting model's)")
    ap.add_argument(
        "--view",
        choices=("names", "brief"),
        default="names",
        help="what the model reads of the tools: their names, or names, descriptions and parameter names",
    )
    argv = list(sys.argv[1:] if argv is None else argv)
    args = ap.parse_args(argv)
    tty = sys.stdout.isatty()
    shown: Dict[str, Any] = {"last": ""}

    def show(p: Progress) -> None:
        line = _bar(p)
        if tty:
            sys.stdout.write("\r" + line.ljust(len(shown["last"])))
            sys.stdout.flush()
        elif p.exact != shown.get("exact") or int(p.fraction * 10) != shown.get("tenth"):
            print(line, flush=True)
            shown["exact"], shown["tenth"] = p.exact, int(p.fraction * 10)
        shown["last"] = line

    command = " ".join(["python -m tovrel fit"] + [shlex.quote(a) for a in argv])
    try:
        result = fit(
            args.tools,
            args.out,
            examples=args.examples,
            minutes=args.minutes,
            from_model=args.from_model,
            processes=args.processes,
            seed=args.seed,
            max_enc=args.max_enc,
            on_progress=show,
            command=command,
            view=args.view,
        )
    except FitError as e:
        if tty and shown["last"]:
            print()
        _fail(str(e), 1, prog)
    except KeyboardInterrupt:
        if tty:
            print()
        _fail("interrupted (run the same command again to resume)", 130, prog)
    if tty:
        print()
    held = result["engine"]
    print(
        f"wrote {args.out}: held-out exact {held['exact']:.1%}, right tool {held['right_tool']:.1%}, "
        f"declined {held['declined']:.1%} ({held['requests']} requests, {result['seconds'] / 60:.1f} minutes)"
    )
    print(f'try it: python -m tovrel run --model {shlex.quote(args.out)} "..."')
    return 0
