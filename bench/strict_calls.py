#!/usr/bin/env python3
"""Strict schema decoding against the name-and-key grammar, on the same model.

    python bench/strict_calls.py [--model DIR] [--bfcl DIR] [--heldout N] [--limit N]

Over every BFCL entry (tools passed as written), both decodings, in one run:
calls made, calls that parse as JSON, calls whose arguments validate against
the chosen tool's parameters (checked with the jsonschema package, after the
usual spellings of real tool lists are mapped to JSON Schema, and an enum that
its declared type cannot hold decides over the type), exact match per
category the way BFCL compares (tovrel.toolkit.evaluate), and declined entries. Then
exact match on the demo generator's held-out requests in both decodings.
Prints markdown tables.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time

import jsonschema

import tovrel_native
from tovrel import _native
from tovrel.toolkit import evaluate as E
from tovrel.bundled import resolve_model

# Type names found in real tool lists, as JSON Schema types (None: any value).
TYPE_NAMES = {
    "string": "string", "str": "string", "char": "string", "character": "string",
    "integer": "integer", "int": "integer", "long": "integer", "short": "integer", "byte": "integer",
    "number": "number", "float": "number", "double": "number", "bigdecimal": "number",
    "boolean": "boolean", "bool": "boolean",
    "object": "object", "dict": "object", "hashmap": "object", "map": "object",
    "array": "array", "list": "array", "arraylist": "array", "tuple": "array", "set": "array",
    "null": "null", "none": "null",
}


def json_schema(node):
    """A BFCL-style parameter schema as standard JSON Schema."""
    if not isinstance(node, dict):
        return {}
    out = {}
    t = node.get("type")
    if isinstance(t, str):
        mapped = TYPE_NAMES.get(t.strip().lower())
        if mapped:
            out["type"] = mapped
    elif isinstance(t, list):
        mapped = [TYPE_NAMES.get(str(x).strip().lower()) for x in t]
        if all(mapped):
            out["type"] = mapped
    for key in ("enum", "const", "required"):
        if key in node and isinstance(node[key], list if key != "const" else object):
            out[key] = node[key]
    if isinstance(node.get("properties"), dict):
        out["properties"] = {k: json_schema(v) for k, v in node["properties"].items()}
    if isinstance(node.get("items"), dict):
        out["items"] = json_schema(node["items"])
    for key in ("anyOf", "oneOf"):
        if isinstance(node.get(key), list):
            out[key] = [json_schema(v) for v in node[key]]
    if out.get("properties") is not None and node.get("additionalProperties") is not True:
        out["additionalProperties"] = False
    # Real lists write enums that their declared type cannot hold: an array
    # whose enum lists the values of its items, or an integer or boolean whose
    # enum lists texts ("1", "dontcare"). As written no value could satisfy
    # them; the listed values are what the tool's author meant, so they decide
    # (the strict grammar reads them the same way).
    enum = out.get("enum")
    if isinstance(enum, list) and enum and "type" in out:
        if out["type"] == "array" and not any(isinstance(v, list) for v in enum):
            out["items"] = {**out.get("items", {}), "enum": out.pop("enum")}
        elif not all(jsonschema.Draft202012Validator({"type": out["type"]}).is_valid(v) for v in enum):
            del out["type"]
    return out


def tool_list(tools_json: str) -> list[dict]:
    tools = json.loads(tools_json)
    tools = tools if isinstance(tools, list) else [tools]
    return [t.get("function", t) if isinstance(t, dict) else {} for t in tools]


def check_call(out: str | None, tools: list[dict]):
    """(parses, schema-valid) of one call text."""
    try:
        call = json.loads(out)
    except (TypeError, ValueError):
        return False, False
    if not (isinstance(call, dict) and set(call) == {"name", "arguments"} and isinstance(call["arguments"], dict)):
        return True, False
    match = [t for t in tools if t.get("name") == call["name"]]
    if not match:
        return True, False
    params = match[0].get("parameters") or {}
    schema = json_schema(params)
    schema.setdefault("type", "object")
    try:
        jsonschema.validate(call["arguments"], schema)
    except jsonschema.ValidationError:
        return True, False
    return True, True


def bfcl_rows(root: str, plain, strict, limit: int):
    rows: dict = {}
    with open(os.path.join(root, "functions.jsonl"), encoding="utf-8") as ff, \
            open(os.path.join(root, "questions.jsonl"), encoding="utf-8") as qf:
        for fl, ql in zip(ff, qf):
            q = json.loads(ql)
            cat = q["category"]
            row = rows.setdefault(cat, {m: {"entries": 0, "calls": 0, "json": 0, "schema": 0, "declined": 0,
                                            "scored": 0, "exact": 0} for m in ("plain", "strict")})
            if limit and row["plain"]["entries"] >= limit:
                continue
            tools_json = fl.strip()
            tools = tool_list(tools_json)
            gt = q.get("ground_truth")
            truth = gt[0] if gt and len(gt) == 1 and isinstance(gt[0], dict) else None
            for mode, run in (("plain", plain), ("strict", strict)):
                r = row[mode]
                r["entries"] += 1
                out = run(q["question"], tools_json)
                if not out:
                    r["declined"] += 1
                else:
                    r["calls"] += 1
                    parses, valid = check_call(out, tools)
                    r["json"] += parses
                    r["schema"] += valid
                if truth is not None and not cat.startswith(("exec", "rest", "sql")):
                    r["scored"] += 1
                    got = E._parsed(out or "")
                    r["exact"] += E.call_matches(got, truth)
    return rows


def pct(a: int, b: int) -> str:
    return f"{100 * a / b:.1f}%" if b else "-"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=None)
    ap.add_argument("--bfcl", default=os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "bfcl"))
    ap.add_argument("--heldout", type=int, default=1000)
    ap.add_argument("--limit", type=int, default=0, help="at most N entries per BFCL category")
    args = ap.parse_args(argv)
    model_dir = resolve_model(args.model)
    weights, vocab = os.path.join(model_dir, "model.safetensors"), os.path.join(model_dir, "vocab.txt")
    spec = tovrel_native.TovrelEngine.load(weights, vocab)
    engine = _native.Engine.load(weights, vocab)

    def plain(q, t):
        return spec.run(q, t)

    def strict(q, t):
        try:
            return engine.call(q, t, strict=True) or ""
        except ValueError:  # a tools text that is not JSON: no call can be made
            return ""

    t0 = time.perf_counter()
    rows = bfcl_rows(args.bfcl, plain, strict, args.limit)
    print(f"model {model_dir}; BFCL {args.bfcl}; {time.perf_counter() - t0:.0f} s\n")
    print("| category | entries | mode | calls made | calls parsing as JSON | calls schema-valid | exact | declined |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    totals = {m: {} for m in ("plain", "strict")}
    for cat in sorted(rows):
        for mode in ("plain", "strict"):
            r = rows[cat][mode]
            for k, v in r.items():
                totals[mode][k] = totals[mode].get(k, 0) + v
            print(f"| {cat} | {r['entries']} | {mode} | {r['calls']} | {pct(r['json'], r['calls'])} | "
                  f"{pct(r['schema'], r['calls'])} | {pct(r['exact'], r['scored'])} | {pct(r['declined'], r['entries'])} |")
    for mode in ("plain", "strict"):
        r = totals[mode]
        print(f"| all | {r['entries']} | {mode} | {r['calls']} | {pct(r['json'], r['calls'])} | "
              f"{pct(r['schema'], r['calls'])} | {pct(r['exact'], r['scored'])} | {pct(r['declined'], r['entries'])} |")
    if args.heldout:
        print("\n| held-out requests | mode | exact match | parses as JSON | right tool |")
        print("|---:|---|---:|---:|---:|")
        class NoRetrieval:  # retrieval is measured elsewhere
            def contrastive_dim(self):
                return 0

        for mode, run in (("plain", plain), ("strict", strict)):
            res, _, _ = E.heldout_accuracy(NoRetrieval(), args.heldout, call=run)
            print(f"| {args.heldout} | {mode} | {100 * res['exact_match']:.1f}% | {100 * res['json_parse']:.1f}% | "
                  f"{100 * res['tool_name']:.1f}% |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
