"""Argument matching, conversion messages, the sequence rule, top_k."""

import collections

import numpy as np
import pytest

from tovrel_native import TovrelEngine

Q, T = "what is the weather", '[{"name":"get","parameters":{}}]'


def type_error(call):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    return info.value


@pytest.mark.parametrize("call,message", [
    (lambda e: e.run(), "TovrelEngine.run() missing 2 required positional arguments: 'query' and 'tools_json'"),
    (lambda e: e.run(Q), "TovrelEngine.run() missing 1 required positional argument: 'tools_json'"),
    (lambda e: e.run(Q, T, T), "TovrelEngine.run() takes 3 positional arguments but 4 were given"),
    (lambda e: e.run(Q, query=Q), "TovrelEngine.run() got multiple values for argument 'query'"),
    (lambda e: e.run(Q, T, tools=T), "TovrelEngine.run() got an unexpected keyword argument 'tools'"),
    (lambda e: e.run_stream(Q, T),
     "TovrelEngine.run_stream() missing 1 required positional argument: 'callback'"),
    (lambda e: e.run_stream(),
     "TovrelEngine.run_stream() missing 3 required positional arguments: 'query', 'tools_json', and 'callback'"),
    (lambda e: e.run_batch(), "TovrelEngine.run_batch() missing 1 required positional argument: 'examples'"),
    (lambda e: e.run_batch([], []), "TovrelEngine.run_batch() takes 2 positional arguments but 3 were given"),
    (lambda e: e.encode_contrastive(text="a", txt="b"),
     "TovrelEngine.encode_contrastive() got an unexpected keyword argument 'txt'"),
    (lambda e: e.retrieve_tools(Q, [], 1, 2),
     "TovrelEngine.retrieve_tools() takes 4 positional arguments but 5 were given"),
    (lambda e: e.retrieve_tools(Q, top_k=1),
     "TovrelEngine.retrieve_tools() missing 1 required positional argument: 'tool_descriptions'"),
    (lambda e: TovrelEngine.load("w"), "TovrelEngine.load() missing 1 required positional argument: 'vocab_path'"),
    (lambda e: TovrelEngine.load("w", "v", "x"), "TovrelEngine.load() takes 2 positional arguments but 3 were given"),
    (lambda e: TovrelEngine.from_bytes(b"", vocab_text="", weights=b""),
     "TovrelEngine.from_bytes() got an unexpected keyword argument 'weights'"),
    (lambda e: TovrelEngine.from_bytes(b"", weights_bytes=b""),
     "TovrelEngine.from_bytes() got multiple values for argument 'weights_bytes'"),
])
def test_argument_matching(engine, call, message):
    err = type_error(lambda: call(engine))
    assert str(err) == message
    assert err.__cause__ is None


def test_keyword_arguments_in_any_order(engine):
    assert engine.run(tools_json=T, query=Q) == engine.run(Q, T)
    assert engine.run(Q, tools_json=T) == engine.run(Q, T)
    assert engine.retrieve_tools(top_k=2, tool_descriptions=["a", "b"], query=Q) == \
        engine.retrieve_tools(Q, ["a", "b"], 2)
    assert engine.encode_contrastive(text=Q) == engine.encode_contrastive(Q)


def test_contrastive_dim_takes_no_arguments(engine):
    type_error(lambda: engine.contrastive_dim(1))
    type_error(lambda: engine.contrastive_dim(x=1))


def test_receiver_must_be_an_engine(engine):
    # Method descriptors check the receiver before the method runs.
    type_error(lambda: TovrelEngine.run("not an engine", Q, T))
    type_error(lambda: TovrelEngine.contrastive_dim(None))


def check_conversion(call, parameter, message):
    err = type_error(call)
    assert str(err) == "argument '%s': %s" % (parameter, message)
    cause = err.__cause__
    assert type(cause) is TypeError and str(cause) == message
    assert err.__suppress_context__


@pytest.mark.parametrize("call,parameter,message", [
    (lambda e: e.run(1, T), "query", "'int' object cannot be converted to 'str'"),
    (lambda e: e.run(Q, None), "tools_json", "'NoneType' object cannot be converted to 'str'"),
    (lambda e: e.run(b"q", 5), "query", "'bytes' object cannot be converted to 'str'"),  # first bad one
    (lambda e: e.run_stream(Q, [T], print), "tools_json", "'list' object cannot be converted to 'str'"),
    (lambda e: e.encode_contrastive(3.5), "text", "'float' object cannot be converted to 'str'"),
    (lambda e: e.retrieve_tools(None, [], 1), "query", "'NoneType' object cannot be converted to 'str'"),
    (lambda e: TovrelEngine.load(1, "v"), "weights_path", "'int' object cannot be converted to 'str'"),
    (lambda e: TovrelEngine.load("w", b"v"), "vocab_path", "'bytes' object cannot be converted to 'str'"),
    (lambda e: TovrelEngine.from_bytes(bytearray(b"x"), "v"), "weights_bytes",
     "'bytearray' object cannot be converted to 'bytes'"),
    (lambda e: TovrelEngine.from_bytes("s", 5), "weights_bytes", "'str' object cannot be converted to 'bytes'"),
    (lambda e: TovrelEngine.from_bytes(b"", 5), "vocab_text", "'int' object cannot be converted to 'str'"),
])
def test_conversion_messages(engine, call, parameter, message):
    check_conversion(lambda: call(engine), parameter, message)


def test_receiver_conversion_comes_after_matching(engine):
    # A matching error is reported before any conversion error.
    err = type_error(lambda: engine.run(1, 2, 3))
    assert "takes 3 positional arguments" in str(err)


def test_subclasses_of_str_and_bytes_are_accepted(engine, tiny_files):
    class S(str):
        pass

    class B(bytes):
        pass

    assert engine.run(S(Q), S(T)) == engine.run(Q, T)
    assert TovrelEngine.from_bytes(B(tiny_files.head_bytes), S(tiny_files.vocab)).run(Q, T) == engine.run(Q, T)


@pytest.mark.parametrize("call", [
    lambda e: e.run("\ud800", T),
    lambda e: e.run(Q, "x\udfff"),
    lambda e: e.run_batch([(Q, "\ud834")]),
    lambda e: e.retrieve_tools(Q, ["ok", "\udc00"], 1),
    lambda e: e.encode_contrastive("\ud800"),
    lambda e: TovrelEngine.from_bytes(b"", "\ud800"),
])
def test_lone_surrogates_raise_the_encoders_error(engine, call):
    with pytest.raises(UnicodeEncodeError) as info:
        call(engine)
    assert info.value.__cause__ is None


STR_REFUSAL = "a str cannot be extracted into a list"


class LengthFails:
    """A sequence whose length cannot be asked for; items come from __iter__."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        raise RuntimeError("no length")

    def __iter__(self):
        return iter(self.items)


class IterFails:
    def __init__(self, first, exc):
        self.first = first
        self.exc = exc

    def __getitem__(self, i):
        raise IndexError

    def __len__(self):
        return 3

    def __iter__(self):
        yield self.first
        raise self.exc


class HugeLength(LengthFails):
    def __len__(self):
        return 1 << 62


@pytest.mark.parametrize("method", ["run_batch", "retrieve_tools"])
def test_sequence_rule(engine, method):
    if method == "run_batch":
        param = "examples"

        def call(seq):
            return engine.run_batch(seq)
        good = [(Q, T), ("find the area", T)]
    else:
        param = "tool_descriptions"

        def call(seq):
            return engine.retrieve_tools(Q, seq, 10)
        good = ["get the weather", "book a flight"]

    check_conversion(lambda: call("abc"), param, STR_REFUSAL)
    check_conversion(lambda: call(""), param, STR_REFUSAL)
    for bad, name in ((x for x in good), "generator"), (set(), "set"), ({}, "dict"), (None, "NoneType"), (5, "int"):
        check_conversion(lambda: call(bad), param, "'%s' object cannot be converted to 'Sequence'" % name)

    expected = call(list(good))
    assert call(tuple(good)) == expected
    assert call(LengthFails(list(good))) == expected
    assert call(HugeLength(list(good))) == expected
    assert call([]) == []

    # A TypeError raised while iterating is prefixed; other errors pass.
    check_conversion(lambda: call(IterFails(good[0], TypeError("boom"))), param, "boom")
    with pytest.raises(ValueError, match="^boom$"):
        call(IterFails(good[0], ValueError("boom")))


def test_run_batch_items(engine):
    check_conversion(lambda: engine.run_batch([(Q, T), [Q, T]]), "examples",
                     "'list' object cannot be converted to 'tuple'")
    check_conversion(lambda: engine.run_batch([(Q, T), "xy"]), "examples",
                     "'str' object cannot be converted to 'tuple'")
    check_conversion(lambda: engine.run_batch([(Q, 7)]), "examples", "'int' object cannot be converted to 'str'")
    check_conversion(lambda: engine.run_batch([(None, 7)]), "examples",
                     "'NoneType' object cannot be converted to 'str'")
    for size in (0, 1, 3):
        with pytest.raises(ValueError) as info:
            engine.run_batch([(Q, T), (Q,) * size])
        assert str(info.value) == "expected tuple of length 2, but got tuple of length %d" % size
        assert info.value.__cause__ is None
    # The first bad item ends the conversion.
    with pytest.raises(ValueError):
        engine.run_batch([(Q,), 5])
    Pair = collections.namedtuple("Pair", "query tools")
    assert engine.run_batch([Pair(Q, T)]) == [engine.run(Q, T)]


def test_retrieve_tools_items(engine):
    check_conversion(lambda: engine.retrieve_tools(Q, ["a", 1, None], 1), "tool_descriptions",
                     "'int' object cannot be converted to 'str'")
    # bytes are a sequence of ints
    check_conversion(lambda: engine.retrieve_tools(Q, b"ab", 1), "tool_descriptions",
                     "'int' object cannot be converted to 'str'")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_top_k_conversion(engine, engine_nohead):
    descriptions = ["a", "b", "c"]
    for e in (engine, engine_nohead):
        with pytest.raises(OverflowError):
            e.retrieve_tools(Q, descriptions, -1)
        with pytest.raises(OverflowError):
            e.retrieve_tools(Q, descriptions, 1 << 64)
        with pytest.raises(OverflowError):
            e.retrieve_tools(Q, descriptions, Index(-5))
        check_conversion(lambda: e.retrieve_tools(Q, descriptions, 2.0), "top_k",
                         "'float' object cannot be interpreted as an integer")
        check_conversion(lambda: e.retrieve_tools(Q, descriptions, "2"), "top_k",
                         "'str' object cannot be interpreted as an integer")
        check_conversion(lambda: e.retrieve_tools(Q, descriptions, None), "top_k",
                         "'NoneType' object cannot be interpreted as an integer")
    assert len(engine.retrieve_tools(Q, descriptions, True)) == 1
    assert len(engine.retrieve_tools(Q, descriptions, Index(2))) == 2
    assert len(engine.retrieve_tools(Q, descriptions, np.int64(2))) == 2
    assert len(engine.retrieve_tools(Q, descriptions, (1 << 64) - 1)) == 3
    # Conversion order: query, descriptions, top_k.
    check_conversion(lambda: engine.retrieve_tools(Q, "s", 2.0), "tool_descriptions", STR_REFUSAL)
