"""ToolGen: one example at a time from the parts (tools, values, phrasings, declines,
noise), all drawn from one random stream in a fixed order; and the training stream,
made example by example so that any process can make any share of it.
"""

from __future__ import annotations

import json
import random
from dataclasses import dataclass, field

from .declines import Declines
from .tools import Tool, split_tools
from .values import common_words, pool


@dataclass
class Example:
    query: str
    tools_json: str
    target: str  # the call as the model writes it ("" for no call)
    call: str  # the call with the tool name as written ("" for no call)
    tool: str  # snake-case name of the called tool ("" for no call)
    tool_names: list  # snake-case names of all tools offered, in order
    descriptions: list  # description of every tool offered, in order
    schemas: list  # the parameters of every tool offered as a standard JSON schema
    new_template: bool = False
    kind: str = "call"  # call, chit_chat, off_topic, not_offered
    asked: str = ""  # key of the tool the request asks for (domain/object/verb), "" for chit-chat
    keys: list = field(default_factory=list)  # key of every tool offered, in order


_TOOL_COUNTS = range(1, 9)
_TOOL_WEIGHTS = [30, 20, 15, 10, 8, 7, 5, 5]


def stream_tools(seed: int, index: int) -> int:
    """How many tools example `index` of training stream `seed` offers. Drawn apart from
    the example, so that a batch can gather requests of similar length before any of
    them is made."""
    return random.Random(f"toolgen/{seed}/{index}").choices(_TOOL_COUNTS, _TOOL_WEIGHTS)[0]


def stream_example(seed: int, index: int) -> Example:
    """Example `index` of training stream `seed`, made on its own: any process can make
    any share of a batch, and the stream is the same however it is shared out."""
    return ToolGen(seed * 10**12 + index, "train").example(tools=stream_tools(seed, index))


class ToolGen(Declines):
    """Examples of one split. The parts are classes that each inherit the parts they draw
    on: Values and Noise; Tools (Values); Phrasings (Values, Noise); Declines (Tools,
    Phrasings); this class adds the state they share and puts an example together."""

    def __init__(self, seed: int = 0, split: str = "train", max_tools: int = 8, no_call: float = 0.12):
        assert split in ("train", "heldout")
        self.split = split
        self.rng = random.Random(seed * 1000003 + (29 if split == "heldout" else 5))
        self.max_tools = max_tools
        self.no_call = no_call
        self.own, self.others = split_tools(split)
        self.words = pool("word", split)
        self.all_words = common_words() if split == "heldout" else self.words

    def _call(self, target: Tool, entry, n: int, new: bool) -> tuple[list, str, str, str]:
        """(tools offered, query, call, target text) of a request for `target`."""
        offered = self._pick_tools(target, entry, n, False)
        segs, args, params = self._request(target, new)
        query, args = self._finish(segs, args, params)
        order = [p.name for p in target.params]
        args = {k: args[k] for k in order if k in args}
        call = json.dumps({"name": target.name, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
        tgt = json.dumps({"name": target.snake, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
        return offered, query, call, tgt

    def example(self, tools: int = 0) -> Example:
        """The next example; `tools` fixes how many tools it offers (else drawn)."""
        r = self.rng
        new = self.split == "heldout" and r.random() < 0.5
        n = tools or min(self.max_tools, r.choices(_TOOL_COUNTS, _TOOL_WEIGHTS)[0])
        k = r.random()
        kind = "call"
        if k < self.no_call:
            kind = r.choice(["chit_chat", "off_topic", "not_offered"])
        abstract = r.random() < 0.2
        entry = ("any" if self.split == "heldout" else "train") if abstract else r.choice(self.own)
        if abstract and self.split == "heldout":
            entry = "held"
        target = self._tool(entry, abstract=abstract)
        if abstract:
            entry = None
        if kind == "call":
            offered, query, call, tgt = self._call(target, entry, n, new)
            tool = target.snake
        else:
            offered, query = self._decline(kind, target, entry, n, new)
            call = tgt = tool = ""
        tools_json = self._tools_json(offered)
        return Example(
            query=query,
            tools_json=tools_json,
            target=tgt,
            call=call,
            tool=tool,
            tool_names=[t.snake for t in offered],
            descriptions=[t.desc for t in offered],
            schemas=[self.standard_schema(t) for t in offered],
            new_template=new,
            kind=kind,
            asked=target.key if kind in ("call", "not_offered") else "",
            keys=[t.key for t in offered],
        )

    def examples(self, count: int) -> list[Example]:
        return [self.example() for _ in range(count)]


def corpus_texts(seed: int, count: int) -> list[str]:
    """Texts the vocabulary is trained on: requests, engine tools texts, target calls."""
    from ..demo_data import corpus_of

    return corpus_of(ToolGen(seed, "train"), count)
