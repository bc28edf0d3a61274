"""run, run_stream and run_batch: agreement, the callback, the tools forms,
internal faults during a request."""

import json
import os
import sys

import pytest

import tovrel_native
import tovrel_testdata as td
from tovrel_native import TovrelEngine

HERE = os.path.dirname(os.path.abspath(__file__))
BFCL = os.path.join(HERE, "..", "..", "..", "..", "shared", "data", "bfcl")


def bfcl_requests(count):
    try:
        with open(os.path.join(BFCL, "functions.jsonl"), encoding="utf-8") as f_tools, \
                open(os.path.join(BFCL, "questions.jsonl"), encoding="utf-8") as f_questions:
            pairs = []
            for tools, question in zip(f_tools, f_questions):
                pairs.append((json.loads(question)["question"], tools.rstrip("\n")))
                if len(pairs) == count:
                    return pairs
    except OSError:
        pass
    return []


REQUESTS = [
    ("what is the weather in Paris", td.WEATHER_COMPACT),
    ("what is the weather in Paris", td.WEATHER_SPACED),
    ("find the area of a triangle with base 10 and height 5", "[]"),
    ("hello world", "not json at all"),
    ("", td.WEATHER_COMPACT),
    ("book a flight from London to Paris tomorrow", ""),
    ("Grüße, 東京 \u2581 \t\n weather", td.WEATHER_COMPACT),
    ("   ", "   "),
] + bfcl_requests(4)


class Recorder:
    def __init__(self, action=None):
        self.calls = []
        self.action = action

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.action:
            return self.action(*args)
        return "ignored"


def test_run_stream_and_run_batch_agree_with_run(engine, tiny_files):
    expected = [engine.run(q, t) for q, t in REQUESTS]
    assert all(type(r) is str for r in expected)
    assert engine.run_batch(REQUESTS) == expected
    assert engine.run_batch(tuple(REQUESTS)) == expected
    assert [engine.run(q, t) for q, t in REQUESTS] == expected  # repeatable
    for (q, t), result in zip(REQUESTS, expected):
        rec = Recorder()
        assert engine.run_stream(q, t, rec) == result
        assert len(rec.calls) <= tiny_files.max_dec_len
        for args, kwargs in rec.calls:
            assert kwargs == {}
            token_id, piece = args
            assert type(token_id) is int and type(piece) is str
            assert piece == tiny_files.pieces[token_id].replace(td.MARKER, " ")
    assert engine.run_batch([]) == []
    assert engine.run_batch([REQUESTS[0], REQUESTS[0]]) == [expected[0]] * 2


def test_empty_request_runs_nothing(engine, scripted):
    for e in (engine, scripted.engine):
        rec = Recorder()
        assert e.run_stream("", "", rec) == ""
        assert e.run_stream(" \n\t", "  ", rec) == ""
        assert rec.calls == []
        assert e.run("", "") == ""


def test_scripted_generation(scripted):
    q = "what is the weather in Paris"
    rec = Recorder()
    assert scripted.engine.run_stream(q, td.WEATHER_COMPACT, rec) == td.WEATHER_RESULT
    assert [args for args, _ in rec.calls] == list(zip(scripted.ids, td.CHAIN))
    assert scripted.engine.run(q, td.WEATHER_COMPACT) == td.WEATHER_RESULT
    assert scripted.engine.run_batch([(q, td.WEATHER_COMPACT)] * 2) == [td.WEATHER_RESULT] * 2
    # Without tools, the generated snake-case name stays as generated.
    assert scripted.engine.run(q, "[]") == td.SCRIPTED_TEXT


@pytest.mark.parametrize("tools", [
    td.WEATHER_COMPACT,
    td.WEATHER_SPACED,  # what json.dumps writes by default: a blank after every colon
    json.dumps(td.WEATHER_TOOLS, indent=2),
    json.dumps(td.WEATHER_TOOLS[0]),  # a single tool object
])
def test_tools_forms_give_the_same_result(scripted, tools):
    assert scripted.engine.run("what is the weather in Paris", tools) == td.WEATHER_RESULT
    assert scripted.engine.run_batch([("weather", tools)]) == [td.WEATHER_RESULT]


def test_at_most_max_dec_len_tokens():
    weights, vocab, ids = td.scripted_model(max_dec_len=3)
    e = TovrelEngine.from_bytes(weights, vocab)
    rec = Recorder()
    assert e.run_stream("weather", td.WEATHER_COMPACT, rec) == '{"name":"getWeather","arguments":{"'
    assert [args[0] for args, _ in rec.calls] == ids[:3]


def test_first_token_end_never_calls_back():
    weights, vocab, _ = td.scripted_model(chain=[])
    e = TovrelEngine.from_bytes(weights, vocab)
    rec = Recorder()
    assert e.run_stream("weather", td.WEATHER_COMPACT, rec) == ""
    assert rec.calls == []


@pytest.mark.parametrize("exc", [ValueError("x"), KeyboardInterrupt(), SystemExit(3), MemoryError(),
                                 tovrel_native.InternalFault("from the callback")])
def test_callback_exceptions_are_discarded(scripted, exc):
    def boom(token_id, piece):
        raise exc

    rec = Recorder(boom)
    assert scripted.engine.run_stream("weather", td.WEATHER_COMPACT, rec) == td.WEATHER_RESULT
    assert len(rec.calls) == len(td.CHAIN)  # called once per token although it raised
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("callback", [None, 5, "not callable", lambda: None, lambda a, b, c: None])
def test_unusable_callbacks_behave_like_run(scripted, engine, callback):
    assert scripted.engine.run_stream("weather", td.WEATHER_COMPACT, callback) == td.WEATHER_RESULT
    q, t = REQUESTS[0]
    assert engine.run_stream(q, t, callback) == engine.run(q, t)


def test_nested_calls_from_the_callback(scripted, engine):
    inner = []

    def nested(token_id, piece):
        inner.append(scripted.engine.run("weather", td.WEATHER_SPACED))
        inner.append(scripted.engine.run_stream("weather", td.WEATHER_COMPACT, lambda i, p: None))
        inner.append(scripted.engine.run_batch([("weather", "[]")]))
        inner.append(scripted.engine.contrastive_dim())
        inner.append(engine.encode_contrastive(piece))
        return piece

    rec = Recorder(nested)
    assert scripted.engine.run_stream("weather", td.WEATHER_COMPACT, rec) == td.WEATHER_RESULT
    assert len(rec.calls) == len(td.CHAIN)
    per_call = len(inner) // len(td.CHAIN)
    for k in range(len(td.CHAIN)):
        got = inner[k * per_call:(k + 1) * per_call]
        assert got[:4] == [td.WEATHER_RESULT, td.WEATHER_RESULT, [td.SCRIPTED_TEXT], 0]
        assert got[4] == engine.encode_contrastive(td.CHAIN[k])


@pytest.fixture(scope="module")
def overflow_engine():
    """The tiny model with three vocabulary entries beyond its vocab_size:
    any text using them makes the model look up a row outside its
    embedding, an internal fault."""
    pieces = td.base_pieces()
    vocab_size = len(pieces)
    pieces += [td.MARKER + "zzz", "zzz", "qqq"]
    weights = td.container_bytes(td.tiny_tensors(vocab_size), td.tiny_metadata(vocab_size))
    return TovrelEngine.from_bytes(weights, td.vocab_text(pieces))


def expect_fault(call):
    with pytest.raises(tovrel_native.InternalFault) as info:
        call()
    assert str(info.value)
    return info.value


def test_internal_fault_during_a_request(overflow_engine, engine, scripted, capfd):
    good = ("what is the weather in Paris", td.WEATHER_COMPACT)
    before = overflow_engine.run(*good)
    assert before == engine.run(*good)  # same weights, same ids for this text
    assert before != ""
    capfd.readouterr()

    expect_fault(lambda: overflow_engine.run("zzz", ""))
    assert len([l for l in capfd.readouterr().err.splitlines() if "internal fault" in l]) == 1

    rec = Recorder()
    expect_fault(lambda: overflow_engine.run_stream("the zzz", "", rec))
    assert rec.calls == []
    # Everything is converted first, then generated in order: the fault of
    # the second example is raised, and a conversion error wins over it.
    expect_fault(lambda: overflow_engine.run_batch([good, ("zzz", "")]))
    with pytest.raises(TypeError):
        overflow_engine.run_batch([("zzz", ""), "not a tuple"])
    expect_fault(lambda: overflow_engine.encode_contrastive("zzz"))
    expect_fault(lambda: overflow_engine.retrieve_tools("weather", ["zzz"], 1))

    # A fault inside a callback's nested call is discarded with the rest.
    rec = Recorder(lambda i, p: overflow_engine.run("zzz", ""))
    assert overflow_engine.run_stream(*good, rec) == before
    assert len(rec.calls) > 0
    rec = Recorder(lambda i, p: overflow_engine.run("zzz", ""))
    assert scripted.engine.run_stream("weather", td.WEATHER_COMPACT, rec) == td.WEATHER_RESULT
    assert len(rec.calls) == len(td.CHAIN)

    # The engine is unchanged.
    assert overflow_engine.run(*good) == before
    assert overflow_engine.encode_contrastive("weather") == engine.encode_contrastive("weather")
