"""The user's examples: read, checked against the tools, and turned into templates.

A file of JSON lines, one example each:

    {"query": "close issue 42, it's fixed", "call": {"name": "close_issue", "arguments": {"number": 42}}}
    {"query": "what's for lunch?", "call": null}

Every value of the call that the query says ("42") becomes a slot, so the phrasing is
reused with other values of the same kind ("close issue 7315, it's fixed"). A value the
query says in other words (an enum reached by a synonym, a boolean) stays as it is.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from typing import Any

from ..text_rules import to_snake_case
from .errors import FitInputError
from .tools_in import Tool, describe
from .values import enum_words, number_words


@dataclass
class Given:
    """One example: the query, the tool's name as written in the tools (None for no call), its arguments."""

    line: int
    query: str
    tool: str | None
    arguments: dict = field(default_factory=dict)


@dataclass
class Slot:
    param: str
    item: int  # index in an array, -1 for a whole value
    text: str  # as the query says it


def load_examples(path: str, tools: list) -> list[Given]:
    """The examples of a JSON-lines file, checked against `tools` (dicts, or the Tools of tools_in)."""
    import jsonschema

    described = tools if tools and isinstance(tools[0], Tool) else describe(tools)
    by_name = {t.name: t for t in described}
    by_snake = {t.snake: t for t in described}
    where = os.path.basename(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise FitInputError(f"cannot read examples file {path}: {e.strerror}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise FitInputError(f"examples file {path} is not UTF-8 text (byte {e.start})") from None
    out = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        at = f"{where} line {n}"
        try:
            obj = json.loads(line)
        except ValueError as e:
            raise FitInputError(f"{at}: not a JSON object ({e})") from None
        if not isinstance(obj, dict) or "query" not in obj or "call" not in obj:
            raise FitInputError(
                f'{at}: expected {{"query": "...", "call": {{"name": ..., "arguments": {{...}}}}}} or "call": null'
            )
        query, call = obj["query"], obj["call"]
        if not isinstance(query, str) or not query.strip():
            raise FitInputError(f'{at}: "query" must be a non-empty string')
        if call is None:
            out.append(Given(n, query.strip(), None))
            continue
        if not isinstance(call, dict) or not isinstance(call.get("name"), str):
            raise FitInputError(f'{at}: "call" must be null or an object with a "name"')
        name = call["name"]
        tool = by_name.get(name) or by_snake.get(to_snake_case(name))
        if tool is None:
            raise FitInputError(f"{at}: unknown tool {name!r}")
        args = call.get("arguments", {})
        if isinstance(args, str):
            try:
                args = json.loads(args)
            except ValueError:
                raise FitInputError(f'{at}: "arguments" is not a JSON object') from None
        if not isinstance(args, dict):
            raise FitInputError(f'{at}: "arguments" must be an object')
        unknown = [k for k in args if k not in tool.schema["properties"]]
        if unknown:
            raise FitInputError(f"{at}: tool {tool.name!r} has no argument {unknown[0]!r}")
        err = jsonschema.exceptions.best_match(jsonschema.Draft202012Validator(tool.schema).iter_errors(args))
        if err is not None:
            path_ = ".".join(str(x) for x in err.absolute_path)
            raise FitInputError(f"{at}: " + (f"argument {path_!r}: " if path_ else "") + err.message)
        out.append(Given(n, query.strip(), tool.name, args))
    return out


# ---------------------------------------------------------------- templates


def _number_texts(v: Any) -> list[str]:
    out = [str(v)]
    if isinstance(v, int) and not isinstance(v, bool):
        if v >= 1000:
            out.append(f"{v:,}")
        if 0 <= v <= 1000:
            out += [number_words(v), number_words(v).replace("-", " ")]
    return out


def _find(query: str, texts: list[str], taken: list) -> tuple[int, int] | None:
    """Where the query says one of `texts` (whole words, any case), outside the spans taken."""
    for t in sorted(texts, key=len, reverse=True):
        if not t:
            continue
        for m in re.finditer(r"(?<![\w])" + re.escape(t) + r"(?![\w])", query, re.IGNORECASE):
            if all(m.end() <= a or m.start() >= b for a, b in taken):
                return m.start(), m.end()
    return None


def template(given: Given, tool: Tool) -> list:
    """The example's query as pieces: text, and a Slot wherever it says a value of the call."""
    found: list[tuple[int, int, Slot]] = []
    taken: list[tuple[int, int]] = []

    def look(param, value, item: int):
        if isinstance(value, bool) or value is None:
            return
        if isinstance(value, str):
            texts = enum_words(value, param.enum) if param.enum else [value]
        elif isinstance(value, (int, float)):
            texts = _number_texts(value)
        else:
            return
        span = _find(given.query, texts, taken)
        if span:
            taken.append(span)
            found.append((span[0], span[1], Slot(param.name, item, given.query[span[0] : span[1]])))

    order = sorted(given.arguments.items(), key=lambda kv: -len(str(kv[1])))
    for name, value in order:
        param = tool.param(name)
        if isinstance(value, list):
            for i, v in enumerate(value):
                look(param.items or param, v, i)
        else:
            look(param, value, -1)
    found.sort(key=lambda x: x[0])
    pieces: list = []
    at = 0
    for a, b, slot in found:
        pieces.append(given.query[at:a])
        pieces.append(slot)
        at = b
    pieces.append(given.query[at:])
    return [p for p in pieces if p != ""]
