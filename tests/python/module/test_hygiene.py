"""Reference-count and memory hygiene: ten thousand calls of every method
(and of its main error paths) leave the reference counts of the engine and
of the arguments unchanged, leave no Python objects behind and keep the
process's resident memory flat."""

import gc
import resource
import sys

import pytest

import tovrel_native
import tovrel_testdata as td
from tovrel_native import TovrelEngine

CALLS = 10_000
WARMUP = 500


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def swallow(fn, exc):
    def call():
        try:
            fn()
        except exc:
            pass
    return call


@pytest.fixture(scope="module")
def world(tmp_path_factory, tiny_files):
    d = tmp_path_factory.mktemp("hygiene")
    weights, vocab, _ = td.scripted_model()
    (d / "w.safetensors").write_bytes(weights)
    (d / "v.txt").write_text(vocab, encoding="utf-8")
    header = b'{"t":"abc}'
    # A vocabulary longer than the embedding: a text using its last pieces
    # makes the model look up a row outside the embedding, an internal fault.
    pieces = td.base_pieces()
    fault_weights = td.container_bytes(td.tiny_tensors(len(pieces)), td.tiny_metadata(len(pieces)))
    fault_engine = TovrelEngine.from_bytes(fault_weights, td.vocab_text(pieces + [td.MARKER + "zzz"]))
    return {
        "weights_path": str(d / "w.safetensors"),
        "vocab_path": str(d / "v.txt"),
        "missing_path": str(d / "missing"),
        "weights": weights,
        "vocab": vocab,
        "open_header": len(header).to_bytes(8, "little") + header,
        "fault_engine": fault_engine,
        "scripted": TovrelEngine.from_bytes(weights, vocab),
        "tiny": TovrelEngine.load(tiny_files.head_path, tiny_files.vocab_path),
        "query": "what is the weather in Paris",
        "tools": td.WEATHER_COMPACT,
        "examples": [("weather", td.WEATHER_COMPACT), ("book a flight", "[]")],
        "descriptions": ["get the weather", "book a flight", "hello world"],
        "callback": lambda token_id, piece: piece,
        "raising": td.WEATHER_TOOLS,  # any object; replaced below
    }


def cases(w):
    s, t = w["scripted"], w["tiny"]

    def raising(token_id, piece):
        raise ValueError(piece)
    w["raising"] = raising
    return {
        "load": (lambda: TovrelEngine.load(w["weights_path"], w["vocab_path"]), ["weights_path", "vocab_path"]),
        "from_bytes": (lambda: TovrelEngine.from_bytes(w["weights"], w["vocab"]), ["weights", "vocab"]),
        "run": (lambda: s.run(w["query"], w["tools"]), ["scripted", "query", "tools"]),
        "run_stream": (lambda: s.run_stream(w["query"], w["tools"], w["callback"]),
                       ["scripted", "query", "tools", "callback"]),
        "run_stream_raising": (lambda: s.run_stream(w["query"], w["tools"], w["raising"]),
                               ["scripted", "query", "tools", "raising"]),
        "run_batch": (lambda: s.run_batch(w["examples"]), ["scripted", "examples"]),
        "encode_contrastive": (lambda: t.encode_contrastive(w["query"]), ["tiny", "query"]),
        "contrastive_dim": (lambda: t.contrastive_dim(), ["tiny"]),
        "retrieve_tools": (lambda: t.retrieve_tools(w["query"], w["descriptions"], 2),
                           ["tiny", "query", "descriptions"]),
        # error paths
        "conversion_error": (swallow(lambda: s.run(w["query"], w["examples"]), TypeError),
                             ["scripted", "query", "examples"]),
        "matching_error": (swallow(lambda: s.run(w["query"], tools_json=w["tools"], extra=w["tools"]), TypeError),
                           ["scripted", "query", "tools"]),
        "tuple_error": (swallow(lambda: s.run_batch([w["examples"][0], (w["query"],)]), ValueError),
                        ["scripted", "query"]),
        "os_error": (swallow(lambda: TovrelEngine.load(w["missing_path"], w["vocab_path"]), OSError),
                     ["missing_path", "vocab_path"]),
        "load_error": (swallow(lambda: TovrelEngine.from_bytes(w["weights"][:100], w["vocab"]), OSError),
                       ["vocab"]),
        "overflow": (swallow(lambda: t.retrieve_tools(w["query"], w["descriptions"], -1), OverflowError),
                     ["tiny", "query", "descriptions"]),
        "hostile_file": (swallow(lambda: TovrelEngine.from_bytes(w["open_header"], w["vocab"]), OSError),
                         ["open_header", "vocab"]),
        "internal_fault": (swallow(lambda: w["fault_engine"].run("zzz", w["tools"]), tovrel_native.InternalFault),
                           ["fault_engine", "tools"]),
    }


NAMES = ["load", "from_bytes", "run", "run_stream", "run_stream_raising", "run_batch", "encode_contrastive",
         "contrastive_dim", "retrieve_tools", "conversion_error", "matching_error", "tuple_error", "os_error",
         "load_error", "hostile_file", "overflow", "internal_fault"]


@pytest.mark.parametrize("name", NAMES)
def test_ten_thousand_calls(world, name, capfd):
    call, watched = cases(world)[name]
    objects = [world[k] for k in watched]
    for _ in range(WARMUP):
        call()
    gc.collect()
    refs = [sys.getrefcount(o) for o in objects]
    blocks = sys.getallocatedblocks()
    rss = rss_bytes()
    for _ in range(CALLS):
        call()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == refs
    assert sys.getallocatedblocks() - blocks < 50
    assert rss_bytes() - rss < (1 << 20)
    capfd.readouterr()  # the internal-fault case writes one diagnostic per call
