"""Score a model on the hand-written request sets, through the product API only.

    python eval/score.py --model demo                       # every set under eval/handwritten
    python eval/score.py --model DIR --set eval/handwritten/hivelog --json out.json
    python eval/score.py --check                            # validate the sets themselves

A set is a folder with tools.json (a JSON tools list) and requests.jsonl (one
{"query": ..., "call": {"name": ..., "arguments": {...}} or null} per line);
examples.jsonl, when present, has the same form and is checked but never scored.
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ROOT = os.path.join(HERE, "handwritten")


def default_sets():
    return sorted(
        os.path.join(DEFAULT_ROOT, d)
        for d in os.listdir(DEFAULT_ROOT)
        if os.path.isfile(os.path.join(DEFAULT_ROOT, d, "requests.jsonl"))
    )


def read_jsonl(path):
    """(line number, object) for every non-blank line; ValueError names the line that does not parse."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for i, line in enumerate(f, 1):
            if line.strip():
                try:
                    rows.append((i, json.loads(line)))
                except ValueError as e:
                    raise ValueError(f"{path}:{i}: not JSON: {e}") from None
    return rows


def tool_schemas(tools):
    """{name: parameters schema} of a tools list, plain or wrapped as {"type": "function", "function": ...}."""
    out = {}
    for t in tools:
        f = t["function"] if t.get("type") == "function" and "function" in t else t
        out[f["name"]] = f.get("parameters", {"type": "object", "properties": {}})
    return out


def same(a, b):
    """Equal as JSON values: numbers by value (3 == 3.0), booleans only to booleans."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def check_set(folder):
    """Problems found in one set (empty when it is sound), and a one-line summary."""
    import jsonschema

    problems = []
    with open(os.path.join(folder, "tools.json"), encoding="utf-8") as f:
        schemas = tool_schemas(json.load(f))
    queries = {}
    summary = [f"{os.path.basename(folder)}: {len(schemas)} tools"]
    for fname in ("requests.jsonl", "examples.jsonl"):
        path = os.path.join(folder, fname)
        if not os.path.isfile(path):
            continue
        try:
            rows = read_jsonl(path)
        except ValueError as e:
            problems.append(str(e))
            continue
        nocall = 0
        for i, row in rows:
            where = f"{fname}:{i}"
            if not isinstance(row, dict) or set(row) != {"query", "call"} or not isinstance(row["query"], str):
                problems.append(f"{where}: want exactly the keys query (text) and call")
                continue
            if row["query"] in queries:
                problems.append(f"{where}: same query as {queries[row['query']]}")
            queries[row["query"]] = where
            call = row["call"]
            if call is None:
                nocall += 1
                continue
            if not isinstance(call, dict) or set(call) != {"name", "arguments"} or not isinstance(call["arguments"], dict):
                problems.append(f"{where}: call must be null or {{name, arguments}}")
                continue
            schema = schemas.get(call["name"])
            if schema is None:
                problems.append(f"{where}: no tool named {call['name']!r}")
                continue
            unknown = set(call["arguments"]) - set(schema.get("properties", {}))
            if unknown:
                problems.append(f"{where}: {call['name']} has no parameter {', '.join(sorted(unknown))}")
            for k, v in call["arguments"].items():  # free text is copied from the request as said
                prop = schema.get("properties", {}).get(k, {})
                texts = v if isinstance(v, list) else [v]
                if "enum" not in prop and any(isinstance(t, str) and t not in row["query"] for t in texts):
                    problems.append(f"{where}: {k}={v!r} is not text of the query")
            for err in jsonschema.validators.validator_for(schema)(schema).iter_errors(call["arguments"]):
                problems.append(f"{where}: {call['name']}: {err.message}")
        if fname == "examples.jsonl":  # a user's --examples file: three per tool
            per_tool = {n: 0 for n in schemas}
            for _, row in rows:
                if isinstance(row, dict) and isinstance(row.get("call"), dict) and row["call"].get("name") in per_tool:
                    per_tool[row["call"]["name"]] += 1
            problems += [f"{fname}: {n} has {k} examples, not 3" for n, k in per_tool.items() if k != 3]
        summary.append(f"{fname} {len(rows)} ({nocall} no-call, {nocall / max(len(rows), 1):.0%})")
    return problems, ", ".join(summary)


def score_set(model, folder):
    with open(os.path.join(folder, "tools.json"), encoding="utf-8") as f:
        tools_text = f.read()
    outcomes = []
    for _, row in read_jsonl(os.path.join(folder, "requests.jsonl")):
        want = row["call"]
        error = None
        try:
            got = model.call(row["query"], tools_text)
            got = None if got is None else {"name": got.name, "arguments": got.arguments}
        except Exception as e:  # a failing call scores as wrong, the run goes on
            got, error = None, f"{type(e).__name__}: {e}"
        outcomes.append({
            "query": row["query"],
            "expected": want,
            "got": got,
            "exact": error is None and same(want, got),
            "right_tool": want is not None and got is not None and got["name"] == want["name"],
            **({"error": error} if error else {}),
        })
    calls = [o for o in outcomes if o["expected"] is not None]
    nocalls = [o for o in outcomes if o["expected"] is None]
    return {
        "requests": len(outcomes),
        "call_requests": len(calls),
        "nocall_requests": len(nocalls),
        "exact": sum(o["exact"] for o in outcomes),
        "right_tool": sum(o["right_tool"] for o in calls),
        "declined": sum(o["got"] is None and "error" not in o for o in nocalls),
        "false_calls": sum(o["got"] is not None for o in nocalls),
        "errors": sum("error" in o for o in outcomes),
        "outcomes": outcomes,
    }


def pct(n, d):
    return f"{100 * n / d:.1f}%" if d else "-"


def table(results):
    lines = [
        "| set | requests | exact | right tool | declined | false calls |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for name, r in results.items():
        lines.append(
            f"| {name} | {r['requests']} ({r['nocall_requests']} no-call) | {pct(r['exact'], r['requests'])} "
            f"| {pct(r['right_tool'], r['call_requests'])} | {pct(r['declined'], r['nocall_requests'])} "
            f"| {r['false_calls']} |"
        )
    total = sum(r["requests"] for r in results.values())
    exact = sum(r["exact"] for r in results.values())
    lines.append(f"\nOverall exact: {exact}/{total} = {pct(exact, total)}")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", help="model folder or bundled model name (demo, general)")
    ap.add_argument("--set", action="append", dest="sets", metavar="DIR", help="a set folder (repeatable); default: all under eval/handwritten")
    ap.add_argument("--json", metavar="OUT", help="write results with per-request outcomes here")
    ap.add_argument("--tool-first", type=int, default=None, metavar="N", help="pick the tool first from N tools offered (0: never; default: the model's own setting)")
    ap.add_argument("--check", action="store_true", help="validate the sets (JSON lines, tool names, argument schemas) and exit")
    args = ap.parse_args(argv)
    sets = args.sets or default_sets()

    if args.check:
        bad = 0
        for folder in sets:
            problems, summary = check_set(folder)
            print(summary)
            for p in problems:
                print("  " + p)
            bad += len(problems)
        print(f"{bad} problem(s)")
        return 1 if bad else 0

    if not args.model:
        ap.error("--model is required unless --check")
    import tovrel

    model = tovrel.load(args.model, tool_first=args.tool_first)
    results = {os.path.basename(os.path.normpath(f)): score_set(model, f) for f in sets}
    print(f"model: {args.model}\n")
    print(table(results))
    if args.json:
        total = sum(r["requests"] for r in results.values())
        exact = sum(r["exact"] for r in results.values())
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"model": args.model, "sets": results, "overall": {"requests": total, "exact": exact}}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
