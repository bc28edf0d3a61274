"""Loading a model and asking it for tool calls.

>>> import tovrel
>>> model = tovrel.load()                      # the bundled demo model
>>> def get_weather(city: str) -> str:
...     '''Get the weather forecast for a city.'''
...     return f"sunny in {city}"
>>> call = model.call("what's the weather in Oslo", [get_weather])
>>> call.name, call.arguments
('get_weather', {'city': 'Oslo'})
>>> call.text
'{"name":"get_weather","arguments":{"city":"Oslo"}}'
>>> call.invoke()
'sunny in Oslo'
>>> print(model.call("what's the weather in Oslo", [get_weather], tool_choice="none"))
None
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union, overload

from .bundled import resolve_model
from .offer import NameRestorer, Offer, make_offer
from .tools import TOOLS_VIEWS, Tools, ToolsLike, _Function, prepare_tools

if TYPE_CHECKING:  # pragma: no cover
    from . import _native

__all__ = [
    "Completion",
    "MalformedCall",
    "Model",
    "SchemaViolationWarning",
    "ToolCall",
    "ToolChoice",
    "ToolsDroppedWarning",
    "load",
    "model_folder",
]

#: ``"auto"`` (the model decides whether to call), ``"required"`` (a call),
#: ``"none"`` (no call), or one tool that must be called: its name, its
#: Python function, or ``{"type": "function", "function": {"name": ...}}``.
ToolChoice = Union[str, Mapping[str, Any], Callable[..., Any]]

_MODES = ("auto", "required", "none")
_CALL_HEAD = re.compile(r'\{"name":"(?:[^"\\]|\\.)*","arguments":')


class ToolsDroppedWarning(UserWarning):
    """The tools did not all fit the model's input: some whole tools were left out
    of the request (the message names them)."""


class SchemaViolationWarning(UserWarning):
    """A call breaks a keyword of its tool's parameter schema that decoding does not
    enforce (``not``, ``uniqueItems``, ``multipleOf``, ...), or holds a keyword that
    could not be checked, or names no offered tool (``strict=False``). The message
    and the call's ``violations`` name each one."""


class MalformedCall(ValueError):
    """The model wrote text that is not a tool call (possible only with ``strict=False``).

    ``text`` holds what it wrote."""

    def __init__(self, text: str, reason: str):
        shown = text if len(text) <= 200 else text[:200] + "..."
        super().__init__(f"the model wrote no valid tool call ({reason}): {shown}")
        self.text = text


@dataclass(frozen=True)
class ToolCall:
    """One tool call: the tool's name as the caller wrote it, the arguments,
    and the call as the model wrote it (``text``, compact JSON)."""

    name: str
    arguments: Dict[str, Any]
    text: str
    _function: Optional[_Function] = field(default=None, repr=False, compare=False)
    #: What the arguments break of the tool's parameter schema, as "<path>: <keyword>"
    #: (paths start at "arguments"), and keywords that could not be checked, as
    #: "<path>: <keyword> (not checked)"; empty for a call that fits its tool.
    #: Strict decoding enforces most keywords as the call is written; the rest are
    #: checked here once it is finished.
    violations: Tuple[str, ...] = field(default=(), repr=False, compare=False)

    @property
    def valid(self) -> bool:
        """Whether the call fits its tool's parameter schema, every keyword checked."""
        return not self.violations

    @property
    def arguments_json(self) -> str:
        """The arguments as JSON text, as the model wrote them.

        >>> ToolCall.parse('{"name":"f","arguments":{"x":1.50}}').arguments_json
        '{"x":1.50}'
        """
        m = _CALL_HEAD.match(self.text)
        if m is not None and self.text.endswith("}"):
            inner = self.text[m.end() : -1]
            try:
                if json.loads(inner) == self.arguments:
                    return inner
            except ValueError:
                pass
        return json.dumps(self.arguments, ensure_ascii=False, separators=(",", ":"))

    def invoke(self) -> Any:
        """Call the Python function this call names with its arguments (Enum
        values become members of their Enum) and return what it returns.

        Raises LookupError when the tool was not given as a Python function.
        """
        if self._function is None:
            raise LookupError(f"tool {self.name!r} was not given as a Python function")
        return self._function.invoke(self.arguments)

    @classmethod
    def parse(cls, text: str, tools: Optional[Tools] = None) -> "ToolCall":
        """The call written in ``text``; MalformedCall when it is not a JSON object
        with a string ``name`` and an object ``arguments``.

        >>> ToolCall.parse('{"name":"f","arguments":{"x":1}}')
        ToolCall(name='f', arguments={'x': 1}, text='{"name":"f","arguments":{"x":1}}')
        >>> ToolCall.parse('{"name":"f","arguments":{"x"}}')
        Traceback (most recent call last):
        ...
        tovrel.model.MalformedCall: the model wrote no valid tool call (not JSON): {"name":"f","arguments":{"x"}}
        """
        try:
            obj = json.loads(text)
        except ValueError:
            raise MalformedCall(text, "not JSON") from None
        if not isinstance(obj, dict) or not isinstance(obj.get("name"), str):
            raise MalformedCall(text, "no tool name")
        if not isinstance(obj.get("arguments"), dict):
            raise MalformedCall(text, "no arguments object")
        function = tools.functions.get(obj["name"]) if tools is not None else None
        return cls(obj["name"], obj["arguments"], text, function)


def _choice(tool_choice: ToolChoice, *tools: Tools) -> Tuple[str, Optional[str]]:
    """The engine's (tool_choice, forced_tool) for a ToolChoice; ValueError when a forced
    tool is not among the named ``tools``."""
    if isinstance(tool_choice, str):
        if tool_choice in _MODES:
            return tool_choice, None
        name = tool_choice
    elif isinstance(tool_choice, Mapping):
        inner = tool_choice.get("function") if tool_choice.get("type") == "function" else None
        named = inner.get("name") if isinstance(inner, Mapping) else None
        if not isinstance(named, str):
            raise ValueError("a tool_choice dict must be {'type': 'function', 'function': {'name': ...}}")
        name = named
    elif callable(tool_choice):
        name = getattr(tool_choice, "__name__", "")
    else:
        raise TypeError(
            f"tool_choice must be 'auto', 'required', 'none', a tool name, a tool_choice dict or "
            f"a Python function, not {type(tool_choice).__name__}"
        )
    for t in tools:
        if t.names and name not in t.names:
            raise ValueError(f"tool_choice names {name!r}, which is not among the tools ({', '.join(t.names)})")
    return "required", name


@dataclass(frozen=True)
class Completion:
    """One request's outcome with what the server reports of it (see :meth:`Model.complete`)."""

    #: the call, or None
    call: Optional[ToolCall]
    #: the call text (None for no call)
    text: Optional[str]
    #: "tool_calls" (a call), "stop" (no call) or "length" (a call cut short by the step limit: no call)
    finish: str
    #: encoder ids read (request, separator, tools text); 0 when the model did not run
    prompt_ids: int
    #: ids the model wrote
    generated_ids: int
    #: tools left out because they did not fit the model's input, and what to tell about it
    dropped: Tuple[str, ...] = ()
    note: Optional[str] = None
    #: what the call breaks of its tool's schema (see :attr:`ToolCall.violations`)
    violations: Tuple[str, ...] = ()


def _violations(text: str, offer: Offer) -> Tuple[str, ...]:
    """What the call in ``text`` (with the caller's tool name) breaks of its tool's schema in
    ``offer.json``; () for text that is not a call (parsing it reports that)."""
    from . import _native

    try:
        obj = json.loads(text)
    except ValueError:
        return ()
    if not isinstance(obj, dict) or not isinstance(obj.get("name"), str) or not isinstance(obj.get("arguments"), dict):
        return ()
    head = _CALL_HEAD.match(text)
    # the arguments as the model wrote them, so that numbers keep their digits
    arguments = text[head.end() : -1] if head is not None and text.endswith("}") else json.dumps(obj["arguments"])
    name = offer.engine_names.get(obj["name"], obj["name"])
    try:
        return tuple(_native.check_call(arguments, offer.json, name))
    except ValueError:
        return ("name: not one of the tools offered",)


def _warn_of(done: Completion) -> None:
    if done.note is not None:
        warnings.warn(done.note, ToolsDroppedWarning, stacklevel=3)
    if done.violations:
        name = done.call.name if done.call is not None else "the tool"
        message = f"the call of {name} does not fit its schema: {'; '.join(done.violations)}"
        warnings.warn(message, SchemaViolationWarning, stacklevel=3)


class Model:
    """A loaded model. Get one from :func:`tovrel.load`.

    Calls from several Python threads run at once: the model's scheduler (one
    thread, started by the first call) decodes every call under way together,
    a step at a time, each weight read once per step for all of them (at most
    :attr:`max_batch` at once; more wait their turn in order of arrival), and
    each call gets the answer it gets alone. The calling thread waits with the
    interpreter lock released and runs its own ``on_token`` callback (with the
    lock held). ``threads``: the threads the model's work is split over."""

    def __init__(
        self,
        engine: "_native.Engine",
        path: Optional[str] = None,
        tools_view: str = "full",
        threads: int = 1,
        tool_first: int = 0,
    ):
        self._engine = engine
        #: From how many tools offered the model picks the tool first (0: never). The
        #: retrieval head ranks the tools and the call may name only the top one; the
        #: model still decides alone whether to make a call at all. See :func:`load`.
        self.tool_first = tool_first if engine.contrastive_dim() > 0 else 0
        #: The threads the model's work is split over (its own pool when above 1).
        self.threads = threads
        #: The model folder, or None when loaded from bytes.
        self.path = path
        #: What the model reads of the tools: "full" (the tools text), "names" or "brief"
        #: (a shorter view: a model fitted to its tools, see ``python -m tovrel fit``).
        self.tools_view = tools_view
        config = engine.config()
        self._max_enc_len = int(config["max_enc_len"])
        self._max_dec_len = int(config["max_dec_len"])

    @property
    def max_batch(self) -> int:
        """The most calls (from any threads) the model decodes together (default 16)."""
        return int(self._engine.max_batch())

    @max_batch.setter
    def max_batch(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"max_batch must be an int, not {type(value).__name__}")
        self._engine.set_max_batch(value)

    def call(
        self,
        query: str,
        tools: Union[ToolsLike, Tools],
        *,
        tool_choice: ToolChoice = "auto",
        strict: bool = True,
        on_token: Optional[Callable[[int, str], object]] = None,
        max_tokens: Optional[int] = None,
    ) -> Optional[ToolCall]:
        """The tool call for ``query``, or None when the model makes no call.

        ``tools``: a JSON text, or a list of tool dicts and Python functions
        (see :mod:`tovrel.tools`). With ``strict`` (the default) the call always
        names one of the tools and its arguments fit that tool's parameter
        schema; a call that does not end within the model's step limit (or
        ``max_tokens`` tokens) is None too, also with
        ``tool_choice="required"``. ``strict=False`` lets the model write
        freely, and text that is not a call raises :class:`MalformedCall`.
        ``on_token(token_id, piece)`` is called for every token the model
        writes, with the tool's name as the caller wrote it (what it raises
        is ignored, except KeyboardInterrupt, which stops the call).

        When the request and the tools are longer than the model's input, whole
        tools are left out (the best ranked for the request are kept when the
        model has a retrieval head, else the first) and a
        :class:`ToolsDroppedWarning` names them.

        Every finished call is checked against every keyword of its tool's
        schema, also those that strict decoding leaves unenforced (``not``,
        ``uniqueItems``, ``multipleOf`` and the others listed in
        :mod:`tovrel._native`): a call that breaks one is still returned, with
        ``call.violations`` naming what it breaks, and a
        :class:`SchemaViolationWarning` says so.

        Raises ValueError for an empty query, an unknown ``tool_choice`` or
        forced tool, and (strict only) for a tools text that is not JSON.
        """
        done = self.complete(
            query, tools, tool_choice=tool_choice, strict=strict, on_token=on_token, max_tokens=max_tokens
        )
        _warn_of(done)
        return done.call

    def call_text(
        self,
        query: str,
        tools: Union[ToolsLike, Tools],
        *,
        tool_choice: ToolChoice = "auto",
        strict: bool = True,
        on_token: Optional[Callable[[int, str], object]] = None,
    ) -> Optional[str]:
        """Like :meth:`call`, but the call text as the model wrote it (unchecked), or None for no call."""
        done = self.complete(query, tools, tool_choice=tool_choice, strict=strict, on_token=on_token, parse=False)
        if done.note is not None:
            warnings.warn(done.note, ToolsDroppedWarning, stacklevel=2)
        return done.text

    def complete(
        self,
        query: str,
        tools: Union[ToolsLike, Tools],
        *,
        tool_choice: ToolChoice = "auto",
        strict: bool = True,
        on_token: Optional[Callable[[int, str], object]] = None,
        max_tokens: Optional[int] = None,
        parse: bool = True,
        on_dropped: Optional[Callable[[Tuple[str, ...], str], object]] = None,
        cancel: Optional[Any] = None,
    ) -> Completion:
        """:meth:`call` with what a server reports: why it ended, the ids read and
        written, the tools left out (no warning is given here; ``on_dropped(names,
        note)`` hears of them before the model runs). ``parse=False`` leaves
        ``call`` None and the text unchecked. ``cancel``: a flag with ``is_set()``
        (a :class:`threading.Event`); once it is set the call leaves the model
        within a few milliseconds and raises ``tovrel._native.Cancelled``."""
        if not isinstance(query, str):
            raise TypeError(f"query must be a str, not {type(query).__name__}")
        if not query.strip():
            raise ValueError("the query is empty")
        if max_tokens is not None and (isinstance(max_tokens, bool) or not isinstance(max_tokens, int)):
            raise TypeError(f"max_tokens must be an int, not {type(max_tokens).__name__}")
        if max_tokens is not None and max_tokens < 1:
            raise ValueError(f"max_tokens must be at least 1, not {max_tokens}")
        prepared = prepare_tools(tools)
        mode, forced = _choice(tool_choice, prepared)
        if mode == "none":
            return Completion(None, None, "stop", 0, 0)
        if strict and prepared.objects is None:
            raise ValueError("the tools are not valid JSON (strict calls need a JSON tools text)")
        offer = make_offer(self._engine, self._max_enc_len, query, prepared, forced, self.tools_view)
        if offer.note is not None and on_dropped is not None:
            on_dropped(offer.dropped, offer.note)
        if mode == "auto" and strict:
            offer = self._picked_first(query, prepared, offer)
        engine_forced = None if forced is None else offer.engine_names.get(forced, forced)
        restorer = NameRestorer(offer, on_token)
        text = self._engine.call(
            query, offer.json, mode, engine_forced, strict, restorer, max_tokens, offer.encoder_tools, cancel
        )
        restorer.flush()
        return self._finish(offer, prepared, restorer, text, max_tokens, parse)

    def _finish(
        self,
        offer: Offer,
        prepared: Tools,
        restorer: NameRestorer,
        text: Optional[str],
        max_tokens: Optional[int],
        parse: bool,
    ) -> Completion:
        """The Completion of the engine's call text for ``offer``, its pieces followed by ``restorer``."""
        if text is not None:
            text = restorer.text(text)
        limit = self._max_dec_len if max_tokens is None else min(max_tokens, self._max_dec_len)
        finish = "tool_calls" if text is not None else "length" if restorer.count >= limit else "stop"
        violations = _violations(text, offer) if text is not None and prepared.objects is not None else ()
        call = ToolCall.parse(text, prepared) if text is not None and parse else None
        if call is not None and violations:
            call = dataclasses.replace(call, violations=violations)
        return Completion(call, text, finish, offer.prompt_ids, restorer.count, offer.dropped, offer.note, violations)

    @overload
    def call_batch(
        self,
        requests: Sequence[Tuple[str, Union[ToolsLike, Tools]]],
        tools: None = None,
        *,
        tool_choice: ToolChoice = "auto",
        strict: bool = True,
    ) -> List[Optional[ToolCall]]: ...

    @overload
    def call_batch(
        self,
        requests: Sequence[str],
        tools: Union[ToolsLike, Tools],
        *,
        tool_choice: ToolChoice = "auto",
        strict: bool = True,
    ) -> List[Optional[ToolCall]]: ...

    def call_batch(
        self, requests: Sequence[Any], tools: Any = None, *, tool_choice: ToolChoice = "auto", strict: bool = True
    ) -> List[Optional[ToolCall]]:
        """:meth:`call` for many requests: ``(query, tools)`` pairs, or queries
        sharing ``tools``. Results come in the order of the requests; the first
        text that is not a call (``strict=False`` only) raises MalformedCall.

        >>> import tovrel
        >>> tools = '[{"name": "get_weather", "parameters": {"properties": {"city": {"type": "string"}}}}]'
        >>> [c.arguments for c in tovrel.load().call_batch(["weather in Rome", "weather in Lima"], tools)]
        [{'city': 'Rome'}, {'city': 'Lima'}]
        """
        if isinstance(requests, (str, bytes)):
            raise TypeError("requests must be a list of queries or of (query, tools) pairs")
        if tools is not None:
            shared = prepare_tools(tools)
            pairs = [(q, shared) for q in requests]
        else:
            pairs = []
            for r in requests:
                if not (isinstance(r, tuple) and len(r) == 2):
                    raise TypeError("without tools, every request must be a (query, tools) pair")
                pairs.append((r[0], prepare_tools(r[1])))
        mode, forced = _choice(tool_choice, *(t for _, t in pairs))
        for q, t in pairs:  # every request is checked before any runs
            if not isinstance(q, str):
                raise TypeError(f"query must be a str, not {type(q).__name__}")
            if not q.strip():
                raise ValueError("the query is empty")
            if strict and t.objects is None and tool_choice != "none":
                raise ValueError("the tools are not valid JSON (strict calls need a JSON tools text)")
        if mode == "none":
            return [None] * len(pairs)
        offers = [make_offer(self._engine, self._max_enc_len, q, t, forced, self.tools_view) for q, t in pairs]
        if mode == "auto" and strict:
            offers = [self._picked_first(q, t, o) for (q, t), o in zip(pairs, offers)]
        engine_forced = {None if forced is None else o.engine_names.get(forced, forced) for o in offers}
        if len(engine_forced) > 1:  # one forced name per batch: names kept apart differ per request
            return [self._complete_one(q, t, tool_choice, strict) for q, t in pairs]
        # Decoded together: each answer is the one the request gets alone.
        results = self._engine.call_batch(
            [(q, o.json) for (q, _), o in zip(pairs, offers)],
            mode,
            engine_forced.pop(),
            strict,
            [o.json if o.encoder_tools is None else o.encoder_tools for o in offers],
            details=True,
        )
        calls = []
        for (_, prepared), offer, (text, written, count) in zip(pairs, offers, results):
            done = self._finish(offer, prepared, NameRestorer.replay(offer, written, count), text, None, True)
            _warn_of(done)
            calls.append(done.call)
        return calls

    def _picked_first(self, query: str, prepared: Tools, offer: Offer) -> Offer:
        """``offer`` with the tool picked first (see ``tool_first``): the call's grammar
        holds only the tool the retrieval head ranks first while the encoder reads every
        tool as before, so the model's choice between a call and none is the same as
        without, and a call names the top-ranked tool."""
        if not self.tool_first or prepared.objects is None:
            return offer
        try:
            listed = json.loads(offer.json)
        except ValueError:
            return offer
        if isinstance(listed, dict):
            listed = listed.get("tools")
        if not isinstance(listed, list):
            return offer
        index = {offer.engine_names.get(n, n): i for i, n in enumerate(prepared.names)}
        kept = []  # (position in the offer's list, the tool's place in prepared)
        for at, obj in enumerate(listed):
            inner = obj.get("function", obj) if isinstance(obj, dict) and obj.get("type") == "function" else obj
            name = inner.get("name") if isinstance(inner, dict) else None
            if isinstance(name, str) and name in index:
                kept.append((at, index[name]))
        if len(kept) < max(2, self.tool_first):
            return offer
        ranked = self._engine.retrieve_tools(query, [prepared.descriptions[i] for _, i in kept], 1)
        if not ranked:
            return offer
        only = json.dumps([listed[kept[ranked[0][0]][0]]], ensure_ascii=False)
        read = offer.json if offer.encoder_tools is None else offer.encoder_tools
        return dataclasses.replace(offer, json=only, encoder_tools=read)

    def _complete_one(self, query: str, tools: Tools, tool_choice: ToolChoice, strict: bool) -> Optional[ToolCall]:
        done = self.complete(query, tools, tool_choice=tool_choice, strict=strict)
        _warn_of(done)
        return done.call

    def retrieve(self, query: str, tools: Union[ToolsLike, Tools], top_k: int = 5) -> List[Tuple[str, float]]:
        """The ``top_k`` tools most related to ``query`` by their descriptions, as
        (name, score) pairs, best first. Raises ValueError when the model has no
        retrieval head or the tools are not readable JSON."""
        prepared = prepare_tools(tools)
        if self._engine.contrastive_dim() == 0:
            raise ValueError("this model has no retrieval head")
        if not prepared.names:
            raise ValueError("no tools to rank (tools must be JSON tools with names)")
        ranked = self._engine.retrieve_tools(query, list(prepared.descriptions), top_k)
        return [(prepared.names[i], score) for i, score in ranked]

    def tokenize(self, text: str) -> List[int]:
        """The token ids of ``text``."""
        return list(self._engine.tokenize(text))

    def config(self) -> Dict[str, Union[int, float, bool, str]]:
        """The model's hyper-parameters as the engine read them."""
        return dict(self._engine.config())


def model_folder(path: Optional[Union[str, "os.PathLike[str]"]] = None) -> str:
    """The model folder ``path`` (the default bundled model's when None, a bundled model's
    when it is one of their names: "general", "demo"); FileNotFoundError when it is
    missing or lacks ``model.safetensors`` or ``vocab.txt``."""
    folder = resolve_model(None if path is None else os.fspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no model folder: {folder}")
    missing = [n for n in ("model.safetensors", "vocab.txt") if not os.path.isfile(os.path.join(folder, n))]
    if missing:
        raise FileNotFoundError(f"not a model folder: {folder} (missing {' and '.join(missing)})")
    return folder


def load(
    path: Optional[Union[str, "os.PathLike[str]"]] = None,
    *,
    weights: Optional[Union[str, "os.PathLike[str]"]] = None,
    vocab: Optional[Union[str, "os.PathLike[str]"]] = None,
    threads: Optional[int] = None,
    tool_first: Optional[int] = None,
) -> Model:
    """Load a model: the bundled demo model by default, a folder holding
    ``model.safetensors`` and ``vocab.txt``, or the two files by path.
    ``threads``: the threads one call's work is split over (default: the cores
    this process may use); the answers are the same for every count.
    ``tool_first``: from how many tools offered the tool is picked first: the
    model's retrieval head ranks them and a call names the top-ranked one,
    while the model alone decides whether to call at all (0: never; default:
    what the model folder's model.json says, else 0). It applies to calls with
    ``tool_choice="auto"`` and strict decoding.

    Raises FileNotFoundError for a missing folder or file and OSError for
    files the engine cannot read.

    >>> import tovrel
    >>> tovrel.load("/nonexistent")
    Traceback (most recent call last):
    ...
    FileNotFoundError: no model folder: /nonexistent
    """
    folder: Optional[str] = None
    if weights is not None or vocab is not None:
        if path is not None or weights is None or vocab is None:
            raise TypeError("pass either a model folder or both weights= and vocab=")
        weights_path, vocab_path = os.fspath(weights), os.fspath(vocab)
        for f in (weights_path, vocab_path):
            if not os.path.isfile(f):
                raise FileNotFoundError(f"no such file: {f}")
    else:
        folder = model_folder(path)
        weights_path, vocab_path = os.path.join(folder, "model.safetensors"), os.path.join(folder, "vocab.txt")
    if threads is None:
        threads = default_threads()
    elif isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    elif not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"threads must be between 1 and {MAX_THREADS}, not {threads}")
    from . import _native

    try:
        engine = _native.Engine.load(weights_path, vocab_path, threads=threads)
    except OSError as e:
        raise OSError(f"cannot load {weights_path}: {e}") from None
    settings = _settings(folder)
    if tool_first is None:
        tool_first = settings.get("tool_first", 0)
    elif isinstance(tool_first, bool) or not isinstance(tool_first, int) or tool_first < 0:
        raise ValueError(f"tool_first must be a whole number of tools (0: never), not {tool_first!r}")
    return Model(engine, folder, settings.get("tools_view", "full"), threads, tool_first)


#: The most threads a model's pool may have.
MAX_THREADS = 256


def default_threads() -> int:
    """The cores this process may run on (its CPU affinity), at most MAX_THREADS."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # not on Linux
        count = os.cpu_count() or 1
    return max(1, min(count, MAX_THREADS))


MODEL_SETTINGS = "model.json"
_VIEWS = TOOLS_VIEWS


def _settings(folder: Optional[str]) -> Dict[str, Any]:
    """What a model folder's model.json says of how to call the model (``tools_view``:
    "full", "names" or "brief"); {} without one. OSError for one that cannot be read."""
    if folder is None or not os.path.isfile(os.path.join(folder, MODEL_SETTINGS)):
        return {}
    path = os.path.join(folder, MODEL_SETTINGS)
    try:
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError) as e:
        raise OSError(f"cannot read {path}: {e}") from None
    if not isinstance(settings, dict) or settings.get("tools_view", "full") not in _VIEWS:
        raise OSError(f"cannot read {path}: tools_view must be one of {', '.join(_VIEWS)}")
    first = settings.get("tool_first", 0)
    if isinstance(first, bool) or not isinstance(first, int) or first < 0:
        raise OSError(f"cannot read {path}: tool_first must be a whole number of tools")
    return settings
