"""Fit data made from a user's tools: calls valid against their own schemas, declines that never
offer the tool they ask for, a held-out split kept apart, tools texts as the product sends them,
examples reused with new values, and one clear line for bad inputs."""

import difflib
import json
import re
import textwrap

import pytest

jsonschema = pytest.importorskip("jsonschema")
pytest.importorskip("faker")
pytest.importorskip("num2words")
pytest.importorskip("wordfreq")
pytest.importorskip("lemminflect")

from tovrel.toolkit import text_rules as T  # noqa: E402
from tovrel.toolkit.fitdata import FitData, FitInputError, load_examples, load_tools  # noqa: E402
from tovrel.tools import prepare_tools  # noqa: E402

TRACKER = """[
 {"name": "create_issue", "description": "Create a new issue",
  "parameters": {"type": "object", "properties": {
    "title": {"type": "string", "description": "Short summary"},
    "priority": {"type": "string", "enum": ["low", "medium", "high"], "default": "medium"},
    "labels": {"type": "array", "items": {"type": "string"}}},
   "required": ["title"]}},
 {"type": "function", "function": {"name": "closeIssue", "description": "Close an issue by its number",
  "parameters": {"type": "dict", "properties": {
    "issue_number": {"type": "int"}, "reason": {"type": "string", "enum": ["completed", "duplicate"]}},
   "required": ["issue_number"]}}},
 {"name": "tracker.assign_issue", "description": "Assign an issue to someone",
  "parameters": {"type": "object", "properties": {
    "issue_number": {"type": "integer", "minimum": 1}, "assignee": {"type": "string"},
    "notify": {"type": "boolean"}}, "required": ["issue_number", "assignee"]}}
]"""

HOME = """[
 {"name": "lights.turnOn", "description": "Turn on the lights in a room",
  "parameters": {"type": "object", "properties": {"room": {"type": "string"},
   "brightness": {"type": "integer", "minimum": 1, "maximum": 100}}, "required": ["room"]}},
 {"name": "lights.turnOff", "description": "Turn off the lights in a room",
  "parameters": {"type": "object", "properties": {"room": {"type": "string"}}, "required": ["room"]}},
 {"name": "set-thermostat", "description": "Set the temperature",
  "parameters": {"type": "object", "properties": {"degrees": {"type": "number", "maximum": 30},
   "mode": {"type": "string", "enum": ["heat", "cool"]}}, "required": ["degrees"]}},
 {"name": "book_cleaner", "description": "Book a cleaner visit",
  "parameters": {"type": "object", "properties": {"date": {"type": "string", "format": "date"},
   "code": {"type": "string", "pattern": "^[A-Z]{2}-[0-9]{3}$"}}, "required": ["date", "code"]}}
]"""

RECIPES = '''
from typing import Literal, Optional

def add_recipe(title: str, servings: int = 2, tags: Optional[list[str]] = None) -> str:
    """Save a recipe to the box.

    Args:
        title: Name of the dish.
        servings: How many people it feeds.
        tags: Labels such as "vegan".
    """
    return "ok"

def find_recipes(query: str, diet: Literal["vegan", "vegetarian", "any"] = "any") -> list:
    """Search the recipe box."""
    return []

def _helper():
    return None
'''


@pytest.fixture(scope="module")
def apps(tmp_path_factory):
    d = tmp_path_factory.mktemp("apps")
    (d / "tracker.json").write_text(TRACKER)
    (d / "home.json").write_text(HOME)
    (d / "recipes.py").write_text(RECIPES)
    return {
        name: str(d / f) for name, f in (("tracker", "tracker.json"), ("home", "home.json"), ("recipes", "recipes.py"))
    }


def make(spec, examples=None, seed=3):
    text, tools = load_tools(spec)
    return FitData(tools, examples=examples, seed=seed, tools_text=text), text, tools


@pytest.fixture(scope="module")
def streams(apps):
    """(FitData, file text, training examples, held-out examples) of every app."""
    out = {}
    for name, spec in apps.items():
        data, text, _ = make(spec)
        out[name] = (data, text, [data.train_example(i) for i in range(700)], data.heldout(250))
    return out


def test_every_call_fits_its_own_schema_and_copies_free_text_as_said(streams):
    for name, (data, _, train, held) in streams.items():
        for e in train + held:
            assert e.query.strip()
            if e.kind != "call":
                assert e.target == e.call == ""
                continue
            call = json.loads(e.target)
            assert call["name"] == e.tool and e.tool in e.tool_names
            tm = next(m for m in data.models if m.tool.snake == e.tool)
            jsonschema.validate(call["arguments"], tm.tool.schema)
            assert json.loads(e.call) == {"name": tm.tool.name, "arguments": call["arguments"]}
            assert list(call["arguments"]) == [k for k in tm.tool.schema["properties"] if k in call["arguments"]]
            for m in tm.meanings:  # free text is copied as the request says it
                v = call["arguments"].get(m.param.name)
                if isinstance(v, str) and not m.param.enum and m.kind not in ("date_iso", "time_iso", "datetime_iso"):
                    assert v in e.query, (name, e.query, v)


def test_no_call_never_offers_the_tool_it_asks_for(streams):
    kinds = set()
    for data, _, train, held in streams.values():
        app = {t.snake for t in data.tools}
        for e in train + held:
            if e.kind == "call":
                continue
            # a real tool taken out of the list (the rest of the app stays), or an action the app lacks
            kinds.add(e.kind if e.kind != "not_offered" else "removed" if e.asked in app else "neighbour")
            assert e.tool_names and e.asked not in e.tool_names, (e.query, e.asked, e.tool_names)
    assert kinds == {"chit_chat", "off_topic", "removed", "neighbour"}


def test_advice_questions_speak_of_an_offered_tool_and_need_no_call(streams):
    """ "how do I close an issue?" is a decline in the app's own words, with the tool it speaks of offered."""
    for name, (data, _, train, held) in streams.items():
        for split in (train, held):
            advice = [e for e in split if any(p.startswith("advice:") for p in e.parts)]
            assert advice, name
            assert all(e.kind == "off_topic" and e.target == e.call == "" for e in advice)
            objects = {tm.tool.snake: tm.intent.object for tm in data.models}
            # the object as said, in the singular or the plural (a rare typo aside)
            speaks = [e for e in advice if any(objects[t].split()[-1][:-1] in e.query.lower() for t in e.tool_names)]
            assert len(speaks) >= 0.8 * len(advice), (name, [e.query for e in advice])


def test_tasks_for_other_apps_need_no_call_and_keep_off_the_apps_subject(streams):
    """ "set a timer for 20 minutes" is a decline for a bug tracker; "set the thermostat to 21" is
    no other app's task for a smart home that sets its thermostat."""
    for name, (data, _, train, held) in streams.items():
        for split in (train, held):
            other = [e for e in split if any(p.startswith("other_app:") for p in e.parts)]
            assert other, name
            assert all(e.kind == "off_topic" and e.target == e.call == "" for e in other)
    home, tracker = streams["home"][0].declines.other_apps, streams["tracker"][0].declines.other_apps
    assert not [q for q in home[False] + home[True] if "thermostat" in q.lower()]
    assert [q for q in tracker[False] if "thermostat" in q.lower()]


def test_heldout_phrasings_and_values_never_appear_in_training(streams):
    for data, _, train, held in streams.values():
        train_parts = {p for e in train for p in e.parts}
        train_values = {v.lower() for e in train for v in e.values}
        for e in held:
            assert e.parts, e.query  # every held-out request is phrased in a way training never uses
            assert not set(e.parts) & train_parts, (e.query, set(e.parts) & train_parts)
            assert not {v.lower() for v in e.values} & train_values, e.query
        assert [e.query for e in data.heldout(20)] == [e.query for e in held[:20]]


def test_tools_texts_are_what_the_product_sends(streams, apps):
    for name, (data, text, train, _) in streams.items():
        if name == "recipes":
            import importlib.util

            spec = importlib.util.spec_from_file_location("recipes_again", apps["recipes"])
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            assert text == prepare_tools([module.add_recipe, module.find_recipes]).json
        shapes = set()
        for e in train:
            # the engine reads exactly the tools offered, in order, as if the user had listed them so
            assert [t.snake_name for t in T.parse_tools(T.compact_json(e.tools_json))] == e.tool_names
            by_snake = {t.snake: t for t in data.tools}
            listed = "[" + ",".join(by_snake[n].text for n in e.tool_names) + "]"
            assert T.engine_tools_text(e.tools_json) == T.engine_tools_text(listed)
            if e.tools_json == text:
                shapes.add("as written")
            elif len(e.tool_names) == len(data.tools):
                shapes.add("reordered" if e.tool_names != [t.snake for t in data.tools] else "rejoined")
            else:
                shapes.add("subset")
        assert {"as written", "reordered", "subset"} <= shapes, (name, shapes)


def test_the_stream_is_a_pure_function_of_seed_and_index(apps):
    a, _, _ = make(apps["tracker"], seed=5)
    b, _, _ = make(apps["tracker"], seed=5)
    c, _, _ = make(apps["tracker"], seed=6)
    for i in (0, 17, 400, 12345):
        assert a.train_example(i) == b.train_example(i)
    # the length key, drawn without making the example, orders examples by the length of their tools
    sized = [(a.length_key(i), len(a.train_example(i).tools_json)) for i in range(200)]
    assert len({k for k, _ in sized}) > 2
    assert all(n1 < n2 for k1, n1 in sized for k2, n2 in sized if k1 + 1 < k2)
    assert [a.train_example(i).query for i in range(30)] != [c.train_example(i).query for i in range(30)]


def test_examples_are_reused_with_new_values(apps, tmp_path):
    lines = [
        {
            "query": "pls open a ticket: Login page 500s on Safari!!",
            "call": {"name": "create_issue", "arguments": {"title": "Login page 500s on Safari"}},
        },
        {
            "query": "shut #88 down, it duplicates another",
            "call": {"name": "closeIssue", "arguments": {"issue_number": 88, "reason": "duplicate"}},
        },
        {
            "query": "hand 12 over to Priya",
            "call": {"name": "tracker.assign_issue", "arguments": {"issue_number": 12, "assignee": "Priya"}},
        },
        {"query": "what's for lunch", "call": None},
    ]
    path = tmp_path / "examples.jsonl"
    path.write_text("\n".join(json.dumps(x) for x in lines) + "\n")
    _, tools = load_tools(apps["tracker"])
    examples = load_examples(str(path), tools)
    data, _, _ = make(apps["tracker"], examples=examples)
    made = [data.train_example(i) for i in range(1500)]
    reused = [e for e in made if e.source == "example"]
    assert {e.tool for e in reused if e.kind == "call"} == {"create_issue", "close_issue", "tracker_assign_issue"}
    assigned = [json.loads(e.target)["arguments"] for e in reused if e.tool == "tracker_assign_issue"]
    assert all(
        a["assignee"] in e.query for a, e in zip(assigned, [x for x in reused if x.tool == "tracker_assign_issue"])
    )
    assert len({a["assignee"] for a in assigned}) > 3 and len({a["issue_number"] for a in assigned}) > 3
    closes = [e for e in reused if e.tool == "close_issue"]
    for e in closes:  # the phrasing stays (but for a rare typo), the number changes
        said = re.sub(r"\d+", "", e.query.lower())
        assert difflib.SequenceMatcher(None, said, "shut # down, it duplicates another").ratio() > 0.9, e.query
    assert len({json.loads(e.target)["arguments"]["issue_number"] for e in closes}) > 3
    assert all(json.loads(e.target)["arguments"]["reason"] == "duplicate" for e in closes)
    assert any(e.source == "given" and "lunch" in e.query.lower() for e in made)
    held = data.heldout(200)
    assert not any("lunch" in e.query.lower() or "priya" in e.query.lower() for e in held)


BAD_TOOLS = [
    ("not json", "is not valid JSON"),
    ('{"tools": [{"name": "a"}]}', "not inside"),
    ('[{"description": "no name"}]', "tool 1 has no name"),
    (
        '[{"name": "a", "parameters": {"type": "object", "properties": {"x": {"type": "colour"}}}}]',
        "unknown type 'colour'",
    ),
    (
        '[{"name": "a", "parameters": {"type": "object", "properties": {}, "required": ["x"]}}]',
        "required parameter 'x'",
    ),
    ('[{"name": "get_item"}, {"name": "getItem"}]', "same name"),
    ("[]", "no tools"),
]


@pytest.mark.parametrize("text,message", BAD_TOOLS)
def test_bad_tools_give_one_clear_line(tmp_path, text, message):
    path = tmp_path / "tools.json"
    path.write_text(text)
    with pytest.raises(FitInputError) as err:
        load_tools(str(path))
    assert message in str(err.value) and "\n" not in str(err.value)


def test_bad_tool_specs_give_one_clear_line(tmp_path):
    bad_py = tmp_path / "tools.py"
    bad_py.write_text("def f(*args):\n    return 1\n")
    for spec, message in [
        (str(bad_py), "*args"),
        (str(tmp_path / "missing.json"), "no such tools file"),
        ("json:nothing_here", "has no function 'nothing_here'"),
        ("no_such_module_xyz:f", "cannot import no_such_module_xyz"),
    ]:
        with pytest.raises(FitInputError) as err:
            load_tools(spec)
        assert message in str(err.value) and "\n" not in str(err.value), str(err.value)


BAD_EXAMPLES = [
    ("{not json", "line 1: not a JSON object"),
    ('{"query": "hi"}', "line 1: expected"),
    ('{"query": "x", "call": {"name": "delete_issue", "arguments": {}}}', "line 1: unknown tool 'delete_issue'"),
    ('{"query": "x", "call": {"name": "create_issue", "arguments": {"titel": "x"}}}', "has no argument 'titel'"),
    (
        '{"query": "x", "call": {"name": "create_issue", "arguments": {"title": "x", "priority": "urgent"}}}',
        "argument 'priority'",
    ),
    ('{"query": "x", "call": {"name": "closeIssue", "arguments": {}}}', "'issue_number' is a required property"),
    (
        '{"query": "x", "call": {"name": "tracker.assign_issue", "arguments": {"issue_number": 0, "assignee": "A"}}}',
        "minimum",
    ),
    ('{"query": "", "call": null}', "non-empty string"),
]


@pytest.mark.parametrize("line,message", BAD_EXAMPLES)
def test_bad_examples_give_one_clear_line_naming_the_example(apps, tmp_path, line, message):
    path = tmp_path / "examples.jsonl"
    path.write_text(
        textwrap.dedent('{"query": "close 4", "call": {"name": "close_issue", "arguments": {"issue_number": 4}}}\n\n')
        + line
        + "\n"
    )
    _, tools = load_tools(apps["tracker"])
    with pytest.raises(FitInputError) as err:
        load_examples(str(path), tools)
    text = str(err.value)
    assert text.startswith("examples.jsonl line 3") and message.replace("line 1", "line 3").split(": ", 1)[-1] in text
    assert "\n" not in text


AQUARIUM = """[
 {"name": "add_tank", "description": "Add a tank to the fish room",
  "parameters": {"type": "object", "properties": {"name": {"type": "string"},
   "volume_l": {"type": "number", "description": "Litres of water it holds"}}, "required": ["name"]}},
 {"name": "logReading", "description": "Record a water test for a tank",
  "parameters": {"type": "object", "properties": {"tank": {"type": "integer"},
   "ph": {"type": "number", "minimum": 6, "maximum": 8.5, "description": "pH, e.g. 7.25"}},
   "required": ["tank", "ph"]}},
 {"name": "feed_tank", "description": "Log food given to a tank",
  "parameters": {"type": "object", "properties": {"tank": {"type": "integer"}, "grams": {"type": "integer"}},
   "required": ["tank"]}}
]"""


def test_values_are_said_as_the_parameters_mean_them(tmp_path):
    """A reading keeps the places its description shows (pH 7.25, not 7), a number named after
    a thing the app keeps is said as that thing's number ("tank 3", never "tank should be 3"),
    litres are an amount (not a loudness), and a logging tool is also told what was done."""
    (tmp_path / "aquarium.json").write_text(AQUARIUM)
    data, _, _ = make(str(tmp_path / "aquarium.json"))
    examples = [data.train_example(i) for i in range(600)]
    calls = [(e, json.loads(e.target)) for e in examples if e.target]
    ph = [c["arguments"]["ph"] for _, c in calls if c["name"] == "log_reading"]
    assert ph and sum(v != int(v) for v in ph) / len(ph) > 0.6
    assert all(len(repr(float(v)).partition(".")[2]) <= 2 for v in ph)
    tanks = [e.query for e, c in calls if "tank" in c["arguments"]]
    assert tanks and not [q for q in tanks if re.search(r"tank\s*(should be|set to|=|is)\s*\S*\d", q, re.I)]
    volume = [c["arguments"]["volume_l"] for _, c in calls if "volume_l" in c["arguments"]]
    assert volume and all(isinstance(v, (int, float)) and 0 < v for v in volume)
    assert data.models[0].meaning("volume_l").kind == "measure"
    assert any(re.search(r"\bfed\b", e.query, re.I) for e, c in calls if c["name"] == "feed_tank")
