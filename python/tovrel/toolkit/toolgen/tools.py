"""Tools and schemas: the catalogue of domain tools, tools made of common words, tool
names and parameters in every style, the schema dialects a caller writes them in, and
the list of tools an example offers (the target among near neighbours).
"""

from __future__ import annotations

import functools
import json
import random
import re
from dataclasses import dataclass, field
from typing import Optional

from ..text_rules import to_snake_case
from .lists import CONCEPTS, DOMAINS, PHRASINGS, held_out, share
from .values import Values


@dataclass
class ToolParam:
    name: str  # as written in the schema
    concept: str
    kind: str  # string integer number boolean enum array date time
    required: bool
    words: str = ""  # the name as words, for requests that name the parameter
    enum: list = field(default_factory=list)
    items: str = ""  # item type of arrays
    default: object = None
    true_words: list = field(default_factory=list)
    false_words: list = field(default_factory=list)
    cues: list = field(default_factory=list)


@dataclass
class Tool:
    name: str  # as written in the tools list
    verb: str
    object: str
    key: str  # what makes it the same tool across examples (domain/object/verb)
    domain: str
    desc: str
    params: list  # the parameters a request may give values for
    schema: Optional[dict] = None  # the parameters as an API describes them (None: made from `params`)

    @property
    def snake(self) -> str:
        return to_snake_case(self.name)


@functools.cache
def _catalogue() -> tuple:
    """(domain, object, verb, params) of every tool the domains define."""
    out = []
    for domain, objs in DOMAINS.items():
        for o in objs:
            for v in o["verbs"]:
                out.append((domain, o["object"], v, tuple(o["params"])))
    return tuple(out)


def _style_name(r: random.Random, words: list, domain: str) -> str:
    k = r.random()
    if k < 0.35:
        return "_".join(words)
    if k < 0.55:
        return words[0] + "".join(w.capitalize() for w in words[1:])
    if k < 0.63:
        return "".join(w.capitalize() for w in words)
    if k < 0.68:
        return "-".join(words)
    dom = re.sub(r"[^a-z]", "", domain.lower()) or "api"
    if k < 0.86:
        return dom + "." + "_".join(words)
    if k < 0.94:
        return dom.capitalize() + "." + words[0] + "".join(w.capitalize() for w in words[1:])
    return dom + "_api." + "_".join(words)


def _param_name(r: random.Random, base: str, camel: bool) -> str:
    parts = base.split("_")
    return parts[0] + "".join(p.capitalize() for p in parts[1:]) if camel else base


@functools.cache
def split_tools(split: str) -> tuple:
    """The catalogue tools a split asks for, and those it may offer beside them."""
    cat = _catalogue()
    own = [t for t in cat if held_out(t[0] + "/" + t[1]) == (split == "heldout")]
    # distractors: training never sees a held-out tool; the held-out split may offer any
    others = [t for t in cat if not held_out(t[0] + "/" + t[1])] if split == "train" else list(cat)
    return own, others


class Tools(Values):
    """Making tools and writing them as a caller does."""

    all_words: tuple  # words of the word-made tools the split asks for ("any": every word)
    others: list  # catalogue entries the split may offer beside its target

    def _concept_param(self, concept: str, required: bool, taken: set, camel: bool, abstract: bool) -> ToolParam:
        r = self.rng
        c = CONCEPTS[concept]
        names = [n for n in c["names"] if n not in taken] or [f"{c['names'][0]}_{len(taken) + 1}"]
        if abstract:
            base = "_".join(r.choice(self.all_words) for _ in range(r.choice([1, 1, 2])))
        else:
            base = r.choice(names)
        if base in taken:
            base = f"{base}_{len(taken) + 1}"
        taken.add(base)
        kind = c["type"]
        p = ToolParam(
            _param_name(r, base, camel),
            concept,
            kind,
            required,
            words=base.replace("_", " "),
            enum=list(c.get("enum", [])),
            items=c.get("items", ""),
            cues=list(c.get("cues", [])),
        )
        if kind == "boolean":
            if abstract:
                w = p.words
                p.true_words = [f"with {w}", f"{w} on", f"and {w}", f"{w} enabled"]
                p.false_words = [f"without {w}", f"{w} off", f"no {w}", f"{w} disabled"]
                p.cues = []
            else:
                p.true_words, p.false_words = c["true"], c["false"]
        if abstract:
            p.cues = [q for q in p.cues if "{v}" in q][:2]
        if not required and r.random() < 0.3:
            p.default = self._value(p)[0]
        return p

    def _tool(self, entry, abstract: bool = False) -> Tool:
        r = self.rng
        if abstract:
            w = self.all_words if entry == "any" else self.words
            verb = r.choice(w)
            obj = " ".join(r.choice(w) for _ in range(r.choice([1, 1, 2])))
            domain = r.choice(list(DOMAINS))
            concepts = [
                c + ("" if i == 0 or r.random() < 0.5 else "?")
                for i, c in enumerate(r.sample(sorted(CONCEPTS), r.randint(1, 4)))
            ]
            key = f"word/{verb}/{obj}"
        else:
            domain, obj, verb, concepts = entry
            key = f"{domain}/{obj}/{verb}"
        camel = r.random() < 0.25
        taken: set = set()
        params = []
        bare = [c.rstrip("?") for c in concepts]
        for c in concepts:
            p = self._concept_param(c.rstrip("?"), not c.endswith("?"), taken, camel, abstract)
            if bare.count(p.concept) > 1:
                p.cues = []  # two values of one kind: the request names which is which
            params.append(p)
        name = _style_name(r, (verb.split() + obj.split())[:5], domain)
        new = self.split == "heldout" and r.random() < 0.5
        tmpl = r.choice(share(PHRASINGS["descriptions"], new))
        p_words = params[0].words if params else "input"
        desc = tmpl.format(Verb=verb.capitalize(), verb=verb, object=obj, p=p_words)
        if params and r.random() < 0.3:
            # long descriptions, as many real lists write them: a sentence per parameter
            for p in params:
                c = CONCEPTS[p.concept]
                desc += (
                    f" {p.words.capitalize()}: {r.choice(c['desc']).lower()}"
                    + ("" if p.required else r.choice([" (optional)", ", optional", ""]))
                    + "."
                )
        return Tool(name, verb, obj, key, domain, desc, params)

    def _schema(self, t: Tool, dialect: str) -> dict:
        """The tool as the caller writes it."""
        r = self.rng
        types = {
            "json": {
                "string": "string",
                "integer": "integer",
                "number": "number",
                "boolean": "boolean",
                "array": "array",
            },
            "py": {"string": "string", "integer": "integer", "number": "float", "boolean": "boolean", "array": "array"},
            "short": {"string": "str", "integer": "int", "number": "float", "boolean": "bool", "array": "list"},
            "java": {
                "string": "String",
                "integer": r.choice(["int", "Integer", "long"]),
                "number": r.choice(["double", "float", "Double"]),
                "boolean": r.choice(["boolean", "Boolean"]),
                "array": r.choice(["ArrayList", "Array", "List"]),
            },
            "js": {"string": "String", "integer": "Number", "number": "Number", "boolean": "Boolean", "array": "Array"},
        }[dialect]
        props = {}
        for p in t.params:
            base = {"enum": "string", "date": "string", "time": "string"}.get(p.kind, p.kind)
            d: dict[str, object] = {"type": types[base]}
            if p.kind == "array":
                d["items"] = {"type": types[{"integer": "integer", "number": "number"}.get(p.items, "string")]}
            if p.kind == "enum":
                d["enum"] = list(p.enum)
            if r.random() < 0.8:
                c = CONCEPTS[p.concept]
                text = r.choice(c["desc"]) if r.random() < 0.7 else p.words.capitalize()
                if p.default is not None and r.random() < 0.5:
                    text += f" (default {json.dumps(p.default)})"
                if p.kind == "date" and "YYYY" not in text:
                    text += ", YYYY-MM-DD"
                elif p.kind == "time" and "HH" not in text:
                    text += ", HH:MM"
                d["description"] = text
            if p.default is not None and r.random() < 0.6:
                d["default"] = p.default
            props[p.name] = d
        top = "dict" if dialect in ("py", "short") or (dialect == "java" and r.random() < 0.5) else "object"
        params = {"type": top, "properties": props}
        req = [p.name for p in t.params if p.required]
        if r.random() < 0.75:
            params["required"] = req
        obj = {"name": t.name, "description": t.desc, "parameters": params}
        if r.random() < 0.3:
            obj = {"type": "function", "function": obj}
        return obj

    @staticmethod
    def standard_schema(t: Tool) -> dict:
        """The tool's parameters as a standard JSON schema (for checking calls)."""
        props = {}
        for p in t.params:
            if p.kind == "array":
                props[p.name] = {"type": "array", "items": {"type": {"string": "string"}.get(p.items, p.items)}}
            elif p.kind == "enum":
                props[p.name] = {"type": "string", "enum": list(p.enum)}
            elif p.kind in ("date", "time"):
                props[p.name] = {"type": "string"}
            else:
                props[p.name] = {"type": p.kind}
        return {
            "type": "object",
            "properties": props,
            "required": [p.name for p in t.params if p.required],
            "additionalProperties": False,
        }

    def _pick_tools(self, target: Tool | None, target_entry, n: int, exclude_object: bool) -> list:
        r = self.rng
        tools = [target] if target is not None else []
        names = {to_snake_case(t.name) for t in tools}
        same_obj = [e for e in self.others if target_entry and e[:2] == target_entry[:2] and e != target_entry]
        same_dom = [e for e in self.others if target_entry and e[0] == target_entry[0] and e[1] != target_entry[1]]
        tries = 0
        while len(tools) < n and tries < 50:
            tries += 1
            k = r.random()
            if k < 0.3 and same_obj and not exclude_object:
                e = r.choice(same_obj)
            elif k < 0.55 and same_dom:
                e = r.choice(same_dom)
            elif k < 0.7:
                e = "any" if self.split == "heldout" else "train"
            else:
                e = r.choice(self.others)
            if exclude_object and e not in ("any", "train") and target_entry and e[:2] == target_entry[:2]:
                continue
            t = self._tool(e, abstract=isinstance(e, str))
            if t.snake in names or not t.snake:
                continue
            names.add(t.snake)
            tools.append(t)
        r.shuffle(tools)
        return tools

    def _tools_json(self, offered: list) -> str:
        """The tools list as the caller writes it: most tools in one dialect, spaced or compact."""
        r = self.rng
        dialect = r.choice(["json", "json", "py", "short", "java", "js"])
        objs = [self._schema(t, dialect if r.random() < 0.8 else r.choice(["json", "py"])) for t in offered]
        return json.dumps(objs) if r.random() < 0.5 else json.dumps(objs, separators=(",", ":"))
