"""The lists the made-up tools are drawn from, and how the two splits share them.

Package data in tovrel/toolkit/resources/: toolgen_concepts.json (the kinds of
parameter, the domains with their objects and verbs, the verbs' synonyms) and
toolgen_phrasings.json (request phrasings, value cues, descriptions, declines,
dates, spellings, faker locales). Their order is the order the generator draws in.
"""

from __future__ import annotations

import json
import zlib
from importlib import resources


def _resource(name: str):
    return json.loads(resources.files("tovrel.toolkit").joinpath("resources", name).read_text(encoding="utf-8"))


_CONCEPTS = _resource("toolgen_concepts.json")
PHRASINGS: dict = _resource("toolgen_phrasings.json")
CONCEPTS: dict = _CONCEPTS["concepts"]
DOMAINS: dict = _CONCEPTS["domains"]
VERBS: dict = _CONCEPTS["verbs"]


def held_out(key: str) -> bool:
    """Whether a tool object, word or value belongs to the held-out fifth."""
    return zlib.crc32(key.lower().encode("utf-8")) % 5 == 2


def share(items: list, new: bool) -> list:
    """The phrasings training uses (new=False) or the ones only the held-out split uses.
    The first item of every list is shared by both."""
    if new:
        return [x for i, x in enumerate(items) if i % 5 == 2] or items[:1]
    return [x for i, x in enumerate(items) if i % 5 != 2]
