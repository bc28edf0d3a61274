"""The BFCL comparison of a generated call with the expected one (hand-made cases)."""
import json

import pytest

from tovrel.toolkit.evaluate import bfcl_match, format_table

TRUTH = {"geo.area": {"shape": ["circle", "Circle"], "radius": [5, 5.0], "unit": ["cm", ""],
                      "precise": [True], "sizes": [[1, 2.5, "Big"]], "opts": [{"mode": ["fast"], "seed": [""]}]}}
BASE = {"shape": "circle", "radius": 5, "precise": True, "sizes": [1, 2.5, "Big"], "opts": {"mode": "fast"}}


def call(name="geo.area", **changes):
    args = dict(BASE)
    for k, v in changes.items():
        if v is None:
            args.pop(k, None)
        else:
            args[k] = v
    return json.dumps({"name": name, "arguments": args})


@pytest.mark.parametrize("output, ok", [
    (call(), True),
    (call("geo_area"), True),                          # dots written as underscores
    (call("geo.volume"), False),
    (call(unit="cm"), True),
    (call(unit=None), True),                           # "" in the list: may be left out
    (call(shape=None), False),                         # required one left out
    (call(shape="CIRCLE"), True),                      # case, spaces and ,./-_*^ ignored
    (call(shape="cir-cle"), True),
    (call(shape="square"), False),
    (call(radius=5.0), True),                          # numbers by value
    (call(radius="5"), False),                         # a string is not a number
    (call(radius=6), False),
    (call(precise=1), False),                          # 1 is not true
    (call(precise="true"), False),
    (call(sizes=[1, 2.5, "big"]), True),
    (call(sizes=[2.5, 1, "Big"]), False),              # lists in order
    (call(sizes=[1, 2.5]), False),
    (call(opts={"mode": "fast", "seed": 3}), False),   # nested values checked too
    (call(opts={"mode": "slow"}), False),
    (call(opts={"mode": "fast", "extra": 1}), False),
    (call(extra="x"), False),                          # an argument the call does not list
    ('{"name":"geo.area","arguments":', False),
    ("", False),
    ('[{"name":"geo.area"}]', False),
])
def test_bfcl_comparison(output, ok):
    assert bfcl_match(output, TRUTH) is ok


def test_integer_where_a_float_is_expected_but_not_the_reverse():
    assert bfcl_match('{"name":"f","arguments":{"x":2}}', {"f": {"x": [2.0]}})
    assert not bfcl_match('{"name":"f","arguments":{"x":2.5}}', {"f": {"x": [2]}})


def test_table_reports_rates_and_totals():
    text = format_table({"simple": {"entries": 4, "valid_json": 4, "right_tool": 3, "exact": 2, "declined": 0},
                         "irrelevance": {"entries": 2, "valid_json": 0, "right_tool": 1, "exact": 1,
                                         "declined": 1}}, "t")
    assert "| simple | 4 | 100.0% | 75.0% | 50.0% | 0.0% |" in text
    assert "| all | 6 | 66.7% | 66.7% | 50.0% | 16.7% |" in text


def test_pick_first_compares_free_ranked_and_forced_calls():
    # two demo tools; forcing the expected tool always names it, and the ranked-first call
    # is made only where the free call was (so both decline alike)
    pytest.importorskip("tovrel._native")
    from tovrel.bundled import find_model
    from tovrel.toolkit.evaluate import format_pick_first, pick_first_accuracy

    tools = json.dumps([
        {"name": "get_weather", "description": "Get the weather forecast for a city",
         "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}},
        {"name": "play_music", "description": "Play a song or an artist",
         "parameters": {"type": "object", "properties": {"song": {"type": "string"}}, "required": ["song"]}},
    ])
    wants = [("what's the weather in Oslo", {"name": "get_weather", "arguments": {"city": "Oslo"}}),
             ("play some Abba", {"name": "play_music", "arguments": {"song": "Abba"}}),
             ("how are you today", {"name": "play_music", "arguments": {"song": "x"}})]
    cases = [(q, tools, w["name"], w.__eq__) for q, w in wants]
    res = pick_first_accuracy(find_model("demo"), cases)
    rows = res["rows"]
    assert all(r["entries"] == 3 for r in rows.values())
    assert rows["right tool forced"]["right_tool"] == 3
    assert rows["right tool forced"]["exact"] >= rows["free"]["exact"] >= 1
    assert 0 <= res["retrieval_top1"] <= 1 and "| ranked first | 3 |" in format_pick_first(res, "t")
