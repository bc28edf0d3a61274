#!/usr/bin/env python3
"""The server under concurrent clients: requests per second of `python -m tovrel
serve` (127.0.0.1, a bundled model and its tools) with 16 clients, its
scheduler decoding up to 16 requests together (the default), against the same
server decoding one request at a time (--max-batch 1), and against one client,
in one run; and in one process, Model.call from 16 threads (decoded together
by the model's scheduler) and Model.call_batch against calls one at a time.

    python bench/server_clients.py [--model demo] [--requests 96] [--clients 16] [--threads N]

A quick check that it runs: --requests 16 --clients 4.

Every configuration answers the same requests (the model's tools.json and a
fixed list of queries, in turn); servers are started one after another. Wall
time; the machine's load is printed, and on a shared machine only the ratios
within one run mean much.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.request

import tovrel
from tovrel.model import model_folder

QUERIES = [
    "remind me to call Anna at 5pm",
    "what is the weather in Paris",
    "set an alarm for 6 am tomorrow",
    "turn the volume up to 7",
    "convert 20 dollars to euros",
    "play some jazz",
    "send a message to Bob saying I'm late",
    "what's the weather like in Tokyo tomorrow",
]


def start(model: str, threads: int | None, *options: str):
    args = [sys.executable, "-m", "tovrel", "serve", "--port", "0", "--model", model, *options]
    if threads is not None:
        args += ["--threads", str(threads)]
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    first = proc.stderr.readline()
    m = re.search(r"(http://127\.0\.0\.1:\d+/v1)", first)
    if m is None:
        proc.kill()
        raise SystemExit(f"the server did not start: {first}{proc.stderr.read()}")
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()  # drain the request log
    return proc, m.group(1)


def post(base: str, body: bytes) -> int:
    req = urllib.request.Request(base + "/chat/completions", data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=300) as r:
        r.read()
        return r.status


def from_threads(count: int, clients: int, work) -> None:
    """work(i) for every i < count, taken in turn by `clients` threads at once."""
    todo = list(range(count))
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                if not todo:
                    return
                i = todo.pop()
            work(i)

    workers = [threading.Thread(target=client) for _ in range(clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def requests_per_second(base: str, bodies, clients: int) -> float:
    failures = []

    def ask(i):
        if post(base, bodies[i]) != 200:
            failures.append(i)

    for b in bodies[:clients]:  # warm up: every worker thread made once
        post(base, b)
    t0 = time.perf_counter()
    from_threads(len(bodies), clients, ask)
    elapsed = time.perf_counter() - t0
    if failures:
        raise SystemExit(f"{len(failures)} requests failed")
    return len(bodies) / elapsed


def calls_from_threads(model, queries, tools, clients: int):
    """model.call of every query, from `clients` threads at once; the calls in query order."""
    out = [None] * len(queries)

    def call(i):
        out[i] = model.call(queries[i], tools)

    from_threads(len(queries), clients, call)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default="demo")
    ap.add_argument("--requests", type=int, default=96)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--threads", type=int, help="--threads of the server (default: its own)")
    args = ap.parse_args()
    folder = model_folder(args.model)
    with open(os.path.join(folder, "tools.json"), encoding="utf-8") as f:
        tools = [t if t.get("type") == "function" else {"type": "function", "function": t} for t in json.load(f)]
    bodies = [
        json.dumps({"messages": [{"role": "user", "content": QUERIES[i % len(QUERIES)]}], "tools": tools}).encode()
        for i in range(args.requests)
    ]
    print(f"load before: {os.getloadavg()}")
    rows = []
    for label, options, clients in [
        (f"{args.clients} clients, one request at a time (--max-batch 1)", ("--max-batch", "1"), args.clients),
        (f"{args.clients} clients, decoded together (--max-batch 16)", ("--max-batch", "16"), args.clients),
        ("1 client, default", (), 1),
    ]:
        proc, base = start(folder, args.threads, *options)
        try:
            rows.append((label, requests_per_second(base, bodies, clients)))
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    base_rps = rows[0][1]
    print(f"\n| server, {args.requests} requests, model {os.path.basename(folder)} | requests/s | / one at a time |")
    print("|---|---:|---:|")
    for label, rps in rows:
        print(f"| {label} | {rps:.1f} | {rps / base_rps:.2f} |")

    model = tovrel.load(folder, threads=args.threads)
    n = max(args.requests // 3, 4)
    queries = [QUERIES[i % len(QUERIES)] for i in range(n)]
    model.call_batch(queries[:4], tools)
    t0 = time.perf_counter()
    one = [model.call(q, tools) for q in queries]
    t1 = time.perf_counter()
    batched = model.call_batch(queries, tools)
    t2 = time.perf_counter()
    threaded = calls_from_threads(model, queries, tools, args.clients)
    t3 = time.perf_counter()
    assert [c and c.text for c in one] == [c and c.text for c in batched] == [c and c.text for c in threaded]
    print(f"\n| Model, {n} requests, {model.threads} threads | requests/s | / one at a time |")
    print("|---|---:|---:|")
    print(f"| call, one at a time | {n / (t1 - t0):.1f} | 1.00 |")
    label = f"call from {args.clients} Python threads (the scheduler)"
    print(f"| {label} | {n / (t3 - t2):.1f} | {(t1 - t0) / (t3 - t2):.2f} |")
    print(f"| call_batch | {n / (t2 - t1):.1f} | {(t1 - t0) / (t2 - t1):.2f} |")
    print(f"\nload after: {os.getloadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
