"""What the engine is offered for one request, and its answer read back.

The caller's tools reach the engine rewritten in four ways, each undone or
reported on the way back:

- Tools whose names are the same in snake case (``search`` and ``Search``,
  ``get_weather`` and ``getWeather``) are kept apart: a later one gets a suffix
  (``Search_2``) before the engine sees it, and the call's name is mapped back
  to the caller's.
- A tool without parameters (no ``parameters``, ``{}``, ``null`` or
  ``{"type": "object"}`` alone) is offered as taking no arguments, so a strict
  call of it is ``{}``. A tool's ``name`` comes first in its object.
- When the request and the tools text are longer than the model's input, whole
  tools are dropped: with a retrieval head the tools are ranked by the request
  and the best that fit are kept, else the first that fit in the listed order
  (a forced tool always stays). The engine alone would cut the text wherever
  the input ends, and offer a tool cut in half.
- Only the call's own name is written back as the caller wrote it; text inside
  the arguments stays as the model wrote it (the engine's own restoring would
  rewrite every ``"name":"<a tool's snake name>"`` member in it).

Tools given as a text that is not JSON (allowed only with ``strict=False``)
are passed on as written, and names come back as the engine restores them.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from .tools import Tools, view_text

if TYPE_CHECKING:  # pragma: no cover
    from . import _native

__all__ = ["Offer", "NameRestorer", "make_offer"]

# The call's own name member, at the first brace of what the model wrote.
_HEAD = re.compile(r'\{"name":"((?:[^"\\]|\\.)*)"')
_OPEN = '{"name":"'


def _dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _takes_no_arguments(parameters: Any) -> bool:
    return parameters is None or parameters == {} or parameters == {"type": "object"}


@dataclass(frozen=True)
class Offer:
    """The tools text the engine reads for one request and how to read its answer."""

    json: str
    #: snake-case name the model writes -> the caller's name (empty: the engine restores names)
    names: Mapping[str, str] = field(default_factory=dict)
    #: the caller's name -> the name in ``json`` (differs only for names kept apart)
    engine_names: Mapping[str, str] = field(default_factory=dict)
    #: tools left out because the input is too short for them, by the caller's name
    dropped: Tuple[str, ...] = ()
    #: the encoder ids of the request (query, separator, tools text)
    prompt_ids: int = 0
    #: what to tell the caller about the dropped tools
    note: Optional[str] = None
    #: the text the encoder reads instead of ``json`` (a model that reads tools by name), or None
    encoder_tools: Optional[str] = None


def _entries(tools: Tools) -> List[Tuple[str, Dict[str, Any]]]:
    """(caller's name, tool object as the engine gets it) for every named tool, in order."""
    out: List[Tuple[str, Dict[str, Any]]] = []
    for obj in tools.objects or ():
        wrapped = obj.get("type") == "function" and isinstance(obj.get("function"), Mapping)
        inner = dict(obj["function"] if wrapped else obj)
        name = inner.get("name")
        if not isinstance(name, str):
            continue
        if _takes_no_arguments(inner.get("parameters")):
            inner["parameters"] = {"type": "object", "properties": {}}
        # The name first: the engine's tools scanner takes the first "name" member of a
        # tool as its name, and a parameter's schema may hold one before the tool's own.
        inner = {"name": name, **{k: v for k, v in inner.items() if k != "name"}}
        out.append((name, {**obj, "function": inner} if wrapped else inner))
    return out


def _rename_apart(entries: List[Tuple[str, Dict[str, Any]]]) -> Dict[str, str]:
    """The caller's name -> engine name: a name whose snake case an earlier, different
    name already has gets the first suffix _2, _3, ... that makes its snake case unused."""
    from . import _native  # the compiled engine, imported when first needed

    snakes = {n: _native.snake_case(n) for n, _ in entries}
    used = set(snakes.values())
    owner: Dict[str, str] = {}
    engine: Dict[str, str] = {}
    for name, _ in entries:
        if name in engine:
            continue
        snake = snakes[name]
        if owner.setdefault(snake, name) == name:
            engine[name] = name
            continue
        k = 2
        while _native.snake_case(f"{name}_{k}") in used:
            k += 1
        engine[name] = f"{name}_{k}"
        used.add(_native.snake_case(engine[name]))
    return engine


def _with_name(obj: Dict[str, Any], name: str) -> Dict[str, Any]:
    if obj.get("type") == "function" and isinstance(obj.get("function"), Mapping):
        return {**obj, "function": {**obj["function"], "name": name}}
    return {**obj, "name": name}


def make_offer(
    engine: "_native.Engine",
    max_enc_len: int,
    query: str,
    tools: Tools,
    forced: Optional[str] = None,
    view: str = "full",
) -> Offer:
    """The offer for ``query`` with ``tools``; ``forced`` (a caller's tool name) always stays.
    ``view``: what the model reads of the tools (see tovrel.tools.TOOLS_VIEWS); a fitted
    model reads a shorter view, and tools are dropped only when that view does not fit.

    ValueError when the forced tool alone does not fit the model's input."""
    from . import _native

    def ids(text: str) -> int:
        return len(engine.tokenize(text))

    query_ids = min(ids(query), max(max_enc_len - 2, 0))
    room = max(max_enc_len - query_ids - 1, 0)
    if tools.objects is None:  # a text that is not JSON: as written
        tool_ids = ids(_native.model_tools_text(tools.json))
        return Offer(tools.json, prompt_ids=query_ids + 1 + min(tool_ids, room))

    entries = _entries(tools)
    engine_names = _rename_apart(entries)
    objs = [_with_name(obj, engine_names[name]) for name, obj in entries]
    names = {_native.snake_case(engine_names[n]): n for n, _ in reversed(entries)}

    def read(kept: Sequence[int]) -> Optional[str]:
        """What the encoder reads instead of the offered text, or None when it reads that."""
        if view == "full":
            return None
        return view_text([(engine_names[entries[i][0]], entries[i][1]) for i in sorted(kept)], view)

    def size(kept: Sequence[int]) -> int:
        shown = read(kept)
        return ids(_native.model_tools_text(shown if shown is not None else _dumps([objs[i] for i in sorted(kept)])))

    everything = list(range(len(objs)))
    total = size(everything)
    if total <= room:
        return Offer(_dumps(objs), names, engine_names, (), query_ids + 1 + total, encoder_tools=read(everything))

    # Too long: keep whole tools, the preferred first, while they fit.
    ranked = engine.contrastive_dim() > 0 and bool(objs)
    if ranked:
        descriptions = [tools.descriptions[tools.names.index(n)] for n, _ in entries]
        order = [i for i, _ in engine.retrieve_tools(query, descriptions, len(objs))]
    else:
        order = list(everything)
    pinned = [i for i, (n, _) in enumerate(entries) if n == forced][:1]
    order = pinned + [i for i in order if i not in pinned]
    empty = size([])
    kept: List[int] = []
    used = empty
    for i in order:
        cost = size([i]) - empty + 1  # the tool and its comma, near enough; checked below
        if used + cost <= room or i in pinned:
            kept.append(i)
            used += cost
    exact = size(kept)
    while exact > room and len(kept) > len(pinned):
        kept.pop()
        exact = size(kept)
    if exact > room:
        raise ValueError(
            f"tool {forced!r} does not fit the model's input: the request and the tool take "
            f"{query_ids + 1 + exact} ids, the model reads {max_enc_len}"
        )
    dropped = tuple(entries[i][0] for i in everything if i not in kept)
    shown = ", ".join(dropped[:10]) + (f" and {len(dropped) - 10} more" if len(dropped) > 10 else "")
    note = (
        f"the tools take {total} ids but only {room} fit the model's input after the request: "
        f"kept {len(kept)} of {len(objs)} whole tools "
        f"({'the best ranked for the request' if ranked else 'the first in order'}), dropped {shown}"
    )
    return Offer(
        _dumps([objs[i] for i in sorted(kept)]),
        names,
        engine_names,
        dropped,
        query_ids + 1 + exact,
        note,
        read(kept),
    )


class NameRestorer:
    """Follows the pieces the model writes (as an ``on_token`` callback) and
    passes them on to ``on_token`` with the call's own tool name as the caller
    wrote it: the pieces up to the end of the name are held back until the name
    is complete, then each goes on with its part of the caller's name (the first
    piece of the name carries all of it, the others none of it)."""

    def __init__(self, offer: Offer, on_token: Optional[Callable[[int, str], object]] = None):
        self._offer = offer
        self._on_token = on_token
        self.raw = ""  # everything the model wrote
        self.count = 0  # tokens written
        self._held: List[Tuple[int, int, int]] = []  # (id, start, end) in raw
        self._passing = False

    def caller_name(self, written: str) -> str:
        """The caller's name for a name body as the model wrote it (JSON string body)."""
        from . import _native

        try:
            snake = json.loads('"' + written + '"')
        except ValueError:
            return written
        found = self._offer.names.get(snake)
        if found is not None:
            return json.dumps(found, ensure_ascii=False)[1:-1]
        m = _HEAD.match(_native.restore_tool_names(_OPEN + written + '"}', self._offer.json))
        return m.group(1) if m else written

    def __call__(self, token_id: int, piece: str) -> None:
        self.count += 1
        start = len(self.raw)
        self.raw += piece
        if self._passing:
            self._emit(token_id, piece)
            return
        self._held.append((token_id, start, len(self.raw)))
        brace = self.raw.find("{")
        if brace < 0:
            return
        m = _HEAD.match(self.raw, brace)
        if m is not None:
            self._release(m.start(1), m.end(1), self.caller_name(m.group(1)))
        elif not _OPEN.startswith(self.raw[brace : brace + len(_OPEN)]):
            self._release(0, 0, "")

    def _release(self, s: int, e: int, name: str) -> None:
        self._passing = True
        for token_id, a, b in self._held:
            text = self.raw[a : min(b, s)] if a < s else ""
            if a <= s < b and e > s:
                text += name
            if b > e:
                text += self.raw[max(a, e) : b]
            self._emit(token_id, text)
        self._held = []

    def _emit(self, token_id: int, piece: str) -> None:
        if self._on_token is None:
            return
        try:
            self._on_token(token_id, piece)
        except KeyboardInterrupt:
            raise
        except Exception:  # what the caller's callback raises is dropped, as the engine drops it
            pass

    @classmethod
    def replay(cls, offer: Offer, written: str, count: int) -> "NameRestorer":
        """A restorer that has followed a whole call: ``written`` is the text of its
        ``count`` pieces, joined (what a batch reports of each request)."""
        restorer = cls(offer)
        restorer.raw, restorer.count = written, count
        return restorer

    def flush(self) -> None:
        """Passes on what is still held (a call that never named its tool)."""
        if not self._passing:
            self._release(0, 0, "")

    def text(self, engine_text: str) -> str:
        """The call text with only the call's own name written back, given the engine's
        text (every name written back); the engine's text when the pieces do not lead to it."""
        from . import _native

        brace = self.raw.find("{")
        if brace < 0 or _native.restore_tool_names(self.raw[brace:], self._offer.json) != engine_text:
            return engine_text
        m = _HEAD.match(self.raw, brace)
        if m is None:
            return engine_text
        return self.raw[brace : m.start(1)] + self.caller_name(m.group(1)) + self.raw[m.end(1) :]
