"""The training stream of a fit: requests for the tools and examples in a fit's work
folder, made request by request (see tovrel.toolkit.fitdata).

A fitted model reads the tools as their names only (the product's names_view): it
knows its tools' parameters from training, and the call's grammar still follows
the whole tools text, so the encoder reads the request and the names of the tools
offered, a tenth of the ids of the whole text (training is that much faster)."""

from __future__ import annotations

import dataclasses
import os

from ...tools import names_view, prepare_tools

TOOLS_FILE = "tools.json"
EXAMPLES_FILE = "examples.jsonl"


def fit_data(fit_dir: str, seed: int):
    """The FitData of the tools and examples written in `fit_dir`."""
    from ..fitdata import FitData, load_examples, load_tools

    tools_text, tools = load_tools(os.path.join(fit_dir, TOOLS_FILE))
    path = os.path.join(fit_dir, EXAMPLES_FILE)
    examples = load_examples(path, tools) if os.path.exists(path) else None
    return FitData(tools, examples=examples or None, seed=seed, tools_text=tools_text)


def as_read(example):
    """`example` with its tools text as a fitted model reads it."""
    view = names_view(prepare_tools(example.tools_json))
    return dataclasses.replace(example, tools_json=view) if view is not None else example


class FitStream:
    """A fit's requests as an indexed training stream, tools as a fitted model reads them."""

    def __init__(self, fit_dir: str, seed: int):
        self.data = fit_data(fit_dir, seed)

    def example_at(self, index: int):
        return as_read(self.data.train_example(index))

    def length_key(self, index: int) -> int:
        return self.data.length_key(index)

    def heldout(self, count: int) -> list:
        return [as_read(e) for e in self.data.heldout(count)]
