#!/usr/bin/env python3
"""Digest of the first N examples of each training stream (same seeds -> same digest).

    PYTHONPATH=python scripts/stream_digest.py [N] > before.txt   # N = 3000 by default

The check for a change to the data streams that should leave them as they are
(moving code between modules, splitting a function): run it before and after the
change and compare the outputs (`diff` must be empty). It covers the demo stream
(train, held-out, variety 2), the made-up tools stream (train, held-out, and
`stream_example` as training makes it) and both vocabulary corpora.
"""

import dataclasses
import hashlib
import sys

from tovrel.toolkit import demo_data as D
from tovrel.toolkit import toolgen as G
from tovrel.toolkit import train as TR

N = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
for data, split, variety in [
    ("demo", "train", 0),
    ("demo", "heldout", 0),
    ("demo", "train", 2),
    ("toolgen", "train", 0),
    ("toolgen", "heldout", 0),
]:
    g = TR.training_stream(data, 7, split, variety) if data == "demo" else TR.training_stream(data, 7, split)
    h = hashlib.sha256()
    for _ in range(N if data == "demo" else N // 3):
        e = g.example()
        h.update(repr(dataclasses.asdict(e) if dataclasses.is_dataclass(e) else vars(e)).encode())
    print(data, split, variety, h.hexdigest()[:16])
h = hashlib.sha256()
for i in range(300):
    h.update(repr(dataclasses.asdict(G.stream_example(7, i))).encode())
print("toolgen stream_example", h.hexdigest()[:16])
h = hashlib.sha256()
h.update(repr(G.corpus_texts(3, 200)).encode())
h.update(repr(D.corpus_texts(3, 200)).encode())
print("corpora", h.hexdigest()[:16])
