"""The translation between chat-completion requests and turns, and between
replies and chat-completion responses and stream chunks.

Read from a body: ``messages`` (the turn: see :mod:`.turns`), ``tools``
(``{"type": "function", "function": {...}}``), ``tool_choice``, ``stream`` and
``stream_options.include_usage``, ``response_format`` (``text``,
``json_object``, ``json_schema``), ``max_completion_tokens`` or ``max_tokens``,
``model`` and ``n`` (1 only). ``parallel_tool_calls`` is accepted: a reply
holds at most one call. Images, audio and files in a message are refused;
other fields are ignored.
"""

from __future__ import annotations

import uuid
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

from .turns import BadRequest, CallDeltas, Reply, Turn, check_choice, function_tools, output_format

__all__ = ["BadRequest", "CallDeltas", "parse_request", "reply_message", "tool_call_delta", "usage"]

_ROLES = ("system", "developer", "user", "assistant", "tool", "function")


def _text(content: Any, where: str) -> str:
    """The text of a message's content: a string, or an array of text parts (null: empty)."""
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        texts = []
        for i, p in enumerate(content):
            kind = p.get("type") if isinstance(p, Mapping) else None
            if kind in ("text", "input_text", "output_text") and isinstance(p.get("text"), str):
                texts.append(p["text"])
            elif kind in ("image_url", "input_image", "input_audio", "file", "input_file"):
                raise BadRequest(f"{where}[{i}] is {kind}: this model reads text only", f"{where}[{i}]")
            elif kind != "refusal":
                raise BadRequest(f"{where}[{i}] must be a text part", f"{where}[{i}]")
        return "\n".join(texts)
    raise BadRequest(f"{where} must be a string or an array of text parts", where)


def _turn_of_messages(messages: Any) -> Tuple[str, Optional[Tuple[str, ...]], Tuple[str, ...]]:
    """(query, tool results answering it or None, tools called since it)."""
    if not isinstance(messages, list) or not messages:
        raise BadRequest("'messages' must be a non-empty array of messages", "messages")
    last_user = -1
    for i, m in enumerate(messages):
        if not isinstance(m, Mapping) or not isinstance(m.get("role"), str):
            raise BadRequest(f"messages[{i}] must be an object with a string 'role'", f"messages[{i}]")
        if m["role"] not in _ROLES:
            raise BadRequest(f"messages[{i}].role must be one of {', '.join(_ROLES)}", f"messages[{i}].role")
        if m["role"] == "user":
            last_user = i
    if last_user < 0:
        raise BadRequest("'messages' holds no user message", "messages")
    query = _text(messages[last_user].get("content"), f"messages[{last_user}].content")
    if not query.strip():
        raise BadRequest("the last user message is empty", f"messages[{last_user}].content")
    results: List[str] = []
    called: List[str] = []
    for i in range(last_user + 1, len(messages)):
        m = messages[i]
        if m["role"] in ("tool", "function"):
            results.append(_text(m.get("content"), f"messages[{i}].content"))
        elif m["role"] == "assistant":
            for tc in m.get("tool_calls") or ():
                f = tc.get("function") if isinstance(tc, Mapping) else None
                if isinstance(f, Mapping) and isinstance(f.get("name"), str):
                    called.append(f["name"])
            fc = m.get("function_call")
            if isinstance(fc, Mapping) and isinstance(fc.get("name"), str):
                called.append(fc["name"])
    return query, (tuple(results) if results else None), tuple(called)


def _tool_choice(value: Any) -> Union[str, Dict[str, Any]]:
    if value is None:
        return "auto"
    if value in ("auto", "required", "none"):
        return value
    f = value.get("function") if isinstance(value, Mapping) and value.get("type") == "function" else None
    name = f.get("name") if isinstance(f, Mapping) else None
    if not isinstance(name, str):
        raise BadRequest(
            '\'tool_choice\' must be "auto", "required", "none" or {"type": "function", "function": {"name": ...}}',
            "tool_choice",
        )
    return {"type": "function", "function": {"name": name}}


def max_tokens_of(body: Mapping[str, Any], *fields: str) -> Optional[int]:
    for name in fields:
        value = body.get(name)
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise BadRequest(f"'{name}' must be a positive integer", name)
        return value
    return None


def parse_request(body: Any) -> Tuple[Turn, bool]:
    """(turn, include_usage) of a chat completions body; BadRequest when invalid."""
    if not isinstance(body, Mapping):
        raise BadRequest("the request body must be a JSON object")
    if "model" in body and not isinstance(body["model"], str):
        raise BadRequest("'model' must be a string", "model")
    if body.get("n", 1) not in (1, None):
        raise BadRequest("only n=1 is supported", "n")
    stream = body.get("stream", False)
    if not isinstance(stream, bool):
        raise BadRequest("'stream' must be a boolean", "stream")
    options = body.get("stream_options")
    if options is not None and not isinstance(options, Mapping):
        raise BadRequest("'stream_options' must be an object", "stream_options")
    include_usage = bool(options and options.get("include_usage"))
    query, results, called = _turn_of_messages(body.get("messages"))
    raw_tools = body.get("tools")
    if raw_tools is not None and not isinstance(raw_tools, list):
        raise BadRequest("'tools' must be an array", "tools")
    items = []
    for i, t in enumerate(raw_tools or ()):
        f = t.get("function") if isinstance(t, Mapping) and t.get("type") == "function" else None
        if not isinstance(f, Mapping):
            raise BadRequest(f'tools[{i}] must be {{"type": "function", "function": {{"name": ...}}}}', f"tools[{i}]")
        items.append((f"tools[{i}].function", f, t))  # the model reads the tool as the caller wrote it
    tools = function_tools(items)
    choice = _tool_choice(body.get("tool_choice"))
    check_choice(choice, tools)
    fmt = None
    rf = body.get("response_format")
    if rf is not None:
        if not isinstance(rf, Mapping):
            raise BadRequest("'response_format' must be an object", "response_format")
        js: Mapping[str, Any] = rf["json_schema"] if isinstance(rf.get("json_schema"), Mapping) else {}
        fmt = output_format(rf.get("type"), js.get("name"), js.get("schema"), js.get("description"), "response_format")
    turn = Turn(
        query=query,
        tools=tools,
        tool_choice=choice,
        results=results,
        called=called,
        output_format=fmt,
        max_tokens=max_tokens_of(body, "max_completion_tokens", "max_tokens"),
        model=body.get("model"),
        stream=stream,
    )
    return turn, include_usage


def usage(reply: Reply) -> Dict[str, int]:
    return {
        "prompt_tokens": reply.prompt_ids,
        "completion_tokens": reply.generated_ids,
        "total_tokens": reply.prompt_ids + reply.generated_ids,
    }


def reply_message(reply: Reply) -> Dict[str, Any]:
    """The assistant message of a reply."""
    if reply.call is None:
        return {"role": "assistant", "content": reply.content or "", "refusal": None}
    return {
        "role": "assistant",
        "content": None,
        "refusal": None,
        "tool_calls": [
            {
                "id": "call_" + uuid.uuid4().hex[:24],
                "type": "function",
                "function": {"name": reply.call.name, "arguments": reply.call.arguments_json},
            }
        ],
    }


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
