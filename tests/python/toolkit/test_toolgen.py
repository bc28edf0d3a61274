"""Made-up tools: calls valid against their own schemas, the held-out split kept apart,
declines, and a stream that is the same in every process."""
import hashlib
import json
import os
import re
import subprocess
import sys

import pytest

jsonschema = pytest.importorskip("jsonschema")
pytest.importorskip("faker")
pytest.importorskip("num2words")
pytest.importorskip("wordfreq")

from num2words import num2words  # noqa: E402

from tovrel.toolkit import text_rules as T  # noqa: E402
from tovrel.toolkit import toolgen as G  # noqa: E402


@pytest.fixture(scope="module")
def train_examples():
    return G.ToolGen(7, "train").examples(1500)


@pytest.fixture(scope="module")
def held_examples():
    return G.ToolGen(7, "heldout").examples(600)


def stream_digest(examples):
    h = hashlib.sha256()
    for e in examples:
        h.update(json.dumps([e.query, e.tools_json, e.target, e.call, e.kind, e.new_template]).encode())
    return h.hexdigest()[:16]


def test_streams_are_pinned():
    # the general model's training stream and held-out split, draw for draw: a change to
    # the generator, its lists or the pinned faker / wordfreq versions shows here (change
    # these digests only together with the model trained on the stream, or before one is)
    assert stream_digest(G.ToolGen(11, "train").examples(300)) == "6cdcd6edd746122a"
    assert stream_digest(G.ToolGen(2024, "heldout").examples(300)) == "b65210cab570c2a5"


def test_stream_is_the_same_in_every_process():
    # value pools come from faker and wordfreq; a source that draws in hash order would
    # give every training process (and every resumed run) a different stream
    code = ("import hashlib, json; from tovrel.toolkit import toolgen as G; "
            "print(hashlib.sha256(json.dumps([(e.query, e.tools_json, e.target) for e in "
            "G.ToolGen(3).examples(200)]).encode()).hexdigest())")
    outs = set()
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        outs.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                check=True).stdout)
    assert len(outs) == 1


@pytest.mark.parametrize("split", ["train", "heldout"])
def test_calls_are_valid_against_the_tools_offered(split, train_examples, held_examples):
    examples = train_examples if split == "train" else held_examples
    kinds = set()
    for e in examples:
        kinds.add(e.kind)
        tools = T.parse_tools(T.compact_json(e.tools_json))
        assert [t.snake_name for t in tools] == e.tool_names and 1 <= len(tools) <= 8
        assert len(set(e.tool_names)) == len(e.tool_names)
        for t, schema in zip(tools, e.schemas):
            jsonschema.Draft7Validator.check_schema(schema)
            assert t.param_names == list(schema["properties"])
        if not e.call:
            assert e.target == "" and e.tool == "" and e.kind != "call"
            continue
        assert e.kind == "call"
        call = json.loads(e.call)
        assert e.target == json.dumps(json.loads(e.target), separators=(",", ":"), ensure_ascii=False)
        assert T.restore_tool_names(e.target, tools) == e.call
        i = e.tool_names.index(e.tool)
        assert tools[i].name == call["name"]
        jsonschema.validate(call["arguments"], e.schemas[i])
        for v in call["arguments"].values():
            for x in (v if isinstance(v, list) else [v]):
                if isinstance(x, bool):
                    continue
                if isinstance(x, int):  # digits (1500 or 1,500) or number words
                    assert str(x) in e.query or f"{x:,}" in e.query or num2words(x) in e.query.lower(), (x, e.query)
                elif isinstance(x, float):
                    assert repr(x) in e.query, (x, e.query)
    assert kinds == {"call", "chit_chat", "off_topic", "not_offered"}


def test_not_offered_requests_offer_no_tool_of_their_kind(train_examples):
    # a request for a tool that is not offered, nor the same object under another verb
    # ("delete the event" when only "create the event" is offered), is declined
    no_calls = [e for e in train_examples if e.kind == "not_offered"]
    assert len(no_calls) > 20
    for e in no_calls:
        obj = e.asked.rsplit("/", 1)[0] + "/"
        assert e.asked and not any(k.startswith(obj) for k in e.keys), (e.asked, e.keys)
    calls = [e for e in train_examples if e.kind == "call"]
    assert all(e.asked == e.keys[e.tool_names.index(e.tool)] for e in calls)
    assert len(calls) > 0.8 * len(train_examples)


def test_request_styles_are_all_drawn(train_examples):
    queries = [e.query for e in train_examples]
    calls = [(e, json.loads(e.call)) for e in train_examples if e.call]
    written = [T.parse_tools(T.compact_json(e.tools_json)) for e in train_examples]
    names = [t.name for ts in written for t in ts]
    assert any("." in n for n in names) and any("-" in n for n in names)
    assert any(n != n.lower() for n in names)
    tools_texts = " ".join(e.tools_json for e in train_examples)
    for spelled in ('"dict"', '"float"', '"String"', '"Boolean"', '"enum"', '"default"', '"items"', '"function"'):
        assert spelled in tools_texts
    # number words, dates written out and called in ISO form, lists, lower-cased requests
    assert any(isinstance(v, int) and not isinstance(v, bool) and num2words(v) in e.query.lower()
               and str(v) not in e.query for e, c in calls for v in c["arguments"].values())
    assert any(isinstance(v, str) and len(v) == 10 and v[4] == "-" and v not in e.query
               for e, c in calls for v in c["arguments"].values())
    assert any(isinstance(v, list) for _, c in calls for v in c["arguments"].values())
    assert sum(q == q.lower() for q in queries) > 100


def test_heldout_tools_and_values_never_reach_training(train_examples, held_examples):
    train_tools = {n for e in train_examples for n in e.tool_names}
    held_targets = {e.tool for e in held_examples if e.tool}
    assert held_targets and not held_targets & train_tools

    def strings(e):
        if not e.call:
            return set()
        out = set()
        for v in json.loads(e.call)["arguments"].values():
            for x in (v if isinstance(v, list) else [v]):
                if isinstance(x, str) and len(x) > 3 and not re.fullmatch(r"[\d:-]+", x):  # not dates or times
                    out.add(x.lower())
        return out
    held_values = set().union(*(strings(e) for e in held_examples)) - \
        {v.lower() for c in G.CONCEPTS.values() for v in c.get("enum", [])}
    train_values = set().union(*(strings(e) for e in train_examples))
    assert len(held_values) > 300 and not held_values & train_values
    # half of the held-out requests use phrasings training never draws
    assert 0.3 < sum(e.new_template for e in held_examples) / len(held_examples) < 0.7
    assert not any(e.new_template for e in train_examples)
