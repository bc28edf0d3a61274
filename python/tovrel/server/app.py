"""The HTTP application: routes, reading bodies, the worker threads that hand
requests to the model's scheduler, the request log and the listening socket."""

from __future__ import annotations

import asyncio
import json
import socket
import sys
import threading
import time
import uuid
from typing import Any, AsyncIterator, Dict, List, Optional, Tuple, Union
from urllib.parse import quote

import anyio
from sse_starlette import EventSourceResponse
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from .. import _native
from ..model import Model
from . import openai_chat, responses
from .turns import BadRequest, Emit, Reply, Turn, answer

#: Bodies longer than this are refused with 413 (``--max-body-bytes``).
DEFAULT_MAX_BODY_BYTES = 4 << 20
#: A body that takes longer than this to arrive is refused with 408 (``--body-timeout``).
DEFAULT_BODY_TIMEOUT = 30.0
#: Requests that may wait for the model before others are refused with 429.
DEFAULT_MAX_QUEUE = 64
#: Requests the model decodes together (``--max-batch``).
DEFAULT_MAX_BATCH = 16

DROPPED_HEADER = "x-tovrel-tools-dropped"
VIOLATIONS_HEADER = "x-tovrel-schema-violations"


class _Refused(Exception):
    def __init__(self, status: int, message: str, kind: str, param: Optional[str] = None, code: Optional[str] = None):
        super().__init__(message)
        self.status, self.message, self.kind, self.param, self.code = status, message, kind, param, code


def _error(
    status: int, message: str, kind: str, param: Optional[str] = None, code: Optional[str] = None
) -> JSONResponse:
    return JSONResponse({"error": {"message": message, "type": kind, "param": param, "code": code}}, status_code=status)


def _note(request: Request, text: str) -> None:
    """What the request log line tells of this request besides its status."""
    request.scope.setdefault("state", {})["tovrel_log"] = text


def _describe(reply: Reply) -> str:
    if reply.call is not None:
        what = f"call {reply.call.name}"
    elif reply.finish == "length":
        what = "cut at the step limit"
    else:
        what = {"results": "answer from tool results", "none": "no call"}.get(reply.source, "no call")
        if reply.source == "model" and reply.content:
            what = "structured output"
    tail = f", dropped {len(reply.dropped)} tools" if reply.dropped else ""
    if reply.violations:
        tail += f", breaks its schema: {'; '.join(reply.violations)}"
    return f"{what}, {reply.prompt_ids}+{reply.generated_ids} ids{tail}"


def _dropped_header(names: List[str]) -> Dict[str, str]:
    return {DROPPED_HEADER: ",".join(quote(n, safe="") for n in names)} if names else {}


def _reply_headers(reply: Reply) -> Dict[str, str]:
    headers = _dropped_header(list(reply.dropped))
    if reply.violations:
        headers[VIOLATIONS_HEADER] = ",".join(quote(v, safe="") for v in reply.violations)
    return headers


class _App:
    def __init__(
        self,
        model: Model,
        model_id: str,
        max_body_bytes: int,
        body_timeout: float,
        max_batch: Optional[int] = None,
        max_queue: int = DEFAULT_MAX_QUEUE,
    ):
        self.model = model
        self.model_id = model_id
        self.max_body_bytes = max_body_bytes
        self.body_timeout = body_timeout
        self.created = int(time.time())
        #: requests the model decodes together (the bound of its scheduler, which
        #: lets a request join the batch at the next decode step)
        self.max_batch = max_batch if max_batch is not None else DEFAULT_MAX_BATCH
        if hasattr(model, "max_batch"):
            model.max_batch = self.max_batch
        #: requests handed to the model at once, each by its own worker thread:
        #: twice the batch, so that the next ones are read and prepared while
        #: others decode, and join as soon as a place in the batch is free
        self.places = 2 * self.max_batch
        #: requests that may wait for one of those places; more get 429
        self.max_queue = max_queue
        self._waiting = 0
        self._limiter: Optional[anyio.CapacityLimiter] = None
        self._threads: Optional[anyio.CapacityLimiter] = None

    @property
    def limiter(self) -> anyio.CapacityLimiter:
        if self._limiter is None:  # made on first use, inside the server's event loop
            self._limiter = anyio.CapacityLimiter(self.places)
            self._threads = anyio.CapacityLimiter(self.places)
        return self._limiter

    def _model_card(self) -> Dict[str, Any]:
        return {"id": self.model_id, "object": "model", "created": self.created, "owned_by": "tovrel"}

    def _no_such_model(self, name: str) -> JSONResponse:
        return _error(
            404,
            f"The model {name!r} does not exist (this server serves {self.model_id!r})",
            "invalid_request_error",
            "model",
            "model_not_found",
        )

    async def models(self, request: Request) -> Response:
        return JSONResponse({"object": "list", "data": [self._model_card()]})

    async def model_info(self, request: Request) -> Response:
        if request.path_params["model_id"] != self.model_id:
            return self._no_such_model(request.path_params["model_id"])
        return JSONResponse(self._model_card())

    async def _body(self, request: Request) -> Any:
        """The JSON body, read up to the size limit within the time limit."""
        length = request.headers.get("content-length", "")
        too_big = _Refused(
            413,
            f"the request body is larger than {self.max_body_bytes} bytes",
            "invalid_request_error",
            code="request_too_large",
        )
        if length.isdigit() and int(length) > self.max_body_bytes:
            raise too_big
        chunks: List[bytes] = []
        size = 0

        async def read() -> None:
            nonlocal size
            async for chunk in request.stream():
                size += len(chunk)
                if size > self.max_body_bytes:
                    raise too_big
                chunks.append(chunk)

        try:
            await asyncio.wait_for(read(), self.body_timeout)
        except asyncio.TimeoutError:
            raise _Refused(
                408,
                f"the request body did not arrive within {self.body_timeout:g} s",
                "invalid_request_error",
                code="request_timeout",
            ) from None
        try:
            return json.loads(b"".join(chunks))
        except RecursionError:
            raise _Refused(400, "the request body is nested too deeply", "invalid_request_error") from None
        except ValueError as e:
            raise _Refused(400, f"the request body is not valid JSON ({e})", "invalid_request_error") from None

    async def _answer(self, turn: Turn, emit: Optional[Emit] = None, cancel: Optional[threading.Event] = None) -> Reply:
        limiter = self.limiter
        try:
            limiter.acquire_nowait()
        except anyio.WouldBlock:
            if self._waiting >= self.max_queue:
                raise _Refused(
                    429,
                    f"the server is busy: {self.places} requests are being answered and {self._waiting} are "
                    "waiting; try again later",
                    "requests",
                    code="rate_limit_exceeded",
                ) from None
            # The limiter hands its places out in order of arrival: no request waits forever.
            self._waiting += 1
            try:
                await limiter.acquire()
            finally:
                self._waiting -= 1
        try:
            return await anyio.to_thread.run_sync(lambda: answer(self.model, turn, emit, cancel), limiter=self._threads)
        except _native.InternalFault as e:  # a BaseException: turned into an error the server reports
            raise RuntimeError(f"internal fault in the engine: {e}") from None
        finally:
            limiter.release()

    async def _handle(self, request: Request, api: str) -> Response:
        try:
            body = await self._body(request)
            if isinstance(body, dict) and isinstance(body.get("model"), str) and body["model"] != self.model_id:
                return self._no_such_model(body["model"])
            if api == "chat":
                turn, include_usage = openai_chat.parse_request(body)
            else:
                turn, include_usage = responses.parse_request(body), False
            if turn.stream:
                return await self._start_stream(request, api, body, turn, include_usage)
            reply = await self._answer(turn)
        except _Refused as e:
            return _error(e.status, e.message, e.kind, e.param, e.code)
        except BadRequest as e:
            return _error(400, e.message, "invalid_request_error", e.param, e.code)
        except RecursionError:
            return _error(400, "the request is nested too deeply", "invalid_request_error")
        except ValueError as e:  # the engine refused the tools
            return _error(400, str(e), "invalid_request_error", "tools")
        _note(request, _describe(reply))
        headers = _reply_headers(reply)
        if api == "chat":
            return JSONResponse(self._chat_completion(reply), headers=headers)
        out = responses.response_object(
            "resp_" + uuid.uuid4().hex, body, self.model_id, int(time.time()), responses.output_items(reply), reply
        )
        return JSONResponse(out, headers=headers)

    async def chat(self, request: Request) -> Response:
        return await self._handle(request, "chat")

    async def responses(self, request: Request) -> Response:
        return await self._handle(request, "responses")

    def _envelope(self, cid: str, kind: str, choices: List[Dict[str, Any]]) -> Dict[str, Any]:
        return {
            "id": cid,
            "object": kind,
            "created": int(time.time()),
            "model": self.model_id,
            "system_fingerprint": None,
            "choices": choices,
        }

    def _chat_completion(self, reply: Reply) -> Dict[str, Any]:
        choice = {
            "index": 0,
            "message": openai_chat.reply_message(reply),
            "finish_reason": reply.finish,
            "logprobs": None,
        }
        out = self._envelope("chatcmpl-" + uuid.uuid4().hex, "chat.completion", [choice])
        out["usage"] = openai_chat.usage(reply)
        return out

    async def _start_stream(self, request: Request, api: str, body: Any, turn: Turn, include_usage: bool) -> Response:
        """Starts the model and answers once it has written its first piece or finished,
        so that a request it refuses still gets a plain error response."""
        loop = asyncio.get_running_loop()
        items: asyncio.Queue[Optional[Tuple[str, str]]] = asyncio.Queue()
        # Set when the stream ends before the model does (the client went away):
        # the model drops the request at its next step.
        cancel = threading.Event()

        def emit(kind: str, value: str) -> None:
            loop.call_soon_threadsafe(items.put_nowait, (kind, value))

        async def run() -> Reply:
            try:
                return await self._answer(turn, emit, cancel)
            finally:
                items.put_nowait(None)

        task = asyncio.ensure_future(run())
        task.add_done_callback(lambda t: t.cancelled() or t.exception())  # never left unretrieved
        dropped: List[str] = []
        first = await items.get()
        while first is not None and first[0] == "dropped":
            dropped = json.loads(first[1])
            first = await items.get()
        if first is None:
            await task  # raises what the engine raised
        stream = self._chat_stream if api == "chat" else self._responses_stream
        events = self._cancelled_when_left(stream(request, body, first, items, task, include_usage), task, cancel)
        return EventSourceResponse(events, ping=None, headers=_dropped_header(dropped))

    @staticmethod
    async def _cancelled_when_left(
        events: AsyncIterator[Any], task: "asyncio.Future[Reply]", cancel: threading.Event
    ) -> AsyncIterator[Any]:
        """The events of a stream; a stream closed before the model is done (the client
        disconnected) sets ``cancel``."""
        try:
            async for event in events:
                yield event
        finally:
            if not task.done():
                cancel.set()

    async def _pieces(
        self, first: Optional[Tuple[str, str]], items: "asyncio.Queue[Optional[Tuple[str, str]]]"
    ) -> AsyncIterator[Tuple[str, str]]:
        item = first
        while item is not None:
            yield item
            item = await items.get()

    async def _chat_stream(
        self,
        request: Request,
        body: Any,
        first: Optional[Tuple[str, str]],
        items: "asyncio.Queue[Optional[Tuple[str, str]]]",
        task: "asyncio.Future[Reply]",
        include_usage: bool,
    ) -> AsyncIterator[str]:
        cid = "chatcmpl-" + uuid.uuid4().hex

        def chunk(delta: Dict[str, Any], finish: Optional[str] = None) -> str:
            choice = {"index": 0, "delta": delta, "finish_reason": finish, "logprobs": None}
            return json.dumps(self._envelope(cid, "chat.completion.chunk", [choice]), ensure_ascii=False)

        calling = first is not None and first[0] != "content"
        yield chunk({"role": "assistant", "content": None if calling else ""})
        async for kind, value in self._pieces(first, items):
            if kind == "content":
                yield chunk({"content": value})
            else:
                yield chunk({"tool_calls": [openai_chat.tool_call_delta(kind, value)]})
        try:
            reply = await task
        except Exception as e:  # a failure after the stream began goes out as an error event
            _note(request, f"failed: {e}")
            yield json.dumps({"error": {"message": str(e), "type": "server_error", "param": None, "code": None}})
            return
        _note(request, _describe(reply))
        if reply.violations:  # the headers went out before the call was finished
            last_chunk = json.loads(chunk({}, reply.finish))
            last_chunk["tovrel_schema_violations"] = list(reply.violations)
            yield json.dumps(last_chunk, ensure_ascii=False)
        else:
            yield chunk({}, reply.finish)
        if include_usage:
            last = self._envelope(cid, "chat.completion.chunk", [])
            last["usage"] = openai_chat.usage(reply)
            yield json.dumps(last)
        yield "[DONE]"

    async def _responses_stream(
        self,
        request: Request,
        body: Any,
        first: Optional[Tuple[str, str]],
        items: "asyncio.Queue[Optional[Tuple[str, str]]]",
        task: "asyncio.Future[Reply]",
        include_usage: bool,
    ) -> AsyncIterator[Dict[str, str]]:
        stream = responses.ResponseStream(body, self.model_id)

        def sse(event: Dict[str, Any]) -> Dict[str, str]:
            return {"event": event["type"], "data": json.dumps(event, ensure_ascii=False)}

        for event in stream.start():
            yield sse(event)
        async for kind, value in self._pieces(first, items):
            for event in stream.piece(kind, value):
                yield sse(event)
        try:
            reply = await task
        except Exception as e:
            _note(request, f"failed: {e}")
            yield sse({"type": "error", "sequence_number": 0, "code": "server_error", "message": str(e), "param": None})
            return
        _note(request, _describe(reply))
        for event in stream.finish(reply):
            yield sse(event)


async def _http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    kind = "not_found_error" if exc.status_code == 404 else "invalid_request_error"
    return _error(exc.status_code, f"{request.method} {request.url.path}: {exc.detail}", kind)


async def _server_error(request: Request, exc: Exception) -> Response:
    return _error(500, f"internal error: {exc}", "server_error")


class _RequestLog:
    """One line on stderr per request: client, method and path, status, what the
    model did, time from the request to the last byte of the response."""

    def __init__(self, app: Any):
        self.app = app

    async def __call__(self, scope: Dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        start = time.perf_counter()
        status = [500]
        state = scope.setdefault("state", {})

        def log() -> None:
            client = scope.get("client") or ("-", 0)
            note = state.get("tovrel_log")
            ms = (time.perf_counter() - start) * 1000
            print(
                f'tovrel: {client[0]}:{client[1]} "{scope["method"]} {scope["path"]}" {status[0]}'
                + (f" {note}" if note else "")
                + f" ({ms:.0f} ms)",
                file=sys.stderr,
                flush=True,
            )

        async def logged_send(message: Dict[str, Any]) -> None:
            if message["type"] == "http.response.start":
                status[0] = message["status"]
            await send(message)
            if message["type"] == "http.response.body" and not message.get("more_body", False):
                log()

        await self.app(scope, receive, logged_send)


def create_app(
    model: Model,
    model_id: str = "tovrel",
    *,
    max_body_bytes: int = DEFAULT_MAX_BODY_BYTES,
    body_timeout: float = DEFAULT_BODY_TIMEOUT,
    log_requests: bool = False,
    max_batch: Optional[int] = None,
    max_queue: int = DEFAULT_MAX_QUEUE,
) -> Union[Starlette, _RequestLog]:
    """The ASGI application serving ``model`` under the name ``model_id``."""
    app = _App(model, model_id, max_body_bytes, body_timeout, max_batch, max_queue)
    starlette = Starlette(
        routes=[
            Route("/v1/models", app.models, methods=["GET"]),
            Route("/v1/models/{model_id:path}", app.model_info, methods=["GET"]),
            Route("/v1/chat/completions", app.chat, methods=["POST"]),
            Route("/v1/responses", app.responses, methods=["POST"]),
        ],
        exception_handlers={HTTPException: _http_error, Exception: _server_error},
    )
    return _RequestLog(starlette) if log_requests else starlette


def serve(
    model: Model,
    host: str = "127.0.0.1",
    port: int = 8000,
    model_id: str = "tovrel",
    *,
    max_body_bytes: int = DEFAULT_MAX_BODY_BYTES,
    body_timeout: float = DEFAULT_BODY_TIMEOUT,
    max_batch: Optional[int] = None,
    max_queue: int = DEFAULT_MAX_QUEUE,
) -> None:
    """Serve ``model`` until interrupted (port 0: a free port). Prints the address it
    listens on, then one line per request, on stderr. OSError when the address
    cannot be listened on."""
    import uvicorn

    app = create_app(
        model,
        model_id,
        max_body_bytes=max_body_bytes,
        body_timeout=body_timeout,
        log_requests=True,
        max_batch=max_batch,
        max_queue=max_queue,
    )
    config = uvicorn.Config(app, log_level="warning", access_log=False)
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
        bound = sock.getsockname()
        shown = f"[{bound[0]}]" if family == socket.AF_INET6 else bound[0]
        print(
            f"tovrel: serving model {model_id!r} at http://{shown}:{bound[1]}/v1 (Ctrl-C to stop)",
            file=sys.stderr,
            flush=True,
        )
        uvicorn.Server(config).run(sockets=[sock])
