"""The tovrel Python API on the bundled demo model: loading, calls, tools in every accepted form."""
import doctest
import enum
import json
import os
from typing import Annotated, Any, List, Literal, Optional, Tuple, Union

import pytest

import tovrel
import tovrel.model
import tovrel.server.openai_chat
import tovrel.tools
from tovrel import MalformedCall, ToolCall, function_tool
from tovrel.tools import prepare_tools


@pytest.fixture(scope="module")
def model():
    return tovrel.load()


WEATHER = {"name": "get_weather", "description": "Get the weather forecast for a city",
           "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}
REMINDER = {"name": "createReminder", "description": "Create a reminder",
            "parameters": {"type": "object", "properties": {"text": {"type": "string"}, "time": {"type": "string"}},
                           "required": ["text"]}}


class Unit(enum.Enum):
    C = "celsius"
    F = "fahrenheit"


def get_weather(city: str, unit: Unit = Unit.C, days: Optional[List[int]] = None) -> Tuple[str, Unit, Any]:
    """Get the weather forecast for a city.

    Args:
        city: Name of the city.
        unit: Temperature unit,
            written out in full.
        days: Days ahead.
    """
    return city, unit, days


@pytest.mark.parametrize("module", [tovrel, tovrel.model, tovrel.tools, tovrel.server.turns])
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


def test_function_tool_reads_signature_hints_defaults_and_google_docstring():
    assert function_tool(get_weather) == {
        "name": "get_weather",
        "description": "Get the weather forecast for a city.",
        "parameters": {"type": "object", "properties": {
            "city": {"type": "string", "description": "Name of the city."},
            "unit": {"type": "string", "enum": ["celsius", "fahrenheit"],
                     "description": "Temperature unit, written out in full.", "default": "celsius"},
            "days": {"type": "array", "items": {"type": "integer"}, "description": "Days ahead."},
        }, "required": ["city"]},
    }


def test_docstring_sections_are_read_in_time_linear_in_blanks():
    # "Args" or an item name followed by many blanks and no colon took time
    # quadratic in the blanks (about a second for 20,000).
    blanks = " " * 200000

    def f(x: int):
        pass

    f.__doc__ = "Do it.\n\nArgs" + blanks + "x\n    x" + blanks + "(int" + blanks + "\n"
    assert function_tool(f)["description"] == "Do it."
    f.__doc__ = "Do it.\n\nArgs:\n    x (int)" + blanks + ": The x.\n"
    assert function_tool(f)["parameters"]["properties"]["x"]["description"] == "The x."


def test_function_tool_reads_numpy_docstring():
    def book(flight: str, seats: int = 1):
        """Book a flight.

        More text that is not the description.

        Parameters
        ----------
        flight : str
            Flight number,
            such as "LX 318".
        seats : int
            How many seats.

        Returns
        -------
        bool
        """
    tool = function_tool(book)
    assert tool["description"] == "Book a flight."
    assert {k: v.get("description") for k, v in tool["parameters"]["properties"].items()} == {
        "flight": 'Flight number, such as "LX 318".', "seats": "How many seats."}
    assert tool["parameters"]["required"] == ["flight"]


@pytest.mark.parametrize("hint, schema", [
    (str, {"type": "string"}),
    (int, {"type": "integer"}),
    (float, {"type": "number"}),
    (bool, {"type": "boolean"}),
    (Any, {}),
    (dict, {"type": "object"}),
    (List[str], {"type": "array", "items": {"type": "string"}}),
    (list, {"type": "array"}),
    (Tuple[float, ...], {"type": "array", "items": {"type": "number"}}),
    (Optional[int], {"type": "integer"}),
    (Union[int, str], {"anyOf": [{"type": "integer"}, {"type": "string"}]}),
    (Literal["a", "b"], {"type": "string", "enum": ["a", "b"]}),
    (Literal[1, "b"], {"enum": [1, "b"]}),
    (Unit, {"type": "string", "enum": ["celsius", "fahrenheit"]}),
    (List[Unit], {"type": "array", "items": {"type": "string", "enum": ["celsius", "fahrenheit"]}}),
    (Annotated[int, "How many."], {"type": "integer", "description": "How many."}),
])
def test_function_tool_type_hints(hint, schema):
    def f(x):
        pass
    f.__annotations__ = {"x": hint}
    assert function_tool(f)["parameters"]["properties"]["x"] == schema


def _var_args(*xs: int):
    pass


def _var_kwargs(**kw: int):
    pass


def _positional_only(x: int, /):
    pass


def _complex(x: complex):
    pass


def _fixed_tuple(x: Tuple[int, str]):
    pass


@pytest.mark.parametrize("fn, words", [
    (_var_args, "*xs"), (_var_kwargs, "**kw"), (_positional_only, "positional-only"),
    (_complex, "has no JSON schema"), (_fixed_tuple, "fixed-length tuples"), (lambda x: x, "__name__"),
])
def test_function_tool_refuses_what_it_cannot_describe(fn, words):
    with pytest.raises(TypeError, match=words.replace("*", r"\*")):
        function_tool(fn)


def test_tools_in_every_form_give_the_same_call(model):
    def getWeather(city: str):
        """Get the weather forecast for a city"""
    forms = [
        json.dumps([WEATHER]),
        json.dumps(WEATHER),
        [WEATHER],
        [{"type": "function", "function": WEATHER}],
        json.dumps([{"type": "function", "function": WEATHER}]),
    ]
    calls = [model.call("what's the weather in Oslo", tools) for tools in forms]
    assert all(c is not None and c.name == "get_weather" and c.arguments == {"city": "Oslo"} for c in calls)
    named = model.call("what's the weather in Oslo", [getWeather, REMINDER])
    assert named.name == "getWeather" and named.arguments == {"city": "Oslo"}
    assert prepare_tools(forms[3]).names == prepare_tools(forms[4]).names == ("get_weather",)


@pytest.mark.parametrize("tools, error", [
    ({"name": "x"}, "JSON text or a list"),
    (b"[]", "JSON text or a list"),
    ([{"description": "no name"}], "tool 0 has no name"),
    ([42], "tool 0 is a int"),
    ([{"name": "x", "parameters": {"default": float("nan")}}], "cannot be written as JSON"),
])
def test_unusable_tools_raise_type_error(model, tools, error):
    with pytest.raises(TypeError, match=error):
        model.call("weather in Oslo", tools)


def test_invoke_calls_the_function_with_enum_members(model):
    def set_units(units: List[Unit], default: Unit = Unit.C):
        """Set the temperature units to show."""
        return units, default
    call = ToolCall.parse('{"name":"set_units","arguments":{"units":["fahrenheit","celsius"],"default":"fahrenheit"}}',
                          prepare_tools([set_units]))
    assert call.invoke() == ([Unit.F, Unit.C], Unit.F)
    real = model.call("what's the weather in Oslo", [get_weather])
    assert real.name == "get_weather" and real.invoke() == ("Oslo", Unit.C, None)
    with pytest.raises(LookupError, match="not given as a Python function"):
        model.call("what's the weather in Oslo", [WEATHER]).invoke()


@pytest.mark.parametrize("choice, name", [
    ("auto", "get_weather"),
    ("required", "get_weather"),
    ("none", None),
    ("createReminder", "createReminder"),
    ({"type": "function", "function": {"name": "createReminder"}}, "createReminder"),
])
def test_tool_choice(model, choice, name):
    call = model.call("what's the weather in Oslo", [WEATHER, REMINDER], tool_choice=choice)
    assert (call and call.name) == name
    if call is not None:
        assert set(call.arguments) <= set((WEATHER if name == "get_weather" else REMINDER)["parameters"]["properties"])


def test_tool_choice_as_a_function_forces_it(model):
    def remind(text: str):
        """Create a reminder"""
        return "ok " + text
    call = model.call("what's the weather in Oslo", [get_weather, remind], tool_choice=remind)
    assert call.name == "remind" and call.invoke() == "ok " + call.arguments["text"]


@pytest.mark.parametrize("choice, error", [
    ("no_such_tool", ValueError),
    ({"type": "function"}, ValueError),
    ({"name": "get_weather"}, ValueError),
    (3, TypeError),
])
def test_bad_tool_choice(model, choice, error):
    with pytest.raises(error):
        model.call("weather in Oslo", [WEATHER], tool_choice=choice)


def test_strict_needs_json_tools_and_loose_output_can_be_malformed(model):
    with pytest.raises(ValueError):
        model.call("weather in Oslo", "get_weather(city)")
    # Without the constraint, tools the model cannot read make it write something that is no call
    # (the general model does; the demo model, fitted to its tools, declines).
    general = tovrel.load("general")
    with pytest.raises(MalformedCall) as info:
        general.call("weather", "not json", strict=False)
    assert info.value.text == general.call_text("weather", "not json", strict=False)
    with pytest.raises(ValueError):
        ToolCall.parse(info.value.text)


@pytest.mark.parametrize("text, reason", [
    ('{"name":"f","arguments":{"x"}}', "not JSON"),
    ('["f"]', "no tool name"),
    ('{"name":3,"arguments":{}}', "no tool name"),
    ('{"name":"f"}', "no arguments object"),
    ('{"name":"f","arguments":[1]}', "no arguments object"),
])
def test_parse_rejects_text_that_is_no_call(text, reason):
    with pytest.raises(MalformedCall, match=reason) as info:
        ToolCall.parse(text)
    assert info.value.text == text


@pytest.mark.parametrize("text, arguments_json", [
    ('{"name":"f","arguments":{"x":1.50,"y":"\\u00e9"}}', '{"x":1.50,"y":"\\u00e9"}'),
    ('{"name":"a\\"b","arguments":{}}', "{}"),
    ('{ "name": "f", "arguments": {"x": 1} }', '{"x":1}'),
])
def test_arguments_json_is_the_text_as_written(text, arguments_json):
    call = ToolCall.parse(text)
    assert call.arguments_json == arguments_json
    assert json.loads(call.arguments_json) == call.arguments


def test_strict_calls_fit_the_schema(model):
    tools = [{"name": "set_volume", "description": "Set the volume",
              "parameters": {"type": "object", "properties": {"level": {"type": "integer"},
                                                              "mode": {"type": "string", "enum": ["loud", "quiet"]}},
                             "required": ["level", "mode"]}}]
    for q in ["set the volume to 7", "make it quiet", "turn the sound up to eleven please", "weather in Oslo"]:
        call = model.call(q, tools, tool_choice="required")
        assert call.name == "set_volume"
        assert isinstance(call.arguments["level"], int) and call.arguments["mode"] in ("loud", "quiet")
        assert set(call.arguments) == {"level", "mode"}


def test_call_batch_matches_single_calls(model):
    queries = ["what's the weather in Oslo", "remind me to call Anna at 5pm", "weather in Lima tomorrow"]
    tools = [WEATHER, REMINDER]
    single = [model.call(q, tools) for q in queries]
    assert model.call_batch(queries, tools) == single
    assert model.call_batch([(q, json.dumps(tools)) for q in queries]) == single
    assert model.call_batch(queries, tools, tool_choice="none") == [None] * len(queries)
    forced = model.call_batch(queries, tools, tool_choice="createReminder")
    assert [c.name for c in forced] == ["createReminder"] * len(queries)
    with pytest.raises(TypeError):
        model.call_batch(queries)


def test_call_batch_keeps_names_apart_and_warns_of_dropped_tools_like_single_calls(model):
    apart = [{"name": "search", "description": "Search the web", "parameters": {"properties": {"q": {"type": "string"}}}},
             {"name": "Search", "description": "Search files", "parameters": {"properties": {"q": {"type": "string"}}}}]
    queries = ["search the web for cats", "find my tax files"]
    for choice in ("auto", "Search", "search"):
        assert model.call_batch(queries, apart, tool_choice=choice) == [
            model.call(q, apart, tool_choice=choice) for q in queries]
    many = [dict(WEATHER, name=f"weather_{i}", description="Get the weather forecast for a city " * 3)
            for i in range(30)]
    with pytest.warns(tovrel.ToolsDroppedWarning):
        single = [model.call(q, many) for q in queries]
    with pytest.warns(tovrel.ToolsDroppedWarning):
        assert model.call_batch(queries, many) == single


def test_threads_give_the_same_calls(model):
    queries = ["what's the weather in Oslo", "remind me to call Anna at 5pm", "weather in Lima tomorrow"]
    tools = [WEATHER, REMINDER]
    want = [model.call(q, tools) for q in queries]
    for n in (1, 2, 3):
        loaded = tovrel.load(model.path, threads=n)
        assert loaded.threads == n
        assert [loaded.call(q, tools) for q in queries] == want
        assert loaded.call_batch(queries, tools) == want
    assert tovrel.load(model.path).threads == len(os.sched_getaffinity(0))
    for bad, error in ((0, ValueError), (257, ValueError), ("2", TypeError), (True, TypeError)):
        with pytest.raises(error):
            tovrel.load(model.path, threads=bad)


def test_streaming_pieces_make_the_call(model):
    pieces = []
    call = model.call("remind me to call Anna at 5pm", [WEATHER, REMINDER], on_token=lambda i, p: pieces.append(p))
    assert pieces and call == model.call("remind me to call Anna at 5pm", [WEATHER, REMINDER])
    assert json.loads("".join(pieces))["arguments"] == call.arguments


def test_retrieve_ranks_tools_by_description(model):
    ranked = model.retrieve("what's the weather in Oslo", [REMINDER, WEATHER], top_k=2)
    assert [name for name, _ in ranked] == ["get_weather", "createReminder"]
    assert ranked[0][1] > ranked[1][1]
    with pytest.raises(ValueError, match="no tools"):
        model.retrieve("weather", "not json")


def test_load_from_folder_and_paths(model, tmp_path):
    folder = model.path
    assert tovrel.load(folder).call("weather in Oslo", [WEATHER]) == model.call("weather in Oslo", [WEATHER])
    by_paths = tovrel.load(weights=f"{folder}/model.safetensors", vocab=f"{folder}/vocab.txt")
    assert by_paths.path is None and by_paths.config() == model.config()
    (tmp_path / "vocab.txt").write_text("a\n")
    (tmp_path / "model.safetensors").write_bytes(b"\x00" * 4)
    cases = [
        (lambda: tovrel.load(tmp_path / "missing"), FileNotFoundError, "no model folder"),
        (lambda: tovrel.load(tmp_path.parent), FileNotFoundError, "missing model.safetensors and vocab.txt"),
        (lambda: tovrel.load(weights=tmp_path / "w.safetensors", vocab=tmp_path / "vocab.txt"),
         FileNotFoundError, "no such file"),
        (lambda: tovrel.load(folder, weights="x"), TypeError, "either a model folder"),
        (lambda: tovrel.load(tmp_path), OSError, "cannot load"),
    ]
    for fn, error, words in cases:
        with pytest.raises(error, match=words):
            fn()


@pytest.mark.parametrize("tool", [
    {"name": "get_time", "description": "Get the current time"},
    {"name": "get_time", "description": "Get the current time", "parameters": {}},
    {"name": "get_time", "description": "Get the current time", "parameters": None},
    {"type": "function", "function": {"name": "get_time", "parameters": {"type": "object"}}},
])
def test_a_tool_without_parameters_is_called_with_no_arguments(model, tool):
    for query in ("what time is it", "what's the weather in Oslo"):
        call = model.call(query, [tool], tool_choice="required")
        assert (call.name, call.arguments, call.text) == ("get_time", {}, '{"name":"get_time","arguments":{}}')


def test_on_token_and_the_call_use_the_callers_tool_names(model):
    pieces = []
    call = model.call("remind me to call Anna at 5pm", [WEATHER, REMINDER], on_token=lambda i, p: pieces.append(p))
    assert call.name == "createReminder" and "".join(pieces) == call.text
    done = model.complete("remind me to call Anna at 5pm", [WEATHER, REMINDER])
    assert done.generated_ids == len(pieces) and done.finish == "tool_calls"


def test_max_tokens_cuts_a_call_to_no_call(model):
    done = model.complete("remind me to call Anna at 5pm", [WEATHER, REMINDER], max_tokens=4)
    assert (done.call, done.finish, done.generated_ids) == (None, "length", 4)
    assert model.call("remind me to call Anna at 5pm", [WEATHER, REMINDER], max_tokens=4) is None
    assert model.call("remind me to call Anna at 5pm", [WEATHER, REMINDER], max_tokens=60).name == "createReminder"
    with pytest.raises(ValueError, match="at least 1"):
        model.call("q", [WEATHER], max_tokens=0)


@pytest.mark.parametrize("query", ["", "  \n\t"])
def test_an_empty_query_is_an_error(model, query):
    with pytest.raises(ValueError, match="the query is empty"):
        model.call(query, [WEATHER])
    with pytest.raises(ValueError, match="the query is empty"):
        model.call_batch(["weather in Oslo", query], [WEATHER])


def _fn(name):
    def fn(q: str = ""):
        return name
    fn.__name__ = name
    fn.__doc__ = f"Run {name}"
    return fn


PICK = {"name": "pick", "parameters": {"type": "object", "properties": {
    "name": {"type": "string", "enum": ["get_weather"]}}, "required": ["name"]}}


# Regressions of hostile tool names, each with the smallest input that showed it.
@pytest.mark.parametrize("tools, choice, name, arguments", [
    # names equal in snake case stay apart, and invoke() runs exactly the function named
    ([_fn("search"), _fn("Search")], "Search", "Search", None),
    ([_fn("Search"), _fn("search")], "search", "search", None),
    ([_fn("get_weather"), _fn("getWeather")], "getWeather", "getWeather", None),
    ([_fn("getWeather"), _fn("get_weather")], {"type": "function", "function": {"name": "get_weather"}},
     "get_weather", None),
    # a "name" member inside the arguments stays as the model wrote it (the enum holds)
    ([PICK, {"name": "getWeather"}], "pick", "pick", {"name": "get_weather"}),
    # a tool named like a tool_choice mode is forced by the dict form
    ([{"name": "none"}, WEATHER], {"type": "function", "function": {"name": "none"}}, "none", {}),
])
def test_hostile_tool_names(model, tools, choice, name, arguments):
    call = model.call("search for cats", tools, tool_choice=choice)
    assert call.name == name
    if arguments is not None:
        assert call.arguments == arguments
    else:
        assert call.invoke() == name
    pieces = []
    model.call("search for cats", tools, tool_choice=choice, on_token=lambda i, p: pieces.append(p))
    assert "".join(pieces) == call.text


def test_a_long_tool_list_keeps_whole_tools_and_warns(model):
    from types import SimpleNamespace

    from tovrel.offer import make_offer

    with open(os.path.join(model.path, "all_tools.json"), encoding="utf-8") as f:
        tools = json.load(f)
    query = "what's the weather in Oslo"
    with pytest.warns(tovrel.ToolsDroppedWarning, match=r"kept \d+ of 32 whole tools \(the best ranked") as caught:
        call = model.call(query, tools)
    done = model.complete(query, tools)
    assert call == done.call and call.name == "get_weather" and 0 < len(done.dropped) < 32
    assert all(name in str(caught[0].message) for name in done.dropped[:10])
    max_enc = model.config()["max_enc_len"]
    engine = model._engine
    unranked = SimpleNamespace(tokenize=engine.tokenize, contrastive_dim=lambda: 0)
    for eng, forced in [(engine, None), (unranked, None), (engine, "send_email"), (unranked, "get_time")]:
        offer = make_offer(eng, max_enc, query, prepare_tools(tools), forced)
        kept = [t["name"] for t in json.loads(offer.json)]  # whole tools: the text is JSON
        assert sorted(kept + list(offer.dropped)) == sorted(t["name"] for t in tools)
        assert offer.prompt_ids <= max_enc and (forced is None or forced in kept)
        if forced is None:  # ranked: the tool for the request; unranked: the first tools, in order
            assert "get_weather" in kept if eng is engine else kept == [t["name"] for t in tools[: len(kept)]]
    with pytest.raises(ValueError, match="does not fit the model's input"):
        make_offer(engine, 40, query, prepare_tools(tools), "send_email")


def _weather_with(city_schema):
    return [{**WEATHER, "parameters": {"type": "object", "properties": {"city": city_schema}, "required": ["city"]}}]


@pytest.mark.parametrize("city_schema, violations", [
    ({"type": "string"}, ()),
    # keywords strict decoding leaves to the check of the finished call
    ({"type": "string", "not": {}}, ("arguments/city: not",)),
    ({"type": "string", "not": {"type": "string"}, "uniqueItems": True}, ("arguments/city: not",)),
    ({"$ref": "https://example.com/city.json"}, ("arguments/city: $ref (not checked)",)),
])
def test_a_finished_call_is_checked_against_every_keyword(model, city_schema, violations):
    import warnings

    tools = _weather_with(city_schema)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call = model.call("what's the weather in Oslo", tools)
        batch = model.call_batch(["what's the weather in Oslo"], tools)
    assert call is not None and call.name == "get_weather"
    assert call.violations == violations and call.valid == (not violations)
    assert batch[0].violations == violations
    assert model.complete("what's the weather in Oslo", tools).violations == violations
    shown = [str(w.message) for w in caught if issubclass(w.category, tovrel.SchemaViolationWarning)]
    if violations:
        assert len(shown) == 2 and all(v in shown[0] and "get_weather" in shown[0] for v in violations)
    else:
        assert shown == []


def test_a_loose_call_of_no_offered_tool_is_not_called_valid():
    from tovrel.model import _violations
    from tovrel.offer import Offer

    offer = Offer(json.dumps(_weather_with({"type": "string"})))
    assert _violations('{"name":"get_weather","arguments":{"city":"Oslo"}}', offer) == ()
    assert _violations('{"name":"get_weather","arguments":{}}', offer) == ("arguments: required (city)",)
    assert _violations('{"name":"send_mail","arguments":{}}', offer) == ("name: not one of the tools offered",)
    assert _violations("not a call", offer) == ()
