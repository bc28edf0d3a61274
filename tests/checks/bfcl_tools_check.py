#!/usr/bin/env python3
"""Real tool lists through the tools scanner, compared with a JSON parser.

For every line of ../shared/data/bfcl/functions.jsonl (one JSON array of tool
definitions per line, written with blanks after colons), tool_tools_scan runs
parse_tools on compact_json(line). The tool names and the parameter names
(keys of parameters.properties, in order) must be what Python's json module
reads from the same line. The scanner returns raw text (escapes not decoded);
it is decoded as a JSON string before comparing.

A line where the two disagree must be explained by one of the scanner's
textual rules (listed in RULES below); any other disagreement fails the check.
The scanner must also find no tool at all in the lines as written, since every
name member there has a blank after its colon.

Run from the repository root: python3 tests/checks/bfcl_tools_check.py --tools-dir BUILD_DIR
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

DATA = os.path.join("..", "shared", "data", "bfcl", "functions.jsonl")


def pairs_hook(pairs):
    return pairs  # keep every member, in order, duplicates included


def members(obj):
    return obj if isinstance(obj, list) and all(isinstance(p, tuple) for p in obj) else None


def get(obj, key):
    m = members(obj)
    if m is None:
        return None
    for k, v in m:
        if k == key:
            return v
    return None


def is_object(v):
    return members(v) is not None


def expected_tools(line):
    """(name, [param keys]) for each tool object, as a JSON parser reads it."""
    data = json.loads(line, object_pairs_hook=pairs_hook)
    items = [data] if is_object(data) else data if isinstance(data, list) else []
    out = []
    for t in items:
        if not is_object(t) or not isinstance(get(t, "name"), str):
            out.append(None)  # not a tool for the parser
            continue
        params = get(t, "parameters")
        props = get(params, "properties") if is_object(params) else None
        keys = [k for k, _ in members(props)] if is_object(props) else []
        out.append((get(t, "name"), keys))
    return out


def decode_raw(raw):
    try:
        return json.loads('"' + raw + '"')
    except ValueError:
        return None


def compact(text):
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


# Scanner rules that make it read something else than a JSON parser, each with
# a test on the parsed tool list that says whether the rule applies to a line.
def rule_flat_schema(tools_raw):
    """parameters without an object "properties": object-valued members of parameters are read."""
    return any(is_object(get(t, "parameters")) and not is_object(get(get(t, "parameters"), "properties"))
               for t in tools_raw if is_object(t))


def dumps_compact(v):
    return json.dumps(unpairs(v), separators=(",", ":"), ensure_ascii=False)


def first_member_is_own(obj_text, key, own_value):
    """Whether the first textual "key": in obj_text is followed by own_value."""
    at = obj_text.find('"%s":' % key)
    return at < 0 or obj_text.startswith(dumps_compact(own_value), at + len(key) + 3)


def rule_textual_first_match(tools_raw):
    """The first textual "name":" / "parameters": / "properties": in a tool is a nested member."""
    for t in tools_raw:
        if not is_object(t):
            continue
        text = dumps_compact(t)
        params = get(t, "parameters")
        if not first_member_is_own(text, "name", get(t, "name")):
            return True
        if not first_member_is_own(text, "parameters", params):
            return True
        if is_object(params) and not first_member_is_own(dumps_compact(params), "properties",
                                                        get(params, "properties")):
            return True
    return False


def rule_empty_or_blank_key(tools_raw):
    """Empty parameter names are dropped."""
    for t in tools_raw:
        props = get(get(t, "parameters"), "properties") if is_object(t) else None
        if is_object(props) and any(k == "" for k, _ in members(props)):
            return True
    return False


def rule_not_a_tool_object(tools_raw):
    """Array elements that are not objects with a string name: the scanner steps over them byte by byte."""
    return any(not is_object(t) or not isinstance(get(t, "name"), str) for t in tools_raw)


RULES = [rule_flat_schema, rule_textual_first_match, rule_empty_or_blank_key, rule_not_a_tool_object]


def unpairs(v):
    m = members(v)
    if m is not None:
        return {k: unpairs(x) for k, x in m}
    if isinstance(v, list):
        return [unpairs(x) for x in v]
    return v


def run_scanner(tools_dir, path):
    exe = os.path.join(tools_dir, "tool_tools_scan")
    out = subprocess.run([exe, path], check=True, capture_output=True, text=True, encoding="utf-8").stdout
    return [json.loads(s) for s in out.splitlines()]


def compare(lines, scans):
    """Agreement figures and the rule explaining each disagreeing line (None when no rule does)."""
    result = {"agree_lines": 0, "tools": 0, "tools_agree": 0, "explained": collections.Counter(),
              "unexplained": [], "uncompacted": [], "reasons": [], "stats": collections.Counter()}
    for i, (line, scan) in enumerate(zip(lines, scans)):
        if scan["uncompacted"] != 0:
            result["uncompacted"].append(i + 1)
        expected = [t for t in expected_tools(line) if t is not None]
        got = []
        for t in scan["tools"]:
            name = decode_raw(t["name"])
            got.append((name, [decode_raw(p) for p in t["params"]]))
            if t["name"] != name:
                result["stats"]["names written with escapes"] += 1
            result["stats"]["parameter names written with escapes"] += sum(
                1 for p in t["params"] if decode_raw(p) != p)
        result["tools"] += len(expected)
        result["tools_agree"] += sum(1 for a, b in zip(expected, got) if a == b)
        if expected == got:
            result["agree_lines"] += 1
            result["reasons"].append("agree")
            continue
        raw = json.loads(line, object_pairs_hook=pairs_hook)
        items = raw if isinstance(raw, list) else [raw]
        reasons = [r.__name__ for r in RULES if r(items)]
        if reasons:
            result["explained"][reasons[0]] += 1
            result["reasons"].append(reasons[0])
        else:
            result["unexplained"].append((i + 1, expected, got))
            result["reasons"].append(None)
    return result


# Lines on which the scanner and a JSON parser disagree, each with the rule
# that must explain it: the classification itself is checked on them first.
SELF_TEST = [
    ('[{"name": "a", "parameters": {"type": "object", "x": {"type": "string"}, "n": 1}}]', "rule_flat_schema"),
    ('[{"parameters": {"properties": {"q": {"name": "inner"}}}, "name": "outer"}]', "rule_textual_first_match"),
    ('[{"name": "a", "parameters": {"items": {"properties": {"z": {}}}, "properties": {"b": {}}}}]',
     "rule_textual_first_match"),
    ('[{"name": "a", "parameters": {"properties": {"": {}, "b": {}}}}]', "rule_empty_or_blank_key"),
    ('["x]", {"name": "a"}]', "rule_not_a_tool_object"),
    ('[{"name": "a", "parameters": {"properties": {"b": {}}}}]', "agree"),
]


def self_test(tools_dir):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "self_test.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line, _ in SELF_TEST))
        result = compare([line for line, _ in SELF_TEST], run_scanner(tools_dir, path))
    want = [reason for _, reason in SELF_TEST]
    if result["reasons"] != want:
        print(f"FAIL: rule classification self-test: got {result['reasons']}, want {want}")
        return False
    print(f"rule classification self-test: {len(SELF_TEST)} lines classified as expected")
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools-dir", required=True)
    args = ap.parse_args()

    if not self_test(args.tools_dir):
        return 1
    if not os.path.exists(DATA):
        print(f"SKIP: {DATA} is absent (the shared data directory is not beside the repository)")
        return 0
    with open(DATA, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    scans = run_scanner(args.tools_dir, DATA)
    if len(scans) != len(lines):
        print(f"FAIL: {len(lines)} lines but {len(scans)} scanner results")
        return 1
    r = compare(lines, scans)

    stats = r["stats"]
    for line in lines:
        for t in json.loads(line):
            props = t.get("parameters", {}).get("properties", {})
            if "name" in props:
                stats['tools with a parameter called "name"'] += 1
            if "parameters" in props:
                stats['tools with a parameter called "parameters"'] += 1
            if not props:
                stats["tools without parameters"] += 1
            if any(ord(c) > 127 for c in json.dumps(t, ensure_ascii=False)):
                stats["tools with non-ASCII text"] += 1
            if compact(json.dumps(t)).count('"properties":') > 1:
                stats['tools with nested "properties"'] += 1

    print(f"lines: {len(lines)}; agreeing lines: {r['agree_lines']}; "
          f"tools (JSON parser): {r['tools']}; agreeing tools: {r['tools_agree']}")
    docs = {rule.__name__: rule.__doc__ for rule in RULES}
    for name, n in r["explained"].items():
        print(f"  disagreeing lines explained by {name}: {n} ({docs[name]})")
    for k, v in sorted(stats.items()):
        print(f"  {k}: {v}")
    print(f"lines where parse_tools of the text as written finds a tool: {len(r['uncompacted'])}")

    ok = True
    if r["unexplained"]:
        ok = False
        print(f"FAIL: {len(r['unexplained'])} disagreeing lines not explained by a scanner rule")
        for n, e, g in r["unexplained"][:10]:
            print(f"  line {n}: parser {e!r}\n           scanner {g!r}")
    if r["uncompacted"]:
        ok = False
        print(f"FAIL: tools found in uncompacted lines {r['uncompacted'][:10]}")
    if r["tools"] == 0 or r["tools_agree"] == 0:
        ok = False
        print("FAIL: no tools read")
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
