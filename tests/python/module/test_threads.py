"""tovrel._native with the interpreter lock released, a pool of threads per
engine and batched decoding: the same answers as one request alone on one
thread, several Python threads at once, and Ctrl-C still ends a long call."""

import json
import os
import signal
import threading
import time

import pytest

import tovrel_testdata as td
from test_generation import REQUESTS
from test_native import DEMO, Interrupter
from tovrel import _native

QUERIES = ["remind me to call Anna at 5pm", "what is the weather in Paris", "hello there!",
           "convert 20 dollars to euros", "turn the volume up to 7", "set an alarm for 6 am tomorrow",
           "play some jazz", "send a message to Bob saying I'm late"]


@pytest.fixture(scope="module")
def demo_files():
    path = os.path.join(DEMO, "model.safetensors")
    if not os.path.exists(path):
        pytest.skip("no demo model")
    return path, os.path.join(DEMO, "vocab.txt"), open(os.path.join(DEMO, "tools.json"), encoding="utf-8").read()


@pytest.fixture(scope="module")
def alone(demo_files):
    """Each query's answer from an engine without a pool, one call at a time."""
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab)
    return {(q, strict): engine.call(q, tools, strict=strict) for q in QUERIES for strict in (True, False)}


@pytest.mark.parametrize("threads", [1, 2, 3, 7])
def test_every_thread_count_and_batch_gives_the_answers_of_one_thread(demo_files, alone, threads):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab, threads=threads)
    for strict in (True, False):
        want = [alone[q, strict] for q in QUERIES]
        assert [engine.call(q, tools, strict=strict) for q in QUERIES] == want
        for max_batch in (1, 3, 16):
            batch = engine.call_batch([(q, tools) for q in QUERIES], strict=strict, max_batch=max_batch)
            assert batch == want, (strict, max_batch)


def test_batch_details_are_what_the_token_callback_sees(demo_files):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab)
    details = engine.call_batch([(q, tools) for q in QUERIES], details=True)
    for q, (text, written, count) in zip(QUERIES, details):
        pieces = []
        assert engine.call(q, tools, on_token=lambda i, p: pieces.append(p)) == text
        assert (written, count) == ("".join(pieces), len(pieces))


def test_batches_of_the_tiny_models_agree_with_calls_one_by_one(tiny_files):
    engine = _native.Engine.load(tiny_files.head_path, tiny_files.vocab_path, threads=2)
    json_requests = [(q, t) for q, t in REQUESTS if _is_json(t)]
    for strict, requests in ((True, json_requests), (False, REQUESTS)):
        want = [engine.call(q, t, strict=strict) for q, t in requests]
        assert engine.call_batch(requests, strict=strict, max_batch=4) == want


def _is_json(text):
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


@pytest.mark.parametrize("threads", [1, 2])
def test_python_threads_calling_one_engine_each_get_their_own_answer(demo_files, alone, threads):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab, threads=threads)
    jobs = [(q, strict) for q in QUERIES for strict in (True, False)] * 2
    got = [None] * len(jobs)
    pieces = [[] for _ in jobs]
    written = {}
    for q, strict in jobs[:len(jobs) // 2]:
        seen = []
        engine.call(q, tools, strict=strict, on_token=lambda i, p: seen.append(p))
        written[q, strict] = seen

    def run(k):
        q, strict = jobs[k]
        if k % 2:
            got[k] = engine.call(q, tools, strict=strict, on_token=lambda i, p: pieces[k].append(p))
        else:
            got[k] = engine.call_batch([(q, tools)], strict=strict)[0]

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert got == [alone[j] for j in jobs]
    for k in range(1, len(jobs), 2):
        assert pieces[k] == written[jobs[k]]


def test_other_python_threads_run_while_a_call_computes(demo_files):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab)
    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        engine.call_batch([(q, tools) for q in QUERIES * 6], max_batch=1)
        end = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    # With the lock held for the whole call no other thread could run inside it.
    middle = [t for t in stamps if start + (end - start) / 4 < t < end - (end - start) / 4]
    assert len(middle) >= 3, (end - start, len(stamps))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_ends_a_long_unlocked_call_promptly(demo_files, threads):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab, threads=threads)
    many = [(QUERIES[0], tools)] * 5000
    expected = engine.call(QUERIES[0], tools)
    for long_call in [lambda: engine.call_batch(many), lambda: engine.call_batch(many, max_batch=1),
                      lambda: engine.retrieve_tools("q", ["weather"] * 200000, 1)]:
        start = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            with Interrupter(0.2):
                long_call()
        assert time.perf_counter() - start < 5
        assert engine.call(QUERIES[0], tools) == expected


@pytest.mark.parametrize("value, error", [(0, ValueError), (257, ValueError), (-1, OverflowError), ("2", TypeError)])
def test_thread_counts_outside_the_range_are_refused(tiny_files, value, error):
    with pytest.raises(error):
        _native.Engine.load(tiny_files.head_path, tiny_files.vocab_path, threads=value)
    with pytest.raises(error):
        _native.Engine.from_bytes(tiny_files.head_bytes, tiny_files.vocab, threads=value)
    with pytest.raises(ValueError):
        _native.Engine.load(tiny_files.head_path, tiny_files.vocab_path).call_batch(
            [("q", td.WEATHER_COMPACT)], max_batch=0)


@pytest.fixture(scope="module")
def alone_pieces(demo_files):
    """Each query's tokens as on_token sees them in a call on its own."""
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab)
    out = {}
    for q in QUERIES:
        for strict in (True, False):
            out[q, strict] = []
            engine.call(q, tools, strict=strict, on_token=lambda i, p, seen=out[q, strict]: seen.append(p))
    return out


@pytest.mark.parametrize("threads, max_batch", [(1, 16), (2, 16), (2, 2)])
def test_calls_joining_a_live_batch_at_different_steps_get_their_answers_alone(
        demo_files, alone, alone_pieces, threads, max_batch):
    # Each call starts once the one before it has written a token (or ended), so that
    # calls join the scheduler's batch at different steps; with max_batch 2 the later
    # ones also wait their turn.
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab, threads=threads)
    engine.set_max_batch(max_batch)
    assert engine.max_batch() == max_batch
    jobs = [(q, strict) for q in QUERIES for strict in (True, False)]
    got, pieces = [None] * len(jobs), [[] for _ in jobs]
    going = [threading.Event() for _ in jobs]

    def run(k):
        q, strict = jobs[k]

        def on_token(i, p):
            pieces[k].append(p)
            going[k].set()

        try:
            got[k] = engine.call(q, tools, strict=strict, on_token=on_token)
        finally:
            going[k].set()

    workers = []
    for k in range(len(jobs)):
        workers.append(threading.Thread(target=run, args=(k,)))
        workers[-1].start()
        assert going[k].wait(timeout=60)
    for w in workers:
        w.join()
    assert got == [alone[j] for j in jobs]
    assert pieces == [alone_pieces[j] for j in jobs]


def test_a_cancelled_call_leaves_and_the_others_keep_their_answers(demo_files, alone, alone_pieces):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab, threads=2)
    cancel = threading.Event()
    jobs = [(q, True) for q in QUERIES]
    got = [None] * len(jobs)
    start = threading.Barrier(len(jobs) + 1)

    def run(k):
        start.wait()
        got[k] = engine.call(jobs[k][0], tools)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for w in workers:
        w.start()
    seen = []
    start.wait()
    with pytest.raises(_native.Cancelled):
        engine.call(QUERIES[0], tools, on_token=lambda i, p: (seen.append(p), cancel.set()), cancel=cancel)
    for w in workers:
        w.join()
    assert got == [alone[j] for j in jobs]
    assert len(seen) == 1 < len(alone_pieces[QUERIES[0], True])  # it stopped at the token that set the flag
    assert engine.call(QUERIES[0], tools, cancel=threading.Event()) == alone[QUERIES[0], True]


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_ctrl_c_ends_the_main_threads_call_and_the_other_threads_keep_their_answers(demo_files, alone):
    weights, vocab, tools = demo_files
    engine = _native.Engine.load(weights, vocab, threads=2)
    jobs = [(q, strict) for q in QUERIES for strict in (True, False)]
    got = [None] * len(jobs)
    stop = threading.Event()

    def run(k):
        while not stop.is_set():  # calls keep running while the main thread is interrupted
            got[k] = engine.call(jobs[k][0], tools, strict=jobs[k][1])

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for w in workers:
        w.start()
    try:
        begun = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            with Interrupter(0.2):
                engine.call(QUERIES[0], tools, on_token=lambda i, p: time.sleep(0.1))
        assert time.perf_counter() - begun < 5
    finally:
        stop.set()
        for w in workers:
            w.join()
    assert got == [alone[j] for j in jobs]
    assert engine.call(QUERIES[0], tools) == alone[QUERIES[0], True]
