"""The demo model's lists and the rules of their use: value pools, tool families with
their phrasings, openings and closings of every variety, and which of them the held-out
split keeps to itself.

The lists are package data in tovrel/toolkit/resources/ (demo_values.json,
demo_tools.json, demo_phrasings.json, demo_edges.json); each list is in the order the
generator draws from it.
"""

from __future__ import annotations

import functools
import json
import re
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
