"""Accuracy and latency of a model through the engine.

    python -m tovrel.toolkit.evaluate [--model DIR] [--data demo|toolgen|apis] [--heldout N] [--bfcl DIR]
        [--reference N]

Requests run through the engine: with strict schema decoding (`tovrel._native`) when
that module is present and --decoding is not "plain", otherwise through
`tovrel_native`'s `run` (an empty output is no call).

Held-out set: `--data demo` (the default) is `tovrel.toolkit.demo_data.Generator(seed, "heldout")`,
the demo model's split: new phrasings, new argument values and tool combinations that
training never shows; measured: exact match of the whole call (name as the caller wrote
it and arguments), output that parses as JSON, right tool name, and `retrieve_tools`
top-1. `--data toolgen` is `tovrel.toolkit.toolgen.ToolGen(seed, "heldout")`: tools, values and
half of the phrasings that training never shows, and requests that want no call; it
prints a table by kind of request (call, chit-chat, off-topic, tool not offered). `--data apis`
is `tovrel.toolkit.toolgen.apis.ApiGen(seed, "heldout")`, the same mixed with requests for
tools of real APIs that training never shows, with a table by where the asked tool comes from.

BFCL (`--bfcl DIR`, a folder with functions.jsonl and questions.jsonl; never used for
training): a table by category of entries with one expected call, and of the
irrelevance categories (no call is right) and live_relevance (some call is right):
valid JSON, right tool, exact match and declined. A call matches the way BFCL checks
one: the expected function name (dots may be written as underscores), no argument
the expected call does not list, every argument among its acceptable values, and
every left-out argument one whose acceptable values hold "" (may be left out).
Strings compare after BFCL's normalisation (case, spaces and ,./-_*^ ignored),
integers and floats by value (an integer where a float is expected is fine), lists
element by element and objects key by key. Entries whose expected call is written as
source text (the exec, rest and sql categories) and entries that expect several calls
are left out.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import sys
import time

from ..bundled import resolve_model
from . import demo_data as D
from . import text_rules as T


def load_engine(model_dir):
    import tovrel_native

    return tovrel_native.TovrelEngine.load(
        os.path.join(model_dir, "model.safetensors"), os.path.join(model_dir, "vocab.txt")
    )


def heldout_accuracy(engine, n: int, seed: int = 2024, timing: bool = False, call=None):
    call = call or engine.run
    g = D.Generator(seed, "heldout")
    exs = [g.example() for _ in range(n)]
    t0 = time.perf_counter()
    lat = []
    outs = []
    for e in exs:
        s = time.perf_counter()
        outs.append(call(e.query, e.tools_json))
        lat.append(time.perf_counter() - s)
    total = time.perf_counter() - t0
    em = parse = name = 0
    em_new = n_new = 0
    for e, o in zip(exs, outs):
        tools = T.parse_tools(T.compact_json(e.tools_json))
        want = json.loads(T.restore_tool_names(e.target, tools))
        try:
            got = json.loads(o)
            parse += 1
        except ValueError:
            got = None
        ok = got == want
        em += ok
        if e.new_template:
            n_new += 1
            em_new += ok
        if isinstance(got, dict) and got.get("name") == want["name"]:
            name += 1
    fam_desc = [f.desc for f in D.FAMILIES]
    fam_names = [f.name for f in D.FAMILIES]
    top1_all = top1_offered = 0
    if engine.contrastive_dim() > 0:
        for e in exs:
            r = engine.retrieve_tools(e.query, fam_desc, 1)
            top1_all += bool(r) and fam_names[r[0][0]] == e.tool
            r = engine.retrieve_tools(e.query, e.descriptions, 1)
            top1_offered += bool(r) and e.tool_names[r[0][0]] == e.tool
    res = {
        "requests": n,
        "exact_match": em / n,
        "json_parse": parse / n,
        "tool_name": name / n,
        "exact_match_new_phrasings": em_new / max(1, n_new),
        "new_phrasing_requests": n_new,
        "exact_match_trained_phrasings": (em - em_new) / max(1, n - n_new),
        "retrieve_top1_all_tools": top1_all / n,
        "retrieve_top1_offered_tools": top1_offered / n,
        "latency_ms_mean": 1000 * total / n,
        "latency_ms_median": 1000 * statistics.median(lat),
    }
    return res, exs, outs


# ---------------------------------------------------------------- calling the engine


class Caller:
    """One request in, the call text out ("" for no call)."""

    def __init__(self, model_dir: str, decoding: str = "auto"):
        weights = os.path.join(model_dir, "model.safetensors")
        vocab = os.path.join(model_dir, "vocab.txt")
        self.strict = None
        if decoding != "plain":
            try:
                from .. import _native
            except ImportError:
                if decoding == "strict":
                    raise
            else:
                self.strict = _native.Engine.load(weights, vocab)
        self.engine = load_engine(model_dir)
        self.decoding = "strict" if self.strict is not None else "plain"

    def __call__(self, query: str, tools_json: str) -> str:
        if self.strict is not None:
            out = self.strict.call(query, tools_json, tool_choice="auto", forced_tool=None, strict=True)
            return out or ""
        return self.engine.run(query, tools_json)


# ---------------------------------------------------------------- BFCL's comparison


def _norm_string(s: str) -> str:
    return re.sub(r"[ ,./\-_*^]", "", s).lower().replace("'", '"')


def value_matches(v, accepted) -> bool:
    """Whether a generated value equals an acceptable one, compared the way BFCL does."""
    if isinstance(accepted, bool) or isinstance(v, bool):
        return isinstance(v, bool) and isinstance(accepted, bool) and v is accepted
    if isinstance(accepted, (int, float)):
        return (
            isinstance(v, (int, float))
            and float(v) == float(accepted)
            and (isinstance(accepted, float) or isinstance(v, int))
        )
    if isinstance(accepted, str):
        return isinstance(v, str) and _norm_string(v) == _norm_string(accepted)
    if isinstance(accepted, list):
        return isinstance(v, list) and len(v) == len(accepted) and all(value_matches(a, b) for a, b in zip(v, accepted))
    if isinstance(accepted, dict):
        if not isinstance(v, dict):
            return False
        for k in v:
            if k not in accepted:
                return False
        for k, options in accepted.items():
            options = options if isinstance(options, list) else [options]
            if k in v:
                if not any(value_matches(v[k], o) for o in options if o != ""):
                    return False
            elif "" not in options:
                return False
        return True
    return v == accepted


def call_matches(got, truth: dict) -> bool:
    """Whether a parsed call {"name", "arguments"} is the expected {name: {param: [acceptable values]}}."""
    if not isinstance(got, dict) or not isinstance(got.get("arguments"), dict):
        return False
    ((name, params),) = truth.items()
    if got.get("name") not in (name, name.replace(".", "_")):
        return False
    # the arguments compare like a nested object: no unlisted key, each value among its
    # acceptable ones, and a left-out one only where "" is acceptable
    return value_matches(got["arguments"], params)


def bfcl_match(output: str, truth: dict) -> bool:
    try:
        got = json.loads(output)
    except ValueError:
        return False
    return call_matches(got, truth)


DECLINE_CATEGORIES = ("irrelevance", "live_irrelevance")


def bfcl_entries(root: str, limit: int = 0):
    """(category, question, tools text, expected call or None) of the entries measured."""
    fpath = os.path.join(root, "functions.jsonl")
    qpath = os.path.join(root, "questions.jsonl")
    per_cat: dict = {}
    with open(fpath, encoding="utf-8") as ff, open(qpath, encoding="utf-8") as qf:
        for fl, ql in zip(ff, qf):
            q = json.loads(ql)
            cat = q["category"]
            if cat.startswith(("exec", "rest", "sql")):
                continue
            gt = q.get("ground_truth")
            if cat in DECLINE_CATEGORIES or cat == "live_relevance":
                truth = None
            elif gt and len(gt) == 1 and isinstance(gt[0], dict):
                truth = gt[0]
            else:
                continue
            if limit and per_cat.get(cat, 0) >= limit:
                continue
            per_cat[cat] = per_cat.get(cat, 0) + 1
            yield cat, q["question"], fl.strip(), truth


def _parsed(out: str):
    try:
        got = json.loads(out)
    except ValueError:
        return None
    if isinstance(got, dict) and isinstance(got.get("name"), str) and isinstance(got.get("arguments"), dict):
        return got
    return None


def bfcl_accuracy(call, root: str, limit: int = 0):
    """Per-category counts: entries, valid JSON, right tool, exact, declined, errors."""
    table: dict = {}
    for cat, question, tools_json, truth in bfcl_entries(root, limit):
        row = table.setdefault(
            cat, {"entries": 0, "valid_json": 0, "right_tool": 0, "exact": 0, "declined": 0, "errors": 0}
        )
        row["entries"] += 1
        try:
            out = call(question, tools_json)
        except Exception:  # a tools list the engine refuses counts as a wrong answer
            row["errors"] += 1
            continue
        got = _parsed(out)
        row["valid_json"] += got is not None
        row["declined"] += out.strip() == ""
        if truth is None:
            # irrelevance: declining is right; live_relevance: any call is right
            right = out.strip() == "" if cat in DECLINE_CATEGORIES else got is not None
            row["right_tool"] += right
            row["exact"] += right
        else:
            ((name, _),) = truth.items()
            row["right_tool"] += got is not None and got["name"] in (name, name.replace(".", "_"))
            row["exact"] += call_matches(got, truth)
    return table


def format_table(table: dict, title: str) -> str:
    cols = ["entries", "valid_json", "right_tool", "exact", "declined"]
    lines = [f"{title}", "| " + " | ".join(["category"] + cols) + " |", "|---" + "|---:" * len(cols) + "|"]
    total = {c: 0 for c in cols}
    for cat in sorted(table):
        row = table[cat]
        n = max(1, row["entries"])
        cells = [str(row["entries"])] + [f"{100 * row[c] / n:.1f}%" for c in cols[1:]]
        lines.append("| " + " | ".join([cat] + cells) + " |")
        for c in cols:
            total[c] += row[c]
    n = max(1, total["entries"])
    lines.append(
        "| " + " | ".join(["all", str(total["entries"])] + [f"{100 * total[c] / n:.1f}%" for c in cols[1:]]) + " |"
    )
    return "\n".join(lines)


def toolgen_accuracy(call, n: int, seed: int = 2024, data: str = "toolgen"):
    """The made-up tools' held-out split (with `data` "apis", mixed with real APIs' tools):
    a table by kind of request, one by phrasing and, for "apis", one by where the asked
    tool comes from."""
    from .toolgen import ToolGen
    from .toolgen.apis import ApiGen, held_out_api

    g = ApiGen(seed, "heldout") if data == "apis" else ToolGen(seed, "heldout")
    tables: dict = {"by kind": {}, "by phrasing": {}}
    if data == "apis":
        tables["by source"] = {}
    for _ in range(n):
        e = g.example()
        out = call(e.query, e.tools_json)
        got = _parsed(out)
        keys = [
            (tables["by kind"], e.kind),
            (tables["by phrasing"], "new phrasings" if e.new_template else "trained phrasings"),
        ]
        if data == "apis":
            real = e.asked.split("/")[0] if e.asked.startswith(("aws.", "google.")) else ""
            keys.append((tables["by source"], "held-out API" if real and held_out_api(real) else "made-up or none"))
        for table, key in keys:
            row = table.setdefault(
                key, {"entries": 0, "valid_json": 0, "right_tool": 0, "exact": 0, "declined": 0, "errors": 0}
            )
            row["entries"] += 1
            row["valid_json"] += got is not None
            row["declined"] += out.strip() == ""
            if e.call:
                want = json.loads(e.call)
                row["right_tool"] += got is not None and got["name"] == want["name"]
                row["exact"] += got == want
            else:
                row["right_tool"] += out.strip() == ""
                row["exact"] += out.strip() == ""
    return tables


def pick_first_accuracy(model_dir: str, cases) -> dict:
    """Decoding freely against ranking the tools first (the retrieval head) and then decoding
    with the top-ranked tool forced, on `cases` (query, tools text, expected tool name as
    written, match(call dict) -> whether the call is the expected one; requests that offer two
    tools or more). The forced call is made only when the free one makes a call, so both
    decline alike. Rows: right tool and exact match of each way, the retrieval head's top-1,
    and the forced call with the expected tool (what a perfect ranking would give)."""
    import warnings

    import tovrel

    model = tovrel.load(model_dir, tool_first=0)  # "free" decodes freely; the ranking is done here
    # lists longer than the input lose their lowest-ranked tools; the tables count what follows
    warnings.simplefilter("ignore", tovrel.ToolsDroppedWarning)
    rows = {k: {"entries": 0, "right_tool": 0, "exact": 0} for k in ("free", "ranked first", "right tool forced")}
    top1 = 0
    for query, tools, name, match in cases:
        free = model.call(query, tools)
        top = model.retrieve(query, tools, 1)[0][0]
        top1 += top == name
        for key, call in (
            ("free", free),
            ("ranked first", model.call(query, tools, tool_choice=top) if free is not None else None),
            ("right tool forced", model.call(query, tools, tool_choice=name)),
        ):
            rows[key]["entries"] += 1
            if call is not None:
                rows[key]["right_tool"] += call.name == name
                rows[key]["exact"] += match({"name": call.name, "arguments": call.arguments})
    return {"rows": rows, "retrieval_top1": top1 / max(1, len(cases))}


def format_pick_first(res: dict, title: str) -> str:
    lines = [
        f"{title}; retrieval top-1 {100 * res['retrieval_top1']:.1f}%",
        "| decoding | entries | right tool | exact |",
    ]
    lines.append("|---|---:|---:|---:|")
    for k, r in res["rows"].items():
        n = max(1, r["entries"])
        lines.append(f"| {k} | {r['entries']} | {100 * r['right_tool'] / n:.1f}% | {100 * r['exact'] / n:.1f}% |")
    return "\n".join(lines)


def reference_latency(model_dir, exs, threads: int = 1):
    import torch

    from .reference import Reference

    torch.set_num_threads(threads)
    ref = Reference.from_file(os.path.join(model_dir, "model.safetensors"))
    tok = T.Tokenizer.from_file(os.path.join(model_dir, "vocab.txt"))
    lat = []
    outs = []
    for e in exs:
        s = time.perf_counter()
        outs.append(ref.greedy(tok, e.query, e.tools_json))
        lat.append(time.perf_counter() - s)
    return lat, outs


def pair_latency(model_dir, call, pairs) -> dict:
    """Per-request times of the engine (plain decoding, and the caller's decoding) and of the
    PyTorch reference (greedy, one thread), taken in turn for each request, with the encoder
    input length and how often the reference and the plain engine wrote the same text."""
    import torch

    from .reference import Reference

    torch.set_num_threads(1)
    ref = Reference.from_file(os.path.join(model_dir, "model.safetensors"))
    tok = T.Tokenizer.from_file(os.path.join(model_dir, "vocab.txt"))
    times: dict = {"engine, plain": [], "engine, strict": [], "PyTorch reference": []}
    if call.strict is None:  # the caller's decoding is the plain one, timed once
        del times["engine, strict"]
    ids, same = [], 0
    for q, tools in pairs:
        ids.append(len(T.encoder_input(tok, q, tools, ref.cfg.max_enc_len)))
        s = time.perf_counter()
        plain = call.engine.run(q, tools)
        times["engine, plain"].append(time.perf_counter() - s)
        if call.strict is not None:
            s = time.perf_counter()
            call(q, tools)
            times["engine, strict"].append(time.perf_counter() - s)
        s = time.perf_counter()
        r = ref.greedy(tok, q, tools)
        times["PyTorch reference"].append(time.perf_counter() - s)
        same += r == plain
    ref_med = statistics.median(times["PyTorch reference"])
    return {
        "requests": len(pairs),
        "encoder_ids_median": statistics.median(ids) if ids else 0,
        "same_output_plain_vs_reference": f"{same}/{len(pairs)}",
        "rows": {
            k: {
                "median_ms": 1000 * statistics.median(v),
                "mean_ms": 1000 * statistics.mean(v),
                "reference_over_this": ref_med / statistics.median(v),
            }
            for k, v in times.items()
        },
    }


def format_latency(lat: dict, title: str) -> str:
    lines = [title, "| decoding | median ms | mean ms | reference / this |", "|---|---:|---:|---:|"]
    for k, r in lat["rows"].items():
        lines.append(f"| {k} | {r['median_ms']:.1f} | {r['mean_ms']:.1f} | {r['reference_over_this']:.2f} |")
    lines.append(
        f"encoder input: median {lat['encoder_ids_median']} ids; plain engine and reference wrote the same "
        f"text: {lat['same_output_plain_vs_reference']}"
    )
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=None)
    ap.add_argument(
        "--data",
        choices=("demo", "toolgen", "apis"),
        default="demo",
        help="whose held-out split to measure: the demo model's families, the made-up tools, or those mixed "
        "with real APIs' tools",
    )
    ap.add_argument("--heldout", type=int, default=1000, help="held-out requests (0: none)")
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--bfcl", default=None, help="folder with functions.jsonl and questions.jsonl")
    ap.add_argument("--limit", type=int, default=0, help="at most this many BFCL entries per category")
    ap.add_argument(
        "--decoding",
        choices=("auto", "strict", "plain"),
        default="auto",
        help="strict schema decoding when available (auto), always (strict) or never (plain)",
    )
    ap.add_argument("--reference", type=int, default=0, help="also time N requests on the PyTorch reference")
    ap.add_argument(
        "--pick-first",
        type=int,
        default=0,
        help="also compare decoding freely with ranking the tools first and forcing the top one, on N held-out "
        "calls of --data toolgen or apis that offer two tools or more (and BFCL multiple with --bfcl)",
    )
    ap.add_argument("--json", default=None, help="write the results here")
    args = ap.parse_args(argv)
    model_dir = resolve_model(args.model)
    call = Caller(model_dir, args.decoding)
    engine = call.engine
    print(f"model {model_dir}, {call.decoding} decoding")
    out = {"decoding": call.decoding}
    exs, outs = [], []
    if args.heldout and args.data == "demo":
        res, exs, outs = heldout_accuracy(engine, args.heldout, args.seed, call=call)
        out["heldout"] = res
        print(json.dumps({"heldout": res}, indent=1))
    elif args.heldout:
        out["heldout"] = toolgen_accuracy(call, args.heldout, args.seed, args.data)
        for name, table in out["heldout"].items():
            print(format_table(table, f"held-out made-up tools, {name} ({args.heldout} requests)"))
    if args.pick_first and args.data in ("toolgen", "apis"):
        from .toolgen import ToolGen
        from .toolgen.apis import ApiGen

        g = ApiGen(args.seed, "heldout") if args.data == "apis" else ToolGen(args.seed, "heldout")
        cases: list = []
        while len(cases) < args.pick_first:
            e = g.example()
            if e.call and len(e.tool_names) > 1:
                want = json.loads(e.call)
                cases.append((e.query, e.tools_json, want["name"], want.__eq__))
        out["pick_first"] = pick_first_accuracy(model_dir, cases)
        print(format_pick_first(out["pick_first"], f"tool picked first, held-out {args.data} ({len(cases)} calls)"))
    if args.pick_first and args.bfcl:
        cases = [
            (q, t, next(iter(truth)), lambda got, truth=truth: bfcl_match(json.dumps(got), truth))
            for cat, q, t, truth in bfcl_entries(args.bfcl)
            if cat == "multiple"
        ][: args.pick_first]
        out["pick_first_bfcl"] = pick_first_accuracy(model_dir, cases)
        print(format_pick_first(out["pick_first_bfcl"], f"tool picked first, BFCL multiple ({len(cases)} entries)"))
    if args.bfcl:
        out["bfcl"] = bfcl_accuracy(call, args.bfcl, args.limit)
        print(format_table(out["bfcl"], "BFCL"))
    if args.reference and args.bfcl:
        # requests with a BFCL-sized tools list: the first entries of the "multiple" category
        pairs = [(q, t) for cat, q, t, _ in bfcl_entries(args.bfcl) if cat == "multiple"][: args.reference]
        out["latency_bfcl"] = pair_latency(model_dir, call, pairs)
        print(format_latency(out["latency_bfcl"], f"latency on BFCL tool lists ({len(pairs)} requests, one thread)"))
    if args.reference and exs:
        sub = exs[: args.reference]
        lat, routs = reference_latency(model_dir, sub)
        elat = []
        for e in sub:
            s = time.perf_counter()
            engine.run(e.query, e.tools_json)
            elat.append(time.perf_counter() - s)
        same = sum(a == b for a, b in zip(routs, outs[: len(sub)]))
        out["latency"] = {
            "requests": len(sub),
            "engine_ms_median": 1000 * statistics.median(elat),
            "reference_ms_median": 1000 * statistics.median(lat),
            "engine_ms_mean": 1000 * statistics.mean(elat),
            "reference_ms_mean": 1000 * statistics.mean(lat),
            "speedup_median": statistics.median(lat) / statistics.median(elat),
            "same_output": f"{same}/{len(sub)}",
        }
        print(json.dumps({"latency": out["latency"]}, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
