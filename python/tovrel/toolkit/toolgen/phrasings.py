"""Phrasings: a request for a tool, built as pieces (an opening, the verb and object,
each value introduced the way its kind is or by the parameter's name, a closing,
sentences around it), and the finished query with noise on the words around the values.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

from .lists import PHRASINGS, VERBS, share
from .noise import Noise, lowered, respell
from .values import Values

if TYPE_CHECKING:
    from .tools import Tool

# How a piece of a request is treated when it is lower-cased, respelt or given typos:
# words around the values, a value copied into the call as written (never altered but
# for case, which the call then follows), and a value the call writes in another form
# (a number word, an enum or boolean word, a date; respelt or mistyped never).
PLAIN, COPIED, SHOWN = 0, 1, 2


class Phrasings(Values, Noise):
    """Requests for a tool, and their finishing."""

    def _request(self, t: Tool, new: bool):
        """(segments, arguments, parameters): the request as (text, how) pieces (how: PLAIN,
        COPIED or SHOWN), the call's arguments and the tool's parameters."""
        r = self.rng
        verbs = VERBS.get(t.verb, [t.verb])
        verb = r.choice(share(verbs, new))
        forms = share(PHRASINGS["intent_forms"], new)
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
            cues = share(p.cues, new) if p.cues else []
            if cues and r.random() < 0.7:
                cue = r.choice(cues)
            else:
                cue = r.choice(share(PHRASINGS["name_cues"], new)).replace("{n}", p.words)
            a, b = cue.split("{v}")
            arg_segs.append([(a, PLAIN), (shown, COPIED if copied else SHOWN), (b, PLAIN)])
        opening = r.choice(share(PHRASINGS["openings"], new))
        if opening.strip():
            # after an opening the request goes straight to the verb or the object
            intent = r.choice([f for f in forms if f.startswith(("{V}", "{O}"))]).format(V=verb, O=obj)
        segs.append((opening, PLAIN))
        if arg_segs and r.random() < 0.1:
            first = arg_segs.pop(0)
            segs += first + [(", ", PLAIN)]
        segs.append((intent, PLAIN))
        joins = share(PHRASINGS["arg_joins"], new)
        for i, a in enumerate(arg_segs):
            segs.append((" " if i == 0 else r.choice(joins), PLAIN))
            segs += a
        segs.append((r.choice(share(PHRASINGS["closings"], new)), PLAIN))
        if r.random() < 0.15:
            segs.insert(0, (r.choice(share(PHRASINGS["context_before"], new)) + " ", PLAIN))
        if r.random() < 0.15:
            segs.append((" " + r.choice(share(PHRASINGS["context_after"], new)), PLAIN))
        return segs, args, t.params

    def _finish(self, segs, args, params):
        """Case, spelling and typos on the words around the values; the query text and the
        arguments as the request now shows them."""
        r = self.rng
        lower = r.random() < 0.15
        spell = r.random() < 0.4
        typos = r.randint(1, 2) if r.random() < 0.2 else 0
        to_us = r.random() < 0.5
        out = []
        for text, how in segs:
            if how == PLAIN:
                if spell:
                    text = respell(text, to_us)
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
            args = {k: lowered(v, next(p for p in params if p.name == k)) for k, v in args.items()}
        return query, args
