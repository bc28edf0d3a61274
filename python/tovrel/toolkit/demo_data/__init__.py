"""Synthetic tool-calling data: everyday assistant tools, requests and target calls.

`Generator(seed, split)` yields `Example`s: a request, a tools JSON text as a caller
would write it (1 to 4 tools, the target among distractors; names in snake_case,
camelCase or kebab-case; plain or wrapped as {"type":"function","function":{...}};
compact or spaced) and the target call, compact JSON {"name":...,"arguments":{...}}
with the snake-case tool name, as the engine generates it before restoring names.

Argument values are copied from the request (text spans, numbers, dates and times),
or are enum values and booleans named by a word of the request.

The "heldout" split differs from "train" in three ways: argument values come from a
reserved fifth of every value pool; tool sets of two or more tools come from a
reserved part of all combinations that training never shows; and half of its
requests use phrasings (templates, openings, closings) that training never uses.

`variety=1` (training only; 0 gives the original training stream draw for draw)
widens the training phrasings so that span boundaries and copying are learnt
rather than recalled: a few hundred openings and closings built from parts, a
share of requests written as "intent, then parameter names and values" in any
order, and made-up values spelt from random letters (any case), codes and
values borrowed from other pools. None of it uses a held-out template, opening
or closing. `variety=2` adds about fifteen more phrasings per tool and more openings and
closings (again none of them held out). `variety=3` adds a much wider set of openings
and closings (greetings, ways of addressing the assistant, polite leads, thanks, tag
questions, conditions, urgency), none sharing a word with a held-out one. `variety=4`
adds still more phrasings per tool, openings and closings under the same rules.
`variety=5` also makes up a quarter of the text values from the words of the training
phrasings themselves ("the", "to", "at", "my", "note", "hotel", ...), mixed with pool
words and invented ones: a value may hold words that elsewhere lead up to or follow a
value, so its end has to be read from what follows it in the request rather than from
the kind of word. No such value equals a held-out one, and none uses a word of thanks
or a word that only a held-out opening or closing uses.
`variety=6` adds phrasings that ask for each tool in other words (synonyms of its
verbs and nouns, slang, indirect requests) and more openings and closings, many of
them trailing clauses with no comma, under the same rules as variety 4. Its
made-up values also draw on the words of those phrasings.
`variety=7` adds, written the same way, phrasings that go on past their last value (a
reason, a purpose, a time frame, a second sentence) and more openings and closings,
so that where a value ends is read from the request and not from a closing seen before.
`variety=8` draws more of the made-up text values from the words of the phrasings, and
makes them longer (two words or more), so that a value holding words such as "up",
"and" or "is" is copied whole even when the phrasing goes on after it.

The lists themselves are package data in tovrel/toolkit/resources/: demo_values.json (value
pools, months, days, syllables), demo_tools.json (the tool families, their parameters
and original phrasings), demo_phrasings.json (the further phrasings of varieties 2, 4,
6 and 7) and demo_edges.json (openings and closings of every variety). Their order is
the order the generator draws in, so editing them changes the streams (pinned by a test).
"""

from __future__ import annotations

import functools
import json
import random
import re
import string
import zlib
from dataclasses import dataclass
from importlib import resources


def _resource(name: str):
    """A phrasing or value list shipped as package data (tovrel/toolkit/resources/NAME)."""
    return json.loads(resources.files("tovrel.toolkit").joinpath("resources", name).read_text(encoding="utf-8"))


# Lists of the demo model's data: value pools, tool families with their phrasings, and
# the openings and closings, each list in the order the generator draws from it.
_VALUES = _resource("demo_values.json")
_PHRASINGS = _resource("demo_phrasings.json")
_EDGES = _resource("demo_edges.json")


def _edge_lists(variety: str) -> tuple:
    """The greetings, leads (opening a request) and ends (closing it) added at a variety."""
    return tuple(_EDGES[f"{part}_{variety}"] for part in ("greetings", "leads", "ends"))


# ---------------------------------------------------------------- value pools

POOLS: dict[str, list[str]] = dict(_VALUES["pools"])
POOLS["airline_city"] = POOLS["city"]

MONTHS = _VALUES["months"]
DAYS = _VALUES["days"]


_ONSETS = _VALUES["onsets"]
_VOWELS = _VALUES["vowels"]
_CODAS = _VALUES["codas"]


def _split_pool(values: list[str], split: str) -> list[str]:
    if split == "heldout":
        return [v for i, v in enumerate(values) if i % 5 == 2]
    return [v for i, v in enumerate(values) if i % 5 != 2]


# ---------------------------------------------------------------- tool families


@dataclass
class Param:
    name: str
    kind: str  # string, integer, number, boolean, enum, time, date
    source: str = ""  # pool name for strings; "lo-hi" for numbers
    enum: tuple = ()
    true_words: tuple = ()
    false_words: tuple = ()
    desc: str = ""


@dataclass
class Family:
    name: str
    desc: str
    params: list
    templates: list  # strings with {param} slots; {param+} / {param-} for booleans


def _family(d: dict) -> Family:
    params = [
        Param(
            p["name"],
            p["kind"],
            p.get("source", ""),
            tuple(p.get("enum", ())),
            tuple(p.get("true_words", ())),
            tuple(p.get("false_words", ())),
            p.get("desc", ""),
        )
        for p in d["params"]
    ]
    return Family(d["name"], d["desc"], params, list(d["templates"]))


FAMILIES: list[Family] = [_family(f) for f in _resource("demo_tools.json")]

FAMILY_BY_NAME = {f.name: f for f in FAMILIES}

OPENINGS = _EDGES["openings"]
CLOSINGS = _EDGES["closings"]
HELD_OPENINGS = _EDGES["held_openings"]
HELD_CLOSINGS = _EDGES["held_closings"]


# Parts of the wider training openings and closings (variety 1). They never contain
# a held-out opening or closing.
_GREETINGS = _EDGES["greetings"]
_LEADS = _EDGES["leads"]
_ENDS = _EDGES["ends"]
_FORM_JOIN = _EDGES["form_join"]
_FORM_SEP = _EDGES["form_sep"]
_LETTERS = "etaoinshrdlcumwfgypbvkjxqz"
_LETTER_W = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]


# Further training phrasings (variety 2): more ways to ask for each tool, and more
# openings and closings. None is a held-out template, opening or closing.
EXTRA_TEMPLATES: dict[str, list[str]] = _PHRASINGS["extra_templates"]
_GREETINGS_MORE, _LEADS_MORE, _ENDS_MORE = _edge_lists("more")

# Openings and closings of variety 3: a much wider set, so that a phrase before or after
# the request reads as politeness rather than as part of a value. None shares a word with a
# held-out opening or closing (checked by a test).
_GREETINGS_3, _LEADS_3, _ENDS_3 = _edge_lists("3")


# Variety 4: still more phrasings per tool and more openings and closings, under the same
# rules as variety 2 and 3 (no phrasing within one word of a held-out one; no opening or
# closing sharing a word with a held-out one).
MORE_TEMPLATES: dict[str, list[str]] = _PHRASINGS["more_templates"]

_GREETINGS_4, _LEADS_4, _ENDS_4 = _edge_lists("4")

# Variety 6: phrasings that ask for each tool in other words (synonyms of its verbs and
# nouns, slang, British and American forms, indirect requests, statements of the problem,
# fragments), and more openings and closings, many of them trailing clauses without a
# comma. Same rules as variety 4.
SYNONYM_TEMPLATES: dict[str, list[str]] = _PHRASINGS["synonym_templates"]

# Openings and closings of variety 6.
_GREETINGS_6, _LEADS_6, _ENDS_6 = _edge_lists("6")

# Variety 7: phrasings that go on past their last value (a reason, a purpose, a time
# frame, a second sentence), and more openings and closings, so that the end of a value
# is read from the request rather than from a closing seen before. Same rules as variety 4.
CONTEXT_TEMPLATES: dict[str, list[str]] = _PHRASINGS["context_templates"]

_GREETINGS_7, _LEADS_7, _ENDS_7 = _edge_lists("7")


def _widen(parts: tuple, greetings: list, leads: list, ends: list) -> tuple:
    """Openings and closings of one variety: those of the one before plus its own."""
    return parts[0] + greetings, parts[1] + leads, parts[2] + ends, parts[3] + ends


# Openings and closings drawn from variety 3 on (greetings, leads, closings, and the
# closings that may follow a first one), by variety.
_WIDE_PARTS = {
    3: _widen(
        (_GREETINGS + _GREETINGS_MORE, _LEADS + _LEADS_MORE, _ENDS + _ENDS_MORE, []), _GREETINGS_3, _LEADS_3, _ENDS_3
    )
}
_WIDE_PARTS[4] = _WIDE_PARTS[5] = _widen(_WIDE_PARTS[3], _GREETINGS_4, _LEADS_4, _ENDS_4)
_WIDE_PARTS[6] = _widen(_WIDE_PARTS[4], _GREETINGS_6, _LEADS_6, _ENDS_6)
_WIDE_PARTS[7] = _widen(_WIDE_PARTS[6], _GREETINGS_7, _LEADS_7, _ENDS_7)


def _heldout_template(i: int) -> bool:
    return i % 4 == 3


def _further_templates(fam_name: str, variety: int) -> list:
    """Training-only phrasings of a tool beyond its own list (variety 2 and up; those
    of variety 6 and 7 join from their variety on)."""
    out = EXTRA_TEMPLATES[fam_name] + MORE_TEMPLATES[fam_name]
    if variety >= 6:
        out = out + SYNONYM_TEMPLATES[fam_name]
    if variety >= 7:
        out = out + CONTEXT_TEMPLATES[fam_name]
    return out


def _words(texts) -> set:
    return {w for t in texts for w in re.findall(r"[a-z']+", t.lower())}


def held_only_words() -> set:
    """Words that held-out openings and closings use and the original ones do not."""
    return _words(HELD_OPENINGS + HELD_CLOSINGS) - _words(OPENINGS + CLOSINGS + _GREETINGS + _LEADS + _ENDS)


@functools.cache
def _phrasing_words(variety: int = 0) -> list:
    """Words of the training phrasings of a variety, less words of thanks and words
    that only a held-out opening or closing uses."""
    texts = [t for fam in FAMILIES for i, t in enumerate(fam.templates) if not _heldout_template(i)]
    texts += [t for fam in FAMILIES for t in _further_templates(fam.name, variety)]
    texts = [re.sub(r"\{\w+[+-]?\}", " ", t) for t in texts]
    drop = held_only_words() | {"please", "thanks", "thank", "pls", "plz"}
    return sorted(w for w in _words(texts) - drop if w.strip("'"))


@functools.cache
def _heldout_values() -> frozenset:
    return frozenset(v.lower() for vs in POOLS.values() for v in _split_pool(vs, "heldout"))


def _heldout_combo(names) -> bool:
    key = ",".join(sorted(names)).encode()
    return zlib.crc32(key) % 6 == 0


def camel(snake: str) -> str:
    parts = snake.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def kebab(snake: str) -> str:
    return snake.replace("_", "-")


def pascal(snake: str) -> str:
    return "".join(p[:1].upper() + p[1:] for p in snake.split("_"))


@dataclass
class Example:
    query: str
    tools_json: str
    target: str  # compact JSON call with the snake-case tool name
    tool: str  # snake-case name of the called tool
    tool_names: list  # snake-case names of all tools offered, in order
    descriptions: list  # description of every tool offered, in order
    new_template: bool = False


class Generator:
    def __init__(
        self, seed: int = 0, split: str = "train", max_tools: int = 4, synthetic: float = 0.5, variety: int = 0
    ):
        assert split in ("train", "heldout")
        # wider phrasings and values, training only
        self.variety = variety if split == "train" else 0
        self.rng = random.Random(seed * 1000003 + (17 if split == "heldout" else 0))
        self.split = split
        self.max_tools = max_tools
        self.pools = {k: _split_pool(v, split) for k, v in POOLS.items()}
        # share of training values that are made up rather than taken from the pools
        self.synthetic = synthetic
        self._bag = sorted(
            {
                w
                for k, v in self.pools.items()
                if k not in ("domain", "unit_pair")
                for x in v
                for w in x.split()
                if w.isalpha()
            }
        )

    # ---- values
    def _phrase_text(self, src: str) -> str:
        """A made-up value partly built from the words of the training phrasings."""
        r = self.rng
        bag = _phrasing_words(self.variety)
        lengths = [2, 2, 3, 3, 4, 4, 5, 6] if self.variety >= 8 else [1, 2, 2, 3, 3, 4, 5, 6]
        n = 1 if src == "word" else r.choice(lengths)
        while True:
            words = []
            for _ in range(n):
                k = r.random()
                words.append(r.choice(bag) if k < 0.6 else r.choice(self._bag) if k < 0.85 else self._word())
            v = " ".join(words)
            if v.lower() not in _heldout_values():
                return v

    def _word(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.45:
            w = "".join(r.choice(_ONSETS) + r.choice(_VOWELS) for _ in range(r.randint(1, 3)))
            if r.random() < 0.4:
                w += r.choice(_CODAS)
            return w
        return r.choice(self._bag)

    def _letters(self) -> str:
        """A made-up word of random letters in any case, now and then with digits."""
        r = self.rng
        w = "".join(r.choices(_LETTERS, _LETTER_W, k=r.randint(2, 9)))
        k = r.random()
        if k < 0.3:
            w = w[:1].upper() + w[1:]
        elif k < 0.4:
            w = w.upper()
        if r.random() < 0.08:
            w += str(r.randint(0, 99))
        return w

    def _varied_text(self, src: str) -> str:
        """Made-up values of the wider training data: random letters, codes, or a value of another pool."""
        r = self.rng
        if src in ("currency", "symbol"):
            size = 3 if src == "currency" else r.randint(2, 5)
            return "".join(r.choice(string.ascii_uppercase) for _ in range(size))
        k = r.random()
        if k < 0.25:
            other = r.choice([n for n in self.pools if n not in ("domain", "unit_pair", "airline_city")])
            return r.choice(self.pools[other])
        n = r.choice([1, 1, 2, 2, 3, 4, 5]) if src not in ("person", "city", "restaurant") else r.choice([1, 1, 2, 3])
        words = [self._letters() if r.random() < 0.6 else self._word() for _ in range(n)]
        if src in ("person", "city", "restaurant", "language") and r.random() < 0.7:
            words = [w[:1].upper() + w[1:] for w in words]
        return " ".join(words)

    def _synthetic_text(self, src: str) -> str:
        """A made-up value (invented or recombined words) that has to be copied from the request."""
        r = self.rng
        share = 0.7 if self.variety >= 8 else 0.5
        if self.variety >= 5 and src not in ("person", "city", "restaurant") and r.random() < share:
            return self._phrase_text(src)
        if self.variety and r.random() < 0.6:
            return self._varied_text(src)
        n = r.choice([1, 1, 2, 2, 3, 4]) if src not in ("person", "city", "restaurant") else r.choice([1, 1, 2])
        words = [self._word() for _ in range(n)]
        if src in ("person", "city", "restaurant", "note_title") or r.random() < 0.2:
            words = [w[:1].upper() + w[1:] for w in words]
        if r.random() < 0.1:
            words.append(str(r.randint(1, 999)))
        return " ".join(words)

    def _time(self) -> str:
        r = self.rng
        k = r.random()
        h = r.randint(1, 12)
        if k < 0.35:
            return f"{h}{r.choice(['pm', 'am'])}"
        if k < 0.6:
            return f"{h}:{r.choice(['00', '15', '30', '45', '05', '20', '40', '50'])} {r.choice(['am', 'pm'])}"
        if k < 0.85:
            return f"{r.randint(0, 23):02d}:{r.choice(['00', '15', '30', '45', '10'])}"
        return r.choice(["noon", "midnight", "7 in the morning", "6 in the evening"])

    def _date(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.25:
            return r.choice(["today", "tomorrow", "tonight", "this weekend"])
        if k < 0.45:
            return r.choice(["", "next "]) + r.choice(DAYS)
        if k < 0.75:
            return f"{r.choice(MONTHS)} {r.randint(1, 28)}"
        return f"20{r.randint(24, 27)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}"

    def _number(self, lo: int, hi: int, decimal: bool):
        r = self.rng
        if decimal and r.random() < 0.5:
            v = round(r.uniform(lo, hi), r.choice([1, 2]))
            return v, repr(v)
        v = r.randint(lo, hi)
        return v, str(v)

    def _email(self) -> str:
        r = self.rng
        name = r.choice([p for p in self.pools["person"] if " " not in p and p.isalpha()]).lower()
        return f"{name}{r.choice(['', '.work', '_' + str(r.randint(1, 99))])}@{r.choice(POOLS['domain'])}"

    def _tracking(self) -> str:
        r = self.rng
        letters = "ABCDEFGHJKLMNPQRSTUVWXYZ"
        head = "".join(r.choice(letters) for _ in range(r.randint(1, 2)))
        return head + "".join(str(r.randint(0, 9)) for _ in range(r.randint(6, 10)))

    def _value(self, p: Param, ctx: dict):
        """Returns (json value, text in the request)."""
        r = self.rng
        if p.kind == "enum":
            v = r.choice(p.enum)
            return v, v
        if p.kind == "time":
            v = self._time()
            return v, v
        if p.kind == "date":
            v = self._date()
            return v, v
        if p.kind in ("integer", "number"):
            lo, hi = (int(x) for x in p.source.split("-"))
            if self.split == "train" and r.random() < self.synthetic:
                # any number of 1 to 6 digits: digits are copied, not recalled
                lo, hi = 0, 10 ** r.randint(1, 6) - 1
            return self._number(lo, hi, p.kind == "number")
        src = p.source
        if src == "email":
            v = self._email()
        elif src == "tracking":
            v = self._tracking()
        elif src.startswith("unit_pair:"):
            if "unit_pair" not in ctx and self.variety and r.random() < 0.3:
                ctx["unit_pair"] = [self._varied_text("unit"), self._varied_text("unit")]
            if "unit_pair" not in ctx:
                ctx["unit_pair"] = r.choice(self.pools["unit_pair"]).split("|")
            v = ctx["unit_pair"][int(src.split(":")[1])]
        elif self.split == "train" and src not in ("currency", "language", "symbol") and r.random() < self.synthetic:
            v = self._synthetic_text(src)
        elif self.variety and src in ("currency", "language", "symbol") and r.random() < self.synthetic:
            v = self._varied_text(src)
        else:
            pool = self.pools[src]
            used = ctx.setdefault("used", set())
            choices = [x for x in pool if x not in used] or pool
            v = r.choice(choices)
            used.add(v)
        return v, v

    def _form_template(self, fam: Family, param_style: str) -> str:
        """A request written as an intent and then parameter names with their values, in any order."""
        r = self.rng
        intent = r.choice([fam.name.replace("_", " "), fam.desc[:1].lower() + fam.desc[1:], fam.desc, camel(fam.name)])
        params = [p for p in fam.params if r.random() < 0.6] or [r.choice(fam.params)]
        r.shuffle(params)
        parts = []
        for p in params:
            key = r.choice([p.name.replace("_", " "), camel(p.name) if param_style == "camel" else p.name])
            sign = r.choice("+-") if p.kind == "boolean" else ""
            parts.append(key + r.choice(_FORM_SEP) + "{" + p.name + sign + "}")
        text = intent
        for i, part in enumerate(parts):
            text += (r.choice([" ", ": ", " with ", ", "]) if i == 0 else r.choice(_FORM_JOIN)) + part
        return text

    # ---- tools text
    def _tool_object(self, fam: Family, style: str, param_style: str) -> dict:
        r = self.rng
        props = {}
        for p in fam.params:
            pname = camel(p.name) if param_style == "camel" else p.name
            d: dict[str, object]
            if p.kind in ("string", "time", "date"):
                d = {"type": "string"}
            elif p.kind == "enum":
                d = {"type": "string", "enum": list(p.enum)}
            else:
                d = {"type": p.kind}
            if r.random() < 0.05:
                d["description"] = p.desc or p.name.replace("_", " ").capitalize()
            props[pname] = d
        written = {"snake": fam.name, "camel": camel(fam.name), "kebab": kebab(fam.name), "pascal": pascal(fam.name)}[
            style
        ]
        params = {"type": "object", "properties": props}
        if r.random() < 0.3:
            first = fam.params[0].name
            params["required"] = [camel(first) if param_style == "camel" else first]
        obj = {"name": written, "description": fam.desc, "parameters": params}
        if r.random() < 0.3:
            obj = {"type": "function", "function": obj}
        return obj

    def _pick_tools(self, n: int) -> list[Family]:
        r = self.rng
        for _ in range(200):
            fams = r.sample(FAMILIES, n)
            if n < 2 or _heldout_combo([f.name for f in fams]) == (self.split == "heldout"):
                return fams
        raise RuntimeError("no tool combination found")

    def example(self) -> Example:
        r = self.rng
        n = min(r.choice([1, 1, 2, 2, 3, 4]), self.max_tools)
        fams = self._pick_tools(n)
        fam = fams[0]
        r.shuffle(fams)
        # phrasing
        idx = [i for i in range(len(fam.templates))]
        new_template = self.split == "heldout" and r.random() < 0.5
        if new_template:
            choices = [i for i in idx if _heldout_template(i)]
        else:
            choices = [i for i in idx if not _heldout_template(i)]
        template = fam.templates[r.choice(choices)]
        if self.variety >= 4:
            if r.random() < (0.7 if self.variety >= 6 else 0.6):
                template = r.choice(_further_templates(fam.name, self.variety))
        elif self.variety >= 2 and r.random() < 0.5:
            template = r.choice(EXTRA_TEMPLATES[fam.name])
        if new_template:
            opening = r.choice(HELD_OPENINGS + OPENINGS[:3])
            closing = r.choice(HELD_CLOSINGS + CLOSINGS[:3])
        else:
            opening = r.choice(OPENINGS)
            closing = r.choice(CLOSINGS)
        if self.variety >= 3 and r.random() < 0.85:
            greetings, leads, ends, second_ends = _WIDE_PARTS[min(self.variety, max(_WIDE_PARTS))]
            opening = r.choice(greetings) + r.choice(leads)
            closing = r.choice(ends)
            if r.random() < 0.2:
                closing += r.choice(second_ends)
        elif self.variety >= 2 and r.random() < 0.75:
            opening = r.choice(_GREETINGS + _GREETINGS_MORE) + r.choice(_LEADS + _LEADS_MORE)
            closing = r.choice(_ENDS + _ENDS_MORE)
        elif self.variety == 1 and r.random() < 0.7:
            opening = r.choice(_GREETINGS) + r.choice(_LEADS)
            closing = r.choice(_ENDS)
        param_style = "camel" if r.random() < 0.25 else "snake"
        form = bool(self.variety) and r.random() < 0.25
        if form:
            template = self._form_template(fam, param_style)
        ctx: dict = {}
        args = {}
        text = template

        def fill(m):
            slot = m.group(1)
            sign = m.group(2)
            p = next(p for p in fam.params if p.name == slot)
            key = camel(p.name) if param_style == "camel" else p.name
            if p.kind == "boolean":
                val = sign == "+"
                args[key] = val
                words = p.true_words if val else p.false_words
                if form and r.random() < 0.3:
                    words = ("yes", "true") if val else ("no", "false")
                return r.choice(words)
            v, shown = self._value(p, ctx)
            args[key] = v
            return shown

        text = re.sub(r"\{(\w+)([+-]?)\}", fill, text)
        # key order follows the tool's parameter order
        order = [camel(p.name) if param_style == "camel" else p.name for p in fam.params]
        args = {k: args[k] for k in order if k in args}
        query = opening + text + closing
        if r.random() < 0.3:
            # A capital on a copied value would make the call differ from the request; the
            # original training streams (variety 0 and 1) keep that quirk so that earlier runs
            # can be rebuilt draw for draw.
            starts_with_value = opening == "" and template.startswith("{")
            if not (starts_with_value and (self.split == "heldout" or self.variety >= 2)):
                query = query[:1].upper() + query[1:]
        if r.random() < 0.25:
            query += r.choice(["?", ".", "!"])
        styles = ["snake", "camel", "kebab", "pascal"]
        objs = [
            self._tool_object(
                f, r.choice(styles), param_style if f is fam else ("camel" if r.random() < 0.25 else "snake")
            )
            for f in fams
        ]
        if r.random() < 0.5:
            tools_json = json.dumps(objs)
        else:
            tools_json = json.dumps(objs, separators=(",", ":"))
        target = json.dumps({"name": fam.name, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
        return Example(
            query=query,
            tools_json=tools_json,
            target=target,
            tool=fam.name,
            tool_names=[f.name for f in fams],
            descriptions=[f.desc for f in fams],
            new_template=new_template,
        )

    def examples(self, count: int) -> list[Example]:
        return [self.example() for _ in range(count)]


def retrieval_text(fam_name: str) -> str:
    """The text embedded for a tool when ranking tools for a request."""
    return FAMILY_BY_NAME[fam_name].desc


def corpus_texts(seed: int, count: int) -> list[str]:
    """Texts the vocabulary is trained on: requests, engine tools texts, target calls."""
    return corpus_of(Generator(seed, "train"), count)


def corpus_of(g, count: int) -> list[str]:
    """Request, engine tools text and target call of `count` examples of a generator."""
    from ..text_rules import engine_tools_text

    out = []
    for _ in range(count):
        e = g.example()
        out += [e.query, engine_tools_text(e.tools_json), e.target]
    return out


def tool_object(fam_name: str, style: str = "snake", wrapped: bool = False) -> dict:
    """A tool definition of a family as a caller would write it (all parameters)."""
    fam = FAMILY_BY_NAME[fam_name]
    props: dict[str, dict[str, object]] = {}
    for p in fam.params:
        if p.kind in ("string", "time", "date"):
            props[p.name] = {"type": "string"}
        elif p.kind == "enum":
            props[p.name] = {"type": "string", "enum": list(p.enum)}
        else:
            props[p.name] = {"type": p.kind}
    written = {"snake": fam.name, "camel": camel(fam.name), "kebab": kebab(fam.name), "pascal": pascal(fam.name)}[style]
    obj = {
        "name": written,
        "description": fam.desc,
        "parameters": {"type": "object", "properties": props, "required": [fam.params[0].name]},
    }
    return {"type": "function", "function": obj} if wrapped else obj


DEMO_TOOLS = [
    ("create_reminder", "camel", False),
    ("get_weather", "snake", False),
    ("set_timer", "kebab", False),
    ("send_message", "camel", True),
]


def demo_tools_json() -> str:
    """The demo tools shipped with the bundled model."""
    return json.dumps([tool_object(n, s, w) for n, s, w in DEMO_TOOLS], indent=2) + "\n"


def all_tools_json() -> str:
    """Every tool family once, for retrieval demos."""
    return json.dumps([tool_object(f.name) for f in FAMILIES], indent=2) + "\n"
