"""Requests for a call, phrased the many ways people ask.

A request is built as segments: words around the values (PLAIN), values the call copies
as written (COPIED, with a reference to the argument they fill) and values the call holds
in another form (SHOWN: a number said in words, an enum value reached by a synonym). The
noise module then changes case and spelling and adds typos, and the call's copied
arguments are read back from the segments, so that the call always holds what the
request finally says.

Shapes: commands ("close issue 42"), polite and chatty forms ("could you close issue 42
for me?"), wishes ("I need to ..."), gerunds ("mind closing ..."), questions for lookups
("what's the weather in Oslo?"), terse forms ("issue 42 close"), a value first ("for
Anna, book a table at 7") and a main value first ("new issue: login page broken").
Every list of phrasings is split between training and the held-out split (`words.part`);
a held-out request always takes its frame from the held-out share.
"""

from __future__ import annotations

import random
import re
from dataclasses import dataclass, field

from .tools_in import Tool
from .values import Meaning, Said, counted, meaning
from .words import Intent, event_verb, inflect, intent_of, name_words, part, phrasings, plural, with_article

PLAIN, COPIED, SHOWN, EXACT = 0, 1, 2, 3  # EXACT: copied, and kept as written whatever the noise


@dataclass
class Seg:
    text: str
    how: int = PLAIN
    ref: tuple | None = None  # (parameter, item index or -1) of a copied or shown value; ("filler",) marks a spot


@dataclass
class ToolModel:
    """A tool with what the generator knows of it."""

    tool: Tool
    intent: Intent
    meanings: list  # one Meaning per parameter, in schema order
    attached: str = ""  # the parameter that names the object ("issue_number": "issue 42")
    replaces: str = ""  # a parameter whose value can stand for the object ("play Golden Hour")
    main: str = ""  # the main free text of a tool that makes things ("new issue: login broken")
    direct: str = ""  # what a verb with a preposition moves ("add eggs and milk to the shopping list")
    modifier: str = ""  # a parameter said before the object ("the kitchen lights", "the front door")
    owner: str = ""  # a parameter said as the object's owner ("Biscuit's weight history")

    def meaning(self, name: str) -> Meaning:
        return next(m for m in self.meanings if m.param.name == name)


_ID_KINDS = {"code", "id_number", "uuid", "sku", "tracking", "sha"}
_ID_WORDS = {"id", "number", "no", "num", "code", "ref", "reference", "uuid", "key"}
_NAMED_KINDS = {"pet", "person", "song", "playlist", "dish", "item", "city", "device", "room", "first_name"}
_MAIN_KINDS = {"title", "message", "note", "item", "dish"}
_OWNER_KINDS = {"pet", "person", "first_name"}
_MOVE_PREPS = {"to", "on", "into", "onto", "in"}
_MOVE_VERBS = frozenset(
    "add put throw move send invite copy upload save pin attach insert stick pop drop bring transfer post".split()
)
_DIRECT_KINDS = {"item", "tag", "person", "thing", "dish", "path", "email", "message", "song", "title", "first_name"}
_MODIFIER_KINDS = {"room", "color"}


_UNITS = frozenset("grams minutes mins seconds hours days weeks months years kg km miles ml".split())


def words_are_unit(m: Meaning) -> bool:
    """Whether a number's parameter is named by its unit ("grams", "minutes"): the value then says it."""
    return counted(m.param) or name_words(m.param.name)[-1] in _UNITS


def model_tool(tool: Tool, others: list[Tool]) -> ToolModel:
    intent = intent_of(tool.name, tool.description)
    siblings = tuple(p.name for p in tool.params)
    meanings = [meaning(p, intent.object, siblings) for p in tool.params]
    intents = [intent_of(o.name, o.description) if o is not tool else intent for o in others]
    things = {i.object.split(" ")[-1] for i in intents if i.object}
    for m in meanings:
        # a whole number named after a thing the app keeps ("batch", "hive") or described as its
        # number picks that thing out: said as "batch 14", "hive #3", never "batch should be 14"
        words = name_words(m.param.name)
        if (
            m.param.type == "integer"
            and not m.param.enum
            and m.kind == "number"
            and len(words) == 1
            and not words[0].endswith("s")
            and (words[0] in things or re.search(r"\b(number|id|no)\b", m.param.description.lower()))
        ):
            m.kind, m.role = "id_number", "id"
    tm = ToolModel(tool, intent, meanings)
    obj_words = set(intent.object.split())
    last = intent.object.split(" ")[-1] if intent.object else ""
    for m in meanings:
        words = name_words(m.param.name)
        rest = [w for w in words if w not in _ID_WORDS]
        scalar = m.param.type in ("string", "integer") and not m.param.enum
        if (
            not tm.attached
            and m.kind in _ID_KINDS
            and scalar
            and (not rest and m.param.required or rest and set(rest) <= obj_words)
        ):
            tm.attached = m.param.name
        elif (
            not tm.replaces
            and last
            and scalar
            and m.param.type == "string"
            and (words[-1:] == [last] and not m.param.enum or m.kind in _NAMED_KINDS and m.kind == _kind_of_word(last))
        ):
            tm.replaces = m.param.name  # play_song(song): "play Golden Hour"; call_contact(name): "call Anna"
        elif (
            not tm.modifier
            and last
            and m.param.type == "string"
            and (m.kind in _MODIFIER_KINDS or m.param.enum and words[-1:] == [last])
        ):
            tm.modifier = m.param.name
        elif not tm.owner and last and m.kind in _OWNER_KINDS and m.param.required and intent.kind == "lookup":
            tm.owner = m.param.name
    if intent.kind == "create":
        tm.main = next((m.param.name for m in meanings if m.param.required and m.kind in _MAIN_KINDS), "")
    if intent.verb.split(" ")[-1] in _MOVE_PREPS and intent.verb.split(" ")[0] in _MOVE_VERBS:
        tm.direct = next(
            (m.param.name for m in meanings if m.param.required and (m.item or m).kind in _DIRECT_KINDS), ""
        )
    # a synonym that is another tool's verb for the same object would ask for that tool
    rivals = set()
    for o, oi in zip(others, intents):
        if o is tool:
            continue
        if oi.object.split(" ")[-1:] == intent.object.split(" ")[-1:]:
            rivals.add(oi.verb)
    intent.verbs = [intent.verbs[0]] + [v for v in intent.verbs[1:] if v not in rivals]
    return tm


def _how(s: Said) -> int:
    return EXACT if s.exact else COPIED if s.copied else SHOWN


_LEADS = tuple(
    w + " "
    for w in "for to in on at from with by under about tagged titled called named due until starting because".split()
)


def _leads(arg: list) -> bool:
    """Whether a value with its cue can open a request ("for Anna, book a table")."""
    return bool(arg) and (arg[0].how != PLAIN or arg[0].text.startswith(_LEADS) or not arg[0].text)


def _kind_of_word(word: str) -> str:
    """The kind of value a noun names, for objects that are themselves values (a contact is a person)."""
    return _WORD_KINDS.get(word, "")


_WORD_KINDS = dict(
    [(w, "person") for w in ("contact", "person", "friend", "user", "customer")]
    + [(w, "pet") for w in ("pet", "dog", "cat")]
    + [("song", "song"), ("track", "song"), ("playlist", "playlist"), ("music", "playlist"), ("recipe", "dish")]
    + [("dish", "dish"), ("item", "item"), ("product", "item"), ("city", "city"), ("room", "room")]
    + [("device", "device")]
)


@dataclass
class Phrased:
    segs: list
    parts: list = field(default_factory=list)  # the phrasings used (those that belong to one split)


class Phraser:
    """Phrases requests for one split."""

    def __init__(self, held: bool, rng: random.Random):
        self.held = held
        self.rng = rng
        self.parts: list[str] = []

    def pick(self, key: str, items: list, fresh: bool = False) -> str:
        """An item of a list for this split, noting it when it belongs to one split only; `fresh`:
        never the shared first item (every held-out request takes its frame from the held-out share)."""
        pool = part(items, self.held)
        if fresh and len(pool) > 1:
            pool = pool[1:] if pool[0] == items[0] else pool
        x = self.rng.choice(pool)
        if x != items[0]:
            self.parts.append(f"{key}:{x}")
        return x

    # ---- values with their cues
    def value_segs(self, m: Meaning, s: Said, ref_name: str = "") -> list[Seg]:
        name = ref_name or m.param.name
        if s.items:
            out: list[Seg] = []
            n = len(s.items)
            for i, it in enumerate(s.items):
                if i:
                    out.append(
                        Seg(
                            " and "
                            if i == n - 1 and self.rng.random() < 0.7
                            else self.rng.choice([", ", ", and ", " & ", " and "])
                            if i == n - 1
                            else ", "
                        )
                    )
                out.append(Seg(it.text, _how(it), (name, i)))
            return out
        if s.members:
            out = []
            for i, (q, qs) in enumerate(s.members):
                if i:
                    out.append(Seg(", "))
                out += [Seg(f"{q.words} ")] + self.value_segs(q, qs, f"{name}.{q.param.name}")
            return out
        return [Seg(s.text, _how(s), (name, -1))]

    def arg(self, tm: ToolModel, m: Meaning, s: Said, roles_taken: dict) -> list[Seg]:
        """A value with the words that introduce it ("titled Login broken", "for 4 people", "quietly")."""
        P = phrasings()
        vsegs = self.value_segs(m, s)
        if m.kind == "boolean":
            return vsegs
        if m.kind == "object":
            return [Seg("with ")] + vsegs
        r = self.rng
        role = m.role if roles_taken.get(m.role, 1) == 1 else ""
        if (
            m.kind in ("measure", "duration_number", "number", "quantity", "people")
            and words_are_unit(m)
            and not s.text.isdigit()
            and role not in ("max", "min")
        ):
            cue = self.pick("cue:unit", P["unit_cues"])
            before, _, after = cue.partition("{v}")
            return [Seg(before)] + vsegs + [Seg(after)]
        if m.kind == "enum":
            cues = P["cues"].get(role) if role and r.random() < 0.6 else None
            cue = self.pick(f"cue:{role}", cues) if cues else self.pick("cue:enum", P["enum_cues"])
        elif role and role in P["cues"] and (r.random() < 0.75 or m.kind == "id_number"):
            cue = self.pick(f"cue:{role}", P["cues"][role])
        else:
            cue = self.pick("cue:name", P["name_cues"])
        words = m.words
        if "{o}" in cue:
            rest = [w for w in name_words(m.param.name) if w not in _ID_WORDS]
            cue = cue.replace("{o}", " ".join(rest) or words)
        before, _, after = cue.partition("{v}")
        return [Seg(before.replace("{n}", words))] + vsegs + [Seg(after.replace("{n}", words))]

    # ---- the request
    def request(self, tm: ToolModel, said: dict, intent: Intent | None = None) -> Phrased:
        """Segments of a request asking `tm` for the arguments in `said` (parameter -> Said, in the
        order they are to be said); `intent` replaces the tool's own (a neighbouring action)."""
        r = self.rng
        P = phrasings()
        self.parts = []
        it = intent or tm.intent
        roles: dict[str, int] = {}
        for name in said:
            role = tm.meaning(name).role
            roles[role] = roles.get(role, 0) + 1
        verb = self.pick("verb", it.verbs or [it.verb])
        objs = it.objects_said if it.object else [""]
        obj = self.pick("object", objs) if it.object else ""
        if it.desc_object and r.random() < 0.12 and not intent:
            obj = it.desc_object
            for det in ("a ", "an ", "the "):
                if obj.startswith(det):
                    obj = obj[len(det) :]
        # the object's phrase: named by its id ("issue 42"), stood for by a value ("play Golden Hour"), or a noun
        head: list[Seg] = []
        rest = dict(said)
        if tm.attached in rest and obj:
            m, s = tm.meaning(tm.attached), rest.pop(tm.attached)
            cue = self.pick("cue:id", P["cues"]["id"])
            before, _, after = cue.replace("{o}", obj).partition("{v}")
            head = [Seg(before)] + self.value_segs(m, s) + [Seg(after)]
        elif tm.replaces in rest and r.random() < 0.5:
            m, s = tm.meaning(tm.replaces), rest.pop(tm.replaces)
            head = self.value_segs(m, s)
            if r.random() < 0.3 and obj and m.kind not in ("person", "pet", "first_name"):
                head = [Seg(f"the {obj} ")] + head
        elif tm.direct in rest and obj and verb.split(" ")[-1] in _MOVE_PREPS and r.random() < 0.75:
            m, s = tm.meaning(tm.direct), rest.pop(tm.direct)
            v1, _, prep = verb.rpartition(" ")
            verb = v1
            art = r.choice(["the ", "my ", "the ", "our ", ""])
            head = self.value_segs(m, s) + [Seg(f" {prep} {art}{obj}")]
        elif tm.modifier in rest and obj and r.random() < (0.85 if tm.meaning(tm.modifier).param.enum else 0.5):
            m, s = tm.meaning(tm.modifier), rest.pop(tm.modifier)
            o = obj if m.param.enum or obj in ("light", "lights") else plural(obj) if it.plural else obj
            head = [Seg(r.choice(["the ", "the ", "my ", ""]))] + self.value_segs(m, s) + [Seg(" " + o)]
        elif tm.owner in rest and obj and r.random() < 0.4:
            m, s = tm.meaning(tm.owner), rest.pop(tm.owner)
            head = self.value_segs(m, s) + [Seg("'s " + obj)]
        elif obj:
            arts = P["articles"]["plural" if it.plural else it.kind if it.kind in ("create", "lookup") else "other"]
            head = [Seg(obj if verb.endswith((" all", " me all", " every")) else with_article(r.choice(arts), obj))]
        args: list[list[Seg]] = [self.arg(tm, tm.meaning(n), s, roles) for n, s in rest.items()]
        main: list[Seg] = []
        if tm.main in rest and obj and not intent and r.random() < 0.5:
            i = list(rest).index(tm.main)
            main = self.value_segs(tm.meaning(tm.main), rest[tm.main])
            args.pop(i)
        tail = self._join(args)
        lookup = it.kind == "lookup" and obj and r.random() < 0.55
        k = r.random()
        if main:
            frame = self.pick("frame:main", P["frames"]["main_value"], fresh=self.held)
            v1, _, v2 = verb.partition(" ")
            for pron in ("it", "that"):  # "set it up", not "set up it"
                if v2 in P["particles"]:
                    frame = frame.replace("{verb} " + pron, f"{v1} {pron} {v2}")
            segs = self._fill(
                frame,
                {
                    "v": main,
                    "args": tail,
                    "verb": [Seg(verb)],
                    "o": [Seg(obj)],
                    "a_o": [Seg(with_article("a", obj) if obj else "one")],
                },
            )
        elif k < 0.1 and head and len(args) <= 1 and " " not in verb and verb == verb.split(" ")[0]:
            frame = self.pick("frame:terse", P["frames"]["terse"], fresh=self.held)
            bare = head if any(x.how != PLAIN for x in head) else [Seg(obj)]
            if "{o}" not in frame:  # "close 42": the object's words go, a value in its place stays
                tail = ([Seg(" ")] + bare if any(x.how != PLAIN for x in bare) else []) + tail
            segs = self._fill(frame, {"verb": [Seg(verb)], "o": bare, "args": tail})
        elif lookup and tm.attached not in said:
            any_of = it.plural and r.random() < 0.3  # "any open issues?"
            key = "lookup_plural" if any_of else "lookup_many" if it.plural else "lookup"
            frame = self.pick(f"frame:{key}", P["frames"][key], fresh=self.held)
            art = (
                ""
                if any_of
                else r.choice(
                    ["my", "all", "the", "", "all my"] if it.plural else ["the", "the", "my", "", "the current"]
                )
            )
            if head and head[0].text != obj and not (len(head) == 1 and head[0].how == PLAIN):
                what = ([Seg(art + " ")] if art and tm.modifier in said else []) + head + tail
            else:
                what = [Seg(f"{art} {obj}".strip())] + tail
            segs = self._fill(frame, {"what": what})
        else:
            core = self._do(verb, head, tail)
            leading = [i for i, a in enumerate(args) if _leads(a)]
            if leading and k < 0.22:
                frame = self.pick("frame:first", P["frames"]["value_first"], fresh=self.held)
                first = args.pop(r.choice(leading))
                core = self._do(verb, head, self._join(args))
                segs = self._fill(frame, {"arg": first, "do": core})
            elif not intent and r.random() < 0.3 and (done := self._done(tm, verb, head)):
                # what was done, as people tell a log ("inspected hive 3, queen seen", "bottled batch 7")
                did, head = done
                frame = self.pick("frame:done", P["frames"]["done"], fresh=self.held)
                tense = "VBN" if "{done}" in frame else "VBD"
                core = self._do(inflect(did, tense), head, tail)
                segs = self._fill(frame.replace("{did}", "{do}").replace("{done}", "{do}"), {"do": core})
            else:
                frame = self.pick("frame:command", P["frames"]["command"], fresh=self.held)
                if frame.startswith(tuple(P["self_frames"])) and verb.endswith(" me"):
                    core = self._do(it.verb if not it.verb.endswith(" me") else verb[:-3], head, tail)
                if "{doing}" in frame:
                    core = self._do(inflect(verb[:-3] if verb.endswith(" me") else verb, "VBG"), head, tail)
                    frame = frame.replace("{doing}", "{do}")
                segs = self._fill(frame, {"do": core})
        return Phrased(self._surround(segs), list(self.parts))

    def _done(self, tm: ToolModel, verb: str, head: list):
        """The verb and object phrase for telling that the tool's action was done, or None: a tool
        that records an event says the event's own verb ("Record an inspection": inspected), a
        tool that logs its own action says its verb ("Log a feed given to a colony": fed)."""
        it = tm.intent
        particles = phrasings()["particles"]
        if it.kind == "lookup" or verb.endswith(" me") or " " in verb and verb.split(" ")[1] not in particles:
            return None
        base = phrasings()["verb_aliases"].get(it.verb, it.verb)
        recorded = base in phrasings()["record_verbs"]
        if recorded:
            event = event_verb(it.object)
            if not event or event in phrasings()["record_verbs"]:
                return None
            # the event's noun goes with its verb; a value that named it stays ("inspected hive 3")
            kept = [x for x in head if x.how != PLAIN or x.text.strip() not in ("", it.object, *it.objects)]
            return event, kept if any(x.how != PLAIN for x in kept) else []
        first = (tm.tool.description.split() or [""])[0].lower()
        if first in phrasings()["record_verbs"] or first in ("logs", "records", "notes", "tracks"):
            return verb, head
        return None

    def _do(self, verb: str, head: list, tail: list) -> list[Seg]:
        words = verb.split(" ")
        particles = phrasings()["particles"]
        split = words[0] in phrasings()["particle_split"]
        if len(words) == 2 and words[1] in particles and split and head and self.rng.random() < 0.3:
            return [Seg(words[0] + " "), *head, Seg(" " + words[1])] + tail  # "turn the lights on"
        return [Seg(verb + (" " if head else "")), *head] + tail

    def _join(self, args: list) -> list[Seg]:
        out: list[Seg] = []
        joins = phrasings()["joins"]
        for i, a in enumerate(args):
            first = a[0].text if a and a[0].how == PLAIN else "x"
            j = " " if i == 0 else self.pick("join", joins)
            if first[:1] in (":", ",", "-", ";"):
                j = "" if first[:1] != "-" else " "
            elif first.startswith(("and ", "plus ")) and j.strip(" ,") in ("and", "plus", "also"):
                j = self.rng.choice([" ", ", "])
            out.append(Seg(j))
            out += a
        return out

    def _fill(self, frame: str, slots: dict) -> list[Seg]:
        """A frame's words around its slots ("{do}", "{v}", ...), with the slots' segments in place."""
        out: list[Seg] = []
        text = frame
        while text:
            at = text.find("{")
            if at < 0:
                out.append(Seg(text))
                break
            end = text.index("}", at)
            out.append(Seg(text[:at]))
            key = text[at + 1 : end]
            if key in ("do", "what"):
                out.append(Seg("", ref=("filler",)))
            out += slots.get(key, [])
            text = text[end + 1 :]
        return out

    def _surround(self, segs: list[Seg]) -> list[Seg]:
        """Openings, closings and sentences around the request."""
        r = self.rng
        P = phrasings()
        out = list(segs)
        opening = self.pick("opening", P["openings"]) if r.random() < 0.45 else ""
        if opening:
            out.insert(0, Seg(opening + " "))
        closing = self.pick("closing", P["closings"]) if r.random() < 0.45 else ""
        if closing in ("!", "?"):
            out.append(Seg(closing))
        elif closing == ":)":
            out.append(Seg(" :)"))
        elif closing:
            ends = next((x.text for x in reversed(out) if x.text.strip()), "").rstrip()[-1:]
            out.append(
                Seg((" " if ends in ("?", "!", ".", ":") else r.choice([" ", " ", ", ", ". ", " - "])) + closing)
            )
        if r.random() < 0.1:
            out.insert(0, Seg(self.pick("before", P["context_before"]) + " "))
        if r.random() < 0.08:
            out.append(Seg(" " + self.pick("after", P["context_after"])))
        return out
