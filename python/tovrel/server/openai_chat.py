"""The translation between OpenAI chat-completion messages and tovrel calls:
a request body to a query, tools and tool choice; a call to the reply message;
a call being written to the pieces a stream sends."""

from __future__ import annotations

import json
import uuid
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .. import _native
from ..model import _CALL_HEAD, ToolCall
from ..tools import Tools, prepare_tools


class BadRequest(Exception):
    """A request the server refuses, with the field at fault."""

    def __init__(self, message: str, param: Optional[str] = None, code: Optional[str] = None):
        super().__init__(message)
        self.message, self.param, self.code = message, param, code


def _query(messages: Any) -> str:
    """The text of the last user message."""
    if not isinstance(messages, list) or not messages:
        raise BadRequest("'messages' must be a non-empty array of messages", "messages")
    for i, m in enumerate(messages):
        if not isinstance(m, Mapping) or not isinstance(m.get("role"), str):
            raise BadRequest(f"messages[{i}] must be an object with a string 'role'", f"messages[{i}]")
    for i in range(len(messages) - 1, -1, -1):
        if messages[i]["role"] != "user":
            continue
        content = messages[i].get("content")
        if isinstance(content, str):
            return content
        if isinstance(content, list) and all(
            isinstance(p, Mapping) and p.get("type") == "text" and isinstance(p.get("text"), str) for p in content
        ):
            return "\n".join(p["text"] for p in content)
        raise BadRequest(f"messages[{i}].content must be a string or an array of text parts", f"messages[{i}].content")
    raise BadRequest("'messages' holds no user message", "messages")


def _tools(value: Any) -> Tools:
    if value is None:
        return prepare_tools([])
    if not isinstance(value, list):
        raise BadRequest("'tools' must be an array", "tools")
    for i, t in enumerate(value):
        f = t.get("function") if isinstance(t, Mapping) and t.get("type") == "function" else None
        if not isinstance(f, Mapping) or not isinstance(f.get("name"), str) or not f["name"]:
            raise BadRequest(f'tools[{i}] must be {{"type": "function", "function": {{"name": ...}}}}', f"tools[{i}]")
        if "parameters" in f and not isinstance(f["parameters"], Mapping):
            raise BadRequest(f"tools[{i}].function.parameters must be an object", f"tools[{i}].function.parameters")
    try:
        return prepare_tools(value)
    except TypeError as e:
        raise BadRequest(str(e), "tools") from None


def _tool_choice(value: Any, tools: Tools) -> Tuple[str, Optional[str]]:
    """("auto" | "required" | "none", forced tool name or None)."""
    if value is None:
        return "auto", None
    if value in ("auto", "required", "none"):
        mode: str = value
        forced = None
    else:
        f = value.get("function") if isinstance(value, Mapping) and value.get("type") == "function" else None
        name = f.get("name") if isinstance(f, Mapping) else None
        if not isinstance(name, str):
            raise BadRequest(
                '\'tool_choice\' must be "auto", "required", "none" or {"type": "function", "function": {"name": ...}}',
                "tool_choice",
            )
        if name not in tools.names:
            raise BadRequest(f"'tool_choice' names {name!r}, which is not among the tools", "tool_choice")
        mode, forced = "required", name
    if mode == "required" and not tools.names:
        raise BadRequest("'tool_choice' asks for a call but no tools were given", "tool_choice")
    return mode, forced


def parse_request(body: Any) -> Tuple[str, Tools, str, Optional[str], bool]:
    """(query, tools, tool_choice, forced tool, stream) of a chat completions body; BadRequest when invalid."""
    if not isinstance(body, Mapping):
        raise BadRequest("the request body must be a JSON object")
    if "model" in body and not isinstance(body["model"], str):
        raise BadRequest("'model' must be a string", "model")
    if body.get("n", 1) != 1:
        raise BadRequest("only n=1 is supported", "n")
    stream = body.get("stream", False)
    if not isinstance(stream, bool):
        raise BadRequest("'stream' must be a boolean", "stream")
    query = _query(body.get("messages"))
    tools = _tools(body.get("tools"))
    mode, forced = _tool_choice(body.get("tool_choice"), tools)
    return query, tools, mode, forced, stream


def _stable_end(raw: str) -> int:
    """Length of the longest prefix of ``raw`` that does not end inside an open JSON string."""
    end = 0
    in_string = escaped = False
    for i, c in enumerate(raw):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
                end = i + 1
        elif c == '"':
            in_string = True
        else:
            end = i + 1
    return end


class CallDeltas:
    """Follows a call as the model writes it, piece by piece, and tells what can
    be sent: the tool's name (as the caller wrote it) once it is complete, then
    the arguments text as it grows.

    Text inside an unfinished string is held back (a tool name in it may still
    be rewritten), and so is a last ``}`` (it may close the call rather than the
    arguments). :meth:`finish` checks what was sent against the final call.

    >>> d = CallDeltas(prepare_tools('[{"name": "getWeather"}]'))
    >>> [d.feed(p) for p in ['{"name":"get_', 'weather","argu', 'ments":{"city":"Os', 'lo"}', '}']]
    [[], [], [('name', 'getWeather'), ('arguments', '{"city":')], [('arguments', '"Oslo"')], [('arguments', '}')]]
    >>> d.finish(ToolCall.parse('{"name":"getWeather","arguments":{"city":"Oslo"}}'))
    []
    """

    def __init__(self, tools: Tools):
        self._tools_json = tools.json
        self._raw = ""
        self.name: Optional[str] = None
        self.sent = ""

    def _deltas(self, text: str, final: bool) -> List[Tuple[str, str]]:
        m = _CALL_HEAD.match(text)
        if m is None:
            return []
        out: List[Tuple[str, str]] = []
        if self.name is None:
            self.name = json.loads(text[len('{"name":') : m.end() - len(',"arguments":')])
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
        return self._deltas(_native.restore_tool_names(self._raw[: _stable_end(self._raw)], self._tools_json), False)

    def finish(self, call: Optional[ToolCall]) -> List[Tuple[str, str]]:
        """The rest to send once the call is known; ValueError if what was sent does not lead to it."""
        if call is None:
            if self.name is not None:
                raise ValueError("the model began a call but returned none")
            return []
        final = '{"name":' + json.dumps(call.name, ensure_ascii=False) + ',"arguments":' + call.arguments_json
        out = self._deltas(final, True)
        if self.name != call.name or self.sent != call.arguments_json:
            raise ValueError("the streamed call differs from the final call")
        return out


def reply_message(call: Optional[ToolCall]) -> Tuple[Dict[str, Any], str]:
    """The assistant message and finish reason that answer with ``call`` (None: no call)."""
    if call is None:
        return {"role": "assistant", "content": ""}, "stop"
    message = {
        "role": "assistant",
        "content": None,
        "tool_calls": [
            {
                "id": "call_" + uuid.uuid4().hex[:24],
                "type": "function",
                "function": {"name": call.name, "arguments": call.arguments_json},
            }
        ],
    }
    return message, "tool_calls"


def tool_call_delta(kind: str, value: str) -> Dict[str, Any]:
    """The ``tool_calls`` item of a stream chunk that sends a call's name or a piece of its arguments."""
    if kind == "name":
        return {
            "index": 0,
            "id": "call_" + uuid.uuid4().hex[:24],
            "type": "function",
            "function": {"name": value, "arguments": ""},
        }
    return {"index": 0, "function": {"arguments": value}}
