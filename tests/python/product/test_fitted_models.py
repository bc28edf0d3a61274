"""A model folder whose model.json says tools_view "names" (what fit writes) is called
with the names of the tools offered as its encoder input: long tool lists stay whole
while their names fit, and a model.json that cannot be read is a load error."""
import json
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
