"""Noise on the words around the values: typos, British and American spellings, and
lower-cased requests (with the copied values lower-cased in the call to match).
"""

from __future__ import annotations

import functools
import random
import re
from typing import TYPE_CHECKING

from .lists import PHRASINGS

if TYPE_CHECKING:
    from .tools import ToolParam


@functools.cache
def _spellings(to_us: bool) -> dict:
    """British spellings to American ones (to_us) or the other way round."""
    return {(a if to_us else b): (b if to_us else a) for a, b in PHRASINGS["spellings"]}


def respell(text: str, to_us: bool) -> str:
    """The text with every word of the spelling list in the other spelling."""
    swaps = _spellings(to_us)
    return re.sub(r"[A-Za-z]+", lambda m: swaps.get(m.group(0), m.group(0)), text)


def lowered(v, p: ToolParam):
    """A value of the call as a lower-cased request shows it: copied text lower-cased."""
    if p.kind in ("string",) and isinstance(v, str):
        return v.lower()
    if p.kind == "array" and p.items == "string":
        return [x.lower() for x in v]
    return v


class Noise:
    """Typos, drawn from the generator's one random stream."""

    rng: random.Random

    def _typo(self, text: str) -> str:
        """The text with one word of four letters or more mistyped (two letters swapped,
        one dropped or one doubled)."""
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
