"""tovrel._native: the Engine class, its options, errors and conventions, and
agreement with tovrel_native where the two must agree."""

import json
import os
import signal

import pytest

import tovrel_native
import tovrel_testdata as td
from test_generation import REQUESTS  # the requests run, run_stream and run_batch are checked on
from test_loading import HOSTILE_FILES
from tovrel import _native
from tovrel_native import TovrelEngine

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "..", "models", "demo")


@pytest.fixture(scope="module")
def pair(tiny_files):
    return (_native.Engine.load(tiny_files.head_path, tiny_files.vocab_path),
            TovrelEngine.load(tiny_files.head_path, tiny_files.vocab_path))


@pytest.fixture(scope="module")
def demo():
    path = os.path.join(DEMO, "model.safetensors")
    if not os.path.exists(path):
        pytest.skip("no demo model")
    return (_native.Engine.load(path, os.path.join(DEMO, "vocab.txt")),
            TovrelEngine.load(path, os.path.join(DEMO, "vocab.txt")),
            open(os.path.join(DEMO, "tools.json"), encoding="utf-8").read())


def test_internal_fault_is_the_public_modules_class():
    assert _native.InternalFault is tovrel_native.InternalFault
    assert issubclass(_native.InternalFault, BaseException)
    assert not issubclass(_native.InternalFault, Exception)


def test_not_strict_auto_is_run_bit_for_bit(pair):
    engine, public = pair
    expected = [public.run(q, t) for q, t in REQUESTS]
    got = [engine.call(q, t, strict=False) for q, t in REQUESTS]
    assert got == [e if e else None for e in expected]
    assert engine.call_batch(REQUESTS, strict=False) == got


def test_not_strict_auto_is_run_on_the_demo_model(demo):
    engine, public, tools = demo
    queries = ["remind me to call Anna at 5pm", "what is the weather in Paris", "hello there!",
               "convert 20 dollars to euros", "play some jazz"]
    for q in queries:
        expected = public.run(q, tools)
        assert engine.call(q, tools, strict=False) == (expected or None)


def test_the_other_methods_agree_with_tovrel_native(pair, tiny_files):
    engine, public = pair
    descriptions = ["get the weather", "book a flight", "", "Grüße"]
    assert engine.retrieve_tools("weather in Paris", descriptions, 3) == \
        public.retrieve_tools("weather in Paris", descriptions, 3)
    assert engine.encode_contrastive("the weather") == public.encode_contrastive("the weather")
    assert engine.contrastive_dim() == public.contrastive_dim() > 0
    nohead = _native.Engine.from_bytes(tiny_files.nohead_bytes, tiny_files.vocab)
    assert nohead.contrastive_dim() == 0 and nohead.encode_contrastive("x") is None
    assert nohead.retrieve_tools("x", ["y"], 1) == []
    ids = engine.tokenize("the weather in Paris")
    assert ids and all(type(i) is int for i in ids)
    assert [tiny_files.pieces[i] for i in ids] == ["\u2581the", "\u2581weather", "\u2581in", "\u2581Paris"]
    config = engine.config()
    assert config["vocab_size"] == len(tiny_files.pieces)
    assert config["max_dec_len"] == tiny_files.max_dec_len
    assert config["d_model"] == td.D_MODEL and config["contrastive_dim"] == td.OUT_DIM
    assert all(isinstance(v, (int, float, bool, str)) for v in config.values())


def test_loading_errors_are_tovrel_natives(tmp_path, tiny_files):
    missing = str(tmp_path / "missing.safetensors")
    garbage = tmp_path / "garbage.safetensors"
    garbage.write_bytes(b"\x01\x02")
    bad_vocab = tmp_path / "vocab.txt"
    bad_vocab.write_bytes(b"\xff\xfe")
    cases = [(missing, tiny_files.vocab_path), (str(garbage), tiny_files.vocab_path),
             (tiny_files.head_path, str(bad_vocab)), (tiny_files.head_path, missing),
             (str(tmp_path), tiny_files.vocab_path), ("/dev/null", tiny_files.vocab_path),
             (tiny_files.head_path, str(tmp_path)),
             # Reports size 0 and never ends: refused past 16 MB, not read until memory runs out.
             ("/proc/self/pagemap", tiny_files.vocab_path), (tiny_files.head_path, "/proc/self/pagemap")]
    for weights, vocab in cases:
        with pytest.raises(OSError) as ours:
            _native.Engine.load(weights, vocab)
        with pytest.raises(OSError) as theirs:
            TovrelEngine.load(weights, vocab)
        assert str(ours.value) == str(theirs.value)
    with pytest.raises(OSError, match="missing embedding tensor"):
        _native.Engine.from_bytes(td.container_bytes({}, td.tiny_metadata(10)), tiny_files.vocab)
    with pytest.raises(TypeError, match="No constructor defined"):
        _native.Engine()


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.call(1, "[]"), TypeError, "argument 'query': 'int' object cannot be converted to 'str'"),
    (lambda e: e.call("q", b"[]"), TypeError, "argument 'tools_json': 'bytes' object cannot be converted"),
    (lambda e: e.call("q", "[]", strict=1), TypeError, "argument 'strict': 'int' object cannot be converted"),
    (lambda e: e.call("q", "[]", on_token=3), TypeError, "argument 'on_token': 'int' object is not callable"),
    (lambda e: e.call("q", "[]", tool_choice=None), TypeError, "argument 'tool_choice'"),
    (lambda e: e.call("q", "[]", forced_tool=3), TypeError, "argument 'forced_tool'"),
    (lambda e: e.call("q"), TypeError, r"Engine.call\(\) missing 1 required positional argument: 'tools_json'"),
    (lambda e: e.call("q", "[]", "auto", None, True, None, None, None, None, 1), TypeError,
     "takes 10 positional arguments but 11"),
    (lambda e: e.call("q", "[]", cancel=3), TypeError, "argument 'cancel': 'int' object has no is_set"),
    (lambda e: e.set_max_batch(0), ValueError, "max_batch must be between 1"),
    (lambda e: e.call("q", "[]", encoder_tools=1), TypeError, "argument .encoder_tools."),
    (lambda e: e.call("q", "[]", max_steps="3"), TypeError, "argument 'max_steps'"),
    (lambda e: e.call("q", "[]", max_steps=-1), OverflowError, "negative"),
    (lambda e: e.call("q", "[]", mode=1), TypeError, "unexpected keyword argument 'mode'"),
    (lambda e: e.call("q", "[]", tool_choice="always"), ValueError, "tool_choice must be 'auto', 'required' or 'none'"),
    (lambda e: e.call("q", td.WEATHER_COMPACT, forced_tool="get_weather"), ValueError, "forced_tool"),
    (lambda e: e.call("q", td.WEATHER_COMPACT, forced_tool="getWeather", tool_choice="none"), ValueError,
     "forced_tool cannot be combined"),
    (lambda e: e.call("q", "[{\"name\": \"x\",}]"), ValueError, r"tools_json is not valid JSON: expected a member name at byte 14"),
    (lambda e: e.call("q", ""), ValueError, "tools_json is not valid JSON"),
    (lambda e: e.call_batch([("q", td.WEATHER_COMPACT), ("q", "{")]), ValueError, "not valid JSON"),
    (lambda e: e.call_batch([("q",)]), ValueError, "expected tuple of length 2"),
    (lambda e: e.call_batch("qq"), TypeError, "argument 'requests'"),
    (lambda e: e.call_batch([["q", "[]"]]), TypeError, "'list' object cannot be converted to 'tuple'"),
    (lambda e: e.retrieve_tools("q", ["a"], -1), OverflowError, "negative"),
    (lambda e: e.tokenize(None), TypeError, "argument 'text'"),
])
def test_argument_errors(pair, call, error, message):
    engine, _ = pair
    with pytest.raises(error, match=message):
        call(engine)
    assert engine.call("what is the weather in Paris", td.WEATHER_COMPACT, strict=False) == \
        (pair[1].run("what is the weather in Paris", td.WEATHER_COMPACT) or None)


def test_tool_choice_none_and_empty_inputs_give_no_call(pair):
    engine, _ = pair
    assert engine.call("weather in Paris", td.WEATHER_COMPACT, tool_choice="none") is None
    assert engine.call("weather in Paris", "not json", tool_choice="none", strict=False) is None
    assert engine.call("", "", strict=False) is None  # nothing to encode
    assert engine.call("weather in Paris", "[]") is None  # no tool to call
    assert engine.call_batch([]) == []


def test_scripted_call_strict_required_forced_and_stream(scripted):
    weights, vocab, _ = td.scripted_model()
    engine = _native.Engine.from_bytes(weights, vocab)
    for options in [{}, {"strict": False}, {"tool_choice": "required"}, {"forced_tool": "getWeather"},
                    {"forced_tool": "getWeather", "strict": False}]:
        assert engine.call("weather in Paris", td.WEATHER_COMPACT, **options) == td.WEATHER_RESULT, options
    seen = []

    def on_token(token_id, piece):
        seen.append((token_id, piece))
        raise ValueError("ignored")

    assert engine.call("weather in Paris", td.WEATHER_COMPACT, on_token=on_token) == td.WEATHER_RESULT
    assert [i for i, _ in seen] == scripted.ids
    assert "".join(p for _, p in seen) == td.SCRIPTED_TEXT
    assert engine.call_batch([("a", td.WEATHER_COMPACT)] * 2) == [td.WEATHER_RESULT] * 2


def test_max_steps_cuts_the_call_instead_of_steering_it():
    # The scripted chain needs 7 tokens; a caller's limit below that is no call (the
    # model's own step limit would steer it to a short ending, see below).
    weights, vocab, _ = td.scripted_model()
    engine = _native.Engine.from_bytes(weights, vocab)
    for strict in (True, False):
        seen = []
        assert engine.call("weather in Paris", td.WEATHER_COMPACT, strict=strict, max_steps=6,
                           on_token=lambda i, p: seen.append(i)) is None
        assert len(seen) == 6
        assert engine.call("weather in Paris", td.WEATHER_COMPACT, strict=strict, max_steps=7) == td.WEATHER_RESULT


def test_snake_case_and_the_tools_text_the_encoder_reads():
    assert [_native.snake_case(n) for n in ("getWeather", "set-timer", "Search", "get_weather")] == [
        "get_weather", "set_timer", "search", "get_weather"]
    assert _native.model_tools_text('[ {"name" : "getWeather", "x": "a b"} ]') == '[{"name":"get_weather","x":"a b"}]'


@pytest.mark.parametrize("steps, strict, loose", [
    # The scripted chain needs 7 tokens. With 6 the last step closes the call
    # at once ("}} instead of Paris); with 5 no way finishes: no call.
    (5, None, '{"name":"getWeather","arguments":{"city":"'),
    (6, '{"name":"getWeather","arguments":{"city":""}}', '{"name":"getWeather","arguments":{"city":"Paris'),
    (7, td.WEATHER_RESULT, td.WEATHER_RESULT),
    (8, td.WEATHER_RESULT, td.WEATHER_RESULT),
])
def test_the_step_limit_never_gives_a_partial_strict_call(steps, strict, loose):
    weights, vocab, _ = td.scripted_model(max_dec_len=steps)
    engine = _native.Engine.from_bytes(weights, vocab)
    assert engine.call("weather in Paris", td.WEATHER_COMPACT) == strict
    assert engine.call("weather in Paris", td.WEATHER_COMPACT, strict=False) == loose


def test_strict_refuses_what_the_schema_does_not_allow():
    # The scripted model writes "Paris" for city; a schema that wants an
    # integer there steers it away, and the call still follows the schema.
    weights, vocab, _ = td.scripted_model()
    engine = _native.Engine.from_bytes(weights, vocab)
    tools = json.dumps([{"name": "getWeather", "parameters": {
        "type": "object", "properties": {"city": {"type": "integer"}}, "required": ["city"]}}])
    text = engine.call("weather in Paris", tools)
    if text is not None:
        call = json.loads(text)
        assert call["name"] == "getWeather" and isinstance(call["arguments"]["city"], int)
    assert engine.call("weather in Paris", tools, strict=False) == td.WEATHER_RESULT


def test_strict_and_loose_agree_on_plain_demo_requests(demo):
    # (spaces inside values come from the prefix token's word marker)
    engine, _, tools = demo
    for q in ["remind me to call Anna at 5pm", "what is the weather in Paris"]:
        assert engine.call(q, tools) == engine.call(q, tools, strict=False)


def test_strict_demo_calls_follow_the_schemas(demo):
    jsonschema = pytest.importorskip("jsonschema")
    engine, _, tools = demo
    # Tools as written, or wrapped as {"type": "function", "function": {...}}.
    by_name = {t["name"]: t for t in (t.get("function", t) for t in json.loads(tools))}
    queries = ["remind me to call Anna at 5pm", "what is the weather in Paris", "hello there!",
               "convert 20 dollars to euros", "turn the volume up to 7", "set an alarm for 6 am tomorrow"]
    results = engine.call_batch([(q, tools) for q in queries])
    assert results == [engine.call(q, tools) for q in queries]
    for text in results:
        if text is None:
            continue
        call = json.loads(text)
        assert list(call) == ["name", "arguments"]
        jsonschema.validate(call["arguments"], by_name[call["name"]]["parameters"])
    for name in by_name:
        text = engine.call("hello there!", tools, forced_tool=name)
        assert text is not None and json.loads(text)["name"] == name


class Interrupter:
    """Raises KeyboardInterrupt from a SIGALRM handler after `delay` seconds."""

    def __init__(self, delay):
        self.delay = delay

    def __enter__(self):
        self.old = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, self.delay)
        return self

    def handler(self, signum, frame):
        raise KeyboardInterrupt

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.old)
        return False


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_signals_stop_long_calls_and_leave_engines_usable(pair):
    engine, public = pair
    request = ("what is the weather in Paris", td.WEATHER_COMPACT)
    expected = engine.call(*request, strict=False)
    many = [request] * 20000
    descriptions = ["weather"] * 200000
    # (Loading is bounded to well under a second for any file, so its
    # interrupt check is covered by the engine's own tests, not by a timer.)
    for long_call in [lambda: engine.call_batch(many, strict=False),
                      lambda: engine.call_batch(many),
                      lambda: public.run_batch(many),
                      lambda: public.retrieve_tools("q", descriptions, 1),
                      lambda: engine.retrieve_tools("q", descriptions, 1)]:
        with pytest.raises(KeyboardInterrupt):
            with Interrupter(0.2):
                long_call()
        assert engine.call(*request, strict=False) == expected
        assert (public.run(*request) or None) == expected


def test_keyboard_interrupt_from_the_token_callback_stops_the_call(pair):
    # (tovrel_native's run_stream drops it like any other callback exception.)
    engine, _ = pair
    calls = []

    def stop(token_id, piece):
        calls.append(token_id)
        raise KeyboardInterrupt

    for strict in (False, True):
        calls.clear()
        with pytest.raises(KeyboardInterrupt):
            engine.call("what is the weather in Paris", td.WEATHER_COMPACT, strict=strict, on_token=stop)
        assert len(calls) == 1


# ---------------------------------------------------------------------------
# Hostile inputs: each row the smallest input that showed a fault

DEGREES = json.dumps([{"name": "get_temp", "parameters": {"type": "object", "properties": {
    "unit": {"enum": ["\u00b0C", "\u00b0F"]}}, "required": ["unit"]}}])


def test_byte_pieces_write_what_the_vocabulary_has_no_piece_for():
    # The model writes the degree sign with its two byte pieces; a strict call
    # took them as the text "<0xC2>" and could never write the enum value.
    chain = ['{"name":"', "get_temp", '","arguments":{"', "unit", '":"', "<0xC2>", "<0xB0>", "C", '"}}']
    weights, vocab, ids = td.scripted_model(chain=chain)
    engine = _native.Engine.from_bytes(weights, vocab)
    pieces = []
    expected = '{"name":"get_temp","arguments":{"unit":"\u00b0C"}}'
    for choice in ("auto", "required"):
        assert engine.call("temperature in Oslo", DEGREES, choice, on_token=lambda i, p: pieces.append(p)) == expected
    assert "".join(pieces) == expected * 2  # whole characters: "" and then the degree sign
    assert "" in pieces and "\u00b0" in pieces


def test_text_the_vocabulary_cannot_write_is_an_error_not_a_silent_none():
    weights, vocab, _ = td.scripted_model()  # no byte pieces, no degree sign
    engine = _native.Engine.from_bytes(weights, vocab)
    message = 'tool "get_temp" cannot be called: its arguments: "unit": the vocabulary cannot write any of its allowed values'
    for options in ({"tool_choice": "required"}, {"forced_tool": "get_temp"}):
        with pytest.raises(ValueError) as e:
            engine.call("temperature in Oslo", DEGREES, **options)
        assert str(e.value) == message
    assert engine.call("temperature in Oslo", DEGREES) is None  # auto: nothing it can call
    with pytest.raises(ValueError, match="cannot write its name"):
        engine.call("q", json.dumps([{"name": "m\u00fcnchen"}], ensure_ascii=False), forced_tool="m\u00fcnchen")


def shared_enum_plus_one(properties):
    """A large enum taken by many properties, each with one value of its own:
    every property's values are a new set (the compiled form grows with the product)."""
    return json.dumps([{"name": "g", "parameters": {"type": "object", "$defs": {"v": {"enum": [
        "value %d" % k for k in range(1000)]}}, "properties": {
        "p%d" % i: {"anyOf": [{"$ref": "#/$defs/v"}, {"const": i}]} for i in range(properties)}}}])


def test_compiled_size_is_bounded_and_tool_choice_none_compiles_nothing(pair):
    engine, _ = pair
    tools = shared_enum_plus_one(1000)
    with pytest.raises(ValueError, match="^the tools' parameter schemas are too large to follow"):
        engine.call("q", tools)
    assert engine.call("q", tools, tool_choice="none") is None
    with pytest.raises(ValueError, match="^tools_json is not valid JSON"):
        engine.call("q", tools[:-1], tool_choice="none")
    deep = {}
    for _ in range(24):
        deep = {"type": ["object", "object", "object"], "properties": {"a": deep}}
    assert json.loads(_native._walk_call_grammar(json.dumps([{"name": "f", "parameters": deep}]),
                                                 ["", "", "", "", " ", ""] + [chr(c) for c in range(0x20, 0x7F)],
                                                 1, 200, forced_tool="f"))["name"] == "f"


@pytest.mark.parametrize("arguments, violations", [
    ('{"unit":"\u00b0C"}', []),
    ('{"unit":"K","n":3}', ["arguments/unit: enum", "arguments/n: multipleOf"]),
    ('{"n":-2}', ["arguments/n: minimum", "arguments: required (unit)"]),
])
def test_check_call_reports_every_broken_keyword(arguments, violations):
    tools = json.dumps([{"type": "function", "function": {"name": "getTemp", "parameters": {
        "type": "object", "properties": {"unit": {"enum": ["\u00b0C", "\u00b0F"]},
                                         "n": {"type": "integer", "minimum": 0, "multipleOf": 2}},
        "required": ["unit"]}}}])
    assert _native.check_call(arguments, tools, "getTemp") == violations


def test_check_call_errors():
    with pytest.raises(ValueError, match="names no tool"):
        _native.check_call("{}", DEGREES, "other")
    with pytest.raises(ValueError, match="^arguments_json is not valid JSON"):
        _native.check_call("{", DEGREES, "get_temp")
    with pytest.raises(ValueError, match="^tools_json is not valid JSON"):
        _native.check_call("{}", "[", "get_temp")
    assert _native.check_call("[1]", DEGREES, "get_temp") == ["arguments: type"]


@pytest.mark.parametrize("what,weights,message", HOSTILE_FILES[-3:], ids=[row[0] for row in HOSTILE_FILES[-3:]])
def test_per_request_cost_and_shared_data_are_refused_alike(what, weights, message):
    for load in (_native.Engine.from_bytes, TovrelEngine.from_bytes):
        with pytest.raises(OSError) as e:
            load(weights, "a\nb\n")
        assert str(e.value) == message

