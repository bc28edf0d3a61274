"""The demo tools as a caller writes them: names in snake_case, camelCase, kebab-case or
PascalCase, schemas plain or wrapped, the tools an example offers (sets of two or more
from the split's own part of all combinations), and the fixed tool lists shipped with
the bundled model.
"""

from __future__ import annotations

import json
import random

from .lists import FAMILIES, FAMILY_BY_NAME, Family, _heldout_combo


def camel(snake: str) -> str:
    parts = snake.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def kebab(snake: str) -> str:
    return snake.replace("_", "-")


def pascal(snake: str) -> str:
    return "".join(p[:1].upper() + p[1:] for p in snake.split("_"))


class Tools:
    """Tool objects and the tools an example offers, drawn from the generator's one random stream."""

    rng: random.Random
    split: str

    def _tool_object(self, fam: Family, style: str, param_style: str) -> dict:
        """A family as a caller writes it: its name in `style`, parameter names in
        `param_style`, now and then a parameter description, the first parameter
        required or the wrapper {"type":"function","function":...}."""
        r = self.rng
        props = {}
        for p in fam.params:
            pname = camel(p.name) if param_style == "camel" else p.name
            d: dict[str, object]
            if p.kind in ("string", "time", "date"):
                d = {"type": "string"}
            elif p.kind == "enum":
                d = {"type": "string", "enum": list(p.enum)}
            else:
                d = {"type": p.kind}
            if r.random() < 0.05:
                d["description"] = p.desc or p.name.replace("_", " ").capitalize()
            props[pname] = d
        written = {"snake": fam.name, "camel": camel(fam.name), "kebab": kebab(fam.name), "pascal": pascal(fam.name)}[
            style
        ]
        params = {"type": "object", "properties": props}
        if r.random() < 0.3:
            first = fam.params[0].name
            params["required"] = [camel(first) if param_style == "camel" else first]
        obj = {"name": written, "description": fam.desc, "parameters": params}
        if r.random() < 0.3:
            obj = {"type": "function", "function": obj}
        return obj

    def _pick_tools(self, n: int) -> list[Family]:
        """`n` families, the first of them the target; a set of two or more is one of the
        split's own combinations."""
        r = self.rng
        for _ in range(200):
            fams = r.sample(FAMILIES, n)
            if n < 2 or _heldout_combo([f.name for f in fams]) == (self.split == "heldout"):
                return fams
        raise RuntimeError("no tool combination found")

    def _tools_json(self, fams: list[Family], fam: Family, param_style: str) -> str:
        """The tools text of an example: every family offered in a style of its own (the
        target `fam` with the parameter style of the request), spaced or compact."""
        r = self.rng
        styles = ["snake", "camel", "kebab", "pascal"]
        objs = [
            self._tool_object(
                f, r.choice(styles), param_style if f is fam else ("camel" if r.random() < 0.25 else "snake")
            )
            for f in fams
        ]
        return json.dumps(objs) if r.random() < 0.5 else json.dumps(objs, separators=(",", ":"))


def retrieval_text(fam_name: str) -> str:
    """The text embedded for a tool when ranking tools for a request."""
    return FAMILY_BY_NAME[fam_name].desc


def tool_object(fam_name: str, style: str = "snake", wrapped: bool = False) -> dict:
    """A tool definition of a family as a caller would write it (all parameters)."""
    fam = FAMILY_BY_NAME[fam_name]
    props: dict[str, dict[str, object]] = {}
    for p in fam.params:
        if p.kind in ("string", "time", "date"):
            props[p.name] = {"type": "string"}
        elif p.kind == "enum":
            props[p.name] = {"type": "string", "enum": list(p.enum)}
        else:
            props[p.name] = {"type": p.kind}
    written = {"snake": fam.name, "camel": camel(fam.name), "kebab": kebab(fam.name), "pascal": pascal(fam.name)}[style]
    obj = {
        "name": written,
        "description": fam.desc,
        "parameters": {"type": "object", "properties": props, "required": [fam.params[0].name]},
    }
    return {"type": "function", "function": obj} if wrapped else obj


DEMO_TOOLS = [
    ("create_reminder", "camel", False),
    ("get_weather", "snake", False),
    ("set_timer", "kebab", False),
    ("send_message", "camel", True),
]


def demo_tools_json() -> str:
    """The demo tools shipped with the bundled model."""
    return json.dumps([tool_object(n, s, w) for n, s, w in DEMO_TOOLS], indent=2) + "\n"


def all_tools_json() -> str:
    """Every tool family once, for retrieval demos."""
    return json.dumps([tool_object(f.name) for f in FAMILIES], indent=2) + "\n"
