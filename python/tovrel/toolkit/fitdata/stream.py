"""The stream of requests a fit trains on, and its held-out split.

`FitData(tools, examples, seed)` makes example `index` of the training stream as a pure
function of (seed, index), so any process can make any share of a batch. Each request is
planned first (what it asks for and which tools it is offered), cheaply, so that
`length_key(index)` can group requests of similar length before any is made:

* a call for one of the tools (74%): phrased from the tool's own words (phrasing) or,
  when the user gave examples for it, from one of their phrasings with new values;
* no call (26%): chit-chat, an off-topic question or task (among them tasks for other
  apps, with their values), a question about one of the
  tools' actions asking for advice, a request for a real tool with that tool taken out of
  the list, or a neighbouring action the app lacks (declines); in training, the user's own
  no-call examples as written;
* the tools offered: the user's tools text as written, all of them in another order, or
  some of them with their neighbours (the same object or namespace), each tool's JSON
  exactly as the user wrote it.

`heldout(count)` is made the same way from phrasings and values that training never uses.
"""

from __future__ import annotations

import json
import random
from dataclasses import dataclass, field

from ..text_rules import to_snake_case
from ..toolgen import Example
from .declines import Declines
from .examples_in import Given, Slot, template
from .noise import finish
from .phrasing import COPIED, SHOWN, Phraser, Seg, ToolModel, model_tool
from .tools_in import NO_DEFAULT, describe, tools_json
from .values import Said, Values, enum_words, number_words
from .words import part, phrasings

NO_CALL = 0.26
ADVICE = 0.5  # of the off-topic requests: questions about one of the tools' own actions
GIVEN_DECLINES = 0.3  # of the no-call requests in training, when the user gave some: theirs, as written
FROM_EXAMPLES = 0.65  # of the calls for a tool the user gave examples for: their phrasings with new values


@dataclass
class FitExample(Example):
    """A toolgen Example with what the fit's checks need: the phrasings and values it used."""

    parts: list = field(default_factory=list)  # phrasings that belong to one split only
    values: list = field(default_factory=list)  # text values drawn from the pools
    source: str = "tools"  # tools, example (a user's phrasing), given (a user's own no-call request)


@dataclass
class Plan:
    kind: str  # call, chit_chat, off_topic, not_offered
    target: int  # the tool asked for (also for not_offered), -1 for none
    offered: list  # indices of the tools offered, in order
    whole: bool  # the user's tools text as written
    neighbour: bool = False  # not_offered: an action no tool has (else: the target taken out of the list)
    given: bool = False  # a no-call request the user gave
    advice: bool = False  # off_topic: a question about the target's own action, asked for advice
    other_app: bool = False  # off_topic: a task for another app ("set a timer for 20 minutes")


class FitData:
    def __init__(self, tools: list, examples: list | None = None, seed: int = 1, tools_text: str | None = None):
        self.tools = describe(tools, tools_text)
        self.text = tools_text if tools_text is not None else tools_json(self.tools)
        self.seed = seed
        self.models = [model_tool(t, self.tools) for t in self.tools]
        self.declines = Declines(self.models)
        self.given = list(examples or [])
        index = {t.name: i for i, t in enumerate(self.tools)}
        self.templates: dict[int, list] = {}
        self.given_declines = [g for g in self.given if g.tool is None]
        self.extra: dict = {}
        self.avoid: set = set()
        for g in self.given:
            if g.tool is None:
                continue
            i = index[g.tool]
            self.templates.setdefault(i, []).append((g, template(g, self.tools[i])))
            for k, v in g.arguments.items():
                for x in v if isinstance(v, list) else [v]:
                    if isinstance(x, str):
                        self.extra.setdefault((g.tool, k), []).append(x)
                        self.avoid.add(x.lower())
        self.neighbours = {i: self.declines.neighbours[i] for i in range(len(self.tools))}

    # ---------------------------------------------------------------- plans

    def _plan(self, index: int, split: str) -> Plan:
        r = random.Random(f"fitplan/{self.seed}/{split}/{index}")
        n = len(self.tools)
        target = r.randrange(n)
        kind, neighbour, given, advice, other_app = "call", False, False, False, False
        if r.random() < NO_CALL:
            k = r.random()
            if split == "train" and self.given_declines and r.random() < GIVEN_DECLINES:
                kind, given = "chit_chat", True
            elif k < 0.15:
                kind = "chit_chat"
            elif k < 0.35:
                kind = "off_topic"
                advice = bool(self.models[target].intent.object) and r.random() < ADVICE
            elif k < 0.55:
                kind, other_app = "off_topic", True
            else:
                kind = "not_offered"
                neighbour = n == 1 or k >= 0.78
                if neighbour and not self.neighbours[target]:
                    kind, neighbour = ("not_offered", False) if n > 1 else ("off_topic", False)
        if kind == "not_offered" and not neighbour:
            rest = [i for i in range(n) if i != target]
            k = r.random()
            if k < 0.2:
                r.shuffle(rest)
            elif k < 0.4:
                rest = r.sample(rest, r.randint(1, len(rest)))
            return Plan(kind, target, rest, False)
        k = r.random()
        if k < 0.45 or n == 1:
            return Plan(kind, target, list(range(n)), True, neighbour, given, advice, other_app)
        if k < 0.65:
            order = list(range(n))
            r.shuffle(order)
            return Plan(kind, target, order, False, neighbour, given, advice, other_app)
        size = r.randint(1, n - 1)
        near = [i for i in range(n) if i != target and self._near(i, target)]
        far = [i for i in range(n) if i != target and i not in near]
        r.shuffle(near)
        r.shuffle(far)
        pool = near + far if r.random() < 0.6 else far + near
        chosen = [target] + pool[: size - 1]
        if r.random() < 0.5:
            chosen.sort()
        else:
            r.shuffle(chosen)
        return Plan(kind, target, chosen, False, neighbour, given, advice, other_app)

    def _near(self, i: int, j: int) -> bool:
        a, b = self.models[i].intent, self.models[j].intent
        return bool(
            a.object and a.object.split()[-1:] == b.object.split()[-1:] or a.namespace and a.namespace == b.namespace
        )

    def length_key(self, index: int) -> int:
        """About how long example `index` is (characters of the tools offered / 64), without making it."""
        plan = self._plan(index, "train")
        return (sum(len(self.tools[i].text) for i in plan.offered) + 80) // 64

    # ---------------------------------------------------------------- examples

    def train_example(self, index: int) -> FitExample:
        return self._example(index, "train")

    def heldout(self, count: int) -> list[FitExample]:
        return [self._example(i, "heldout") for i in range(count)]

    def _example(self, index: int, split: str) -> FitExample:
        plan = self._plan(index, split)
        held = split == "heldout"
        r = random.Random(f"fit/{self.seed}/{split}/{index}")
        vals = Values(split, r, self.extra)
        vals.avoid = self.avoid
        ph = Phraser(held, r)
        offered = [self.tools[i] for i in plan.offered]
        tools_text = self.text if plan.whole else tools_json(offered)
        tm = self.models[plan.target]
        source, target, call, tool, asked = "tools", "", "", "", ""
        drawn: list[str] = []
        if plan.kind == "call" or plan.kind == "not_offered" and not plan.neighbour:
            if not held and plan.target in self.templates and r.random() < FROM_EXAMPLES:
                query, args, parts = self._from_example(tm, plan.target, vals, r)
                source = "example"
            else:
                said = self._choose(tm, vals)
                drawn = _texts(said)
                phrased = ph.request(tm, said)
                query, copied = finish(phrased.segs, r)
                args, parts = _arguments(tm, said, copied), phrased.parts
            asked = tm.tool.snake
            if plan.kind == "call":
                target = _call_text(tm.tool.snake, args)
                call = _call_text(tm.tool.name, args)
                tool = tm.tool.snake
        elif plan.kind == "not_offered":
            verb = ph.pick("neighbour", self.neighbours[plan.target])
            intent = self.declines.neighbour_intent(plan.target, verb)
            said = {}
            if tm.attached and r.random() < 0.7:
                said[tm.attached] = vals.draw(tm.meaning(tm.attached), tm.tool.name)
            drawn = _texts(said)
            phrased = ph.request(tm, said, intent=intent)
            query, _ = finish(phrased.segs, r)
            parts = phrased.parts + ph.parts
            asked = to_snake_case(f"{verb} {intent.object}")
        elif plan.advice:
            frame = ph.pick("advice", phrasings()["advice"], fresh=held)
            query, _ = finish([Seg(self.declines.advice(plan.target, frame))], r, calm=True)
            parts = list(ph.parts)
        elif plan.other_app and self.declines.other_apps[held]:
            text = r.choice(self.declines.other_apps[held])
            query, _ = finish([Seg(text)], r, calm=True)
            parts = [f"other_app:{text}"]
        elif plan.given:
            g = r.choice(self.given_declines)
            query, _ = finish([Seg(g.query)], r, calm=True)
            parts, source = [f"example:{g.line}"], "given"
        else:
            pool = self.declines.pool(plan.kind, held) or self.declines.pool("chit_chat", held) or ["hi"]
            text = ph.pick(plan.kind, pool)
            query, _ = finish([Seg(text)], r, calm=True)
            parts = [f"{plan.kind}:{text}"] if held or text != pool[0] else []
        return FitExample(
            query=query,
            tools_json=tools_text,
            target=target,
            call=call,
            tool=tool,
            tool_names=[t.snake for t in offered],
            descriptions=[t.description for t in offered],
            schemas=[t.schema for t in offered],
            new_template=held,
            kind=plan.kind,
            asked=asked,
            keys=[t.snake for t in offered],
            parts=sorted(set(parts)),
            values=drawn,
            source=source,
        )

    def _choose(self, tm: ToolModel, vals: Values) -> dict:
        """Values for the required parameters and some of the optional ones, in the order they are said."""
        r = vals.rng
        out = {}
        for m in tm.meanings:
            p = m.param
            if p.required or r.random() < (0.25 if p.default is not NO_DEFAULT else 0.4):
                out[p.name] = vals.draw(m, tm.tool.name)
        keys = list(out)
        r.shuffle(keys)
        return {k: out[k] for k in keys}

    def _from_example(self, tm: ToolModel, i: int, vals: Values, r: random.Random):
        """A request made from one of the user's examples for the tool, with new values in its slots."""
        g, pieces = r.choice(self.templates[i])
        keep = r.random() < 0.25
        args = json.loads(json.dumps(g.arguments))
        segs: list[Seg] = []
        shown: dict = {}
        for piece in pieces:
            if isinstance(piece, str):
                segs.append(Seg(piece))
                continue
            seg, value = self._refill(tm, g, piece, vals, keep)
            segs.append(seg)
            shown[(piece.param, piece.item)] = value
        query, copied = finish(segs, r, calm=True)
        for (name, item), value in shown.items():
            value = copied.get((name, item), value)
            if item >= 0:
                args[name][item] = value
            else:
                args[name] = value
        order = [m.param.name for m in tm.meanings]
        return query, {k: args[k] for k in order if k in args}, [f"example:{g.line}"]

    def _refill(self, tm: ToolModel, g: Given, slot: Slot, vals: Values, keep: bool):
        m = tm.meaning(slot.param)
        if m.item is not None:
            m = m.item
        old = g.arguments[slot.param]
        old = old[slot.item] if slot.item >= 0 else old
        ref = (slot.param, slot.item)
        if keep:
            copied = isinstance(old, str) and not m.param.enum and slot.text == old
            return Seg(slot.text, COPIED if copied else SHOWN, ref), old
        if m.param.enum:
            v = vals.rng.choice(m.param.enum)
            text = enum_words(v, m.param.enum)[0] if isinstance(v, str) else str(v)
            return Seg(text, SHOWN, ref), v
        s: Said = vals.draw(m, tm.tool.name)
        if isinstance(s.value, bool) or not isinstance(s.value, (int, float, str)):
            return Seg(slot.text, SHOWN, ref), old
        if isinstance(s.value, str):
            return Seg(s.text, COPIED if s.copied else SHOWN, ref), s.value
        text = f"{s.value:.2f}" if isinstance(s.value, float) and m.kind == "money" else str(s.value)
        if slot.text.replace(" ", "").replace("-", "").isalpha() and isinstance(s.value, int) and s.value >= 0:
            text = number_words(s.value)
        elif "," in slot.text and isinstance(s.value, int):
            text = f"{s.value:,}"
        return Seg(text, SHOWN, ref), s.value

    # ---------------------------------------------------------------- the model card

    def summary(self) -> dict:
        P = phrasings()
        frames: list = sum(P["frames"].values(), [])
        tools = {}
        for i, tm in enumerate(self.models):
            it = tm.intent
            objects = it.objects or [""]
            tools[tm.tool.name] = {
                "intent": f"{it.verb} {it.object}".strip(),
                "templates": {  # verbs x objects x sentence frames each split may use, and the user's own
                    "train": len(part(it.verbs, False)) * len(part(objects, False)) * len(part(frames, False))
                    + len(self.templates.get(i, [])),
                    "heldout": len(part(it.verbs, True)) * len(part(objects, True)) * len(part(frames, True)),
                },
                "verbs": {"train": part(it.verbs, False), "heldout": part(it.verbs, True)},
                "objects": it.objects,
                "parameters": {m.param.name: m.kind for m in tm.meanings},
                "examples": len(self.templates.get(i, [])),
                "neighbour_actions": self.neighbours[i],
            }
        return {
            "tools": len(self.tools),
            "seed": self.seed,
            "examples_given": {"calls": sum(1 for g in self.given if g.tool), "no_call": len(self.given_declines)},
            "no_call_share": NO_CALL,
            "frames": {"train": len(part(frames, False)), "heldout": len(part(frames, True))},
            "declines": {
                "chit_chat": {
                    "train": len(self.declines.pool("chit_chat", False)),
                    "heldout": len(self.declines.pool("chit_chat", True)),
                },
                "off_topic": {
                    "train": len(self.declines.pool("off_topic", False)),
                    "heldout": len(self.declines.pool("off_topic", True)),
                },
                "other_apps": {
                    "train": len(self.declines.other_apps[False]),
                    "heldout": len(self.declines.other_apps[True]),
                },
            },
            "per_tool": tools,
        }


def _texts(said: dict) -> list[str]:
    out = []
    for s in said.values():
        for x in s.items or [s]:
            if x.copied and isinstance(x.value, str):
                out.append(x.value)
    return out


def _arguments(tm: ToolModel, said: dict, copied: dict) -> dict:
    """The call's arguments in schema order: copied values as the request finally says them."""
    out: dict = {}
    for m in tm.meanings:
        name = m.param.name
        if name not in said:
            continue
        s = said[name]
        if s.items:
            out[name] = [
                copied.get((name, i), it.value) if it.copied or it.exact else it.value for i, it in enumerate(s.items)
            ]
        elif s.members:
            out[name] = {
                q.param.name: copied.get((f"{name}.{q.param.name}", -1), qs.value) if qs.copied else qs.value
                for q, qs in s.members
            }
        else:
            out[name] = copied.get((name, -1), s.value) if s.copied or s.exact else s.value
    return out


def _call_text(name: str, args: dict) -> str:
    return json.dumps({"name": name, "arguments": args}, ensure_ascii=False, separators=(",", ":"))
