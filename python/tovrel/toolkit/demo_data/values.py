"""Values of the demo tools' parameters: taken from the split's share of a pool, or made
up (invented words, random letters, codes, values of another pool, words of the training
phrasings) so that values are copied from the request rather than recalled; numbers,
dates, times, e-mail addresses and tracking numbers.
"""

from __future__ import annotations

import random
import string

from .lists import _CODAS, _ONSETS, _VOWELS, DAYS, MONTHS, POOLS, Param, _heldout_values, _phrasing_words

_LETTERS = "etaoinshrdlcumwfgypbvkjxqz"
_LETTER_W = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]


class Values:
    """Values of every parameter kind, drawn from the generator's one random stream."""

    rng: random.Random
    split: str
    variety: int
    synthetic: float  # share of training values that are made up rather than taken from the pools
    pools: dict  # the split's share of every pool
    _bag: list  # the words of the split's pools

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
