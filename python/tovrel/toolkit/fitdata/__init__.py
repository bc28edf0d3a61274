"""Training data for a model fitted to one user's tools (python -m tovrel fit).

    from tovrel.toolkit.fitdata import FitInputError, load_tools, load_examples, FitData
    tools_text, tools = load_tools("tools.json")        # or "app/tools.py", "app.tools:create,close"
    examples = load_examples("examples.jsonl", tools)   # optional
    data = FitData(tools, examples=examples, seed=1, tools_text=tools_text)
    e = data.train_example(123)                         # a toolgen Example; a pure function of (seed, index)
    held = data.heldout(300)

Modules: tools_in (the user's tools), examples_in (the user's examples and their slots),
words (intents, synonyms, inflections), values (values by what a parameter means),
phrasing (requests), declines (requests that need no call), noise (case, spelling,
typos), stream (the training stream and its held-out split).
"""

from .errors import FitInputError
from .examples_in import Given, load_examples
from .stream import FitData, FitExample
from .tools_in import load_tools

__all__ = ["FitData", "FitExample", "FitInputError", "Given", "load_examples", "load_tools"]
