"""The schema-following call grammar through tovrel._native's test hook:
random walks over random schemas and over the BFCL tool lists, every whole
call checked with jsonschema."""

import json
import os
import random

import pytest

from tovrel import _native
from tovrel.toolkit.text_rules import to_snake_case as snake

jsonschema = pytest.importorskip("jsonschema")

HERE = os.path.dirname(os.path.abspath(__file__))
# The shared data beside the clone (TOVREL_BFCL_DIR names another place).
BFCL = os.path.join(os.environ.get("TOVREL_BFCL_DIR", os.path.join(HERE, "..", "..", "..", "..", "shared", "data", "bfcl")),
                    "functions.jsonl")

# Ids 0-5 have fixed roles (1 ends, 4 is the prefix token); then every
# printable ASCII character and pieces like a subword vocabulary's.
TOKENS = ["", "", "", "", " ", ""] + [chr(c) for c in range(0x20, 0x7F)] + [
    '{"', '":', '","', '"}', '"}}', '}}', '":"', '":[', '],"', '":{"', '{"name":"', '","arguments":{"', '"]',
    "true", "false", "null", "tr", "ue", "-1", "10", "0.5", "e+3", "\\n", "\\u00e9", "\\\"", "é", "東京", "😀",
    "name", "city", "unit", "value", "items", "on", "off", "red", "green", "blue", " the", " and", "x_y",
]


def walk(tools, seed, **options):
    return _native._walk_call_grammar(json.dumps(tools), TOKENS, seed, 400, **options)


def check_call(text, tools, validate):
    call = json.loads(text)
    assert list(call) == ["name", "arguments"]
    matches = [t for t in tools if snake(t["name"]) == call["name"]]
    assert matches, call["name"]
    validate(call["arguments"], matches[0]["parameters"])


# ---------------------------------------------------------------------------
# Random schemas

WORDS = ["on", "off", "red", "green", "blue", "x_y", "city", "unit", "value", "a b", "é"]


def random_schema(rng, depth=0):
    kinds = ["string", "integer", "number", "boolean", "null", "enum", "const", "any"]
    if depth < 3:
        kinds += ["array", "object", "object", "anyOf", "typelist"]
    kind = rng.choice(kinds)
    if kind in ("string", "integer", "number", "boolean", "null"):
        return {"type": kind}
    if kind == "enum":
        pool = [rng.choice(WORDS), rng.randint(-5, 50), rng.choice([True, False, None]), 2.5, rng.choice(WORDS)]
        return {"enum": rng.sample(pool, rng.randint(1, len(pool)))}
    if kind == "const":
        return {"const": rng.choice([rng.choice(WORDS), 7, [1, "a"], {"k": None}])}
    if kind == "any":
        return {}
    if kind == "array":
        return {"type": "array", "items": random_schema(rng, depth + 1)}
    if kind == "typelist":
        return {"type": rng.sample(["string", "integer", "boolean", "null", "array"], 2)}
    if kind == "anyOf":
        # Branches of different kinds (the first of two objects would be kept).
        return {"anyOf": [{"type": "integer"}, {"type": "string", "enum": ["on", "off"]}, random_schema(rng, depth + 1)]}
    return random_object(rng, depth + 1)


def random_object(rng, depth):
    names = rng.sample(["city", "unit", "value", "items", "name", "a\"q", "é", "x_y"], rng.randint(0, 4))
    props = {n: random_schema(rng, depth) for n in names}
    required = [n for n in names if rng.random() < 0.5]
    return {"type": "object", "properties": props, "required": required}


def test_random_schemas_every_whole_call_validates():
    rng = random.Random(18)
    whole = declined = 0
    for case in range(150):
        tools = [{"name": "tool%dName" % k, "parameters": random_object(rng, 1)} for k in range(rng.randint(1, 3))]
        for seed in range(4):
            text = walk(tools, case * 10 + seed, tool_choice=rng.choice(["auto", "required"]))
            if text is None:
                declined += 1
                continue
            whole += 1
            check_call(text, tools, jsonschema.validate)
    assert whole > 300, (whole, declined)


def test_forced_tool_and_required_never_decline():
    tools = [{"name": "getWeather", "parameters": {"type": "object", "properties": {"on": {"type": "boolean"}},
                                                    "required": ["on"]}},
             {"name": "setAlarm", "parameters": {"type": "object", "properties": {}}}]
    names = set()
    for seed in range(200):
        forced = walk(tools, seed, forced_tool="setAlarm")
        assert forced is None or json.loads(forced)["name"] == "set_alarm"
        required = walk(tools, seed, tool_choice="required")
        if required is not None:
            names.add(json.loads(required)["name"])
        # A walk that ends only by a whole call or the step limit: never a
        # decline, so short walks finish.
        assert forced is not None and required is not None
    assert names == {"get_weather", "set_alarm"}
    auto = [walk(tools, seed) for seed in range(200)]
    assert None in auto and any(a is not None for a in auto)  # the end id first is a decline


# ---------------------------------------------------------------------------
# Random schemas with the keywords the grammar enforces beyond types

PATTERNS = ["^[a-z]{2,4}$", "^\\d{3}-\\d{2}$", "[A-Z]", "^(red|green|blue)$", "x.z", "^[^ ]+$", "\u00e9|o"]


def random_keyword_schema(rng, depth=0):
    kind = rng.choice(["length", "pattern", "integer", "number", "items", "ref", "allOf", "enum", "nested", "plain"])
    if kind == "length":
        lo = rng.randint(0, 3)
        return {"type": "string", "minLength": lo, "maxLength": lo + rng.randint(0, 3)}
    if kind == "pattern":
        return {"type": "string", "pattern": rng.choice(PATTERNS)}
    if kind == "integer":
        lo = rng.randint(-20, 20)
        return {"type": "integer", "minimum": lo, "maximum": lo + rng.randint(0, 300)}
    if kind == "number":
        bounds = {rng.choice(["minimum", "exclusiveMinimum"]): rng.choice([-1.5, 0, 0.25, 3]),
                  rng.choice(["maximum", "exclusiveMaximum"]): rng.choice([3.5, 10, 99.99])}
        return dict({"type": "number"}, **bounds)
    if kind == "items":
        lo = rng.randint(0, 2)
        return {"type": "array", "items": {"type": "integer", "minimum": 0}, "minItems": lo, "maxItems": lo + rng.randint(0, 2)}
    if kind == "ref":
        return {"$ref": "#/$defs/" + rng.choice(["Unit", "Point", "Node"])}
    if kind == "allOf":
        return {"allOf": [{"type": "integer", "minimum": rng.randint(-5, 5)}, {"maximum": rng.randint(5, 50)}]}
    if kind == "enum":
        return {"type": "string", "enum": ["a", "bb", "ccc", "dddd"], "maxLength": rng.randint(1, 4)}
    if kind == "nested" and depth < 2:
        names = rng.sample(["a", "b", "c", "d"], rng.randint(1, 3))
        return {"type": "object", "properties": {n: random_keyword_schema(rng, depth + 1) for n in names},
                "required": [n for n in names if rng.random() < 0.5]}
    return {"type": rng.choice(["string", "integer", "boolean"])}


DEFS = {"Unit": {"type": "string", "enum": ["c", "f"]},
        "Point": {"type": "object", "properties": {"x": {"type": "integer", "minimum": 0}, "y": {"type": "integer"}},
                  "required": ["x", "y"]},
        "Node": {"type": "object", "properties": {"kids": {"type": "array", "items": {"$ref": "#/$defs/Node"},
                                                           "maxItems": 2}}}}


def random_keyword_tool(rng, k):
    names = rng.sample(["city", "unit", "value", "items", "count", "code"], rng.randint(1, 4))
    return {"name": "tool%dName" % k, "parameters": {
        "type": "object", "$defs": DEFS, "properties": {n: random_keyword_schema(rng) for n in names},
        "required": [n for n in names if rng.random() < 0.5]}}


def test_random_keyword_schemas_every_whole_call_validates():
    validate = jsonschema.Draft202012Validator
    rng = random.Random(30)
    whole = 0
    for case in range(120):
        tools = [random_keyword_tool(rng, k) for k in range(rng.randint(1, 2))]
        for seed in range(4):
            text = walk(tools, case * 10 + seed, tool_choice="required")
            if text is None:
                continue
            whole += 1
            call = json.loads(text)
            tool = [t for t in tools if snake(t["name"]) == call["name"]][0]
            validate(tool["parameters"]).validate(call["arguments"])
            assert _native.check_call(json.dumps(call["arguments"]), json.dumps(tools), tool["name"]) == [], text
    assert whole > 300


def random_value(rng, depth=0):
    kind = rng.choice(["str", "int", "float", "bool", "null", "list", "dict"] if depth < 2 else ["str", "int", "float"])
    if kind == "str":
        return rng.choice(["", "a", "bb", "ccc", "red", "x-z", "123-45", "AbC", "\u00e9t\u00e9", "dddd", "c", "two words"])
    if kind == "int":
        return rng.choice([-21, -1, 0, 1, 3, 5, 10, 50, 320])
    if kind == "float":
        return rng.choice([-1.5, 0.25, 1.0, 3.5, 9.999, 99.99, 100.5])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "null":
        return None
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {rng.choice(["a", "b", "c", "d", "x", "y", "kids"]): random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


def test_check_call_agrees_with_jsonschema():
    rng = random.Random(31)
    checked = broken = 0
    for case in range(400):
        tool = random_keyword_tool(rng, 0) if case % 2 else {"name": "t", "parameters": random_object(rng, 1)}
        names = list(tool["parameters"]["properties"])
        for _ in range(5):
            args = {n: random_value(rng) for n in names if rng.random() < 0.7}
            valid = jsonschema.Draft202012Validator(tool["parameters"]).is_valid(args)
            violations = _native.check_call(json.dumps(args), json.dumps([tool]), tool["name"])
            assert (violations == []) == valid, (tool["parameters"], args, violations)
            checked += 1
            broken += not valid
    assert broken > checked // 4  # both kinds of values were checked


# ---------------------------------------------------------------------------
# BFCL tool lists, as written (types of other languages mapped for jsonschema)

JSON_TYPES = {"dict": "object", "float": "number", "tuple": "array", "any": None, "list": "array", "str": "string",
              "int": "integer", "bool": "boolean"}


def standard(schema):
    """The schema with the spellings the grammar reads mapped to JSON Schema's."""
    if isinstance(schema, list):
        return [standard(s) for s in schema]
    if not isinstance(schema, dict):
        return schema
    out = {}
    for k, v in schema.items():
        if k == "type" and isinstance(v, str):
            t = v.split("<")[0].lower()
            t = JSON_TYPES.get(t, t)
            known = {"string", "integer", "number", "boolean", "null", "array", "object"}
            if t in ("arraylist", "set", "hashset", "linkedlist", "vector"):
                t = "array"
            if t in ("hashmap", "map", "treemap", "linkedhashmap", "hashtable", "dictionary"):
                t = "object"
            if t in ("long", "short", "byte", "bigint", "biginteger"):
                t = "integer"
            if t in ("double", "decimal", "bigdecimal"):
                t = "number"
            if t in ("char", "character", "text"):
                t = "string"
            if t in known:
                out[k] = t
        elif k in ("properties",):
            out[k] = {name: standard(s) for name, s in v.items()}
        elif k in ("items", "anyOf", "oneOf", "allOf"):
            out[k] = standard(v)
        elif k in ("required", "enum", "const"):
            out[k] = v
    if out.get("type") == "array" and isinstance(out.get("items"), list):
        del out["items"]  # tuple forms take any items
    if out.get("type") == "array" and "enum" in out and not any(isinstance(e, list) for e in out["enum"]):
        out["items"] = dict(out.get("items", {}), enum=out.pop("enum"))  # the values of the items
    if "enum" in out and "type" in out and not any(of_type(e, out["type"]) for e in out["enum"]):
        del out["type"]  # no value is of the type: the grammar follows the enum as written
    return out


def of_type(value, name):
    kinds = {"string": str, "integer": int, "number": (int, float), "boolean": bool, "null": type(None),
             "array": list, "object": dict}
    if isinstance(value, bool) and name in ("integer", "number"):
        return False
    return isinstance(value, kinds[name]) and not (name == "integer" and isinstance(value, float))


def bfcl_tool_lists():
    try:
        with open(BFCL, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except OSError:
        return []


@pytest.mark.skipif(not bfcl_tool_lists(), reason="no BFCL data beside the clone")
def test_bfcl_tool_lists_every_whole_call_validates():
    lists = bfcl_tool_lists()
    rng = random.Random(20)
    whole = 0
    for index in rng.sample(range(len(lists)), 400):
        tools = lists[index]
        text = walk(tools, index, tool_choice="required")
        if text is None:
            continue
        whole += 1
        call = json.loads(text)
        matches = [t for t in tools if snake(t["name"]) == call["name"]]
        assert matches, (index, call["name"])
        jsonschema.validate(call["arguments"], standard(matches[0]["parameters"]))
    assert whole > 150
