"""Noise on a phrased request: case, spelling, typos and filler, as people type.

Lower-cased and ALL-CAPS requests, British and American spellings, a letter swapped,
dropped or doubled in the words around the values and, now and then, inside a value the
call copies (the call then holds the mistyped value: it copies what was written), and
filler words ("just", "actually"). `finish` returns the request's text and the final text
of every copied value, by the argument it fills.
"""

from __future__ import annotations

import random
import re

from .phrasing import COPIED, EXACT, PLAIN, SHOWN, Seg
from .words import phrasings, spellings


def typo(text: str, rng: random.Random) -> str:
    """One typo in a word of four letters or more: two letters swapped, one dropped or one doubled."""
    words = list(re.finditer(r"[A-Za-z]{4,}", text))
    if not words:
        return text
    m = rng.choice(words)
    w = m.group(0)
    i = rng.randint(1, len(w) - 2)
    k = rng.random()
    if k < 0.4:
        w2 = w[:i] + w[i + 1] + w[i] + w[i + 2 :]
    elif k < 0.7:
        w2 = w[:i] + w[i + 1 :]
    else:
        w2 = w[:i] + w[i] + w[i:]
    return text[: m.start()] + w2 + text[m.end() :]


def respell(text: str, to_us: bool) -> str:
    pairs = {(uk if to_us else us): (us if to_us else uk) for uk, us in spellings()}
    return re.sub(r"[A-Za-z]+", lambda m: pairs.get(m.group(0), m.group(0)), text)


def finish(segs: list[Seg], rng: random.Random, calm: bool = False) -> tuple[str, dict]:
    """(request text, {(parameter, item): copied text}) after noise; `calm` for the user's own examples
    (case and a rare typo only)."""
    r = rng
    case = r.random()
    lower, upper = case < 0.15, 0.15 <= case < 0.18
    spell = not calm and r.random() < 0.35
    to_us = r.random() < 0.5
    typos = (1 if r.random() < 0.7 else 2) if r.random() < (0.08 if calm else 0.22) else 0
    value_typo = not calm and r.random() < 0.04
    filler = not calm and r.random() < 0.12
    out: list[str] = []
    copied: dict = {}
    shown_typo = not calm and r.random() < 0.05
    for s in segs:
        text = s.text
        if s.ref == ("filler",):
            if filler:
                text = r.choice(phrasings()["fillers"]) + " "
                filler = False
        elif s.how == PLAIN:
            if spell:
                text = respell(text, to_us)
            if typos and len(text) > 4 and r.random() < 0.5:
                text = typo(text, r)
                typos -= 1
        elif s.how == COPIED and value_typo and len(text) > 5 and " " in text:
            text = typo(text, r)
            value_typo = False
        elif s.how == SHOWN and shown_typo and text.isalpha() and len(text) > 5:
            text = typo(text, r)
            shown_typo = False
        if s.how != EXACT and lower:
            text = text.lower()
        elif s.how != EXACT and upper:
            text = text.upper()
        if s.how in (COPIED, EXACT) and s.ref is not None:
            copied[s.ref] = text
        out.append(text)
    query = re.sub(r"\s+", " ", "".join(out)).strip()
    query = (
        re.sub(r" ([,.?!:;])", r"\1", query)
        if not any(s.how in (COPIED, EXACT) and s.text[:1] in ",.?!:;" for s in segs)
        else query
    )
    first = next((s for s in segs if s.text.strip()), None)
    if not lower and not upper and first is not None and first.how == PLAIN and r.random() < 0.6:
        query = query[:1].upper() + query[1:]
    for ref, text in copied.items():
        copied[ref] = re.sub(r"\s+", " ", text).strip()
    return query, copied
