"""Costs of hostile files and inputs through the public API, against size.

For each size a caller controls the time and the peak memory of one call at
1x, 2x, 4x, 8x and 16x a base size, each in a fresh process (the peak is the
call's own, over the process before it: the high-water mark is reset first).
A cost linear in the size doubles from column to column; the last column says
whether the bounds hold: time and memory at most linear (16x the size: at most
32x the 1x cost, or within 50 ms and 16 MB of it), and for requests of 1 MB
at most 1 s and 256 MB. Then the worst small files the loading limits allow:
time and peak memory of loading (or refusing) each and of one request, in a
fresh process; files under 1 MB must stay within 1 s and 256 MB.

    python bench/hostile_inputs.py
"""

import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTDATA)
import tovrel_testdata as td  # noqa: E402

DEMO = os.path.join(HERE, "..", "models", "demo")
SCALES = [1, 2, 4, 8, 16]

# Run in each child: the engines and helpers the rows use.
PRELUDE = """
import gc, json, sys, time
sys.path.insert(0, %r)
import numpy as np
import tovrel_testdata as td
from tovrel import _native
from tovrel_native import TovrelEngine
DEMO = %r

def status(key):
    return int([l for l in open("/proc/self/status") if l.startswith(key)][0].split()[1]) / 1024

def tiny(pieces=None, **meta):
    pieces = pieces or td.base_pieces()
    weights = td.container_bytes(td.tiny_tensors(len(pieces)), td.tiny_metadata(len(pieces), **meta))
    return _native.Engine.from_bytes(weights, td.vocab_text(pieces))

def demo():
    return _native.Engine.load(DEMO + "/model.safetensors", DEMO + "/vocab.txt")

def tool(name, params=None):
    return {"name": name, "parameters": params or {"type": "object", "properties": {"city": {"type": "string"}}}}

WEATHER = json.dumps([tool("getWeather")], separators=(",", ":"))
""" % (TESTDATA, DEMO)

MEASURE = """
gc.collect()
open("/proc/self/clear_refs", "w").write("5")  # the high-water mark starts again here
idle = status("VmRSS:")
best = float("inf")
for _ in range(REPEAT):
    started = time.perf_counter()
    CALL
    best = min(best, time.perf_counter() - started)
print("%.4f %.1f" % (best, status("VmHWM:") - idle))
"""


def measure(setup, call, repeat=2):
    """(seconds, MB over the idle process) of `call` after `setup`, in a fresh process."""
    code = PRELUDE + setup + MEASURE.replace("REPEAT", str(repeat)).replace("CALL", call)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        return None
    seconds, mb = out.stdout.split()[-2:]
    return float(seconds), float(mb)


def row(label, base, unit, setup, call, megabyte_at=None):
    """One table row; `setup` makes the input for size N (a format with {n});
    megabyte_at: the scale at which the input is about 1 MB (then its bounds apply)."""
    results = [measure(setup.format(n=base * k), call) for k in SCALES]
    if any(r is None for r in results):
        print("| %s | failed |" % label)
        return
    cells = " | ".join("%.3f s %.0f MB" % r for r in results)
    (t0, m0), (t1, m1) = results[0], results[-1]
    linear = t1 <= max(32 * t0, t0 + 0.05) and m1 <= max(32 * m0, m0 + 16)
    held = linear and (megabyte_at is None or all(t <= 1.0 and m <= 256 for t, m in results[: megabyte_at + 1]))
    print("| %s (1x = %s %s) | %s | %s |" % (label, base, unit, cells, "held" if held else "NOT HELD"))


def main():
    print("| size | 1x | 2x | 4x | 8x | 16x | bounds |")
    print("|---|---|---|---|---|---|---|")
    # Requests on the demo model (strict, tool_choice "required").
    row("query length", 65536, "bytes", "e = demo(); q = ('weather in paris today ' * {n})[:{n}]",
        "e.call(q, WEATHER, 'required')", megabyte_at=4)
    row("tools text length, one tool", 65536, "bytes",
        "e = demo(); t = json.dumps([tool('getWeather')] + [dict(tool('t%d' % i), description='sunny day ' * 20)"
        " for i in range({n} // 300)])",
        "e.call('weather in Paris', t, 'required')", megabyte_at=4)
    row("number of tools", 5000, "tools", "e = demo(); t = json.dumps([tool('tool%d' % i) for i in range({n})])",
        "e.call('weather', t, 'required')")
    row("number of tools, tool_choice none", 5000, "tools",
        "e = demo(); t = json.dumps([tool('tool%d' % i) for i in range({n})])", "e.call('weather', t, 'none')")
    row("tool name length", 65536, "bytes", "e = demo(); t = json.dumps([tool('getWeather' + 'x' * {n})])",
        "e.call('weather in Paris', t, 'required')", megabyte_at=4)
    row("property name length", 65536, "bytes",
        "e = demo(); t = json.dumps([tool('f', {{'type': 'object',"
        " 'properties': {{'k' * {n}: {{'type': 'string'}}}}}})])",
        "e.call('weather in Paris', t, 'required')", megabyte_at=4)
    row("enum values", 8192, "values",
        "e = demo(); t = json.dumps([tool('f', {{'type': 'object', 'properties': {{'u': {{'enum': ['v%d' % i for i in"
        " range({n})]}}}}, 'required': ['u']}})])",
        "e.call('weather in Paris', t, 'required')")
    row("properties of one object", 2048, "properties",
        "e = demo(); t = json.dumps([tool('f', {{'type': 'object', 'properties': {{'p%d' % i: {{'type': 'integer'}}"
        " for i in range({n})}}, 'required': ['p%d' % i for i in range(0, {n}, 64)]}})])",
        "e.call('weather in Paris', t, 'required')")
    nested = ("s = {{}}\nfor _ in range({n}):\n    s = {{'type': ['object'] * 3, 'properties': {{'a': s}}}}\n"
              "e = demo(); t = json.dumps([tool('f', s)])")
    row("schema depth, type lists 3 wide", 4, "levels", nested, "e.call('weather in Paris', t, 'required')")
    wide = ("s = {{}}\nfor _ in range(24):\n    s = {{'type': ['object'] * {n}, 'properties': {{'a': s}}}}\n"
            "e = demo(); t = json.dumps([tool('f', s)])")
    row("schema width, type lists 24 deep", 2, "types", wide, "e.call('weather in Paris', t, 'required')")
    # A vocabulary piece as long as the size (tiny model, strict call).
    row("vocabulary piece length", 65536, "bytes",
        "e = tiny(td.base_pieces() + ['a' * {n}], max_dec_len=64)",
        "e.call('weather in Paris', WEATHER, 'required')", megabyte_at=4)
    # tovrel_native (no strict grammar): as before.
    row("number of renamed tools, tovrel_native", 2000, "tools",
        "w = td.container_bytes(td.tiny_tensors(len(td.base_pieces())), td.tiny_metadata(len(td.base_pieces())));"
        " e = TovrelEngine.from_bytes(w, td.vocab_text(td.base_pieces()));"
        " t = json.dumps([tool('getWeather%d' % i) for i in range({n})])",
        "e.run('weather', t)")
    row("number of descriptions, demo model", 25, "descriptions",
        "e = TovrelEngine.load(DEMO + '/model.safetensors', DEMO + '/vocab.txt');"
        " d = ['tool number %d gives a forecast' % i for i in range({n})]",
        "e.retrieve_tools('weather in Paris', d, 3)")

    print()
    print("| small file | size (bytes) | load | time (s) | peak (MB) | one request: time (s) | peak (MB) | bounds |")
    print("|---|---|---|---|---|---|---|---|")
    for label, data in worst_small_files():
        path = "/tmp/hostile_%d.safetensors" % os.getpid()
        with open(path, "wb") as f:
            f.write(data)
        code = PRELUDE + (
            "open('/proc/self/clear_refs', 'w').write('5'); idle = status('VmRSS:')\n"
            "started = time.perf_counter()\n"
            "try:\n"
            "    e = _native.Engine.load(sys.argv[1], sys.argv[2]); r = 'loaded'\n"
            "except OSError as x:\n"
            "    e = None; r = 'OSError: ' + str(x)[:70]\n"
            "print(r); print('%.3f %.1f' % (time.perf_counter() - started, status('VmHWM:') - idle))\n"
            "if e is not None:\n"
            "    open('/proc/self/clear_refs', 'w').write('5')\n"
            "    idle = status('VmRSS:'); started = time.perf_counter()\n"
            "    e.call('weather in Paris ' * 200, WEATHER, 'required')\n"
            "    print('%.3f %.1f' % (time.perf_counter() - started, status('VmHWM:') - idle))\n")
        out = subprocess.run([sys.executable, "-c", code, path, os.path.join(DEMO, "vocab.txt")],
                             capture_output=True, text=True, timeout=600)
        os.remove(path)
        lines = out.stdout.strip().splitlines()
        if len(lines) < 2:
            print("| %s | %d | failed: %s |" % (label, len(data), out.stderr.strip().splitlines()[-1:]))
            continue
        load_t, load_m = (float(x) for x in lines[1].split())
        run = [float(x) for x in lines[2].split()] if len(lines) > 2 else None
        within = load_t <= 1 and load_m <= 256 and (run is None or (run[0] <= 1 and run[1] <= 256))
        held = len(data) >= 1 << 20 or within
        print("| %s | %d | %s | %.3f | %.1f | %s | %s | %s |" % (
            label, len(data), lines[0], load_t, load_m, "%.3f" % run[0] if run else "-",
            "%.1f" % run[1] if run else "-", "held" if held else "NOT HELD"))


def worst_small_files():
    vocab = 1661  # the demo vocabulary

    def model(d, **meta):
        base = {"d_model": d, "num_heads": 1, "num_kv_heads": 1, "vocab_size": vocab, "num_encoder_layers": 0,
                "num_decoder_layers": 0}
        base.update(meta)
        return td.container_bytes({"embedding": np.zeros(d * vocab, np.float32)}, base)

    def shared(count):
        meta = {"d_model": 4, "num_heads": 1, "num_kv_heads": 1, "vocab_size": vocab, "num_encoder_layers": 0,
                "num_decoder_layers": 0}
        emb = 4 * vocab * 4
        header = {"__metadata__": {k: str(v) for k, v in meta.items()},
                  "embedding": {"dtype": "F32", "shape": [4 * vocab], "data_offsets": [0, emb]}}
        for i in range(count):
            header["t%d" % i] = {"dtype": "I8", "shape": [1 << 19], "data_offsets": [emb, emb + (1 << 19)]}
        text = json.dumps(header, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 8)
        return len(text).to_bytes(8, "little") + text + bytes(emb + (1 << 19))

    return [
        ("largest rotary table (2^20 rows x 8)", model(16, max_enc_len=1 << 20)),
        ("rotary table over the limit", model(64, max_enc_len=1 << 20)),
        ("max_enc_len 2^63", model(4, max_enc_len=1 << 63)),
        ("most zero-filled weights (2 layers of 4 x 4096^2)", model(4096, num_encoder_layers=2)),
        ("zero-filled weights over the limit", model(16384, num_encoder_layers=1)),
        ("1024 layers, every tensor missing", model(16, num_encoder_layers=1024, num_decoder_layers=1024,
                                                    no_feedforward="false", ffn_dim=64)),
        ("10^18 layers", model(4, num_decoder_layers=10 ** 18)),
        ("caches growing for 2^20 steps (1024 layers)", model(16, num_decoder_layers=1024, max_dec_len=1 << 20)),
        ("attention over 2^16 steps (32 layers)", model(4, num_decoder_layers=32, max_dec_len=1 << 16)),
        ("most work a small file may ask (8 layers x 2^12 steps)", model(4, num_decoder_layers=8, max_dec_len=1 << 12)),
        ("tensors sharing one range, over the budget", shared(300)),
        ("tensors sharing one range, within the budget", shared(100)),
    ]


if __name__ == "__main__":
    main()
