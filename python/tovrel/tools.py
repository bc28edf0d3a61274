"""Tools as the model reads them: JSON text, dicts, or Python functions.

A Python function becomes a tool described by its signature, type hints,
defaults and docstring:

>>> from typing import Literal
>>> def get_weather(city: str, unit: Literal["celsius", "fahrenheit"] = "celsius") -> str:
...     '''Get the weather forecast for a city.
...
...     Args:
...         city: Name of the city, e.g. "Oslo".
...         unit: Temperature unit.
...     '''
...     return f"sunny in {city}"
>>> import json
>>> print(json.dumps(function_tool(get_weather), indent=1))
{
 "name": "get_weather",
 "description": "Get the weather forecast for a city.",
 "parameters": {
  "type": "object",
  "properties": {
   "city": {
    "type": "string",
    "description": "Name of the city, e.g. \\"Oslo\\"."
   },
   "unit": {
    "type": "string",
    "enum": [
     "celsius",
     "fahrenheit"
    ],
    "description": "Temperature unit.",
    "default": "celsius"
   }
  },
  "required": [
   "city"
  ]
 }
}
"""

from __future__ import annotations

import collections.abc
import enum
import inspect
import json
import re
import sys
import typing
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

__all__ = ["Tools", "ToolsLike", "function_tool", "prepare_tools"]

if sys.version_info >= (3, 10):
    from types import UnionType as _UnionType
else:  # pragma: no cover - Python 3.9
    _UnionType = None

#: What the API accepts as tools: a JSON text (an array of tools or one tool),
#: or a sequence of tools, each a dict (plain ``{"name", "description",
#: "parameters"}`` or wrapped ``{"type": "function", "function": {...}}``) or a
#: Python function.
ToolsLike = Union[str, Sequence[Union[Mapping[str, Any], Callable[..., Any]]]]

_SCALARS: Dict[Any, str] = {str: "string", int: "integer", float: "number", bool: "boolean"}
_JSON_SCALARS = (str, int, float, bool)
_ARRAYS = (list, tuple, set, frozenset, collections.abc.Sequence)


def _is_union(origin: Any) -> bool:
    return origin is Union or (_UnionType is not None and origin is _UnionType)


def _enum_schema(values: Sequence[Any], where: str) -> Dict[str, Any]:
    kinds = {_json_type(v, where) for v in values}
    schema: Dict[str, Any] = {"type": kinds.pop()} if len(kinds) == 1 else {}
    schema["enum"] = list(values)
    return schema


def _json_type(value: Any, where: str) -> str:
    for t in (bool, int, float, str):  # bool first: True is also an int
        if isinstance(value, t):
            return _SCALARS[t]
    raise TypeError(f"{where}: {value!r} is not a JSON string, number or boolean")


def _type_schema(hint: Any, where: str) -> Dict[str, Any]:
    """The JSON schema of one type hint."""
    if hint is inspect.Parameter.empty or hint is Any:
        return {}
    if hint in _SCALARS:
        return {"type": _SCALARS[hint]}
    if isinstance(hint, type) and issubclass(hint, enum.Enum):
        return _enum_schema([m.value for m in hint], where)
    origin = typing.get_origin(hint)
    args = typing.get_args(hint)
    if origin is typing.Annotated:
        schema = _type_schema(args[0], where)
        notes = [a for a in args[1:] if isinstance(a, str)]
        if notes:
            schema["description"] = " ".join(notes)
        return schema
    if origin is typing.Literal:
        return _enum_schema(list(args), where)
    if _is_union(origin):
        members = [a for a in args if a is not type(None)]
        if len(members) == 1:  # Optional[T]
            return _type_schema(members[0], where)
        return {"anyOf": [_type_schema(a, where) for a in members]}
    if hint in (list, tuple) or origin in _ARRAYS:
        item = args[0] if args and (origin is not tuple or len(args) == 2 and args[1] is Ellipsis) else None
        if origin is tuple and args and item is None:
            raise TypeError(f"{where}: fixed-length tuples are not supported; use list[T]")
        return {"type": "array", "items": _type_schema(item, where)} if item is not None else {"type": "array"}
    if hint is dict or origin is dict:
        return {"type": "object"}
    raise TypeError(
        f"{where}: type hint {hint!r} has no JSON schema (use str, int, float, bool, list[...], "
        "dict, Literal[...], an Enum, or Optional[...] of these)"
    )


_SECTION = re.compile(r"^(Args|Arguments|Parameters|Params)\s*(?::\s*)?$")
_NUMPY_RULE = re.compile(r"^-{3,}\s*$")
_GOOGLE_ITEM = re.compile(r"^(\*{0,2}\w+)\s*(?:(\([^)]*\))\s*)?:\s*(.*)$")
_NUMPY_ITEM = re.compile(r"^(\*{0,2}\w+)\s*(:.*)?$")


def _parse_docstring(doc: str) -> Tuple[str, Dict[str, str]]:
    """(description, {parameter: description}) of a cleaned docstring.

    The description is the first paragraph. Parameter descriptions come from a
    Google-style "Args:" section or a NumPy-style "Parameters" section."""
    lines = doc.splitlines()
    first: List[str] = []
    for line in lines:
        if not line.strip():
            if first:
                break
            continue
        if _SECTION.match(line.strip()):
            break
        first.append(line.strip())
    params: Dict[str, str] = {}
    i = 0
    while i < len(lines):
        head = lines[i].strip()
        numpy = i + 1 < len(lines) and _NUMPY_RULE.match(lines[i + 1].strip()) is not None
        if _SECTION.match(head) and (numpy or head.endswith(":")):
            i += 2 if numpy else 1
            base = None
            current: Optional[str] = None
            while i < len(lines):
                raw = lines[i]
                if not raw.strip():
                    if numpy and i + 1 < len(lines) and i + 2 < len(lines) and _NUMPY_RULE.match(lines[i + 2].strip()):
                        break
                    i += 1
                    continue
                indent = len(raw) - len(raw.lstrip())
                if base is None:
                    base = indent
                if indent < base or (not numpy and indent == base and _NUMPY_RULE.match(raw.strip())):
                    break
                text = raw.strip()
                if indent == base:
                    m = (_NUMPY_ITEM if numpy else _GOOGLE_ITEM).match(text)
                    if m is None:
                        break
                    current = m.group(1).lstrip("*")
                    params[current] = "" if numpy else m.group(3).strip()
                elif current is not None:
                    params[current] = (params[current] + " " + text).strip()
                i += 1
            break
        i += 1
    return " ".join(first), params


@dataclass(frozen=True)
class _Function:
    """A Python function given as a tool, with how to turn JSON arguments back into its parameters."""

    fn: Callable[..., Any]
    converters: Dict[str, Callable[[Any], Any]] = field(default_factory=dict)

    def invoke(self, arguments: Mapping[str, Any]) -> Any:
        kwargs = {k: self.converters.get(k, _identity)(v) for k, v in arguments.items()}
        return self.fn(**kwargs)


def _identity(v: Any) -> Any:
    return v


def _converter(hint: Any) -> Optional[Callable[[Any], Any]]:
    """How a JSON value becomes the annotated Python value (only Enums and their containers change)."""
    if isinstance(hint, type) and issubclass(hint, enum.Enum):
        return hint
    origin = typing.get_origin(hint)
    args = typing.get_args(hint)
    if origin is typing.Annotated:
        return _converter(args[0])
    if _is_union(origin):
        members = [a for a in args if a is not type(None)]
        optional = _converter(members[0]) if len(members) == 1 else None
        if optional is None:
            return None
        convert = optional
        return lambda v: None if v is None else convert(v)
    if origin in _ARRAYS and args:
        item = _converter(args[0])
        if item is None:
            return None
        convert_item = item
        return lambda v: [convert_item(x) for x in v]
    return None


def _describe(fn: Callable[..., Any]) -> Tuple[Dict[str, Any], _Function]:
    name = getattr(fn, "__name__", None)
    if not isinstance(name, str) or not name.isidentifier():
        raise TypeError(f"tool {fn!r} has no usable __name__")
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError) as e:
        raise TypeError(f"tool {name}: cannot read its signature ({e})") from None
    try:
        hints = typing.get_type_hints(fn, include_extras=True)
    except Exception as e:  # unresolvable forward references and the like
        raise TypeError(f"tool {name}: cannot resolve its type hints ({e})") from None
    description, docs = _parse_docstring(inspect.getdoc(fn) or "")
    properties: Dict[str, Any] = {}
    required: List[str] = []
    converters: Dict[str, Callable[[Any], Any]] = {}
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            raise TypeError(f"tool {name}: *{p.name} and **{p.name} parameters cannot be described")
        if p.kind is p.POSITIONAL_ONLY:
            raise TypeError(f"tool {name}: positional-only parameter {p.name} cannot take a named argument")
        hint = hints.get(p.name, inspect.Parameter.empty)
        schema = _type_schema(hint, f"tool {name}, parameter {p.name}")
        if p.name in docs and docs[p.name]:
            schema["description"] = docs[p.name]
        if p.default is inspect.Parameter.empty:
            required.append(p.name)
        else:
            default = p.default.value if isinstance(p.default, enum.Enum) else p.default
            if isinstance(default, _JSON_SCALARS):
                schema["default"] = default
        properties[p.name] = schema
        conv = _converter(hint)
        if conv is not None:
            converters[p.name] = conv
    parameters: Dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        parameters["required"] = required
    tool: Dict[str, Any] = {"name": name}
    if description:
        tool["description"] = description
    tool["parameters"] = parameters
    return tool, _Function(fn, converters)


def function_tool(fn: Callable[..., Any]) -> Dict[str, Any]:
    """The tool dict (``name``, ``description``, ``parameters``) describing a Python function.

    Raises TypeError for a function that cannot be described: ``*args`` or
    ``**kwargs``, positional-only parameters, or a type hint without a JSON
    schema."""
    return _describe(fn)[0]


def _name_and_description(tool: Mapping[str, Any]) -> Tuple[Optional[str], str]:
    """A tool dict's name (None when it has none) and its description (the name when it has none)."""
    inner = tool.get("function") if tool.get("type") == "function" else tool
    if not isinstance(inner, Mapping) or not isinstance(inner.get("name"), str):
        return None, ""
    description = inner.get("description")
    return inner["name"], description if isinstance(description, str) and description else inner["name"]


@dataclass(frozen=True)
class Tools:
    """Tools ready for the engine: the JSON text as given (or as written from
    dicts and functions), the names and descriptions of the tools (empty when a
    text is not JSON), the Python functions among them by name, and the tool
    objects with a name, in order (None when a text is not JSON)."""

    json: str
    names: Tuple[str, ...]
    descriptions: Tuple[str, ...]
    functions: Mapping[str, _Function]
    objects: Optional[Tuple[Mapping[str, Any], ...]] = None


def prepare_tools(tools: Union[ToolsLike, "Tools"]) -> Tools:
    """Turn any accepted form of tools into :class:`Tools`.

    A JSON text is passed to the engine as written (its names are read when it
    parses as JSON). Dicts are written as JSON as they are, plain or wrapped.
    Raises TypeError for anything else.

    >>> def ping(host: str) -> bool:
    ...     '''Check that a host answers.'''
    ...     return True
    >>> t = prepare_tools([ping, {"type": "function", "function": {"name": "reboot"}}])
    >>> t.names
    ('ping', 'reboot')
    >>> t.json
    '[{"name":"ping","description":"Check that a host answers.","parameters":{"type":"object","properties":{"host":{"type":"string"}},"required":["host"]}},{"type":"function","function":{"name":"reboot"}}]'
    """
    if isinstance(tools, Tools):
        return tools
    if isinstance(tools, str):
        try:
            parsed = json.loads(tools)
        except (ValueError, RecursionError):
            return Tools(tools, (), (), {})
        items = parsed if isinstance(parsed, list) else [parsed]
        read = [(t, *_name_and_description(t)) for t in items if isinstance(t, Mapping)]
        named = [(t, n, d) for t, n, d in read if n is not None]
        return Tools(
            tools, tuple(n for _, n, _ in named), tuple(d for _, _, d in named), {}, tuple(t for t, _, _ in named)
        )
    if isinstance(tools, (Mapping, bytes)) or callable(tools) or not isinstance(tools, Sequence):
        raise TypeError(
            f"tools must be a JSON text or a list of tool dicts and Python functions, not {type(tools).__name__}"
        )
    objs: List[Any] = []
    names: List[str] = []
    descriptions: List[str] = []
    functions: Dict[str, _Function] = {}
    for i, t in enumerate(tools):
        if isinstance(t, Mapping):
            found, description = _name_and_description(t)
            if found is None:
                raise TypeError(
                    f"tool {i} has no name (expected {{'name': ...}} or "
                    "{'type': 'function', 'function': {'name': ...}})"
                )
            name = found
            objs.append(dict(t))
        elif callable(t):
            obj, function = _describe(t)
            name, description = obj["name"], obj.get("description") or obj["name"]
            objs.append(obj)
            functions.setdefault(name, function)
        else:
            raise TypeError(f"tool {i} is a {type(t).__name__}, not a dict or a function")
        names.append(name)
        descriptions.append(description)
    try:
        text = json.dumps(objs, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError) as e:
        raise TypeError(f"tools cannot be written as JSON: {e}") from None
    return Tools(text, tuple(names), tuple(descriptions), functions, tuple(objs))


#: What a model reads of the tools offered: "full" (the tools text), "names" (their names
#: only) or "brief" (names, descriptions and parameter names): see ``python -m tovrel fit``.
TOOLS_VIEWS = ("full", "names", "brief")


def view_text(tools: Sequence[Tuple[str, Mapping[str, Any]]], view: str) -> str:
    """(name, unwrapped tool object) pairs as a model with ``view`` "names" or "brief" reads them."""
    if view == "names":
        items: List[Dict[str, Any]] = [{"name": name} for name, _ in tools]
    else:
        items = []
        for name, obj in tools:
            params = obj.get("parameters")
            props = params.get("properties") if isinstance(params, Mapping) else None
            description = obj.get("description")
            items.append(
                {
                    "name": name,
                    "description": " ".join(description.split()) if isinstance(description, str) else "",
                    "parameters": list(props) if isinstance(props, Mapping) else [],
                }
            )
    return json.dumps(items, ensure_ascii=False, separators=(",", ":"))


def tools_view(tools: Tools, view: str) -> Optional[str]:
    """The tools as a model with ``view`` "names" or "brief" reads them (the call's grammar
    still follows the whole tools); None for "full" or when no tool could be read.

    >>> tools_view(prepare_tools('[{"name": "getWeather", "parameters": {}}, {"name": "set-timer"}]'), "names")
    '[{"name":"getWeather"},{"name":"set-timer"}]'
    >>> tools_view(prepare_tools([{"name": "ping", "description": "Check a host.",
    ...                            "parameters": {"properties": {"host": {"type": "string"}}}}]), "brief")
    '[{"name":"ping","description":"Check a host.","parameters":["host"]}]'
    """
    if view == "full" or not tools.objects:
        return None
    pairs = []
    for obj in tools.objects:
        inner = (
            obj.get("function") if obj.get("type") == "function" and isinstance(obj.get("function"), Mapping) else obj
        )
        if isinstance(inner, Mapping) and isinstance(inner.get("name"), str):
            pairs.append((inner["name"], inner))
    return view_text(pairs, view) if pairs else None
