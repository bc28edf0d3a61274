"""Costs of hostile files and inputs through the public API, against size.

For each size a caller controls (query length, tools text length, number of
tools, vocabulary size, number of descriptions) the time of one call at 1x,
2x, 4x, 8x and 16x a base size, and the ratio to 1x (a linear cost doubles
from column to column). Then the worst small files the loading limits
allow: time and peak resident memory of loading or refusing each, in a
fresh process.

    python bench/hostile_inputs.py
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
import tovrel_testdata as td  # noqa: E402
from tovrel_native import TovrelEngine  # noqa: E402

DEMO = os.path.join(HERE, "..", "models", "demo")
SCALES = [1, 2, 4, 8, 16]


def best_of(call, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best


def row(label, base, unit, call_at, make=lambda n: n):
    # Inputs are made before the clock starts.
    inputs = {k: make(base * k) for k in SCALES}
    times = [best_of(lambda: call_at(inputs[k])) for k in SCALES]
    cells = " | ".join("%.4f" % t for t in times)
    ratios = " | ".join("%.1f" % (t / times[0]) for t in times)
    print("| %s (1x = %s %s) | %s | %s |" % (label, base, unit, cells, ratios))


def tiny_engine(pieces):
    vocab_size = len(td.base_pieces())
    weights = td.container_bytes(td.tiny_tensors(vocab_size), td.tiny_metadata(vocab_size))
    return TovrelEngine.from_bytes(weights, td.vocab_text(pieces))


def tool(name, description=""):
    return {"name": name, "description": description,
            "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}


def main():
    demo = TovrelEngine.load(os.path.join(DEMO, "model.safetensors"), os.path.join(DEMO, "vocab.txt"))
    tools = td.WEATHER_COMPACT
    # One long piece that matches almost everywhere (longest match).
    long_piece = tiny_engine(td.base_pieces() + ["a" * 2000 + "b"])
    plain = tiny_engine(td.base_pieces())

    print("| size | 1x | 2x | 4x | 8x | 16x | ratios to 1x |")
    print("|---|---|---|---|---|---|---|")
    row("query length, vocabulary with a 2001-byte piece", 16384, "bytes",
        lambda q: long_piece.run(q, tools), lambda n: "a" * n)
    row("query length, demo model", 16384, "bytes",
        lambda q: demo.run(q, tools), lambda n: ("weather in paris today " * n)[:n])
    row("tools text length, demo model", 16384, "bytes",
        lambda t: demo.run("weather in Paris", t),
        lambda n: json.dumps([tool("getWeather", ("sunny day " * n)[:n])]))
    row("number of renamed tools, tiny model", 2000, "tools",
        lambda t: plain.run("weather", t), lambda n: json.dumps([tool("getWeather%d" % i) for i in range(n)]))
    row("number of descriptions, demo model", 25, "descriptions",
        lambda d: demo.retrieve_tools("weather in Paris", d, 3),
        lambda n: ["tool number %d gives a forecast" % i for i in range(n)])

    # Vocabulary size: loading (the piece index) with random pieces and with
    # pieces sharing one long tail (every piece walks one path of the index).
    rng = np.random.default_rng(1)
    weights = td.container_bytes(td.tiny_tensors(len(td.base_pieces())), td.tiny_metadata(len(td.base_pieces())))

    def vocab(n, shared):
        tail = "x" * 64 if shared else ""
        return td.vocab_text(td.base_pieces() + ["%s%s" % ("".join(rng.choice(list("abcdefgh"), 8)), tail)
                                                 for _ in range(n)])
    for shared in (False, True):
        row("vocabulary size, load, %s pieces" % ("shared-tail" if shared else "random"), 25000, "pieces",
            lambda text: TovrelEngine.from_bytes(weights, text), lambda n, shared=shared: vocab(n, shared))

    print()
    print("| small file | size (bytes) | result | time (s) | peak RSS of the load (MB) |")
    print("|---|---|---|---|---|")
    for label, data in worst_small_files():
        path = "/tmp/hostile_%d.safetensors" % os.getpid()
        with open(path, "wb") as f:
            f.write(data)
        # The high-water mark of the fresh process image (ru_maxrss would
        # carry this process's own peak over into the child).
        code = ("import sys, time, tovrel_native\n"
                "def hwm():\n"
                "    line = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
                "    return int(line.split()[1])\n"
                "base = hwm()\n"
                "t = time.perf_counter()\n"
                "try:\n"
                "    tovrel_native.TovrelEngine.load(sys.argv[1], sys.argv[2]); r = 'loaded'\n"
                "except OSError as e:\n"
                "    r = 'OSError: ' + str(e)[:60]\n"
                "t = time.perf_counter() - t\n"
                "print('%s\\t%.3f\\t%.1f' % (r, t, (hwm() - base) / 1024))\n")
        out = subprocess.run([sys.executable, "-c", code, path, os.path.join(DEMO, "vocab.txt")],
                             capture_output=True, text=True)
        os.remove(path)
        result, seconds, mb = out.stdout.strip().split("\t")
        print("| %s | %d | %s | %s | %s |" % (label, len(data), result, seconds, mb))


def worst_small_files():
    def model(d, **meta):
        base = {"d_model": d, "num_heads": 1, "num_kv_heads": 1, "vocab_size": 1, "num_encoder_layers": 0,
                "num_decoder_layers": 0}
        base.update(meta)
        return td.container_bytes({"embedding": np.zeros(d, np.float32)}, base)
    return [
        ("largest rotary table (2^20 rows x 8)", model(16, max_enc_len=1 << 20)),
        ("rotary table over the limit", model(64, max_enc_len=1 << 20)),
        ("max_enc_len 2^63", model(4, max_enc_len=1 << 63)),
        ("most zero-filled weights (2 layers of 4 x 4096^2)", model(4096, num_encoder_layers=2)),
        ("zero-filled weights over the limit", model(16384, num_encoder_layers=1)),
        ("1024 layers, every tensor missing", model(16, num_encoder_layers=1024, num_decoder_layers=1024,
                                                    no_feedforward="false", ffn_dim=64)),
        ("10^18 layers", model(4, num_decoder_layers=10 ** 18)),
    ]


if __name__ == "__main__":
    main()
