"""The training stream of a fit: requests for the tools and examples in a fit's work
folder, made request by request (see tovrel.toolkit.fitdata)."""

from __future__ import annotations

import os

TOOLS_FILE = "tools.json"
EXAMPLES_FILE = "examples.jsonl"


def fit_data(fit_dir: str, seed: int):
    """The FitData of the tools and examples written in `fit_dir`."""
    from ..fitdata import FitData, load_examples, load_tools

    tools_text, tools = load_tools(os.path.join(fit_dir, TOOLS_FILE))
    path = os.path.join(fit_dir, EXAMPLES_FILE)
    examples = load_examples(path, tools) if os.path.exists(path) else None
    return FitData(tools, examples=examples or None, seed=seed, tools_text=tools_text)


class FitStream:
    """A fit's requests as an indexed training stream."""

    def __init__(self, fit_dir: str, seed: int):
        self.data = fit_data(fit_dir, seed)

    def example_at(self, index: int):
        return self.data.train_example(index)

    def length_key(self, index: int) -> int:
        return self.data.length_key(index)

    def heldout(self, count: int) -> list:
        return self.data.heldout(count)
