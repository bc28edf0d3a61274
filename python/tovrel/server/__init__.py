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

from .app import create_app, serve
from .openai_chat import CallDeltas

__all__ = ["CallDeltas", "create_app", "serve"]
