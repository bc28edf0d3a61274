"""Phrasings of the demo requests: the template a request is written from (the family's
own, those of the wider varieties, or an intent followed by parameter names and values),
its opening and closing, and the finished query.
"""

from __future__ import annotations

import random

from .lists import (
    _ENDS,
    _ENDS_MORE,
    _FORM_JOIN,
    _FORM_SEP,
    _GREETINGS,
    _GREETINGS_MORE,
    _LEADS,
    _LEADS_MORE,
    _WIDE_PARTS,
    CLOSINGS,
    EXTRA_TEMPLATES,
    HELD_CLOSINGS,
    HELD_OPENINGS,
    OPENINGS,
    Family,
    _further_templates,
    _heldout_template,
)
from .tools import camel


class Phrasings:
    """Templates, openings and closings, drawn from the generator's one random stream."""

    rng: random.Random
    split: str
    variety: int

    def _template(self, fam: Family) -> tuple[str, bool]:
        """(template, whether it is one only the held-out split uses) of a request for `fam`."""
        r = self.rng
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
        return template, new_template

    def _edges(self, new_template: bool) -> tuple[str, str]:
        """(opening, closing) of a request; held-out ones beside the first three original
        ones for a held-out template."""
        r = self.rng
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
        return opening, closing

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

    def _finish(self, opening: str, text: str, closing: str, template: str) -> str:
        """The query: opening, filled template and closing, now and then with a capital
        first letter or a closing mark."""
        r = self.rng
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
        return query
