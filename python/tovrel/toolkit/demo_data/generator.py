"""The demo Generator: one example at a time from the parts (tools, phrasings, values),
all drawn from one random stream in a fixed order; and the vocabulary corpus.
"""

from __future__ import annotations

import json
import random
import re
from dataclasses import dataclass

from .lists import POOLS, Family, _split_pool
from .phrasings import Phrasings
from .tools import Tools, camel
from .values import Values


@dataclass
class Example:
    query: str
    tools_json: str
    target: str  # compact JSON call with the snake-case tool name
    tool: str  # snake-case name of the called tool
    tool_names: list  # snake-case names of all tools offered, in order
    descriptions: list  # description of every tool offered, in order
    new_template: bool = False


class Generator(Values, Phrasings, Tools):
    """Examples of one split: the parts are the classes it is made of (values of the
    parameters, phrasings of the request, the tools offered); this class holds the state
    they share and puts an example together."""

    def __init__(
        self, seed: int = 0, split: str = "train", max_tools: int = 4, synthetic: float = 0.5, variety: int = 0
    ):
        assert split in ("train", "heldout")
        # wider phrasings and values, training only
        self.variety = variety if split == "train" else 0
        self.rng = random.Random(seed * 1000003 + (17 if split == "heldout" else 0))
        self.split = split
        self.max_tools = max_tools
        self.pools = {k: _split_pool(v, split) for k, v in POOLS.items()}
        # share of training values that are made up rather than taken from the pools
        self.synthetic = synthetic
        self._bag = sorted(
            {
                w
                for k, v in self.pools.items()
                if k not in ("domain", "unit_pair")
                for x in v
                for w in x.split()
                if w.isalpha()
            }
        )

    def _fill(self, fam: Family, template: str, param_style: str, form: bool) -> tuple[str, dict]:
        """The template with a value in every slot, and the call's arguments in the
        order of the tool's parameters."""
        r = self.rng
        ctx: dict = {}
        args = {}

        def fill(m):
            slot = m.group(1)
            sign = m.group(2)
            p = next(p for p in fam.params if p.name == slot)
            key = camel(p.name) if param_style == "camel" else p.name
            if p.kind == "boolean":
                val = sign == "+"
                args[key] = val
                words = p.true_words if val else p.false_words
                if form and r.random() < 0.3:
                    words = ("yes", "true") if val else ("no", "false")
                return r.choice(words)
            v, shown = self._value(p, ctx)
            args[key] = v
            return shown

        text = re.sub(r"\{(\w+)([+-]?)\}", fill, template)
        # key order follows the tool's parameter order
        order = [camel(p.name) if param_style == "camel" else p.name for p in fam.params]
        return text, {k: args[k] for k in order if k in args}

    def example(self) -> Example:
        """The next example."""
        r = self.rng
        n = min(r.choice([1, 1, 2, 2, 3, 4]), self.max_tools)
        fams = self._pick_tools(n)
        fam = fams[0]
        r.shuffle(fams)
        template, new_template = self._template(fam)
        opening, closing = self._edges(new_template)
        param_style = "camel" if r.random() < 0.25 else "snake"
        form = bool(self.variety) and r.random() < 0.25
        if form:
            template = self._form_template(fam, param_style)
        text, args = self._fill(fam, template, param_style, form)
        query = self._finish(opening, text, closing, template)
        tools_json = self._tools_json(fams, fam, param_style)
        target = json.dumps({"name": fam.name, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
        return Example(
            query=query,
            tools_json=tools_json,
            target=target,
            tool=fam.name,
            tool_names=[f.name for f in fams],
            descriptions=[f.desc for f in fams],
            new_template=new_template,
        )

    def examples(self, count: int) -> list[Example]:
        return [self.example() for _ in range(count)]


def corpus_texts(seed: int, count: int) -> list[str]:
    """Texts the vocabulary is trained on: requests, engine tools texts, target calls."""
    return corpus_of(Generator(seed, "train"), count)


def corpus_of(g, count: int) -> list[str]:
    """Request, engine tools text and target call of `count` examples of a generator."""
    from ..text_rules import engine_tools_text

    out = []
    for _ in range(count):
        e = g.example()
        out += [e.query, engine_tools_text(e.tools_json), e.target]
    return out
