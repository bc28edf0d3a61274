"""tovrel: tool calls from a small on-device model.

>>> import tovrel
>>> model = tovrel.load()                 # the bundled demo model; tovrel.load("DIR") for another
>>> call = model.call("remind me to call Anna at 5pm", [
...     {"name": "create_reminder", "description": "Create a reminder",
...      "parameters": {"type": "object", "properties": {"text": {"type": "string"},
...                                                      "time": {"type": "string"}}}}])
>>> call.name, call.arguments
('create_reminder', {'text': 'call Anna', 'time': '5pm'})

The API: :func:`load`, :class:`Model` (``call``, ``call_batch``, ``retrieve``,
``complete``), :class:`ToolCall`, :class:`Completion`, :class:`MalformedCall`,
:class:`ToolsDroppedWarning`, :class:`SchemaViolationWarning`, and :func:`function_tool` (the tool dict of a
Python function). ``python -m tovrel serve`` runs an OpenAI-compatible
server (``pip install 'tovrel[serve]'``).

The package has two rooms. The product, what an application imports to make calls
(it needs nothing beyond CPython and the compiled engine):

  tovrel.model      loading a model and calling it (Model, ToolCall, load)
  tovrel.offer      what the engine is offered (tool names kept apart, tools that
                    fit the input) and the call's own name written back
  tovrel.tools      tools from JSON text, dicts and Python functions
  tovrel.bundled    where the bundled models are found
  tovrel.server     the OpenAI-compatible HTTP server (app: routes; openai_chat:
                    chat completions to calls and back; responses: the same
                    for the Responses API)
  tovrel.__main__   the command line (python -m tovrel)

The training toolkit, tovrel.toolkit, for making and measuring models (torch,
numpy and the data packages of the train extra); it may import the product, the
product never imports it:

  tovrel.toolkit.text_rules     the engine's text rules restated in Python
                                (tokenizer, tool scanner, name rewriting, grammar)
  tovrel.toolkit.unicode_props  the Unicode property tables those rules read (generated data)
  tovrel.toolkit.weights        the weights container: layout, metadata, tensor names, 4-bit matrices
  tovrel.toolkit.reference      the PyTorch statement of the engine's forward pass
  tovrel.toolkit.export         writes a model as the engine loads it
  tovrel.toolkit.demo_data      the demo model's request stream (32 fixed tool families):
                                lists, values, phrasings, tools, generator
  tovrel.toolkit.toolgen        made-up tools of every kind, with requests and declines:
                                lists, values, tools, phrasings, declines, noise, generator
  tovrel.toolkit.train          vocabulary and model training
  tovrel.toolkit.evaluate       held-out and BFCL measurements
  tovrel.toolkit.bench          request latency (python -m tovrel bench)
"""

from .model import (
    Completion,
    MalformedCall,
    Model,
    SchemaViolationWarning,
    ToolCall,
    ToolChoice,
    ToolsDroppedWarning,
    load,
)
from .tools import ToolsLike, function_tool

__all__ = [
    "Completion",
    "MalformedCall",
    "Model",
    "SchemaViolationWarning",
    "ToolCall",
    "ToolChoice",
    "ToolsDroppedWarning",
    "ToolsLike",
    "function_tool",
    "load",
]

__version__ = "0.1.0"
