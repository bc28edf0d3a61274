"""The training stream of a fit: requests for the tools and examples in a fit's work
folder, made request by request (see tovrel.toolkit.fitdata).

A fitted model reads a short view of the tools offered (tovrel.tools.tools_view):
their names ("names"), or names, descriptions and parameter names ("brief"). It
knows its tools' parameters from training and the call's grammar still follows the
whole tools text, so the encoder reads the request and a tenth ("names") to a third
("brief") of the ids of the whole text, and training is that much faster."""

from __future__ import annotations

import dataclasses
import json
import os

from ...tools import prepare_tools, tools_view

TOOLS_FILE = "tools.json"
EXAMPLES_FILE = "examples.jsonl"


def fit_data(fit_dir: str, seed: int):
    """The FitData of the tools and examples written in `fit_dir`."""
    from ..fitdata import FitData, load_examples, load_tools

    tools_text, tools = load_tools(os.path.join(fit_dir, TOOLS_FILE))
    path = os.path.join(fit_dir, EXAMPLES_FILE)
    examples = load_examples(path, tools) if os.path.exists(path) else None
    return FitData(tools, examples=examples or None, seed=seed, tools_text=tools_text)


def as_read(example, view: str):
    """`example` with its tools text as a model with `view` reads it."""
    text = tools_view(prepare_tools(example.tools_json), view)
    return dataclasses.replace(example, tools_json=text) if text is not None else example


class FitStream:
    """A fit's requests as an indexed training stream, tools as the fitted model reads them."""

    def __init__(self, fit_dir: str, seed: int):
        self.data = fit_data(fit_dir, seed)
        with open(os.path.join(fit_dir, "fit.json"), encoding="utf-8") as f:
            self.view = json.load(f).get("view", "names")

    def example_at(self, index: int):
        return as_read(self.data.train_example(index), self.view)

    def length_key(self, index: int) -> int:
        return self.data.length_key(index)

    def heldout(self, count: int) -> list:
        return [as_read(e, self.view) for e in self.data.heldout(count)]
