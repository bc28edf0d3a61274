"""tovrel: tool calls from a small on-device model.

>>> import tovrel
>>> model = tovrel.load()                 # the bundled demo model; tovrel.load("DIR") for another
>>> call = model.call("remind me to call Anna at 5pm", [
...     {"name": "create_reminder", "description": "Create a reminder",
...      "parameters": {"type": "object", "properties": {"text": {"type": "string"},
...                                                      "time": {"type": "string"}}}}])
>>> call.name, call.arguments
('create_reminder', {'text': 'call Anna', 'time': '5pm'})

The API: :func:`load`, :class:`Model` (``call``, ``call_batch``, ``retrieve``),
:class:`ToolCall`, :class:`MalformedCall`, and :func:`function_tool` (the tool
dict of a Python function). ``python -m tovrel serve`` runs an OpenAI-compatible
server (``pip install 'tovrel[serve]'``).

Submodules:
  tovrel.model      loading and calling a model
  tovrel.tools      tools from JSON text, dicts and Python functions
  tovrel.server     the OpenAI-compatible HTTP server
  tovrel.text       tokenizer, tool scanner, name rewriting and the tool-call grammar
                    restated in Python (the same rules the engine applies)
  tovrel.data       synthetic tool-calling data
  tovrel.unicode_props  the engine's Unicode property tables (generated)
  tovrel.weights    weights container: layout, configuration metadata, tensor names,
                    4-bit matrices
  tovrel.reference  PyTorch statement of the engine's forward pass (needs torch)
  tovrel.export     writes a model as a weights container and its vocabulary
  tovrel.train      vocabulary and model training (needs torch and sentencepiece)
"""
from .model import MalformedCall, Model, ToolCall, ToolChoice, load
from .tools import ToolsLike, function_tool

__all__ = ["MalformedCall", "Model", "ToolCall", "ToolChoice", "ToolsLike", "function_tool", "load"]

__version__ = "0.1.0"
