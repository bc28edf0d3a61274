"""The user's tools: read from a JSON file or Python functions, checked, and described for the generator.

`load_tools(spec)` gives the tools text the product would send for the whole list and the
tools as plain dicts. `describe(tools, text)` turns them into `Tool`s: each with its name as
written and in snake case, its parameters with their JSON types normalised (the spellings
real lists use: "dict", "str", "Integer", "ArrayList", ...), a standard JSON schema to check
calls against, and the tool's own JSON text as written, so that a list of some of the tools
in another order reads, once the engine has compacted it, exactly as the product would
send that list.
"""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import json
import os
import sys
from dataclasses import dataclass, field
from typing import Any

from ...tools import prepare_tools
from ..text_rules import to_snake_case
from .errors import FitInputError

_TYPES = {
    "string": "string",
    "str": "string",
    "text": "string",
    "char": "string",
    "integer": "integer",
    "int": "integer",
    "long": "integer",
    "short": "integer",
    "number": "number",
    "float": "number",
    "double": "number",
    "decimal": "number",
    "boolean": "boolean",
    "bool": "boolean",
    "array": "array",
    "list": "array",
    "arraylist": "array",
    "tuple": "array",
    "set": "array",
    "object": "object",
    "dict": "object",
    "map": "object",
    "hashmap": "object",
    "any": "any",
}

NO_DEFAULT = object()


@dataclass
class Param:
    name: str
    type: str  # string integer number boolean array object any
    required: bool
    description: str = ""
    enum: list = field(default_factory=list)
    items: "Param | None" = None  # the item of an array
    properties: list = field(default_factory=list)  # the members of an object
    default: Any = NO_DEFAULT
    format: str = ""
    minimum: float | None = None
    maximum: float | None = None
    pattern: str = ""
    max_length: int | None = None


@dataclass
class Tool:
    name: str  # as written
    snake: str  # as the model writes it
    description: str
    params: list
    schema: dict  # the parameters as a standard JSON schema
    text: str  # the tool's JSON as written in the tools text

    def param(self, name: str) -> Param:
        return next(p for p in self.params if p.name == name)


def _type_of(schema: dict, where: str) -> str:
    t = schema.get("type")
    if isinstance(t, list):
        t = next((x for x in t if x != "null"), "string")
    if t is None:
        for key in ("anyOf", "oneOf"):
            if isinstance(schema.get(key), list) and schema[key]:
                first = next((s for s in schema[key] if isinstance(s, dict) and s.get("type") != "null"), None)
                if first is not None:
                    return _type_of(first, where)
        if "enum" in schema and schema["enum"]:
            v = schema["enum"][0]
            return (
                "boolean"
                if isinstance(v, bool)
                else "integer"
                if isinstance(v, int)
                else "number"
                if isinstance(v, float)
                else "string"
            )
        if "items" in schema:
            return "array"
        if "properties" in schema:
            return "object"
        return "any"
    if not isinstance(t, str) or t.lower() not in _TYPES:
        raise FitInputError(f"{where}: unknown type {t!r}")
    return _TYPES[t.lower()]


def _number(v: Any) -> float | None:
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def _param(name: str, schema: Any, required: bool, where: str) -> Param:
    if not isinstance(schema, dict):
        raise FitInputError(f"{where}: the schema of parameter {name!r} is not an object")
    t = _type_of(schema, where)
    p = Param(name, t, required, description=str(schema.get("description") or schema.get("title") or ""))
    enum = schema.get("enum")
    if enum is not None:
        if not isinstance(enum, list) or not enum:
            raise FitInputError(f"{where}: parameter {name!r} has an empty or malformed enum")
        p.enum = [v for v in enum if v is not None]
    if "default" in schema:
        p.default = schema["default"]
    p.format = str(schema.get("format") or "")
    p.minimum = _number(schema.get("minimum", schema.get("exclusiveMinimum")))
    p.maximum = _number(schema.get("maximum", schema.get("exclusiveMaximum")))
    if _number(schema.get("exclusiveMinimum")) is not None and p.minimum is not None:
        p.minimum += 1 if t == "integer" else 0.01
    if _number(schema.get("exclusiveMaximum")) is not None and p.maximum is not None:
        p.maximum -= 1 if t == "integer" else 0.01
    p.pattern = str(schema.get("pattern") or "")
    max_length = schema.get("maxLength")
    p.max_length = max_length if isinstance(max_length, int) else None
    if t == "array":
        items = schema.get("items", {})
        p.items = _param(name, items if isinstance(items, dict) else {}, True, where)
        if p.items.type == "any":
            p.items.type = "string"
    if t == "object":
        props, req = _properties(schema, f"{where}, parameter {name!r}")
        p.properties = [_param(k, v, k in req, f"{where}, parameter {name!r}") for k, v in props.items()]
    return p


def _properties(schema: dict, where: str) -> tuple[dict, set]:
    props = schema.get("properties", {})
    if not isinstance(props, dict):
        raise FitInputError(f'{where}: "properties" is not an object')
    req = schema.get("required", [])
    if not isinstance(req, list) or not all(isinstance(r, str) for r in req):
        raise FitInputError(f'{where}: "required" is not a list of parameter names')
    unknown = [r for r in req if r not in props]
    if unknown:
        raise FitInputError(f"{where}: required parameter {unknown[0]!r} is not among its properties")
    return props, set(req)


def standard_schema(p: Param) -> dict:
    """One parameter as a standard JSON schema (what a call's value must satisfy)."""
    s: dict[str, Any] = {} if p.type == "any" else {"type": p.type}
    if p.enum:
        s["enum"] = list(p.enum)
        s.pop("type", None)
    if p.items is not None:
        s["items"] = standard_schema(p.items)
    if p.type == "object" and p.properties:
        s["properties"] = {q.name: standard_schema(q) for q in p.properties}
        s["required"] = [q.name for q in p.properties if q.required]
    for key, v in (("minimum", p.minimum), ("maximum", p.maximum)):
        if v is not None and p.type in ("integer", "number"):
            s[key] = v
    if p.pattern and p.type == "string":
        s["pattern"] = p.pattern
    if p.max_length is not None and p.type == "string":
        s["maxLength"] = p.max_length
    return s


def unwrap(obj: Any) -> Any:
    """The plain tool of a wrapped one ({"type": "function", "function": {...}})."""
    if isinstance(obj, dict) and obj.get("type") == "function" and isinstance(obj.get("function"), dict):
        return obj["function"]
    return obj


def _tool(obj: Any, text: str, i: int) -> Tool:
    where = f"tool {i + 1}"
    obj = unwrap(obj)
    if not isinstance(obj, dict):
        raise FitInputError(f"{where} is not a JSON object")
    name = obj.get("name")
    if not isinstance(name, str) or not to_snake_case(name):
        raise FitInputError(f'{where} has no name (expected {{"name": ...}} or a wrapped {{"function": ...}})')
    where = f"tool {name!r}"
    desc = obj.get("description", "")
    if not isinstance(desc, str):
        raise FitInputError(f'{where}: "description" is not a string')
    schema = obj.get("parameters", {"type": "object", "properties": {}})
    if not isinstance(schema, dict):
        raise FitInputError(f'{where}: "parameters" is not an object')
    props, req = _properties(schema, where)
    params = [_param(k, v, k in req, where) for k, v in props.items()]
    std = {
        "type": "object",
        "properties": {p.name: standard_schema(p) for p in params},
        "required": [p.name for p in params if p.required],
        "additionalProperties": False,
    }
    return Tool(name, to_snake_case(name), desc.strip(), params, std, text)


def split_array(text: str) -> list[str]:
    """The JSON text of every tool in a tools text (an array of tools, or one tool), as written."""
    dec = json.JSONDecoder()
    s = text.strip()
    if not s.startswith("["):
        return [s]
    out: list[str] = []
    p = 1
    while True:
        while p < len(s) and s[p] in " \t\r\n,":
            p += 1
        if p >= len(s) or s[p] == "]":
            return out
        _, end = dec.raw_decode(s, p)
        out.append(s[p:end])
        p = end


def describe(tools: list, tools_text: str | None = None) -> list[Tool]:
    """Tools ready for the generator: each with its own JSON text, from `tools_text` when given."""
    if not tools:
        raise FitInputError("no tools given")
    if tools_text is not None:
        texts = split_array(tools_text)
        if len(texts) != len(tools):
            raise FitInputError(f"the tools text holds {len(texts)} tools but {len(tools)} were given")
    else:
        texts = [json.dumps(t, ensure_ascii=False, separators=(",", ":")) for t in tools]
    out = [_tool(t, x, i) for i, (t, x) in enumerate(zip(tools, texts))]
    seen: dict[str, str] = {}
    for t in out:
        if t.snake in seen:
            raise FitInputError(f"tools {seen[t.snake]!r} and {t.name!r} have the same name to the model ({t.snake})")
        seen[t.snake] = t.name
    return out


def tools_json(tools: list[Tool]) -> str:
    """The tools text of some of the tools, in the order given."""
    return "[" + ",".join(t.text for t in tools) + "]"


# ---------------------------------------------------------------- reading the user's tools


def _from_json(path: str) -> tuple[str, list]:
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    except OSError as e:
        raise FitInputError(f"cannot read tools file {path}: {e.strerror}") from None
    except UnicodeDecodeError as e:
        raise FitInputError(f"tools file {path} is not UTF-8 text (byte {e.start})") from None
    try:
        parsed = json.loads(text)
    except ValueError as e:
        raise FitInputError(f"tools file {path} is not valid JSON ({e})") from None
    if isinstance(parsed, dict) and "tools" in parsed and "name" not in parsed:
        raise FitInputError(f'tools file {path}: write the tools as a JSON array, not inside {{"tools": ...}}')
    items = parsed if isinstance(parsed, list) else [parsed]
    return text, items


def _functions(module: Any, names: list[str] | None, where: str) -> list:
    if names is None:
        found = [
            f
            for n, f in vars(module).items()
            if not n.startswith("_") and inspect.isfunction(f) and f.__module__ == module.__name__
        ]
        if not found:
            raise FitInputError(f"{where} defines no public functions")
        return found
    out = []
    for n in names:
        f = getattr(module, n, None)
        if not callable(f):
            raise FitInputError(f"{where} has no function {n!r}")
        out.append(f)
    return out


def _from_python(fns: list, where: str) -> tuple[str, list]:
    try:
        text = prepare_tools(fns).json
    except TypeError as e:
        raise FitInputError(f"{where}: {e}") from None
    return text, json.loads(text)


def load_tools(spec: str) -> tuple[str, list]:
    """(tools text, tools) from a JSON tools file, a .py file's public functions, or "module:fn1,fn2".

    The text is what the product sends for the whole list (a JSON file's own text); the
    tools are plain {"name", "description", "parameters"} dicts, unwrapped, in order."""
    if spec.endswith(".py") or (os.path.isfile(spec) and spec.endswith(".py")):
        if not os.path.isfile(spec):
            raise FitInputError(f"no such file: {spec}")
        name = "_fit_tools_" + os.path.splitext(os.path.basename(spec))[0]
        loader = importlib.util.spec_from_file_location(name, spec)
        if loader is None or loader.loader is None:
            raise FitInputError(f"cannot import {spec}")
        module = importlib.util.module_from_spec(loader)
        sys.modules[name] = module
        try:
            loader.loader.exec_module(module)
        except Exception as e:
            raise FitInputError(f"cannot import {spec}: {type(e).__name__}: {e}") from None
        text, items = _from_python(_functions(module, None, spec), spec)
    elif os.path.isfile(spec):
        text, items = _from_json(spec)
    elif ":" in spec and not os.path.exists(spec):
        mod, _, names = spec.partition(":")
        if os.getcwd() not in sys.path and "" not in sys.path:
            sys.path.insert(0, os.getcwd())  # "app.tools:create" names a module of the current folder, as with -m
        try:
            module = importlib.import_module(mod)
        except Exception as e:
            raise FitInputError(f"cannot import {mod}: {type(e).__name__}: {e}") from None
        fn_names = [n.strip() for n in names.split(",") if n.strip()]
        text, items = _from_python(_functions(module, fn_names or None, mod), spec)
    else:
        raise FitInputError(f"no such tools file: {spec} (give a .json file, a .py file or module:function,...)")
    tools = describe(items, text)
    return text, [_plain(unwrap(t)) for t in items] if tools else []


def _plain(obj: dict) -> dict:
    return {k: obj[k] for k in ("name", "description", "parameters") if k in obj}
