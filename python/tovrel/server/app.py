"""The HTTP application: routes, the worker thread that runs the model, and
the listening socket."""

from __future__ import annotations

import asyncio
import json
import socket
import time
import uuid
from typing import Any, AsyncIterator, Callable, Dict, List, Optional, Tuple

import anyio
from sse_starlette import EventSourceResponse
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from .. import _native
from ..model import MalformedCall, Model, ToolCall
from ..tools import Tools
from .openai_chat import BadRequest, CallDeltas, parse_request, reply_message, tool_call_delta


def _error(
    status: int, message: str, kind: str, param: Optional[str] = None, code: Optional[str] = None
) -> JSONResponse:
    return JSONResponse({"error": {"message": message, "type": kind, "param": param, "code": code}}, status_code=status)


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
            return _error(
                404,
                f"no model {request.path_params['model_id']!r} (this server has {self.model_id!r})",
                "invalid_request_error",
                "model",
                "model_not_found",
            )
        return JSONResponse(self._model_card())

    async def run(
        self,
        query: str,
        tools: Tools,
        mode: str,
        forced: Optional[str],
        on_token: Optional[Callable[[int, str], object]] = None,
    ) -> Optional[ToolCall]:
        if not tools.names or mode == "none":
            return None
        choice = forced if forced is not None else mode
        try:
            return await anyio.to_thread.run_sync(
                lambda: self.model.call(query, tools, tool_choice=choice, on_token=on_token), limiter=self.limiter
            )
        except _native.InternalFault as e:  # a BaseException: turned into an error the server reports
            raise RuntimeError(f"internal fault in the engine: {e}") from None

    def _envelope(self, cid: str, kind: str, choice: Dict[str, Any]) -> Dict[str, Any]:
        return {
            "id": cid,
            "object": kind,
            "created": int(time.time()),
            "model": self.model_id,
            "choices": [dict(index=0, **choice, logprobs=None)],
        }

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
        message, finish = reply_message(call)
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

    async def _stream(
        self,
        cid: str,
        tools: Tools,
        first: Optional[str],
        pieces: "asyncio.Queue[Optional[str]]",
        task: "asyncio.Future[Optional[ToolCall]]",
    ) -> AsyncIterator[str]:
        def chunk(delta: Dict[str, Any], finish: Optional[str] = None) -> str:
            return json.dumps(
                self._envelope(cid, "chat.completion.chunk", {"delta": delta, "finish_reason": finish}),
                ensure_ascii=False,
            )

        def tool_deltas(items: List[Tuple[str, str]]) -> List[str]:
            return [chunk({"tool_calls": [tool_call_delta(kind, value)]}) for kind, value in items]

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
    return Starlette(
        routes=[
            Route("/v1/models", app.models, methods=["GET"]),
            Route("/v1/models/{model_id}", app.model_info, methods=["GET"]),
            Route("/v1/chat/completions", app.chat, methods=["POST"]),
        ],
        exception_handlers={HTTPException: _http_error, Exception: _server_error},
    )


def serve(model: Model, host: str = "127.0.0.1", port: int = 8000, model_id: str = "tovrel") -> None:
    """Serve ``model`` until interrupted. OSError when the address cannot be listened on."""
    import uvicorn

    config = uvicorn.Config(create_app(model, model_id), log_level="info")
    try:
        family, kind, proto, _, address = socket.getaddrinfo(
            host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
        )[0]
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
