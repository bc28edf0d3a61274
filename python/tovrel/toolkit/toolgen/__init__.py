"""Made-up tools in great variety, requests that ask for them, and the calls they need.

`ToolGen(seed, split)` yields `Example`s for a model that has to work with the caller's
own tools rather than a fixed set of families:

* Tools: verbs and objects of many domains (everyday assistants, maths, science,
  finance, geography, files, devices, developer and business APIs, ...) from
  resources/toolgen_concepts.json, plus tools made of common English words (wordfreq)
  so that no name, description or parameter is ever recalled rather than read. Names in
  snake_case, camelCase, PascalCase, kebab-case and dotted (`math.gcd`, `Files.copyFile`);
  descriptions short and long; parameters of every type the tool-call constraint handles
  (string, integer, number, boolean, enum, array of scalars, dates and times, optional
  ones with defaults); 1 to 8 tools per request, often with near neighbours (the same
  object under another verb, the same domain); schemas written the ways real lists write
  them (top-level "object" or "dict", JSON, Python, Java and JavaScript type spellings,
  `required` lists or none, wrapped in {"type":"function","function":...} or plain).
* Requests: a verb phrase and the object, then the values, each introduced the way its
  kind is (values whose parameter is never named: "in Lyon", "for 4 people"), or by the
  parameter's own name ("priority: high"); number words for numbers (num2words), words
  for enum values and booleans ("by train", "on shuffle"), dates and times written as
  people write them and called in ISO form, several values in a list; openings,
  closings and whole sentences around the request; lower-cased requests, typos in the
  words around the values, British and American spellings.
* No call: chit-chat, questions the tools cannot answer and requests for a tool that is
  not offered; the target is empty (the model ends at once).

Values come from faker (names, cities, countries, companies, addresses, e-mails, URLs,
file paths in several locales) and wordfreq (common words), built once from fixed seeds.

The "heldout" split differs from "train" in three ways: its target tools are objects
(and word-made tools) that training never shows, not even as distractors; its string
values come from a reserved fifth of every value pool; and half of its requests use
phrasings (verb synonyms, value cues, openings, closings, surrounding sentences,
descriptions, chit-chat) that training never uses.

`Example.target` is the call as the model writes it (tool names in snake case, which the
engine restores to the caller's spelling), `Example.call` the call with the name as
written in the tools list; both are "" when no call is wanted.
"""

from __future__ import annotations

import functools
import json
import random
import re
import string
import zlib
from dataclasses import dataclass, field
from importlib import resources

from ..text_rules import to_snake_case


def _resource(name: str):
    return json.loads(resources.files("tovrel.toolkit").joinpath("resources", name).read_text(encoding="utf-8"))


_CONCEPTS = _resource("toolgen_concepts.json")
_PHR = _resource("toolgen_phrasings.json")
CONCEPTS: dict = _CONCEPTS["concepts"]
DOMAINS: dict = _CONCEPTS["domains"]
VERBS: dict = _CONCEPTS["verbs"]


def _held(key: str) -> bool:
    """Whether a tool object, word or value belongs to the held-out fifth."""
    return zlib.crc32(key.lower().encode("utf-8")) % 5 == 2


def _part(items: list, new: bool) -> list:
    """The phrasings training uses (new=False) or the ones only the held-out split uses.
    The first item of every list is shared by both."""
    if new:
        return [x for i, x in enumerate(items) if i % 5 == 2] or items[:1]
    return [x for i, x in enumerate(items) if i % 5 != 2]


# ---------------------------------------------------------------- value pools

_FAKER_SOURCES = {
    "city": "city",
    "country": "country",
    "name": "name",
    "company": "company",
    "address": "street_address",
    "email": "email",
    "url": "url",
    "user": "user_name",
    "host": "domain_name",
    "currency": "currency_code",
    "language": "language_name",
    "file": "file_path",
}


@functools.cache
def _words() -> tuple:
    """Common English words (wordfreq), letters only, three letters or more."""
    from wordfreq import top_n_list

    return tuple(w for w in top_n_list("en", 25000) if w.isascii() and w.isalpha() and len(w) >= 3)


@functools.cache
def _faker_pool(source: str) -> tuple:
    from faker import Faker

    fake = Faker(_PHR["fake_locales"])
    fake.seed_instance(zlib.crc32(source.encode()))
    method = _FAKER_SOURCES[source]
    seen: list = []
    have = set()
    for _ in range(900):
        v = str(getattr(fake, method)()).replace("\n", ", ").strip()
        if method == "file_path":
            v = v.lstrip("/") if len(seen) % 3 == 0 else v
        elif method == "city" and len(seen) % 4 == 0:
            v += ", " + fake["en_US"].state_abbr()  # "Springfield, IL": a value holding a comma
        if v and v not in have and len(v) <= 60:
            have.add(v)
            seen.append(v)
    return tuple(seen)


@functools.cache
def _pool(source: str, split: str) -> tuple:
    vals = _faker_pool(source) if source in _FAKER_SOURCES else _words()
    held = split == "heldout"
    return tuple(v for v in vals if _held(v) == held)


# ---------------------------------------------------------------- tools

# How a piece of a request is treated when it is lower-cased, respelt or given typos:
# words around the values, a value copied into the call as written (never altered but
# for case, which the call then follows), and a value the call writes in another form
# (a number word, an enum or boolean word, a date; respelt or mistyped never).
PLAIN, COPIED, SHOWN = 0, 1, 2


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
    params: list

    @property
    def snake(self) -> str:
        return to_snake_case(self.name)


@dataclass
class Example:
    query: str
    tools_json: str
    target: str  # the call as the model writes it ("" for no call)
    call: str  # the call with the tool name as written ("" for no call)
    tool: str  # snake-case name of the called tool ("" for no call)
    tool_names: list  # snake-case names of all tools offered, in order
    descriptions: list  # description of every tool offered, in order
    schemas: list  # the parameters of every tool offered as a standard JSON schema
    new_template: bool = False
    kind: str = "call"  # call, chit_chat, off_topic, not_offered
    asked: str = ""  # key of the tool the request asks for (domain/object/verb), "" for chit-chat
    keys: list = field(default_factory=list)  # key of every tool offered, in order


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
def _split_tools(split: str) -> tuple:
    """The catalogue tools a split asks for, and those it may offer beside them."""
    cat = _catalogue()
    own = [t for t in cat if _held(t[0] + "/" + t[1]) == (split == "heldout")]
    # distractors: training never sees a held-out tool; the held-out split may offer any
    others = [t for t in cat if not _held(t[0] + "/" + t[1])] if split == "train" else list(cat)
    return own, others


_TOOL_COUNTS = range(1, 9)
_TOOL_WEIGHTS = [30, 20, 15, 10, 8, 7, 5, 5]


def stream_tools(seed: int, index: int) -> int:
    """How many tools example `index` of training stream `seed` offers. Drawn apart from
    the example, so that a batch can gather requests of similar length before any of
    them is made."""
    return random.Random(f"toolgen/{seed}/{index}").choices(_TOOL_COUNTS, _TOOL_WEIGHTS)[0]


def stream_example(seed: int, index: int) -> "Example":
    """Example `index` of training stream `seed`, made on its own: any process can make
    any share of a batch, and the stream is the same however it is shared out."""
    return ToolGen(seed * 10**12 + index, "train").example(tools=stream_tools(seed, index))


class ToolGen:
    def __init__(self, seed: int = 0, split: str = "train", max_tools: int = 8, no_call: float = 0.12):
        assert split in ("train", "heldout")
        self.split = split
        self.rng = random.Random(seed * 1000003 + (29 if split == "heldout" else 5))
        self.max_tools = max_tools
        self.no_call = no_call
        self.own, self.others = _split_tools(split)
        self.words = _pool("word", split)
        self.all_words = _words() if split == "heldout" else self.words

    # ---- values
    def _text_value(self, source: str) -> str:
        r = self.rng
        w = self.words
        if source in _FAKER_SOURCES:
            return r.choice(_pool(source, self.split))
        if source == "word":
            return " ".join(r.choice(w) for _ in range(r.choice([1, 1, 1, 2])))
        if source == "title":
            v = " ".join(r.choice(w) for _ in range(r.randint(1, 4)))
            return v.title() if r.random() < 0.5 else v
        if source == "phrase":
            return " ".join(r.choice(w) for _ in range(r.randint(2, 7)))
        if source == "code":
            k = r.random()
            if k < 0.4:
                return (
                    "".join(r.choice(string.ascii_uppercase) for _ in range(r.randint(1, 3)))
                    + "-"
                    + str(r.randint(10, 999999))
                )
            if k < 0.7:
                return str(r.randint(1000, 99999999))
            return "".join(r.choice(string.ascii_lowercase + string.digits) for _ in range(r.randint(5, 10)))
        if source == "ticker":
            return "".join(r.choice(string.ascii_uppercase) for _ in range(r.randint(2, 5)))
        if source == "version":
            return r.choice(["", "v"]) + ".".join(str(r.randint(0, 20)) for _ in range(r.randint(2, 3)))
        if source == "folder":
            parts = [r.choice(w) for _ in range(r.randint(1, 3))]
            return r.choice(["/", "~/", "", "./"]) + "/".join(parts) + r.choice(["", "/"])
        raise ValueError(source)

    def _int_text(self, n: int) -> str:
        r = self.rng
        if 0 <= n <= 100 and r.random() < 0.3 or n in (200, 300, 500, 1000, 2000) and r.random() < 0.5:
            from num2words import num2words

            return num2words(n)
        if n >= 1000 and r.random() < 0.25:
            return f"{n:,}"  # 1,500 is called as 1500
        return str(n)

    def _number(self, c: dict, kind: str):
        r = self.rng
        lo, hi = c.get("range", [0, 100])
        if self.split == "train" and r.random() < 0.3:
            lo, hi = 0, 10 ** r.randint(1, 5)
        if kind == "number" and r.random() < 0.5:
            v = round(r.uniform(lo, hi), r.choice([1, 2]))
            if v == int(v):
                v = int(v)
            return v, repr(v) if isinstance(v, float) else str(v)
        v = r.randint(lo, hi)
        return v, self._int_text(v)

    def _date(self):
        r = self.rng
        y, m, d = r.randint(2023, 2028), r.randint(1, 12), r.randint(1, 28)
        iso = f"{y}-{m:02d}-{d:02d}"
        month = _PHR["months"][m - 1]
        k = r.random()
        suffix = "th" if 11 <= d <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(d % 10, "th")
        if k < 0.35:
            shown = iso
        elif k < 0.6:
            shown = f"{month} {d}, {y}"
        elif k < 0.8:
            shown = f"{d} {month} {y}"
        elif k < 0.9:
            shown = f"{month} {d}{suffix} {y}"
        else:
            shown = f"the {d}{suffix} of {month} {y}"
        return iso, shown

    def _time(self):
        r = self.rng
        h, mi = r.randint(0, 23), r.choice([0, 0, 0, 15, 30, 45, 10, 20, 40, 50, 5])
        v = f"{h:02d}:{mi:02d}"
        k = r.random()
        h12 = h % 12 or 12
        ap = "am" if h < 12 else "pm"
        if k < 0.4:
            shown = v
        elif k < 0.7 and mi == 0:
            shown = f"{h12}{ap}" if r.random() < 0.5 else f"{h12} {ap.upper()}"
        elif k < 0.9:
            shown = f"{h12}:{mi:02d} {ap}"
        elif (h, mi) == (12, 0):
            shown = "noon"
        else:
            shown = f"{h12}:{mi:02d}{ap}"
        return v, shown

    def _scalar(self, p: ToolParam, kind: str, c: dict):
        """(value, text in the request, whether the text is copied into the call as written)."""
        if kind in ("integer", "number"):
            v, shown = self._number(c, kind)
            return v, shown, False
        if kind == "string":
            v = self._text_value(c.get("values", "word"))
            return v, v, True
        if kind == "date":
            v, shown = self._date()
            return v, shown, shown == v
        if kind == "time":
            v, shown = self._time()
            return v, shown, shown == v
        raise ValueError(kind)

    def _value(self, p: ToolParam):
        r = self.rng
        c = CONCEPTS.get(p.concept, {})
        if p.kind == "boolean":
            v = r.random() < 0.5
            return v, r.choice(p.true_words if v else p.false_words), False
        if p.kind == "enum":
            v = r.choice(p.enum)
            say = c.get("say", {}).get(v, [])
            k = r.random()
            shown = r.choice(say) if say and k < 0.5 else v.capitalize() if k < 0.6 else v
            return v, shown, False
        if p.kind == "array":
            n = r.randint(2, 4)
            vals = []
            shown = []
            for _ in range(n):
                v, s, _ = self._scalar(p, p.items, c)
                if v in vals:
                    continue
                vals.append(v)
                shown.append(s)
            if len(shown) == 1:
                text = shown[0]
            else:
                text = ", ".join(shown[:-1]) + r.choice([" and ", ", ", " & ", ", and "]) + shown[-1]
            return vals, text, p.items == "string"
        return self._scalar(p, p.kind, c)

    # ---- tools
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
        tmpl = r.choice(_part(_PHR["descriptions"], new))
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

    # ---- requests
    def _request(self, t: Tool, new: bool):
        """(segments, arguments): the request as (text, copied) pieces and the call's arguments."""
        r = self.rng
        verbs = VERBS.get(t.verb, [t.verb])
        verb = r.choice(_part(verbs, new))
        forms = _part(_PHR["intent_forms"], new)
        if t.verb not in ("get", "find", "search", "check"):
            # only a lookup may go without its verb: "train tickets" could be booking or searching
            forms = [f for f in forms if "{V}" in f]
        form = r.choice(forms)
        obj = t.object
        segs = []
        intent = form.format(V=verb, O=obj)
        args = {}
        mention = [p for p in t.params if p.required or r.random() < 0.45]
        r.shuffle(mention)
        arg_segs = []
        for p in mention:
            v, shown, copied = self._value(p)
            args[p.name] = v
            if p.kind == "boolean":
                arg_segs.append([(shown, SHOWN)])
                continue
            cues = _part(p.cues, new) if p.cues else []
            if cues and r.random() < 0.7:
                cue = r.choice(cues)
            else:
                cue = r.choice(_part(_PHR["name_cues"], new)).replace("{n}", p.words)
            a, b = cue.split("{v}")
            arg_segs.append([(a, PLAIN), (shown, COPIED if copied else SHOWN), (b, PLAIN)])
        opening = r.choice(_part(_PHR["openings"], new))
        if opening.strip():
            # after an opening the request goes straight to the verb or the object
            intent = r.choice([f for f in forms if f.startswith(("{V}", "{O}"))]).format(V=verb, O=obj)
        segs.append((opening, PLAIN))
        if arg_segs and r.random() < 0.1:
            first = arg_segs.pop(0)
            segs += first + [(", ", PLAIN)]
        segs.append((intent, PLAIN))
        joins = _part(_PHR["arg_joins"], new)
        for i, a in enumerate(arg_segs):
            segs.append((" " if i == 0 else r.choice(joins), PLAIN))
            segs += a
        segs.append((r.choice(_part(_PHR["closings"], new)), PLAIN))
        if r.random() < 0.15:
            segs.insert(0, (r.choice(_part(_PHR["context_before"], new)) + " ", PLAIN))
        if r.random() < 0.15:
            segs.append((" " + r.choice(_part(_PHR["context_after"], new)), PLAIN))
        return segs, args, t.params

    def _finish(self, segs, args, params):
        """Case, spelling and typos on the words around the values; the query text and the
        arguments as the request now shows them."""
        r = self.rng
        lower = r.random() < 0.15
        spell = r.random() < 0.4
        typos = r.randint(1, 2) if r.random() < 0.2 else 0
        to_us = r.random() < 0.5
        swaps = {(a if to_us else b): (b if to_us else a) for a, b in _PHR["spellings"]}
        out = []
        for text, how in segs:
            if how == PLAIN:
                if spell:
                    text = re.sub(r"[A-Za-z]+", lambda m: swaps.get(m.group(0), m.group(0)), text)
                if typos and len(text) > 4 and r.random() < 0.5:
                    text = self._typo(text)
                    typos -= 1
            if lower:
                text = text.lower()
            out.append(text)
        query = re.sub(r"\s+", " ", "".join(out)).strip()
        first = next((s for s in segs if s[0].strip()), ("", COPIED))
        if not lower and first[1] != COPIED and r.random() < 0.6:
            query = query[:1].upper() + query[1:]
        if lower:
            args = {k: _lower(v, next(p for p in params if p.name == k)) for k, v in args.items()}
        return query, args

    def _typo(self, text: str) -> str:
        r = self.rng
        words = [m for m in re.finditer(r"[A-Za-z]{4,}", text)]
        if not words:
            return text
        m = r.choice(words)
        w = m.group(0)
        i = r.randint(1, len(w) - 2)
        k = r.random()
        if k < 0.35:
            w2 = w[:i] + w[i + 1] + w[i] + w[i + 2 :]
        elif k < 0.65:
            w2 = w[:i] + w[i + 1 :]
        else:
            w2 = w[:i] + w[i] + w[i:]
        return text[: m.start()] + w2 + text[m.end() :]

    def example(self, tools: int = 0) -> Example:
        """The next example; `tools` fixes how many tools it offers (else drawn)."""
        r = self.rng
        new = self.split == "heldout" and r.random() < 0.5
        n = tools or min(self.max_tools, r.choices(_TOOL_COUNTS, _TOOL_WEIGHTS)[0])
        k = r.random()
        kind = "call"
        if k < self.no_call:
            kind = r.choice(["chit_chat", "off_topic", "not_offered"])
        abstract = r.random() < 0.2
        entry = ("any" if self.split == "heldout" else "train") if abstract else r.choice(self.own)
        if abstract and self.split == "heldout":
            entry = "held"
        target = self._tool(entry, abstract=abstract)
        if abstract:
            entry = None
        if kind == "call":
            offered = self._pick_tools(target, entry, n, False)
            segs, args, params = self._request(target, new)
            query, args = self._finish(segs, args, params)
            order = [p.name for p in target.params]
            args = {k: args[k] for k in order if k in args}
            call = json.dumps({"name": target.name, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
            tgt = json.dumps({"name": target.snake, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
            tool = target.snake
        else:
            if kind == "not_offered":
                offered = self._pick_tools(None, entry, n, True)
                offered = [t for t in offered if t.key != target.key] or offered
                segs, args, params = self._request(target, new)
                query, _ = self._finish(segs, args, params)
            else:
                offered = self._pick_tools(None, None, n, False)
                query = r.choice(_part(_PHR[kind], new))
                if r.random() < 0.3:
                    query = query[:1].upper() + query[1:]
            call = tgt = tool = ""
        dialect = r.choice(["json", "json", "py", "short", "java", "js"])
        objs = [self._schema(t, dialect if r.random() < 0.8 else r.choice(["json", "py"])) for t in offered]
        tools_json = json.dumps(objs) if r.random() < 0.5 else json.dumps(objs, separators=(",", ":"))
        return Example(
            query=query,
            tools_json=tools_json,
            target=tgt,
            call=call,
            tool=tool,
            tool_names=[t.snake for t in offered],
            descriptions=[t.desc for t in offered],
            schemas=[self.standard_schema(t) for t in offered],
            new_template=new,
            kind=kind,
            asked=target.key if kind in ("call", "not_offered") else "",
            keys=[t.key for t in offered],
        )

    def examples(self, count: int) -> list[Example]:
        return [self.example() for _ in range(count)]


def _lower(v, p: ToolParam):
    if p.kind in ("string",) and isinstance(v, str):
        return v.lower()
    if p.kind == "array" and p.items == "string":
        return [x.lower() for x in v]
    return v


def corpus_texts(seed: int, count: int) -> list[str]:
    """Texts the vocabulary is trained on: requests, engine tools texts, target calls."""
    from ..demo_data import corpus_of

    return corpus_of(ToolGen(seed, "train"), count)
