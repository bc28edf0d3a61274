"""The translation between Responses API requests (``POST /v1/responses``) and
turns, and between replies and response objects and stream events.

Read from a body: ``input`` (a string, or items: messages with ``input_text``
parts, ``function_call`` and ``function_call_output`` items; other item kinds
such as reasoning are skipped), ``tools`` in the flat form (``{"type":
"function", "name", "description", "parameters"}``), ``tool_choice`` (``"auto"``,
``"required"``, ``"none"`` or ``{"type": "function", "name": ...}``),
``text.format`` (``text``, ``json_object``, ``json_schema``),
``max_output_tokens``, ``stream``, ``model``. ``instructions`` are accepted and
not read (the query is the last user message). Stored conversations
(``previous_response_id``, ``conversation``) and tools other than functions are
refused; other fields are ignored.
"""

from __future__ import annotations

import time
import uuid
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple, Union

from .openai_chat import _text, max_tokens_of
from .turns import BadRequest, Reply, Turn, check_choice, function_tools, output_format

__all__ = ["ResponseStream", "parse_request", "response_object"]


def _messages(value: Any) -> Tuple[str, Optional[Tuple[str, ...]], Tuple[str, ...]]:
    """(query, tool results answering it or None, tools called since it) of ``input``."""
    if isinstance(value, str):
        if not value.strip():
            raise BadRequest("'input' is empty", "input")
        return value, None, ()
    if not isinstance(value, list) or not value:
        raise BadRequest("'input' must be a string or a non-empty array of items", "input")
    last_user = -1
    for i, item in enumerate(value):
        if not isinstance(item, Mapping):
            raise BadRequest(f"input[{i}] must be an object", f"input[{i}]")
        kind = item.get("type", "message")
        if kind == "message":
            if item.get("role") not in ("user", "assistant", "system", "developer"):
                raise BadRequest(f"input[{i}].role must be user, assistant, system or developer", f"input[{i}].role")
            if item["role"] == "user":
                last_user = i
    if last_user < 0:
        raise BadRequest("'input' holds no user message", "input")
    query = _text(value[last_user].get("content"), f"input[{last_user}].content")
    if not query.strip():
        raise BadRequest("the last user message is empty", f"input[{last_user}].content")
    results: List[str] = []
    called: List[str] = []
    for i in range(last_user + 1, len(value)):
        item = value[i]
        kind = item.get("type", "message")
        if kind == "function_call_output":
            output = item.get("output")
            results.append(output if isinstance(output, str) else _text(output, f"input[{i}].output"))
        elif kind == "function_call" and isinstance(item.get("name"), str):
            called.append(item["name"])
    return query, (tuple(results) if results else None), tuple(called)


def _tool_choice(value: Any) -> Union[str, Dict[str, Any]]:
    if value is None:
        return "auto"
    if value in ("auto", "required", "none"):
        return value
    if isinstance(value, Mapping) and value.get("type") == "function" and isinstance(value.get("name"), str):
        return {"type": "function", "function": {"name": value["name"]}}
    raise BadRequest(
        '\'tool_choice\' must be "auto", "required", "none" or {"type": "function", "name": ...}', "tool_choice"
    )


def parse_request(body: Any) -> Turn:
    """The turn of a Responses API body; BadRequest when invalid."""
    if not isinstance(body, Mapping):
        raise BadRequest("the request body must be a JSON object")
    if "model" in body and not isinstance(body["model"], str):
        raise BadRequest("'model' must be a string", "model")
    for name in ("previous_response_id", "conversation"):
        if body.get(name) is not None:
            raise BadRequest(f"'{name}': this server keeps no conversations; send the whole input", name)
    stream = body.get("stream", False)
    if not isinstance(stream, bool):
        raise BadRequest("'stream' must be a boolean", "stream")
    query, results, called = _messages(body.get("input"))
    raw_tools = body.get("tools")
    if raw_tools is not None and not isinstance(raw_tools, list):
        raise BadRequest("'tools' must be an array", "tools")
    items = []
    for i, t in enumerate(raw_tools or ()):
        if not isinstance(t, Mapping) or t.get("type") != "function":
            raise BadRequest(f"tools[{i}]: only function tools are served", f"tools[{i}]")
        items.append((f"tools[{i}]", t, {k: t[k] for k in ("name", "description", "parameters") if k in t}))
    tools = function_tools(items)
    choice = _tool_choice(body.get("tool_choice"))
    check_choice(choice, tools)
    fmt = None
    text = body.get("text")
    if text is not None and not isinstance(text, Mapping):
        raise BadRequest("'text' must be an object", "text")
    f = (text or {}).get("format")
    if f is not None:
        if not isinstance(f, Mapping):
            raise BadRequest("'text.format' must be an object", "text.format")
        fmt = output_format(f.get("type"), f.get("name"), f.get("schema"), f.get("description"), "text.format")
    return Turn(
        query=query,
        tools=tools,
        tool_choice=choice,
        results=results,
        called=called,
        output_format=fmt,
        max_tokens=max_tokens_of(body, "max_output_tokens"),
        model=body.get("model"),
        stream=stream,
    )


def _usage(reply: Optional[Reply]) -> Dict[str, Any]:
    prompt, generated = (reply.prompt_ids, reply.generated_ids) if reply is not None else (0, 0)
    return {
        "input_tokens": prompt,
        "input_tokens_details": {"cached_tokens": 0},
        "output_tokens": generated,
        "output_tokens_details": {"reasoning_tokens": 0},
        "total_tokens": prompt + generated,
    }


def _function_call(item_id: str, call_id: str, name: str, arguments: str, status: str) -> Dict[str, Any]:
    return {
        "type": "function_call",
        "id": item_id,
        "call_id": call_id,
        "name": name,
        "arguments": arguments,
        "status": status,
    }


def _message(item_id: str, text: Optional[str], status: str) -> Dict[str, Any]:
    content = [] if text is None else [_text_part(text)]
    return {"type": "message", "id": item_id, "status": status, "role": "assistant", "content": content}


def _text_part(text: str) -> Dict[str, Any]:
    return {"type": "output_text", "text": text, "annotations": [], "logprobs": []}


def response_object(
    rid: str,
    body: Mapping[str, Any],
    model_id: str,
    created: int,
    output: List[Dict[str, Any]],
    reply: Optional[Reply],
    status: str = "completed",
) -> Dict[str, Any]:
    incomplete = reply is not None and reply.finish == "length"
    fmt = (body.get("text") or {}).get("format") if isinstance(body.get("text"), Mapping) else None
    return {
        "id": rid,
        "object": "response",
        "created_at": created,
        "status": "incomplete" if incomplete and status == "completed" else status,
        "error": None,
        "incomplete_details": {"reason": "max_output_tokens"} if incomplete else None,
        "instructions": body.get("instructions"),
        "max_output_tokens": body.get("max_output_tokens"),
        "model": model_id,
        "output": output,
        "parallel_tool_calls": body.get("parallel_tool_calls", True),
        "previous_response_id": None,
        "reasoning": {"effort": None, "summary": None},
        "store": False,
        "temperature": body.get("temperature", 1.0),
        "text": {"format": fmt or {"type": "text"}},
        "tool_choice": body.get("tool_choice", "auto"),
        "tools": body.get("tools") or [],
        "top_p": body.get("top_p", 1.0),
        "truncation": "disabled",
        "usage": _usage(reply) if status != "in_progress" else None,
        "user": None,
        "metadata": body.get("metadata") or {},
    }


def output_items(reply: Reply) -> List[Dict[str, Any]]:
    """The output items of a finished reply."""
    if reply.call is not None:
        return [
            _function_call(
                "fc_" + uuid.uuid4().hex,
                "call_" + uuid.uuid4().hex[:24],
                reply.call.name,
                reply.call.arguments_json,
                "completed",
            )
        ]
    status = "incomplete" if reply.finish == "length" else "completed"
    return [_message("msg_" + uuid.uuid4().hex, reply.content or "", status)]


class ResponseStream:
    """The events of a streamed response, made from what the model writes."""

    def __init__(self, body: Mapping[str, Any], model_id: str):
        self.rid = "resp_" + uuid.uuid4().hex
        self.created = int(time.time())
        self._body, self._model_id = body, model_id
        self._seq = 0
        self._item: Optional[Dict[str, Any]] = None  # the output item being written
        self._text = ""

    def _event(self, kind: str, **fields: Any) -> Dict[str, Any]:
        event = {"type": kind, "sequence_number": self._seq, **fields}
        self._seq += 1
        return event

    def start(self) -> Iterator[Dict[str, Any]]:
        pending = response_object(self.rid, self._body, self._model_id, self.created, [], None, "in_progress")
        yield self._event("response.created", response=pending)
        yield self._event("response.in_progress", response=pending)

    def _open_message(self) -> Iterator[Dict[str, Any]]:
        self._item = _message("msg_" + uuid.uuid4().hex, None, "in_progress")
        yield self._event("response.output_item.added", output_index=0, item=self._item)
        yield self._event(
            "response.content_part.added",
            item_id=self._item["id"],
            output_index=0,
            content_index=0,
            part=_text_part(""),
        )

    def piece(self, kind: str, value: str) -> Iterator[Dict[str, Any]]:
        """Events for one ("name" | "arguments" | "content", text) item of the reply being written."""
        if kind == "name":
            self._item = _function_call(
                "fc_" + uuid.uuid4().hex, "call_" + uuid.uuid4().hex[:24], value, "", "in_progress"
            )
            yield self._event("response.output_item.added", output_index=0, item=self._item)
        elif kind == "arguments" and self._item is not None:
            self._item["arguments"] += value
            yield self._event(
                "response.function_call_arguments.delta", item_id=self._item["id"], output_index=0, delta=value
            )
        elif kind == "content":
            if self._item is None:
                yield from self._open_message()
            assert self._item is not None
            self._text += value
            yield self._event(
                "response.output_text.delta",
                item_id=self._item["id"],
                output_index=0,
                content_index=0,
                delta=value,
                logprobs=[],
            )

    def finish(self, reply: Reply) -> Iterator[Dict[str, Any]]:
        if self._item is None:  # nothing was streamed: the reply is a message
            yield from self._open_message()
            self._text = reply.content or ""
            if self._text:
                assert self._item is not None
                yield self._event(
                    "response.output_text.delta",
                    item_id=self._item["id"],
                    output_index=0,
                    content_index=0,
                    delta=self._text,
                    logprobs=[],
                )
        item = self._item
        assert item is not None
        status = "incomplete" if reply.finish == "length" else "completed"
        if item["type"] == "function_call":
            yield self._event(
                "response.function_call_arguments.done",
                item_id=item["id"],
                output_index=0,
                name=item["name"],
                arguments=item["arguments"],
            )
            item["status"] = status
        else:
            part = _text_part(self._text)
            yield self._event(
                "response.output_text.done",
                item_id=item["id"],
                output_index=0,
                content_index=0,
                text=self._text,
                logprobs=[],
            )
            yield self._event(
                "response.content_part.done", item_id=item["id"], output_index=0, content_index=0, part=part
            )
            item["content"] = [part]
            item["status"] = status
        yield self._event("response.output_item.done", output_index=0, item=item)
        done = response_object(self.rid, self._body, self._model_id, self.created, [item], reply)
        if reply.violations:  # the headers went out before the call was finished
            done["tovrel_schema_violations"] = list(reply.violations)
        yield self._event(
            "response.incomplete" if done["status"] == "incomplete" else "response.completed", response=done
        )
