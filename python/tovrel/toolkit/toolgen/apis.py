"""Tools of real APIs, and requests for them mixed into the made-up tools stream.

resources/api_tools.json.gz holds the operations of the service models in botocore and
the discovery documents in google-api-python-client, written as tools (names, short
descriptions, parameters with types, enums and required lists, nested objects kept)
by scripts/gen_api_tools.py from pinned wheels. `ApiGen(seed, split)` is ToolGen with
a share of its requests (`api_share`) asking for one of those tools:

* The tools offered beside it are mostly other operations of the same API (near
  neighbours: the same object under another verb, names a word apart), some of other
  APIs and some made-up tools; 1 to 6 tools in all.
* The request comes from the same phrasing machinery as the made-up tools': a verb and
  object read off the operation's name, values chosen by what the parameter's name and
  type say it holds (identifiers, names, ARNs, regions, URLs, counts, dates, enums...),
  each introduced by its kind's cue or by the parameter's name as words.
* In a third of them (`mask`) the tools' names and the names of every parameter that has
  a description are replaced by random words or strings, so that the call can only be
  found by reading the descriptions.
* Parameters a request cannot give a value for (objects, arrays of objects) stay in the
  schema and out of the call; a tool that requires one is only ever offered, never asked for.

Whole APIs are held out: the held-out split asks only for tools of APIs that training
never shows, not even as distractors.
"""

from __future__ import annotations

import dataclasses
import functools
import gzip
import json
import random
import re
import string
from importlib import resources
from typing import Optional

from ..text_rules import to_snake_case
from .generator import Example, ToolGen
from .lists import CONCEPTS, PHRASINGS, held_out, share
from .tools import Tool, ToolParam


@dataclasses.dataclass(frozen=True, eq=False)
class Api:
    name: str  # aws.<service> or google.<api>
    title: str
    tools: tuple  # tool dicts: name, description, parameters (JSON schema)


@functools.cache
def api_catalogue() -> tuple:
    """Every API of the resource, in its order."""
    path = resources.files("tovrel.toolkit").joinpath("resources", "api_tools.json.gz")
    doc = json.loads(gzip.decompress(path.read_bytes()))
    return tuple(Api(a["api"], a["title"], tuple(a["tools"])) for a in doc["apis"])


def held_out_api(name: str) -> bool:
    return held_out("api/" + name)


@functools.cache
def split_apis(split: str) -> tuple:
    """(APIs the split asks for, APIs it may offer beside them): training never sees a
    held-out API; the held-out split asks only for held-out APIs and may offer any."""
    cat = api_catalogue()
    own = tuple(a for a in cat if held_out_api(a.name) == (split == "heldout") and targets(a))
    others = cat if split == "heldout" else tuple(a for a in cat if not held_out_api(a.name))
    return own, others


# ---- names ----


def name_words(name: str) -> list:
    """`DBInstanceIdentifier` -> ["db", "instance", "identifier"]; `max_results` -> ["max", "results"]."""
    words = [w.lower() for w in re.findall(r"[A-Z]+(?=[A-Z][a-z]|\d|\b|_)|[A-Z]?[a-z]+|[A-Z]+|\d+", name)]
    out: list = []
    for w in words:
        if w.isdigit() and out and out[-1] == "v":
            out[-1] += w  # V2: a version, one word
        else:
            out.append(w)
    return out


_VERBS = {"insert": "create", "patch": "update", "remove": "delete"}


def verb_object(name: str) -> tuple[str, str]:
    """The verb and object a request uses for an operation: `CreateBucket` -> (create, bucket),
    `tasks.tasks.insert` -> (create, tasks), `drive.files.getIamPolicy` -> (get, iam policy)."""
    parts = name.split(".")
    last = [w for w in name_words(parts[-1]) if not re.fullmatch(r"v?\d+", w)] or ["run"]
    if last[0] in ("admin", "batch") and len(last) > 1:
        last = last[1:]
    verb, obj = last[0], last[1:]
    if not obj and len(parts) > 1:
        obj = name_words(parts[-2])
    return _VERBS.get(verb, verb), " ".join(obj[:4]) or "item"


# ---- what a parameter holds ----

_REGIONS = [
    "us-east-1",
    "us-east-2",
    "us-west-2",
    "eu-west-1",
    "eu-central-1",
    "eu-north-1",
    "ap-southeast-2",
    "ap-northeast-1",
    "ap-south-1",
    "sa-east-1",
    "ca-central-1",
    "europe-west4",
    "us-central1",
    "asia-east1",
]

# Kinds of value the made-up tools' concepts do not have, looked up the same way.
API_CONCEPTS: dict = {
    "api_name": {"values": "slug", "cues": ["named {v}", "called {v}"]},
    "api_arn": {"values": "arn", "cues": []},
    "api_region": {"values": "region", "cues": ["in {v}", "in region {v}"]},
    "api_project": {"values": "slug", "cues": ["in project {v}", "for project {v}"]},
    "api_path": {"values": "resource_path", "cues": ["under {v}", "in {v}"]},
    "api_string": {"values": "word", "cues": []},
    "api_ids": {"values": "code", "cues": []},
    "api_int": {"range": [0, 1000], "cues": []},
    "api_port": {"range": [1, 65535], "cues": ["port {v}", "on port {v}"]},
    "api_seconds": {"range": [1, 3600], "cues": ["{v} seconds", "for {v} seconds"]},
    "api_enum": {"cues": []},
}

# (words the parameter's name holds, concept), first match wins; `last`: only its last word counts.
_STRING_RULES = [
    ({"email"}, "email", False),
    ({"url", "uri", "endpoint", "link", "website", "webhook"}, "url", True),
    ({"arn", "arns"}, "api_arn", True),
    ({"region", "location", "zone"}, "api_region", True),
    ({"parent", "resource"}, "api_path", True),
    ({"city"}, "city", True),
    ({"country"}, "country", True),
    ({"hostname", "host", "domain"}, "host", True),
    ({"language", "locale"}, "language", True),
    ({"currency"}, "currency", True),
    ({"version"}, "version", True),
    ({"path", "file", "filename"}, "file", True),
    ({"folder", "directory", "prefix"}, "folder", True),
    ({"username", "user", "owner", "login"}, "username", True),
    ({"title", "subject", "summary", "label"}, "title", True),
    ({"description", "message", "text", "body", "content", "comment", "note", "notes", "reason"}, "text", True),
    ({"query", "q", "search", "keyword", "keywords"}, "query", True),
    ({"project"}, "api_project", True),
    ({"id", "identifier", "key", "code", "number", "uuid", "token", "arn", "account"}, "identifier", True),
    ({"name"}, "api_name", True),
]
_INT_RULES = [
    ({"max", "limit", "count", "results", "size", "top"}, "count"),
    ({"port"}, "api_port"),
    ({"seconds", "timeout", "duration", "ttl", "interval"}, "api_seconds"),
    ({"minutes"}, "minutes"),
    ({"days"}, "days"),
    ({"year"}, "year"),
    ({"percent", "percentage"}, "percent"),
]
_NUMBER_RULES = [
    ({"latitude", "lat"}, "latitude"),
    ({"longitude", "lon", "lng"}, "longitude"),
    ({"rate"}, "rate"),
    ({"temperature"}, "temperature"),
]
_DATE_WORDS = {"date", "time", "timestamp", "since", "until", "before", "after", "start", "end", "expiry", "expires"}


def _first(words: list, rules) -> str:
    for rule in rules:
        keys, concept = rule[0], rule[1]
        pool = words[-1:] if len(rule) > 2 and rule[2] else words
        if keys & set(pool):
            return concept
    return ""


def param_kind(name: str, schema: dict) -> Optional[tuple]:
    """(kind, concept, item kind) of a parameter as a request gives it, or None when a
    request cannot give it a value (objects, arrays of objects, arrays of unknown items)."""
    words = name_words(name) or [name.lower()]
    t = schema.get("type")
    if t == "string":
        if "enum" in schema:
            return "enum", "api_enum", ""
        if schema.get("format") in ("date", "date-time") or words[-1] in _DATE_WORDS:
            return "date", "date", ""
        return "string", _first(words, _STRING_RULES) or "api_string", ""
    if t == "integer":
        return "integer", _first(words, _INT_RULES) or "api_int", ""
    if t == "number":
        return "number", _first(words, _NUMBER_RULES) or "amount", ""
    if t == "boolean":
        return "boolean", "api_bool", ""
    if t == "array":
        it = schema.get("items", {}).get("type")
        if it == "string" and "enum" not in schema.get("items", {}):
            concept = "tags" if words[-1] in ("tags", "labels", "keywords") else "api_ids"
            return "array", concept, "string"
        if it == "integer":
            return "array", "numbers", "integer"
    return None


def api_tool(api: Api, d: dict) -> Tool:
    """A Tool of one operation: its parameters a request can give values for, and its schema as written."""
    verb, obj = verb_object(d["name"])
    params = []
    props = d["parameters"]["properties"]
    req = set(d["parameters"].get("required", []))
    kinds = {k: param_kind(k, s) for k, s in props.items()}
    concepts = [k[1] for k in kinds.values() if k]
    for k, s in props.items():
        kind = kinds[k]
        if kind is None:
            continue
        kind_name, concept, items = kind
        words = " ".join(name_words(k)) or k
        c: dict = CONCEPTS.get(concept) or API_CONCEPTS.get(concept, {})
        p = ToolParam(k, concept, kind_name, k in req, words=words, enum=list(s.get("enum", [])), items=items)
        p.cues = list(c.get("cues", [])) if concepts.count(concept) == 1 else []
        if kind_name == "boolean":
            p.true_words = [f"with {words}", f"{words} on", f"and {words}", f"{words} enabled", f"{words}: true"]
            p.false_words = [f"without {words}", f"{words} off", f"no {words}", f"{words} disabled", f"{words}: false"]
        params.append(p)
    return Tool(d["name"], verb, obj, f"{api.name}/{d['name']}", api.name, d["description"], params, d["parameters"])


@functools.cache
def targets(api: Api) -> tuple:
    """Indexes of the tools a request may ask for: every required parameter one a request can give."""
    out = []
    for i, d in enumerate(api.tools):
        props = d["parameters"]["properties"]
        if all(param_kind(k, props[k]) is not None for k in d["parameters"].get("required", [])):
            out.append(i)
    return tuple(out)


@functools.cache
def _api_by_name() -> dict:
    return {a.name: a for a in api_catalogue()}


@functools.cache
def hard_negatives(key: str, k: int = 4) -> tuple:
    """Descriptions of the `k` operations of the same API whose names are nearest the one of
    `key` ("api/operation"; none for a made-up tool's key), nearest first: the tools a request
    is most easily mistaken for, as negatives of the retrieval head's contrastive loss.
    Operations described by the same text are left out (nothing could tell them apart)."""
    api_name, _, op = key.partition("/")
    api = _api_by_name().get(api_name)
    if api is None:
        return ()
    own = next((t for t in api.tools if t["name"] == op), None)
    if own is None:
        return ()
    words = set(name_words(op.split(".")[-1]))
    scored: list = []
    for t in api.tools:
        if t["name"] == op or t["description"] == own["description"]:
            continue
        other = set(name_words(t["name"].split(".")[-1]))
        # shared words of the two names, then the nearer in length, then the API's order
        scored.append((-len(words & other), abs(len(other) - len(words)), len(scored), t["description"]))
    scored.sort()
    return tuple(s[-1] for s in scored[:k])


_COUNTS = range(1, 7)
_WEIGHTS = [30, 20, 15, 12, 12, 11]


def api_stream_tools(seed: int, index: int) -> int:
    """How many tools example `index` of the mixed stream offers (drawn apart from the example)."""
    return random.Random(f"apis/{seed}/{index}").choices(_COUNTS, _WEIGHTS)[0]


def api_stream_example(seed: int, index: int) -> Example:
    """Example `index` of the mixed training stream `seed`, made on its own."""
    return ApiGen(seed * 10**12 + index, "train").example(tools=api_stream_tools(seed, index))


class ApiGen(ToolGen):
    """ToolGen with a share of requests for real APIs' tools (1 to 6 tools a request)."""

    def __init__(self, seed: int = 0, split: str = "train", api_share: float = 0.5, mask: float = 1 / 3):
        super().__init__(seed, split, max_tools=6)
        self.api_share, self.mask = api_share, mask
        self.apis, self.other_apis = split_apis(split)

    # values of the kinds real parameters add

    def _concept(self, p: ToolParam) -> dict:
        if p.concept == "api_enum":
            return {"say": {v: [v.replace("_", " ").replace("-", " ").lower()] for v in p.enum if isinstance(v, str)}}
        c: dict = CONCEPTS.get(p.concept) or API_CONCEPTS.get(p.concept, {})
        return c

    def _text_value(self, source: str) -> str:
        r = self.rng
        if source == "slug":
            v = r.choice("-_").join(r.choice(self.words) for _ in range(r.randint(1, 3)))
            return v + (str(r.randint(1, 99)) if r.random() < 0.3 else "")
        if source == "region":
            return r.choice(_REGIONS)
        if source == "resource_path":
            return f"projects/{self._text_value('slug')}/locations/{r.choice(_REGIONS[-3:])}"
        if source == "arn":
            svc = r.choice(["s3", "iam", "lambda", "sqs", "sns", "ec2", "kms", "dynamodb"])
            acct = "".join(r.choice(string.digits) for _ in range(12))
            return f"arn:aws:{svc}:{r.choice(_REGIONS[:10])}:{acct}:{r.choice(self.words)}/{self._text_value('slug')}"
        return super()._text_value(source)

    # tools

    def _api_tools(self, api: Api, exclude: set) -> list:
        return [i for i in range(len(api.tools)) if api.tools[i]["name"] not in exclude]

    def _masked_name(self, words: int) -> str:
        r = self.rng
        k = r.random()
        if k < 0.6:
            ws = [r.choice(self.words) for _ in range(r.randint(1, words))]
            style = r.random()
            if style < 0.5:
                return "_".join(ws)
            if style < 0.8:
                return ws[0] + "".join(w.capitalize() for w in ws[1:])
            return "".join(w.capitalize() for w in ws)
        alnum = string.ascii_lowercase + string.digits
        if k < 0.8:
            return (
                r.choice(["fn", "op", "tool", "f", "call", "p", "arg", "x"])
                + r.choice(["_", ""])
                + str(r.randint(0, 99))
            )
        return r.choice(string.ascii_lowercase) + "".join(r.choice(alnum) for _ in range(r.randint(3, 7)))

    def _mask(self, t: Tool, taken: set) -> Tool:
        """The tool with a random name, and random names for the parameters that have a description."""
        name = self._masked_name(3)
        while to_snake_case(name) in taken or not to_snake_case(name):
            name += str(self.rng.randint(0, 9))
        props = t.schema["properties"] if t.schema else {}
        new: dict = {}
        for k, s in props.items():
            if s.get("description"):
                n = self._masked_name(2)
                while n in new.values() or n in props:
                    n += str(self.rng.randint(0, 9))
                new[k] = n
            else:
                new[k] = k
        schema = dict(t.schema or {})
        schema["properties"] = {new[k]: s for k, s in props.items()}
        if "required" in schema:
            schema["required"] = [new[k] for k in schema["required"]]
        params = [dataclasses.replace(p, name=new[p.name]) for p in t.params]
        return dataclasses.replace(t, name=name, params=params, schema=schema)

    def _api_pick(self, api: Api, target: Tool, n: int, asked: bool) -> list:
        """`target` (if `asked`) and tools beside it: most of them other operations of its
        API, some of other APIs and some made-up tools. A list that leaves the target out
        holds no operation on its object either."""
        r = self.rng
        tools = [target] if asked else []
        names = {target.snake}
        tries = 0
        while len(tools) < n and tries < 40:
            tries += 1
            k = r.random()
            if k < 0.55:
                t = api_tool(api, r.choice(api.tools))
            elif k < 0.75:
                other = r.choice(self.other_apis)
                t = api_tool(other, r.choice(other.tools))
            else:
                e = r.choice(self.others) if r.random() < 0.7 else ("any" if self.split == "heldout" else "train")
                t = self._tool(e, abstract=isinstance(e, str))
            if t.snake in names or not t.snake or (not asked and t.domain == api.name and t.object == target.object):
                continue
            names.add(t.snake)
            tools.append(t)
        r.shuffle(tools)
        return tools

    def _api_json(self, t: Tool) -> dict:
        r = self.rng
        if t.schema is None:
            return self._schema(t, "json" if r.random() < 0.8 else "py")
        obj = {"name": t.name, "description": t.desc, "parameters": t.schema}
        return {"type": "function", "function": obj} if r.random() < 0.3 else obj

    def standard_schema(self, t: Tool) -> dict:  # type: ignore[override]
        if t.schema is None:
            return super().standard_schema(t)
        return {**t.schema, "additionalProperties": False}

    def example(self, tools: int = 0) -> Example:
        r = self.rng
        if r.random() >= self.api_share:
            return super().example(tools)
        new = self.split == "heldout" and r.random() < 0.5
        n = tools or r.choices(_COUNTS, _WEIGHTS)[0]
        kind = "call"
        if r.random() < self.no_call:
            kind = r.choice(["chit_chat", "off_topic", "not_offered"])
        api = r.choice(self.apis)
        target = api_tool(api, api.tools[r.choice(targets(api))])
        offered = self._api_pick(api, target, n, kind == "call")
        if r.random() < self.mask:
            taken: set = set()
            masked = []
            for t in offered:
                m = self._mask(t, taken) if t.schema is not None else t
                taken.add(m.snake)
                masked.append(m)
                if t is target:
                    target = m
            offered = masked
        call = tgt = tool = ""
        if kind in ("call", "not_offered"):
            segs, args, params = self._request(target, new)
            query, args = self._finish(segs, args, params)
            if kind == "call":
                args = {p.name: args[p.name] for p in target.params if p.name in args}
                call = json.dumps({"name": target.name, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
                tgt = json.dumps({"name": target.snake, "arguments": args}, separators=(",", ":"), ensure_ascii=False)
                tool = target.snake
        else:
            query = r.choice(share(PHRASINGS[kind], new))
            if r.random() < 0.3:
                query = query[:1].upper() + query[1:]
        objs = [self._api_json(t) for t in offered]
        tools_json = json.dumps(objs) if r.random() < 0.5 else json.dumps(objs, separators=(",", ":"))
        return Example(
            query=query,
            tools_json=tools_json,
            target=tgt,
            call=call,
            tool=tool,
            tool_names=[t.snake for t in offered],
            descriptions=[t.desc for t in offered],
            schemas=[self.standard_schema(t) for t in offered],
            new_template=new,
            kind=kind,
            asked=target.key if kind in ("call", "not_offered") else "",
            keys=[t.key for t in offered],
        )
