"""Where the bundled models are found."""

from __future__ import annotations

import os

_HERE = os.path.dirname(os.path.abspath(__file__))

# The bundled models by name, and the one used when none is asked for.
BUNDLED = ("general", "demo")
DEFAULT_MODEL = "demo"


def _is_model_dir(d: str) -> bool:
    return os.path.isfile(os.path.join(d, "model.safetensors")) and os.path.isfile(os.path.join(d, "vocab.txt"))


def find_model(name: str = DEFAULT_MODEL) -> str:
    """The bundled model `name`: installed beside this package, else models/NAME of a
    source checkout (searched from the working folder upwards, then beside the package)."""
    cands = [os.path.join(_HERE, "models", name)]
    d = os.getcwd()
    while True:
        cands.append(os.path.join(d, "models", name))
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    cands.append(os.path.join(_HERE, "..", "..", "models", name))
    for c in cands:
        if _is_model_dir(c):
            return os.path.normpath(c)
    raise FileNotFoundError(f"no bundled model {name!r} found: pass a folder with model.safetensors and vocab.txt")


def resolve_model(path: str | None) -> str:
    """A model folder from what a caller wrote: None for the default bundled model, a
    bundled model's name ("general", "demo") unless a folder of that name exists here,
    else the path itself."""
    if path is None:
        return find_model()
    if path in BUNDLED and not os.path.isdir(path):
        return find_model(path)
    return path
