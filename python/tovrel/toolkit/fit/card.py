"""The end of a fit: the best model measured through the engine on the held-out
split, and the model's card (README.md) and curve (curve.png) in its folder."""

from __future__ import annotations

import json
import os
import time
from typing import Any, Dict, List

from .run import EVAL_SIZE, WORK
from .stream import TOOLS_FILE as TOOLS_NAME
from .stream import fit_data


def measure(out: str, examples: list) -> Dict[str, Any]:
    """Exact match, right tool and declines of the model in `out` on `examples`, called as
    a user calls it (tovrel.load(out).call, strict decoding)."""
    import tovrel

    model = tovrel.load(out)
    exact = right_tool = calls = declined = no_calls = 0
    for e in examples:
        got = model.call(e.query, e.tools_json)
        want = json.loads(e.call) if e.call else None
        if want is None:
            no_calls += 1
            declined += got is None
            exact += got is None
            continue
        calls += 1
        if got is not None and got.name == want["name"]:
            right_tool += 1
            exact += got.arguments == want["arguments"]
    n = len(examples)
    return {
        "requests": n,
        "exact": exact / n if n else 0.0,
        "right_tool": right_tool / calls if calls else 0.0,
        "declined": declined / no_calls if no_calls else 0.0,
        "calls": calls,
        "no_calls": no_calls,
    }


def _curve(work: str) -> List[dict]:
    path = os.path.join(work, "curve.tsv")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        rows = [ln.rstrip("\n").split("\t") for ln in f if ln.strip()]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def plot(curve: List[dict], path: str) -> bool:
    """Held-out exact match and training loss against examples seen, as a PNG."""
    if not curve:
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = [int(r["examples"]) for r in curve]
    fig, ax = plt.subplots(figsize=(6, 3.2), dpi=100)
    ax.plot(x, [float(r["em"]) for r in curve], marker="o", label="held-out exact match")
    ax.set_xlabel("training requests seen")
    ax.set_ylim(0, 1)
    ax2 = ax.twinx()
    ax2.plot(x, [float(r["loss"]) for r in curve], color="tab:gray", linestyle="--", label="training loss")
    ax2.set_ylabel("loss")
    fig.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def _tools_table(tools_text: str) -> List[str]:
    rows = ["| tool | description | parameters |", "|---|---|---|"]
    for t in json.loads(tools_text) if tools_text.strip().startswith("[") else []:
        f = t.get("function", t) if isinstance(t, dict) else {}
        props = (f.get("parameters") or {}).get("properties") or {}
        desc = " ".join(str(f.get("description", "")).split())[:100]
        rows.append(f"| `{f.get('name', '')}` | {desc} | {', '.join(f'`{p}`' for p in props)} |")
    return rows


def finish(out: str, settings: dict, minutes: float, processes: int, seconds: float, command: str) -> dict:
    work = os.path.join(out, WORK)
    with open(os.path.join(out, "best.json"), encoding="utf-8") as f:
        best = json.load(f)
    data = fit_data(work, settings["seed"])
    held = data.heldout(EVAL_SIZE)
    engine = measure(out, held)
    curve = _curve(work)
    has_plot = plot(curve, os.path.join(out, "curve.png"))
    with open(os.path.join(work, TOOLS_NAME), encoding="utf-8") as f:
        tools_text = f.read()
    result = {
        "seconds": round(seconds, 1),
        "minutes_trained": minutes,
        "processes": processes,
        "best": best,
        "engine": engine,
        "data": data.summary(),
    }
    with open(os.path.join(work, "result.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    name = os.path.basename(os.path.abspath(out))
    start = os.path.basename(settings["from"])
    lines = [
        f"# {name}: a model fitted to {settings['tool_count']} tools",
        "",
        f"Made by `tovrel fit` on {time.strftime('%Y-%m-%d')} from the model `{start}`"
        f" ({settings['examples_given']} examples given), {minutes:g} minutes of training in {processes} processes"
        f" ({seconds / 60:.1f} minutes in all). Use it with `tovrel.load({out!r})`,"
        f" `python -m tovrel run --model {out}` or `python -m tovrel serve --model {out}`;"
        " `tools.json` holds the tools it was fitted to.",
        "",
        "```sh",
        command or "python -m tovrel fit ...",
        "```",
        "",
        "## Tools",
        "",
        *_tools_table(tools_text),
        "",
        "## Data",
        "",
        "Requests made from the tools alone (and the examples given): phrasings from each tool's name,"
        " description and parameters, values chosen by what each parameter means, requests no tool serves"
        " (declines), and noise. The held-out split uses phrasings and values that training never uses.",
        "",
        "```json",
        json.dumps(result["data"], indent=1),
        "```",
        "",
        "## Results on the held-out split",
        "",
        f"{engine['requests']} requests ({engine['calls']} calls, {engine['no_calls']} to decline), the best model"
        f" (step {best.get('step')}, {best.get('examples')} training requests seen):",
        "",
        "| measure | value |",
        "|---|---:|",
        f"| exact match, as called (strict decoding) | {engine['exact']:.1%} |",
        f"| right tool, on requests for a call | {engine['right_tool']:.1%} |",
        f"| declined, on requests for no call | {engine['declined']:.1%} |",
        f"| exact match during training (free decoding, PyTorch) | {float(best.get('em', 0)):.1%} |",
        "",
        "The held-out split is made by the same generator as the training data, so it flatters the model:"
        " measure it on requests written by hand for your own tools before relying on it.",
        "",
        "## Curve",
        "",
        *(["![curve](curve.png)", ""] if has_plot else []),
        "| requests seen | minutes | loss | held-out exact |",
        "|---:|---:|---:|---:|",
        *[f"| {r['examples']} | {r['minutes']} | {r['loss']} | {float(r['em']):.1%} |" for r in curve],
        "",
    ]
    with open(os.path.join(out, "README.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return result
