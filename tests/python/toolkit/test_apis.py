"""Real APIs' tools: operations of the two description formats written as tools, requests
for them whose calls fit the tools as offered, names masked, and whole APIs held out."""
import gzip
import importlib.util
import json
import os
from types import SimpleNamespace

import pytest

jsonschema = pytest.importorskip("jsonschema")
pytest.importorskip("faker")
pytest.importorskip("num2words")
pytest.importorskip("wordfreq")

from tovrel.toolkit import text_rules as T  # noqa: E402
from tovrel.toolkit.toolgen import apis as A  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")


def _script():
    spec = importlib.util.spec_from_file_location("gen_api_tools", os.path.join(ROOT, "scripts", "gen_api_tools.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


GEN = _script()

# A service model as botocore writes one: HTML documentation, header members, enums,
# lists, nested structures (small ones kept, big ones and maps as bare objects), timestamps.
AWS_SHAPES = {
    "Str": {"type": "string"},
    "Int": {"type": "integer"},
    "Bool": {"type": "boolean"},
    "When": {"type": "timestamp"},
    "Class": {"type": "string", "enum": ["STANDARD", "GLACIER"]},
    "Names": {"type": "list", "member": {"shape": "Str"}},
    "Tag": {"type": "structure", "required": ["Key"], "members": {"Key": {"shape": "Str"}, "Value": {"shape": "Str"}}},
    "Tags": {"type": "list", "member": {"shape": "Tag"}},
    "Attrs": {"type": "map", "key": {"shape": "Str"}, "value": {"shape": "Str"}},
    "Big": {"type": "structure", "members": {f"M{i}": {"shape": "Str"} for i in range(GEN.MAX_PROPS + 1)}},
}
AWS_CASES = [
    (
        {
            "type": "structure",
            "required": ["Bucket"],
            "members": {
                "Bucket": {"shape": "Str", "documentation": "<p>The <code>bucket</code> name. More detail here.</p>"},
                "ContentMD5": {"shape": "Str", "location": "header"},
                "StorageClass": {"shape": "Class"},
                "MaxKeys": {"shape": "Int", "documentation": "<p>At most this many.</p>"},
                "Since": {"shape": "When"},
                "DryRun": {"shape": "Bool"},
                "Tag": {"shape": "Tag"},
            },
        },
        {
            "type": "object",
            "properties": {
                "Bucket": {"type": "string", "description": "The bucket name. More detail here."},
                "StorageClass": {"type": "string", "enum": ["STANDARD", "GLACIER"]},
                "MaxKeys": {"type": "integer", "description": "At most this many."},
                "Since": {"type": "string", "format": "date-time"},
                "DryRun": {"type": "boolean"},
                "Tag": {
                    "type": "object",
                    "properties": {"Key": {"type": "string"}, "Value": {"type": "string"}},
                    "required": ["Key"],
                },
            },
            "required": ["Bucket"],
        },
    ),
    (
        {
            "type": "structure",
            "required": ["Tags", "Names"],
            "members": {
                "Names": {"shape": "Names"},
                "Tags": {"shape": "Tags"},
                "Attributes": {"shape": "Attrs"},
                "Config": {"shape": "Big"},
            },
        },
        {
            "type": "object",
            "properties": {
                "Names": {"type": "array", "items": {"type": "string"}},
                # objects one level below a parameter are spelt out, deeper ones are bare objects
                "Tags": {"type": "array", "items": {"type": "object"}},
                "Attributes": {"type": "object"},
                "Config": {"type": "object"},
            },
            "required": ["Tags", "Names"],
        },
    ),
]


@pytest.mark.parametrize("inp, want", AWS_CASES)
def test_service_model_operations_become_tools(tmp_path, inp, want):
    import zipfile

    doc = "<p>Creates a bucket. It is owned by you. " + "Long text follows here. " * 20 + "</p>"
    model = {
        "metadata": {"serviceFullName": "Example Service"},
        "operations": {
            "CreateBucket": {"name": "CreateBucket", "input": {"shape": "In"}, "documentation": doc},
            "OldThing": {"name": "OldThing", "input": {"shape": "In"}, "documentation": "x", "deprecated": True},
            "NoInput": {"name": "NoInput", "documentation": "<p>Lists.</p>"},
        },
        "shapes": {**AWS_SHAPES, "In": inp},
    }
    wheel = tmp_path / "w.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr("botocore/data/example/2020-01-01/service-2.json.gz", gzip.compress(json.dumps(model).encode()))
    (api,) = GEN.aws_apis(str(wheel))
    assert api["api"] == "aws.example" and api["title"] == "Example Service"
    (tool,) = api["tools"]
    assert tool["name"] == "CreateBucket"
    assert tool["description"].startswith("Creates a bucket. It is owned by you.")
    assert len(tool["description"]) <= GEN.TOOL_DESC_CHARS
    assert tool["parameters"] == want
    jsonschema.Draft202012Validator.check_schema(tool["parameters"])


def test_discovery_methods_become_tools(tmp_path):
    import zipfile

    small = {"id": "Task", "properties": {"title": {"type": "string", "description": "Title."},
                                          "id": {"type": "string", "readOnly": True},
                                          "due": {"type": "string", "format": "date-time"}}}
    big = {"id": "Big", "description": "A big body.",
           "properties": {f"f{i}": {"type": "string"} for i in range(GEN.MAX_PARAMS)}}
    doc = {
        "name": "tasks", "title": "Tasks API",
        "schemas": {"Task": small, "Big": big},
        "resources": {"tasks": {"methods": {
            "insert": {"id": "tasks.tasks.insert", "description": "Creates a task.",
                       "parameters": {"tasklist": {"type": "string", "required": True, "location": "path",
                                                   "description": "Task list."},
                                      "order": {"type": "string", "enum": ["asc", "desc"], "location": "query"},
                                      "ids": {"type": "string", "repeated": True, "location": "query"}},
                       "request": {"$ref": "Task"}},
            "import": {"id": "tasks.tasks.import", "description": "Imports.",
                       "parameters": {"tasklist": {"type": "string", "required": True}},
                       "request": {"$ref": "Big"}},
        }}},
    }
    wheel = tmp_path / "g.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr("googleapiclient/discovery_cache/documents/tasks.v1.json", json.dumps(doc))
    (api,) = GEN.gapi_apis(str(wheel))
    tools = {t["name"]: t for t in api["tools"]}
    assert tools["tasks.tasks.insert"]["parameters"] == {
        "type": "object",
        "properties": {
            "tasklist": {"type": "string", "description": "Task list."},
            "order": {"type": "string", "enum": ["asc", "desc"]},
            "ids": {"type": "array", "items": {"type": "string"}},
            # a small request body is flattened into the parameters (read-only fields left out)
            "title": {"type": "string", "description": "Title."},
            "due": {"type": "string", "format": "date-time"},
        },
        "required": ["tasklist"],
    }
    # a body too big to flatten stays one object parameter (too wide to spell out)
    assert tools["tasks.tasks.import"]["parameters"]["properties"]["body"] == {
        "type": "object", "description": "A big body."}


def test_resource_is_what_the_pinned_wheels_give():
    path = os.path.join(os.path.dirname(A.__file__), "..", "resources", "api_tools.json.gz")
    doc = json.loads(gzip.decompress(open(path, "rb").read()))
    assert {k: (v["version"], v["sha256"]) for k, v in doc["sources"].items()} == GEN.PINS
    assert os.path.getsize(path) < 3_000_000
    names = [a["api"] for a in doc["apis"]]
    assert len(names) == len(set(names)) and any(n.startswith("aws.") for n in names) \
        and any(n.startswith("google.") for n in names)


@pytest.mark.parametrize("name, words, verb_object", [
    ("DBInstanceIdentifier", ["db", "instance", "identifier"], ("db", "instance identifier")),
    ("ListObjectsV2", ["list", "objects", "v2"], ("list", "objects")),
    ("tasks.tasks.insert", ["insert"], ("create", "tasks")),
    ("drive.files.getIamPolicy", ["get", "iam", "policy"], ("get", "iam policy")),
    ("AdminDeleteUser", ["admin", "delete", "user"], ("delete", "user")),
])
def test_names_as_words(name, words, verb_object):
    assert A.name_words(name.split(".")[-1]) == words
    assert A.verb_object(name) == verb_object


@pytest.mark.parametrize("name, schema, kind", [
    ("QueueUrl", {"type": "string"}, ("string", "url", "")),
    ("RepositoryLinkId", {"type": "string"}, ("string", "identifier", "")),
    ("RoleArn", {"type": "string"}, ("string", "api_arn", "")),
    ("MaxResults", {"type": "integer"}, ("integer", "count", "")),
    ("StartTime", {"type": "string", "format": "date-time"}, ("date", "date", "")),
    ("Mode", {"type": "string", "enum": ["A", "B"]}, ("enum", "api_enum", "")),
    ("InstanceIds", {"type": "array", "items": {"type": "string"}}, ("array", "api_ids", "string")),
    ("Tags", {"type": "array", "items": {"type": "object"}}, None),
    ("Config", {"type": "object"}, None),
])
def test_parameter_kinds(name, schema, kind):
    assert A.param_kind(name, schema) == kind


def _offered(e):
    """The tools as the example offers them, by snake-case name."""
    out = {}
    for t in json.loads(e.tools_json):
        t = t.get("function", t)
        out[T.to_snake_case(t["name"])] = t
    return out


def _check_calls(examples):
    for e in examples:
        if not e.call:
            assert e.target == "" and e.kind != "call"
            continue
        call = json.loads(e.call)
        tool = _offered(e)[e.tool]
        assert tool["name"] == call["name"] and json.loads(e.target)["name"] == e.tool
        if e.asked.startswith(("aws.", "google.")):
            # a real API's tool is offered with its own JSON schema (a made-up one may be in another dialect)
            jsonschema.validate(call["arguments"], {**tool["parameters"], "additionalProperties": False})
        jsonschema.validate(call["arguments"], e.schemas[e.tool_names.index(e.tool)])


@pytest.mark.parametrize("split", ["train", "heldout"])
def test_calls_fit_the_tools_as_offered(split):
    g = A.ApiGen(5, split)
    exs = g.examples(400)
    real = [e for e in exs if e.asked.startswith(("aws.", "google."))]
    assert 120 < len(real) < 280 and any(e.kind == "not_offered" for e in real)
    assert all(1 <= len(e.tool_names) <= 6 for e in exs)
    _check_calls(exs)


def test_masked_names_leave_descriptions_to_read():
    by_key = {f"{a.name}/{t['name']}": t for a in A.api_catalogue() for t in a.tools}
    masked = A.ApiGen(9, "train", api_share=1.0, mask=1.0).examples(150)
    plain = A.ApiGen(9, "train", api_share=1.0, mask=0.0).examples(150)
    _check_calls(masked)
    seen = 0
    for e in masked:
        for key, snake in zip(e.keys, e.tool_names):
            if key not in by_key:
                continue  # a made-up tool
            orig = by_key[key]
            tool = _offered(e)[snake]
            props, was = tool["parameters"]["properties"], orig["parameters"]["properties"]
            assert tool["name"] != orig["name"] and tool["description"] == orig["description"]
            assert [p.get("description") for p in props.values()] == [p.get("description") for p in was.values()]
            for new_name, old_name in zip(props, was):
                assert (new_name != old_name) == bool(was[old_name].get("description"))
            seen += 1
    assert seen > 100
    for e in plain:
        for key, snake in zip(e.keys, e.tool_names):
            if key in by_key:
                assert _offered(e)[snake]["name"] == by_key[key]["name"]


def test_held_out_apis_stay_out_of_training():
    held = {a.name for a in A.api_catalogue() if A.held_out_api(a.name)}
    assert 0.1 < len(held) / len(A.api_catalogue()) < 0.3
    for e in [A.api_stream_example(3, i) for i in range(300)] + A.ApiGen(4, "train").examples(300):
        assert not any(k.split("/")[0] in held for k in e.keys + [e.asked])
    held_exs = A.ApiGen(4, "heldout").examples(300)
    asked = {e.asked.split("/")[0] for e in held_exs if e.asked.startswith(("aws.", "google."))}
    assert asked and asked <= held


def test_length_grouped_batches_share_out_like_one_process():
    from tovrel.toolkit.train.batches import ApiStream, Batches

    tok = T.Tokenizer(open(os.path.join(ROOT, "models", "demo", "vocab.txt"), encoding="utf-8").read())
    args = SimpleNamespace(batch=8, seed=3, data="apis", variety=0, group="length")
    cfg = SimpleNamespace(max_enc_len=1024, max_dec_len=128)
    one = Batches(args, tok, cfg, 0, 1, ApiStream(3))
    parts = [Batches(args, tok, cfg, r, 2, ApiStream(3)) for r in range(2)]
    spread = []
    for step in (0, 5, 17):
        whole = one.at(step)
        assert [it[0] for it in whole[0::2]] == [it[0] for it in parts[0].at(step)]
        assert [it[0] for it in whole[1::2]] == [it[0] for it in parts[1].at(step)]
        lens = [len(it[0]) for it in whole]
        spread.append(max(lens) - min(lens))
    # a pool of 16 batches ordered by length: a batch's requests are of nearly one length
    assert max(spread) < 200


def test_hard_negatives_are_the_same_apis_nearest_operations():
    from tovrel.toolkit.train.losses import Losses

    api = next(a for a in A.api_catalogue() if a.name == "aws.sqs")
    negs = A.hard_negatives("aws.sqs/SendMessage")
    descs = {t["name"]: t["description"] for t in api.tools}
    assert len(negs) == 4 and descs["SendMessage"] not in negs
    assert negs[0] == descs["SendMessageBatch"] and set(negs) <= set(descs.values())
    assert A.hard_negatives("word/get/thing") == () and A.hard_negatives("aws.sqs/NoSuchThing") == ()
    # the contrastive loss ranks a request for a real API's tool against the tools offered and these
    e = next(e for e in A.ApiGen(2, "train", api_share=1.0).examples(50) if e.tool and e.asked.startswith("aws."))
    cands = Losses(None, None, None, None, "apis", [], {}, None).candidates(e)
    assert cands[: len(e.descriptions)] == e.descriptions
    assert set(cands[len(e.descriptions):]) <= set(A.hard_negatives(e.asked))
    assert Losses(None, None, None, None, "toolgen", [], {}, None).candidates(e) == e.descriptions
