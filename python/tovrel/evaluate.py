"""Accuracy and latency of a model through `tovrel_native`.

    python -m tovrel.evaluate [--model DIR] [--heldout N] [--bfcl] [--reference]

Held-out set: `tovrel.data.Generator(seed, "heldout")`: new phrasings, new argument
values and tool combinations that training never shows. Measured: exact match of
the whole call (name as the caller wrote it and arguments), output that parses as
JSON, right tool name, and `retrieve_tools` top-1 (the request against the
descriptions of all tool families, and against the tools offered with it).

BFCL (no target; never used for training): the entries of
../shared/data/bfcl/ with one expected call and parameters of types the generator
covers (string, integer, number/float, boolean, enums); a call matches when its
name is the expected one, every argument value is among the accepted values and
every left-out parameter may be left out. (Entries whose expected call is
written as source text, the exec and rest categories, are left out.)
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

from . import data as D
from . import text as T
from .paths import find_model


def load_engine(model_dir):
    import tovrel_native
    return tovrel_native.TovrelEngine.load(os.path.join(model_dir, "model.safetensors"),
                                           os.path.join(model_dir, "vocab.txt"))


def heldout_accuracy(engine, n: int, seed: int = 2024, timing: bool = False):
    g = D.Generator(seed, "heldout")
    exs = [g.example() for _ in range(n)]
    t0 = time.perf_counter()
    lat = []
    outs = []
    for e in exs:
        s = time.perf_counter()
        outs.append(engine.run(e.query, e.tools_json))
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
        "requests": n, "exact_match": em / n, "json_parse": parse / n, "tool_name": name / n,
        "exact_match_new_phrasings": em_new / max(1, n_new), "new_phrasing_requests": n_new,
        "exact_match_trained_phrasings": (em - em_new) / max(1, n - n_new),
        "retrieve_top1_all_tools": top1_all / n, "retrieve_top1_offered_tools": top1_offered / n,
        "latency_ms_mean": 1000 * total / n, "latency_ms_median": 1000 * statistics.median(lat),
    }
    return res, exs, outs


COVERED = {"string", "integer", "float", "number", "boolean"}


def _covered(tools) -> bool:
    for t in tools:
        props = t.get("parameters", {}).get("properties", {})
        for p in props.values():
            if not isinstance(p, dict) or p.get("type") not in COVERED:
                return False
    return True


def _value_ok(v, accepted) -> bool:
    for a in accepted:
        if a == "":
            continue
        if isinstance(a, bool) or isinstance(v, bool):
            if a is v:
                return True
            continue
        if isinstance(a, (int, float)) and isinstance(v, (int, float)):
            if float(a) == float(v):
                return True
        elif a == v:
            return True
    return False


def bfcl_match(output: str, truth: dict) -> bool:
    try:
        got = json.loads(output)
    except ValueError:
        return False
    if not isinstance(got, dict) or not isinstance(got.get("arguments"), dict):
        return False
    (name, params), = truth.items()
    if got.get("name") != name:
        return False
    args = got["arguments"]
    for k in args:
        if k not in params:
            return False
    for k, accepted in params.items():
        if k in args:
            if not _value_ok(args[k], accepted):
                return False
        elif "" not in accepted:
            return False
    return True


def bfcl_accuracy(engine, root: str):
    fpath = os.path.join(root, "functions.jsonl")
    qpath = os.path.join(root, "questions.jsonl")
    rows = []
    with open(fpath, encoding="utf-8") as ff, open(qpath, encoding="utf-8") as qf:
        for fl, ql in zip(ff, qf):
            q = json.loads(ql)
            gt = q.get("ground_truth")
            if not gt or len(gt) != 1 or not isinstance(gt[0], dict):
                continue
            tools = json.loads(fl)
            if not _covered(tools):
                continue
            rows.append((q, fl.strip(), gt[0]))
    ok = 0
    by_cat: dict = {}
    names_ok = 0
    for q, tools_json, truth in rows:
        out = engine.run(q["question"], tools_json)
        m = bfcl_match(out, truth)
        ok += m
        try:
            names_ok += json.loads(out).get("name") == next(iter(truth))
        except (ValueError, AttributeError):
            pass
        c = by_cat.setdefault(q["category"], [0, 0])
        c[0] += m
        c[1] += 1
    n = max(1, len(rows))
    return {"entries": len(rows), "exact_match": ok / n, "tool_name": names_ok / n,
            "by_category": {k: f"{v[0]}/{v[1]}" for k, v in sorted(by_cat.items())}}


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


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=None)
    ap.add_argument("--heldout", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--bfcl", default=None, help="folder with functions.jsonl and questions.jsonl")
    ap.add_argument("--reference", type=int, default=0, help="also time N requests on the PyTorch reference")
    ap.add_argument("--json", default=None, help="write the results here")
    args = ap.parse_args(argv)
    model_dir = args.model or find_model()
    engine = load_engine(model_dir)
    out = {}
    res, exs, outs = heldout_accuracy(engine, args.heldout, args.seed)
    out["heldout"] = res
    print(json.dumps({"heldout": res}, indent=1))
    if args.bfcl:
        out["bfcl"] = bfcl_accuracy(engine, args.bfcl)
        print(json.dumps({"bfcl": out["bfcl"]}, indent=1))
    if args.reference:
        sub = exs[: args.reference]
        lat, routs = reference_latency(model_dir, sub)
        elat = []
        for e in sub:
            s = time.perf_counter()
            engine.run(e.query, e.tools_json)
            elat.append(time.perf_counter() - s)
        same = sum(a == b for a, b in zip(routs, outs[: len(sub)]))
        out["latency"] = {"requests": len(sub), "engine_ms_median": 1000 * statistics.median(elat),
                          "reference_ms_median": 1000 * statistics.median(lat),
                          "engine_ms_mean": 1000 * statistics.mean(elat),
                          "reference_ms_mean": 1000 * statistics.mean(lat),
                          "speedup_median": statistics.median(lat) / statistics.median(elat),
                          "same_output": f"{same}/{len(sub)}"}
        print(json.dumps({"latency": out["latency"]}, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
