"""An OpenAI-compatible HTTP server over a tovrel model (``pip install 'tovrel[serve]'``).

    python -m tovrel serve [--model DIR] [--host 127.0.0.1] [--port 8000]
                           [--max-body-bytes 4194304] [--body-timeout 30]

It prints the address it listens on, then one line per request, on stderr.

Endpoints:

- ``GET /v1/models``: the one model served; ``GET /v1/models/{id}``: that model.
- ``POST /v1/chat/completions``: ``messages``, ``tools`` (``{"type":
  "function", "function": {...}}``), ``tool_choice`` (``"auto"``,
  ``"required"``, ``"none"`` or ``{"type": "function", "function": {"name":
  ...}}``, which forces that tool whatever its name), ``parallel_tool_calls``
  (accepted; a reply holds at most one call), ``stream`` (server-sent events,
  the arguments sent as they are written) with ``stream_options.include_usage``,
  ``response_format`` (``json_object`` or ``json_schema``: the content is a JSON
  object decoded with the same schema grammar as a forced call),
  ``max_completion_tokens`` / ``max_tokens`` (the steps the model may take: a
  call cut short is no call, with ``finish_reason`` ``"length"``).
- ``POST /v1/responses``: the same for the Responses API: ``input`` (a string
  or items, ``function_call_output`` items included), flat function ``tools``,
  ``tool_choice``, ``text.format``, ``max_output_tokens``, ``stream`` (the
  Responses API's events).

What the model is asked (the query rule):

- The query is the text of the **last user message**. System, developer and
  instructions text is not read, and neither is any earlier turn: the model
  turns one request into one call, and has no chat ability.
- When tool results follow that user message (``tool`` messages, or
  ``function_call_output`` items), the turn has been answered: the reply is a
  final assistant message (``finish_reason`` ``"stop"``) whose content is the
  results' text, one result per line, so an agent ends its run with its tool's
  result as the answer. With ``tool_choice`` ``"required"`` the model is asked
  again with only the tools not yet called in the turn (a forced tool is called
  once per turn). A new user message starts a new request.
- A call comes back in ``choices[0].message.tool_calls`` (``finish_reason``
  ``"tool_calls"``); no call is an assistant message with empty content
  (``"stop"``). Every response carries ``usage``: ``prompt_tokens`` the ids the
  encoder read, ``completion_tokens`` the ids the model wrote (0 and 0 when the
  reply was made from tool results without running the model).
- Tools longer than the model's input are cut to whole tools (see
  :mod:`tovrel.offer`); the response header ``x-tovrel-tools-dropped`` names
  the tools left out (percent-encoded, comma-separated).
- A call (or structured content) that breaks a keyword of its schema that
  decoding does not enforce (see :class:`tovrel.SchemaViolationWarning`) is
  still sent, and the header ``x-tovrel-schema-violations`` names what it
  breaks (percent-encoded, comma-separated); a stream names them in
  ``tovrel_schema_violations`` of its last chunk (chat) or of the completed
  response (Responses API) instead; the request log line names them too.

Decoding is greedy and always fits the tools' schemas; sampling fields such as
``temperature`` are accepted and ignored. Requests that would change meaning
and cannot be honoured (``n`` > 1, images, audio or files, stored
conversations) get status 400; a ``model`` that is not the served one gets 404
(``model_not_found``); a body over the size limit 413, one that arrives too
slowly 408; all with an OpenAI-style body ``{"error": {"message", "type",
"param", "code"}}``.

Requests are served many at once: each is read and prepared on a worker thread,
which hands it to the model's scheduler and waits (the interpreter lock
released). The scheduler decodes up to ``--max-batch`` requests (default 16)
together, a step at a time: a request that arrives while others run is encoded
and joins at the next step, one that ends leaves at once, and each gets the
answer it gets alone. Twice that many are handed to the model at once; up to
``--max-queue`` more (default 64) wait in order of arrival, and beyond that a
request gets 429 (``"type": "requests"``, ``"code": "rate_limit_exceeded"``). A
stream whose client goes away leaves the batch at the next step.
"""

from .app import create_app, serve
from .turns import CallDeltas

__all__ = ["CallDeltas", "create_app", "serve"]
