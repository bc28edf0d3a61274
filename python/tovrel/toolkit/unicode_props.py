"""Unicode character properties used to normalise tool names: the engine's range
tables (infer/src/unicode_props.cpp), read from resources/unicode_props.txt, which
scripts/gen_unicode_props.py writes beside the C++ tables from the same Unicode
Character Database files."""

from __future__ import annotations

from bisect import bisect_right
from importlib import resources
from typing import Callable, Dict, List, Tuple


def _read_tables() -> Tuple[str, Dict[str, List[Tuple[int, int]]]]:
    text = resources.files("tovrel.toolkit").joinpath("resources", "unicode_props.txt").read_text(encoding="ascii")
    version = ""
    tables: Dict[str, List[Tuple[int, int]]] = {}
    for line in text.splitlines():
        if line.startswith("# Unicode "):
            version = line.split()[2]
        if not line or line.startswith("#"):
            continue
        name, *pairs = line.split()
        bounds = [p.split("-") for p in pairs]
        tables[name] = [(int(lo, 16), int(hi, 16)) for lo, hi in bounds]
    return version, tables


def _lookup(ranges: List[Tuple[int, int]]) -> Callable[[str], bool]:
    starts = [lo for lo, _ in ranges]
    ends = [hi for _, hi in ranges]

    def contains(c: str) -> bool:
        cp = ord(c)
        i = bisect_right(starts, cp) - 1
        return i >= 0 and cp <= ends[i]

    return contains


UNICODE_PROPS_VERSION, _TABLES = _read_tables()

# Derived core property Alphabetic.
is_alphabetic = _lookup(_TABLES["alphabetic"])
# General category N (Nd, Nl or No).
is_numeric = _lookup(_TABLES["numeric"])
# Derived core property Uppercase.
is_uppercase = _lookup(_TABLES["uppercase"])
# Derived core property Lowercase.
is_lowercase = _lookup(_TABLES["lowercase"])
