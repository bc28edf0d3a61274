"""The demo model's training streams and held-out split, pinned draw for draw.

The bundled model was trained on these streams and its card quotes accuracy on this
held-out split, so any change to the generator or to the phrasing lists it reads
(for example moving them into data files) must leave every one of them unchanged."""
import hashlib
import json

import pytest

from tovrel.toolkit import demo_data as D

PINNED = {
    0: "bcf1ed8dda4932e3", 1: "3f9b1937fdfa6a50", 2: "cd88bf807c00dddf", 3: "4468b9be31484de8",
    4: "399645c01506027f", 5: "f6c0fca13b645f93", 6: "82c51511b94795c2", 7: "30712fedf3796d80",
    8: "4f5fb09d71b15f8b", "heldout": "32052357896015b8",
}


def stream_digest(g, n=400):
    h = hashlib.sha256()
    for _ in range(n):
        e = g.example()
        h.update(json.dumps([e.query, e.tools_json, e.target, e.tool, e.tool_names, e.descriptions,
                             e.new_template]).encode())
    return h.hexdigest()[:16]


@pytest.mark.parametrize("variety", sorted(k for k in PINNED if k != "heldout"))
def test_training_streams_are_unchanged(variety):
    assert stream_digest(D.Generator(11, "train", variety=variety)) == PINNED[variety]


def test_heldout_split_vocabulary_corpus_and_demo_tools_are_unchanged():
    assert stream_digest(D.Generator(2024, "heldout")) == PINNED["heldout"]
    h = hashlib.sha256()
    for t in D.corpus_texts(3, 100):
        h.update(t.encode())
    assert h.hexdigest()[:16] == "10dec5e6d5ddc754"
    tools = (D.demo_tools_json() + D.all_tools_json()).encode()
    assert hashlib.sha256(tools).hexdigest()[:16] == "fabbc98f7fb246cf"
