"""One conversation turn, read from either API, and the reply the model gives to it.

The query is the text of the last user message; system and developer messages
and every earlier turn are not read (the model answers one request at a time
and has no chat ability). What follows that user message decides the reply:

- nothing, or assistant messages without tool results: the model is asked for
  a call (at most one call per reply);
- tool results (``tool`` messages, ``function_call_output`` items): the turn
  has been answered, and the reply is a final assistant message whose content
  is the results' text, one result per line. With ``tool_choice`` "required"
  the model is asked again, offered only the tools not yet called in this turn
  (a forced tool is asked for once per turn); when none is left, or with
  "auto" and "none", the reply is the final message.

An output format (``response_format`` / ``text.format``) is decoded like a forced
call of a tool whose parameters are the schema, and the arguments become the
content: when no tools are offered, when the model makes no call, and for the
final message (then from the request and the results' text).
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

from ..model import Completion, Model, ToolCall
from ..tools import Tools, prepare_tools

_CALL_HEAD = re.compile(r'\{"name":"(?:[^"\\]|\\.)*","arguments":')


class BadRequest(Exception):
    """A request the server refuses, with the field at fault."""

    def __init__(self, message: str, param: Optional[str] = None, code: Optional[str] = None):
        super().__init__(message)
        self.message, self.param, self.code = message, param, code


@dataclass(frozen=True)
class OutputFormat:
    """A JSON reply the caller asked for: an object following ``schema``."""

    name: str
    schema: Dict[str, Any]
    description: Optional[str] = None


@dataclass(frozen=True)
class Turn:
    query: str
    tools: Tools
    #: "auto", "required", "none", or {"type": "function", "function": {"name": ...}}
    tool_choice: Union[str, Dict[str, Any]]
    #: the tool results answering the query; None while it is not answered
    results: Optional[Tuple[str, ...]] = None
    #: the tools called in this turn, by name
    called: Tuple[str, ...] = ()
    output_format: Optional[OutputFormat] = None
    max_tokens: Optional[int] = None
    #: the model id the request named (None: not named)
    model: Optional[str] = None
    stream: bool = False


@dataclass(frozen=True)
class Reply:
    """What the model answers: a call, or content (``""`` for nothing to say)."""

    call: Optional[ToolCall]
    content: Optional[str]
    finish: str  # "tool_calls", "stop" or "length"
    prompt_ids: int = 0
    generated_ids: int = 0
    dropped: Tuple[str, ...] = ()
    #: where the content came from: "model", "results" or "none" (for the request log)
    source: str = "model"
    #: what the call (or the structured content) breaks of its schema
    violations: Tuple[str, ...] = ()


#: what a stream can send as it is known: ("dropped", JSON array of the tools
#: left out) before the model writes, then ("name" | "arguments" | "content", text)
Emit = Callable[[str, str], None]
#: a flag whose ``is_set()`` stops the model (a threading.Event)
Cancel = Any


def output_format(kind: Any, name: Any, schema: Any, description: Any, param: str) -> Optional[OutputFormat]:
    """The OutputFormat of a response_format / text.format; None for plain text."""
    if kind == "text":
        return None
    if kind == "json_object":
        return OutputFormat("json_object", {"type": "object", "additionalProperties": True})
    if kind != "json_schema":
        raise BadRequest(f'\'{param}.type\' must be "text", "json_object" or "json_schema"', param)
    if not isinstance(schema, Mapping):
        raise BadRequest(f"'{param}' needs a JSON schema object ('schema')", param)
    if schema.get("type", "object") != "object" and "properties" not in schema:
        raise BadRequest(f"'{param}' must describe a JSON object (its top-level 'type' must be \"object\")", param)
    return OutputFormat(
        name if isinstance(name, str) and name else "response",
        dict(schema),
        description if isinstance(description, str) else None,
    )


def function_tools(items: List[Tuple[str, Any, Any]]) -> Tools:
    """Tools from (param, function, tool as the model is to read it) items, the function
    ({"name", "description", "parameters"}) checked."""
    objs = []
    for param, f, offered in items:
        if not isinstance(f, Mapping) or not isinstance(f.get("name"), str) or not f["name"]:
            raise BadRequest(f"{param} must name a function", param)
        if f.get("parameters") is not None and not isinstance(f["parameters"], Mapping):
            raise BadRequest(f"{param}.parameters must be an object", f"{param}.parameters")
        objs.append(offered)
    try:
        return prepare_tools(objs)
    except TypeError as e:
        raise BadRequest(str(e), "tools") from None


def forced_name(choice: Union[str, Dict[str, Any]]) -> Optional[str]:
    return choice["function"]["name"] if isinstance(choice, dict) else None


def check_choice(choice: Union[str, Dict[str, Any]], tools: Tools) -> None:
    name = forced_name(choice)
    if name is not None and name not in tools.names:
        raise BadRequest(f"'tool_choice' names {name!r}, which is not among the tools", "tool_choice")
    if choice == "required" and not tools.names:
        raise BadRequest("'tool_choice' asks for a call but no tools were given", "tool_choice")


class CallDeltas:
    """Follows a call as the model writes it, piece by piece (with the caller's tool
    name, as :class:`tovrel.model.Model` passes pieces on), and tells what can be
    sent: the tool's name once it is complete, then the arguments text as it
    grows. A last ``}`` is held back (it may close the call rather than the
    arguments). :meth:`finish` checks what was sent against the final call.

    >>> d = CallDeltas()
    >>> [d.feed(p) for p in ['{"name":"get', 'Weather","argu', 'ments":{"city":"Os', 'lo"}', '}']]
    [[], [], [('name', 'getWeather'), ('arguments', '{"city":"Os')], [('arguments', 'lo"')], [('arguments', '}')]]
    >>> d.finish(ToolCall.parse('{"name":"getWeather","arguments":{"city":"Oslo"}}'))
    []
    """

    def __init__(self) -> None:
        self._raw = ""
        self.name: Optional[str] = None
        self.sent = ""

    def _deltas(self, text: str, final: bool) -> List[Tuple[str, str]]:
        brace = text.find("{")
        if brace < 0:
            return []
        m = _CALL_HEAD.match(text, brace)
        if m is None:
            return []
        out: List[Tuple[str, str]] = []
        if self.name is None:
            self.name = json.loads(text[brace + len('{"name":') : m.end() - len(',"arguments":')])
            out.append(("name", self.name))
        args = text[m.end() :]
        if not final and args.endswith("}"):
            args = args[:-1]
        if len(args) > len(self.sent) and args.startswith(self.sent):
            out.append(("arguments", args[len(self.sent) :]))
            self.sent = args
        return out

    def feed(self, piece: str) -> List[Tuple[str, str]]:
        """What the next piece of the model's text lets us send: ("name", ...) and ("arguments", ...) items."""
        self._raw += piece
        return self._deltas(self._raw, False)

    def finish(self, call: Optional[ToolCall], cut: bool = False) -> List[Tuple[str, str]]:
        """The rest to send once the call is known (``cut``: the step limit ended it, no call);
        ValueError if what was sent does not lead to it."""
        if call is None:
            if self.name is not None and not cut:
                raise ValueError("the model began a call but returned none")
            return []
        final = '{"name":' + json.dumps(call.name, ensure_ascii=False) + ',"arguments":' + call.arguments_json
        out = self._deltas(final, True)
        if self.name != call.name or self.sent != call.arguments_json:
            raise ValueError("the streamed call differs from the final call")
        return out


def _run(
    model: Model,
    query: str,
    tools: Tools,
    choice: Union[str, Dict[str, Any]],
    max_tokens: Optional[int],
    emit: Optional[Emit],
    as_content: bool,
    cancel: Optional[Cancel] = None,
) -> Completion:
    """The model's answer; with ``emit``, what it writes goes out as it is written (the
    call's arguments as content when ``as_content``)."""
    if emit is None:
        return model.complete(query, tools, tool_choice=choice, max_tokens=max_tokens, cancel=cancel)
    send = emit
    deltas = CallDeltas()

    def forward(items: List[Tuple[str, str]]) -> None:
        for kind, value in items:
            if not as_content:
                send(kind, value)
            elif kind == "arguments":
                send("content", value)

    def on_dropped(names: Tuple[str, ...], _note: str) -> None:
        send("dropped", json.dumps(names, ensure_ascii=False))

    done = model.complete(
        query,
        tools,
        tool_choice=choice,
        on_token=lambda _id, piece: forward(deltas.feed(piece)),
        max_tokens=max_tokens,
        on_dropped=on_dropped,
        cancel=cancel,
    )
    forward(deltas.finish(done.call, cut=done.finish == "length"))
    return done


def _structured(
    model: Model,
    query: str,
    fmt: OutputFormat,
    max_tokens: Optional[int],
    emit: Optional[Emit],
    spent: Tuple[int, int],
    cancel: Optional[Cancel] = None,
) -> Reply:
    tool: Dict[str, Any] = {"name": fmt.name, "parameters": fmt.schema}
    if fmt.description:
        tool["description"] = fmt.description
    choice = {"type": "function", "function": {"name": fmt.name}}
    done = _run(model, query, prepare_tools([tool]), choice, max_tokens, emit, True, cancel)
    content = done.call.arguments_json if done.call is not None else ""
    finish = "stop" if done.call is not None else done.finish
    return Reply(
        None,
        content,
        finish,
        spent[0] + done.prompt_ids,
        spent[1] + done.generated_ids,
        done.dropped,
        violations=done.violations,
    )


def _final(model: Model, turn: Turn, emit: Optional[Emit], cancel: Optional[Cancel]) -> Reply:
    assert turn.results is not None
    text = "\n".join(turn.results)
    if turn.output_format is not None:
        query = turn.query + "\n" + text if text.strip() else turn.query
        return _structured(model, query, turn.output_format, turn.max_tokens, emit, (0, 0), cancel)
    if emit is not None and text:
        emit("content", text)
    return Reply(None, text, "stop", source="results")


def answer(model: Model, turn: Turn, emit: Optional[Emit] = None, cancel: Optional[Cancel] = None) -> Reply:
    """The reply to ``turn``; ``emit`` receives what a stream can send as it is written.
    Runs the model (call from a worker thread); once ``cancel`` is set the model stops
    and ``tovrel._native.Cancelled`` is raised."""
    choice = turn.tool_choice
    tools = turn.tools
    if turn.results is not None:
        forced = forced_name(choice)
        if choice == "required":
            rest = [o for o, n in zip(tools.objects or (), tools.names) if n not in turn.called]
            if not rest:
                return _final(model, turn, emit, cancel)
            tools = prepare_tools(rest)
        elif forced is None or forced in turn.called:
            return _final(model, turn, emit, cancel)
    if tools.names and choice != "none":
        done = _run(model, turn.query, tools, choice, turn.max_tokens, emit, False, cancel)
        if done.call is not None or done.finish == "length" or turn.output_format is None:
            content = None if done.call is not None else ""
            return Reply(
                done.call,
                content,
                done.finish,
                done.prompt_ids,
                done.generated_ids,
                done.dropped,
                violations=done.violations,
            )
        return _structured(
            model,
            turn.query,
            turn.output_format,
            turn.max_tokens,
            emit,
            (done.prompt_ids, done.generated_ids),
            cancel,
        )
    if turn.output_format is not None:
        return _structured(model, turn.query, turn.output_format, turn.max_tokens, emit, (0, 0), cancel)
    return Reply(None, "", "stop", source="none")
