"""Values: the pools text values come from, and the values of every parameter kind
with the text a request shows them in (numbers as digits or words, dates and times as
people write them, lists of several values).

Pools come from faker (names, cities, countries, companies, addresses, e-mails, URLs,
file paths in several locales) and wordfreq (common words), built once from fixed seeds;
the held-out split draws from a reserved fifth of every pool.
"""

from __future__ import annotations

import functools
import random
import string
import zlib
from typing import TYPE_CHECKING

from .lists import CONCEPTS, PHRASINGS, held_out

if TYPE_CHECKING:
    from .tools import ToolParam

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
def common_words() -> tuple:
    """Common English words (wordfreq), letters only, three letters or more."""
    from wordfreq import top_n_list

    return tuple(w for w in top_n_list("en", 25000) if w.isascii() and w.isalpha() and len(w) >= 3)


@functools.cache
def _faker_pool(source: str) -> tuple:
    from faker import Faker

    fake = Faker(PHRASINGS["fake_locales"])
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
def pool(source: str, split: str) -> tuple:
    """A split's share of a value pool (a faker source, or "word" for common words)."""
    vals = _faker_pool(source) if source in _FAKER_SOURCES else common_words()
    held = split == "heldout"
    return tuple(v for v in vals if held_out(v) == held)


class Values:
    """Values of every parameter kind, drawn from the generator's one random stream."""

    rng: random.Random
    split: str
    words: tuple  # the split's share of the common words

    def _text_value(self, source: str) -> str:
        r = self.rng
        w = self.words
        if source in _FAKER_SOURCES:
            return r.choice(pool(source, self.split))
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
        month = PHRASINGS["months"][m - 1]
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

    def _concept(self, p: ToolParam) -> dict:
        """What the parameter's kind of value says: its range, value source and words."""
        return CONCEPTS.get(p.concept, {})

    def _value(self, p: ToolParam):
        """(value, text in the request, whether the text is copied into the call as written)."""
        r = self.rng
        c = self._concept(p)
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
