"""An OpenAI-compatible HTTP server over a tovrel model (``pip install 'tovrel[serve]'``).

    python -m tovrel serve [--model DIR] [--host 127.0.0.1] [--port 8000]

Endpoints:

- ``GET /v1/models``: the one model served; ``GET /v1/models/{id}``: that model.
- ``POST /v1/chat/completions``: the last user message is the query; ``tools``
  (``{"type": "function", "function": {...}}``), ``tool_choice`` (``"auto"``,
  ``"required"``, ``"none"`` or ``{"type": "function", "function": {"name":
  ...}}``) and ``stream`` (server-sent events) work as in the OpenAI API. A call
  comes back in ``choices[0].message.tool_calls`` with ``finish_reason``
  ``"tool_calls"``; no call is an assistant message with empty content and
  ``finish_reason`` ``"stop"``. Other request fields (``temperature`` and the
  like) are accepted and ignored: decoding is greedy and always fits the
  tools' schemas.

Bad requests get status 400 and an OpenAI-style body ``{"error": {"message",
"type", "param", "code"}}``. The engine runs one request at a time in a worker
thread (it holds the interpreter lock while it runs); other requests wait.
"""
from __future__ import annotations

import asyncio
import json
import socket
import time
import uuid
from typing import Any, AsyncIterator, Callable, Dict, List, Mapping, Optional, Tuple

import anyio
from sse_starlette import EventSourceResponse
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from . import _native
from . import text as _text
from .model import _CALL_HEAD, MalformedCall, Model, ToolCall
from .tools import Tools, prepare_tools

__all__ = ["CallDeltas", "create_app", "serve"]


class BadRequest(Exception):
    """A request the server refuses, with the field at fault."""

    def __init__(self, message: str, param: Optional[str] = None, code: Optional[str] = None):
        super().__init__(message)
        self.message, self.param, self.code = message, param, code


def _error(status: int, message: str, kind: str, param: Optional[str] = None,
           code: Optional[str] = None) -> JSONResponse:
    return JSONResponse({"error": {"message": message, "type": kind, "param": param, "code": code}},
                        status_code=status)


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
                isinstance(p, Mapping) and p.get("type") == "text" and isinstance(p.get("text"), str)
                for p in content):
            return "\n".join(p["text"] for p in content)
        raise BadRequest(f"messages[{i}].content must be a string or an array of text parts",
                         f"messages[{i}].content")
    raise BadRequest("'messages' holds no user message", "messages")


def _tools(value: Any) -> Tools:
    if value is None:
        return prepare_tools([])
    if not isinstance(value, list):
        raise BadRequest("'tools' must be an array", "tools")
    for i, t in enumerate(value):
        f = t.get("function") if isinstance(t, Mapping) and t.get("type") == "function" else None
        if not isinstance(f, Mapping) or not isinstance(f.get("name"), str) or not f["name"]:
            raise BadRequest(f"tools[{i}] must be {{\"type\": \"function\", \"function\": {{\"name\": ...}}}}",
                             f"tools[{i}]")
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
            raise BadRequest("'tool_choice' must be \"auto\", \"required\", \"none\" or "
                             "{\"type\": \"function\", \"function\": {\"name\": ...}}", "tool_choice")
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
        self._specs = _text.parse_tools(_text.compact_json(tools.json))
        self._raw = ""
        self.name: Optional[str] = None
        self.sent = ""

    def _deltas(self, text: str, final: bool) -> List[Tuple[str, str]]:
        m = _CALL_HEAD.match(text)
        if m is None:
            return []
        out: List[Tuple[str, str]] = []
        if self.name is None:
            self.name = json.loads(text[len('{"name":'):m.end() - len(',"arguments":')])
            out.append(("name", self.name))
        args = text[m.end():]
        if not final and args.endswith("}"):
            args = args[:-1]
        if len(args) > len(self.sent) and args.startswith(self.sent):
            out.append(("arguments", args[len(self.sent):]))
            self.sent = args
        return out

    def feed(self, piece: str) -> List[Tuple[str, str]]:
        """What the next piece of the model's text lets us send: ("name", ...) and ("arguments", ...) items."""
        self._raw += piece
        return self._deltas(_text.restore_tool_names(self._raw[:_stable_end(self._raw)], self._specs), False)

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


class _App:
    def __init__(self, model: Model, model_id: str):
        self.model = model
        self.model_id = model_id
        self.created = int(time.time())
        self._limiter: Optional[anyio.CapacityLimiter] = None

    @property
    def limiter(self) -> anyio.CapacityLimiter:
        if self._limiter is None:  # made on first use, inside the server's event loop
            self._limiter = anyio.CapacityLimiter(1)
        return self._limiter

    def _model_card(self) -> Dict[str, Any]:
        return {"id": self.model_id, "object": "model", "created": self.created, "owned_by": "tovrel"}

    async def models(self, request: Request) -> Response:
        return JSONResponse({"object": "list", "data": [self._model_card()]})

    async def model_info(self, request: Request) -> Response:
        if request.path_params["model_id"] != self.model_id:
            return _error(404, f"no model {request.path_params['model_id']!r} (this server has {self.model_id!r})",
                          "invalid_request_error", "model", "model_not_found")
        return JSONResponse(self._model_card())

    async def run(self, query: str, tools: Tools, mode: str, forced: Optional[str],
                  on_token: Optional[Callable[[int, str], object]] = None) -> Optional[ToolCall]:
        if not tools.names or mode == "none":
            return None
        choice = forced if forced is not None else mode
        try:
            return await anyio.to_thread.run_sync(
                lambda: self.model.call(query, tools, tool_choice=choice, on_token=on_token), limiter=self.limiter)
        except _native.InternalFault as e:  # a BaseException: turned into an error the server reports
            raise RuntimeError(f"internal fault in the engine: {e}") from None

    def _envelope(self, cid: str, kind: str, choice: Dict[str, Any]) -> Dict[str, Any]:
        return {"id": cid, "object": kind, "created": int(time.time()), "model": self.model_id,
                "choices": [dict(index=0, **choice, logprobs=None)]}

    async def chat(self, request: Request) -> Response:
        try:
            body = json.loads(await request.body())
        except ValueError as e:
            return _error(400, f"the request body is not valid JSON ({e})", "invalid_request_error")
        try:
            query, tools, mode, forced, stream = parse_request(body)
            cid = "chatcmpl-" + uuid.uuid4().hex
            if stream:
                return await self._start_stream(cid, query, tools, mode, forced)
            call = await self.run(query, tools, mode, forced)
        except BadRequest as e:
            return _error(400, e.message, "invalid_request_error", e.param, e.code)
        except MalformedCall:
            raise
        except ValueError as e:  # the engine refused the tools
            return _error(400, str(e), "invalid_request_error", "tools")
        if call is None:
            message: Dict[str, Any] = {"role": "assistant", "content": ""}
            finish = "stop"
        else:
            message = {"role": "assistant", "content": None, "tool_calls": [{
                "id": "call_" + uuid.uuid4().hex[:24], "type": "function",
                "function": {"name": call.name, "arguments": call.arguments_json}}]}
            finish = "tool_calls"
        return JSONResponse(self._envelope(cid, "chat.completion", {"message": message, "finish_reason": finish}))

    async def _start_stream(self, cid: str, query: str, tools: Tools, mode: str, forced: Optional[str]) -> Response:
        """Starts the engine and answers once it has written its first piece or finished,
        so that a request it refuses still gets a plain error response."""
        loop = asyncio.get_running_loop()
        pieces: asyncio.Queue[Optional[str]] = asyncio.Queue()

        def on_token(_id: int, piece: str) -> None:
            loop.call_soon_threadsafe(pieces.put_nowait, piece)

        async def run() -> Optional[ToolCall]:
            try:
                return await self.run(query, tools, mode, forced, on_token)
            finally:
                pieces.put_nowait(None)

        task = asyncio.ensure_future(run())
        task.add_done_callback(lambda t: t.cancelled() or t.exception())  # never left unretrieved
        first = await pieces.get()
        if first is None:
            await task  # raises what the engine raised
        return EventSourceResponse(self._stream(cid, tools, first, pieces, task), ping=None)

    async def _stream(self, cid: str, tools: Tools, first: Optional[str], pieces: "asyncio.Queue[Optional[str]]",
                      task: "asyncio.Future[Optional[ToolCall]]") -> AsyncIterator[str]:
        def chunk(delta: Dict[str, Any], finish: Optional[str] = None) -> str:
            return json.dumps(self._envelope(cid, "chat.completion.chunk", {"delta": delta, "finish_reason": finish}),
                              ensure_ascii=False)

        def tool_deltas(items: List[Tuple[str, str]]) -> List[str]:
            out = []
            for kind, value in items:
                if kind == "name":
                    call = {"index": 0, "id": "call_" + uuid.uuid4().hex[:24], "type": "function",
                            "function": {"name": value, "arguments": ""}}
                else:
                    call = {"index": 0, "function": {"arguments": value}}
                out.append(chunk({"tool_calls": [call]}))
            return out

        yield chunk({"role": "assistant", "content": None})
        deltas = CallDeltas(tools)
        piece = first
        while piece is not None:
            for c in tool_deltas(deltas.feed(piece)):
                yield c
            piece = await pieces.get()
        try:
            result = await task
            rest = deltas.finish(result)
        except Exception as e:  # a failure after the stream began goes out as an error event
            yield json.dumps({"error": {"message": str(e), "type": "server_error", "param": None, "code": None}})
            return
        for c in tool_deltas(rest):
            yield c
        if result is None:
            yield chunk({"content": ""})
        yield chunk({}, "stop" if result is None else "tool_calls")
        yield "[DONE]"


async def _http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    kind = "not_found_error" if exc.status_code == 404 else "invalid_request_error"
    return _error(exc.status_code, f"{request.method} {request.url.path}: {exc.detail}", kind)


async def _server_error(request: Request, exc: Exception) -> Response:
    return _error(500, f"internal error: {exc}", "server_error")


def create_app(model: Model, model_id: str = "tovrel") -> Starlette:
    """The ASGI application serving ``model`` under the name ``model_id``."""
    app = _App(model, model_id)
    return Starlette(routes=[
        Route("/v1/models", app.models, methods=["GET"]),
        Route("/v1/models/{model_id}", app.model_info, methods=["GET"]),
        Route("/v1/chat/completions", app.chat, methods=["POST"]),
    ], exception_handlers={HTTPException: _http_error, Exception: _server_error})


def serve(model: Model, host: str = "127.0.0.1", port: int = 8000, model_id: str = "tovrel") -> None:
    """Serve ``model`` until interrupted. OSError when the address cannot be listened on."""
    import uvicorn
    config = uvicorn.Config(create_app(model, model_id), log_level="info")
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                             flags=socket.AI_PASSIVE)[0]
        # proto must say TCP: asyncio turns Nagle's algorithm off only on sockets that do, and
        # with it on, small responses wait for delayed acknowledgements (about 40 ms each).
        sock = socket.socket(family, kind, proto)
    except OSError as e:
        raise OSError(f"cannot listen on {host}:{port}: {e.strerror or e}") from None
    with sock:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(address)
            sock.listen(config.backlog)
        except OSError as e:
            raise OSError(f"cannot listen on {host}:{port}: {e.strerror or e}") from None
        uvicorn.Server(config).run(sockets=[sock])
