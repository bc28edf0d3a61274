"""Where the bundled demo model is found."""

from __future__ import annotations

import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def _is_model_dir(d: str) -> bool:
    return os.path.isfile(os.path.join(d, "model.safetensors")) and os.path.isfile(os.path.join(d, "vocab.txt"))


def find_model() -> str:
    """The demo model: installed beside this package, else models/demo of a source checkout."""
    cands = [os.path.join(_HERE, "models", "demo")]
    d = os.getcwd()
    while True:
        cands.append(os.path.join(d, "models", "demo"))
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    cands.append(os.path.join(_HERE, "..", "..", "models", "demo"))
    for c in cands:
        if _is_model_dir(c):
            return os.path.normpath(c)
    raise FileNotFoundError("no model found: pass --model DIR (a folder with model.safetensors and vocab.txt)")
