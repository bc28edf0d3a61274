"""encode_contrastive, retrieve_tools, contrastive_dim."""

import math
import struct

import numpy as np
import pytest

import tovrel_testdata as td
from tovrel_native import TovrelEngine

DESCRIPTIONS = [
    "get the weather in a city",
    "book a flight from London to Paris",
    "calculate the area of a triangle",
    "search a book",
    "hello world",
    "",
    "get the weather in a city",  # a repeat of the first
]


def bits(vector):
    return struct.pack("<%dd" % len(vector), *vector)


def f32_dot(q, d):
    """The score as the engine defines it: f32 products summed in index
    order from negative zero."""
    total = np.float32(-0.0)
    for a, b in zip(np.asarray(q, np.float32), np.asarray(d, np.float32)):
        total = np.float32(total + np.float32(a * b))
    return float(total)


def test_embeddings(engine):
    assert engine.contrastive_dim() == td.OUT_DIM
    v = engine.encode_contrastive("what is the weather in Paris")
    assert type(v) is list and len(v) == td.OUT_DIM
    assert all(type(x) is float for x in v)
    assert all(float(np.float32(x)) == x for x in v)  # exact widening of f32 values
    assert math.isclose(sum(x * x for x in v), 1.0, rel_tol=1e-5)
    # Repeats are bit-identical; whitespace between words does not matter.
    assert bits(engine.encode_contrastive("what is the weather in Paris")) == bits(v)
    assert bits(engine.encode_contrastive("  what is\tthe \n weather  in Paris ")) == bits(v)
    assert engine.encode_contrastive("book a flight") != v


@pytest.mark.parametrize("text", ["", " ", " \n\t\r ", "\u3000"])
def test_blank_text_embeds_to_zeros(engine, text):
    v = engine.encode_contrastive(text)
    assert v == [0.0] * td.OUT_DIM


def test_ranking(engine):
    query = "what is the weather in Paris"
    q = engine.encode_contrastive(query)
    ranked = engine.retrieve_tools(query, DESCRIPTIONS, len(DESCRIPTIONS))
    assert all(type(entry) is tuple and len(entry) == 2 for entry in ranked)
    assert all(type(i) is int and type(s) is float for i, s in ranked)
    assert sorted(i for i, _ in ranked) == list(range(len(DESCRIPTIONS)))
    for index, score in ranked:
        assert score == f32_dot(q, engine.encode_contrastive(DESCRIPTIONS[index]))
    scores = [s for _, s in ranked]
    assert scores == sorted(scores, reverse=True)
    # Equal scores keep ascending index order: the repeated description.
    positions = {i: pos for pos, (i, _) in enumerate(ranked)}
    assert positions[0] < positions[6]
    assert ranked[positions[0]][1] == ranked[positions[6]][1]
    # Stable across calls, and top_k keeps a prefix of the full ranking.
    assert engine.retrieve_tools(query, DESCRIPTIONS, len(DESCRIPTIONS)) == ranked
    for k in range(len(DESCRIPTIONS) + 2):
        assert engine.retrieve_tools(query, DESCRIPTIONS, k) == ranked[:k]
    assert engine.retrieve_tools(query, DESCRIPTIONS, (1 << 64) - 1) == ranked
    assert engine.retrieve_tools(query, [], 5) == []
    assert engine.retrieve_tools(query, tuple(DESCRIPTIONS), 3) == ranked[:3]


def total_order_key(score):
    # Descending IEEE totalOrder for the numbers that occur here: +0 above -0.
    return (score, math.copysign(1.0, score))


def test_blank_query_scores_are_signed_zeros(engine):
    descriptions = DESCRIPTIONS[:4]
    ranked = engine.retrieve_tools("   ", descriptions, 4)
    zero = [0.0] * td.OUT_DIM
    expected_scores = [f32_dot(zero, engine.encode_contrastive(d)) for d in descriptions]
    order = sorted(range(4), key=lambda i: total_order_key(expected_scores[i]), reverse=True)
    # sorted() is stable and reverse=True keeps equal keys in input order.
    assert ranked == [(i, expected_scores[i]) for i in order]
    assert [math.copysign(1.0, s) for _, s in ranked] == \
        [math.copysign(1.0, expected_scores[i]) for i in order]


def test_engine_without_head(engine_nohead):
    assert engine_nohead.contrastive_dim() == 0
    assert engine_nohead.encode_contrastive("what is the weather") is None
    assert engine_nohead.encode_contrastive("") is None
    assert engine_nohead.retrieve_tools("weather", DESCRIPTIONS, 3) == []
    assert engine_nohead.retrieve_tools("weather", [], 0) == []
    with pytest.raises(TypeError):
        engine_nohead.retrieve_tools("weather", [1], 3)
    with pytest.raises(TypeError):
        engine_nohead.encode_contrastive(None)


def test_head_with_zero_outputs(tiny_files):
    tensors = td.tiny_tensors(len(tiny_files.pieces), head=True)
    tensors["contrastive_proj_kernel"] = np.zeros(0, np.float32)
    e = TovrelEngine.from_bytes(td.container_bytes(tensors, td.tiny_metadata(len(tiny_files.pieces))),
                                tiny_files.vocab)
    assert e.contrastive_dim() == 0
    assert e.encode_contrastive("weather") == []
    ranked = e.retrieve_tools("weather", ["a", "b", "c"], 3)
    assert [i for i, _ in ranked] == [0, 1, 2]
    assert all(s == 0.0 and math.copysign(1.0, s) == -1.0 for _, s in ranked)
