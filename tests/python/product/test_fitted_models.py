"""A model folder whose model.json says tools_view "names" (what fit writes) is called
with the names of the tools offered as its encoder input: long tool lists stay whole
while their names fit, and a model.json that cannot be read is a load error."""
import json
import os
import shutil
import warnings

import pytest

import tovrel
from tovrel.bundled import find_model
from tovrel.model import ToolsDroppedWarning


def _tools(n):
    """n tools with long descriptions, every other one wrapped as the OpenAI API writes them."""
    tools = [{"name": f"tool_number_{i}", "description": "A tool with a long description " + "word " * 40,
              "parameters": {"type": "object", "properties": {"text": {"type": "string"}}}} for i in range(n)]
    return [{"type": "function", "function": t} if i % 2 else t for i, t in enumerate(tools)]


def _demo_reading(tmp_path, view):
    d = tmp_path / view
    shutil.copytree(find_model("demo"), d)
    (d / "model.json").write_text(json.dumps({"tools_view": view}))
    return d


@pytest.fixture
def fitted(tmp_path):
    return _demo_reading(tmp_path, "names")


def test_names_view_keeps_whole_lists_that_the_full_text_would_cut(fitted, tmp_path):
    tools = _tools(8)
    full, names = tovrel.load(_demo_reading(tmp_path, "full")), tovrel.load(fitted)
    assert (full.tools_view, names.tools_view) == ("full", "names")
    with pytest.warns(ToolsDroppedWarning):
        full.call("tool number 7 with text hello", tools, tool_choice="required")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        done = names.complete("tool number 7 with text hello", tools, tool_choice="required")
    assert done.dropped == () and done.call is not None and done.call.name.startswith("tool_number_")
    # the encoder read the request and the names: far fewer ids than the whole text
    assert done.prompt_ids < 120


@pytest.mark.parametrize("text", ["{", '{"tools_view": "everything"}', "[]"])
def test_unreadable_model_settings_are_a_load_error(fitted, text):
    (fitted / "model.json").write_text(text)
    with pytest.raises(OSError, match="model.json"):
        tovrel.load(fitted)


@pytest.mark.parametrize("text", ['{"tool_first": -1}', '{"tool_first": "2"}', '{"tool_first": true}'])
def test_unreadable_tool_first_settings_are_a_load_error(fitted, text):
    (fitted / "model.json").write_text(text)
    with pytest.raises(OSError, match="tool_first"):
        tovrel.load(fitted)


def test_tool_first_argument_is_checked():
    for bad in (-1, 1.5, True):
        with pytest.raises(ValueError, match="tool_first"):
            tovrel.load("demo", tool_first=bad)


QUERIES = [
    "remind me to water the plants at 6pm",
    "what's the weather in Lisbon tomorrow",
    "text Anna that I'm running late",
    "set a timer for ten minutes",
    "tell me a joke",
    "weather and then a reminder about the dentist",
    "message the weather to Bob",  # read by names: free decoding calls sendMessage, the head ranks get_weather
    "tell Bob the forecast",  # read whole: free decoding calls createReminder, the head ranks get_weather
]


@pytest.mark.parametrize("view", ["full", "names"])
def test_tool_picked_first_is_the_free_decision_with_the_top_ranked_tool(tmp_path, view):
    """With the tool picked first, a request gets no call exactly when free decoding makes
    none, and otherwise the call free decoding makes once the top-ranked tool is forced."""
    folder = _demo_reading(tmp_path, view)
    with open(os.path.join(find_model("demo"), "tools.json"), encoding="utf-8") as f:
        tools = f.read()
    free, first = tovrel.load(folder, tool_first=0), tovrel.load(folder, tool_first=2)
    assert (free.tool_first, first.tool_first) == (0, 2)
    expected, changed = [], 0
    for q in QUERIES:
        call = free.call(q, tools)
        top = free.retrieve(q, tools, 1)[0][0]
        if call is not None and call.name != top:
            call, changed = free.call(q, tools, tool_choice=top), changed + 1
        expected.append(None if call is None else (call.name, call.arguments))
    assert changed and None in expected  # the table holds a re-ranked call and a declined request
    got = [None if c is None else (c.name, c.arguments) for c in (first.call(q, tools) for q in QUERIES)]
    batch = [None if c is None else (c.name, c.arguments) for c in first.call_batch(QUERIES, tools)]
    assert got == expected and batch == expected
    # a named or required choice and loose decoding are not ranked
    for q in QUERIES[:3]:
        for kw in ({"tool_choice": "required"}, {"tool_choice": "set-timer"}, {"strict": False}):
            a, b = free.complete(q, tools, **kw), first.complete(q, tools, **kw)
            assert a.text == b.text, (q, kw)
