#!/usr/bin/env python3
"""Writes python/tovrel/toolkit/resources/api_tools.json.gz: tools made from the
machine-readable API descriptions that two PyPI wheels ship (both Apache-2.0):

  botocore                  botocore/data/<service>/<date>/service-2.json.gz (service models)
  google-api-python-client  googleapiclient/discovery_cache/documents/*.json (discovery documents)

    scripts/gen_api_tools.py [--wheels DIR] [--out FILE]

The wheels are fetched with `pip download --no-deps NAME==VERSION` into DIR (a temporary
folder unless given; wheels already there are used as they are) and their sha256 must
match the pins below, so the resource is a pure function of the pins. Each operation
becomes a tool as a caller would write it: a name, a description of a sentence or two,
parameters with types, enums, descriptions and a required list; nested structures are
kept as objects two levels deep (bigger ones as a bare object), and a discovery method's
request body is flattened into its parameters when they stay few. Only the tools go into
the resource (a few MB of the wheels' tens), one API per service or discovery document.
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

PINS = {
    "botocore": ("1.45.2", "6c9f7b49c613e695b5f1be5616b58f109978acbe3b6d9deba7ca073c02846e76"),
    "google-api-python-client": ("2.204.1", "26012074fbe9191b93f910d57083be17dfa9ba9a7da6382466058a3e175873a1"),
}
OUT = os.path.join(os.path.dirname(__file__), "..", "python", "tovrel", "toolkit", "resources", "api_tools.json.gz")

TOOL_DESC_CHARS = 120  # a sentence, two when short
PARAM_DESC_CHARS = 60
MAX_PARAMS = 8  # parameters of one tool (required ones first)
MAX_PROPS = 4  # properties of a nested object
MAX_DEPTH = 1  # levels of nested objects below a parameter
MAX_TOOLS = 40  # tools of one API (in the order the API lists them)
MAX_ENUM = 12


def wheel_path(name: str, folder: str) -> str:
    version, digest = PINS[name]
    prefix = name.replace("-", "_") + "-" + version + "-"
    found = [f for f in os.listdir(folder) if f.startswith(prefix) and f.endswith(".whl")]
    if not found:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--no-deps", "-q", "-d", folder, f"{name}=={version}"],
            check=True,
        )
        found = [f for f in os.listdir(folder) if f.startswith(prefix) and f.endswith(".whl")]
    path = os.path.join(folder, found[0])
    with open(path, "rb") as f:
        got = hashlib.sha256(f.read()).hexdigest()
    if got != digest:
        raise SystemExit(f"{path}: sha256 {got}, pinned {digest}")
    return path


def sentences(text: str, cap: int) -> str:
    """Plain text (HTML and markup removed) cut to whole sentences within `cap` characters
    (the first sentence cut at a word when it alone is longer)."""
    text = html.unescape(re.sub(r"<[^>]+>", " ", text or ""))
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # markdown links
    text = re.sub(r"[`*]", "", text)
    text = re.sub(r"\s+", " ", text).strip()
    if not text:
        return ""
    out = ""
    for s in re.split(r"(?<=[.!?])\s+(?=[A-Z])", text):
        if out and len(out) + 1 + len(s) > cap:
            break
        out = (out + " " + s).strip()
        if len(out) >= cap // 2:
            break
    if len(out) > cap:
        out = out[:cap].rsplit(" ", 1)[0].rstrip(",;:") + "..."
    return out


def with_desc(schema: dict, doc: str) -> dict:
    d = sentences(doc, PARAM_DESC_CHARS)
    return {**schema, "description": d} if d else schema


def cap_params(props: dict, required: list) -> tuple[dict, list]:
    keep = [k for k in props if k in required][:MAX_PARAMS]
    keep += [k for k in props if k not in required][: MAX_PARAMS - len(keep)]
    return {k: props[k] for k in props if k in keep}, [k for k in required if k in keep]


# ---- botocore service models ----


def aws_schema(shapes: dict, name: str, depth: int) -> dict:
    s = shapes[name]
    t = s["type"]
    if t == "string":
        if "enum" in s and len(s["enum"]) <= MAX_ENUM:
            return {"type": "string", "enum": list(s["enum"])}
        return {"type": "string"}
    if t in ("integer", "long"):
        return {"type": "integer"}
    if t in ("float", "double"):
        return {"type": "number"}
    if t == "boolean":
        return {"type": "boolean"}
    if t == "timestamp":
        return {"type": "string", "format": "date-time"}
    if t == "blob":
        return {"type": "string"}
    if t == "list":
        if depth > MAX_DEPTH:
            return {"type": "array"}
        return {"type": "array", "items": aws_schema(shapes, s["member"]["shape"], depth + 1)}
    if t == "map" or depth > MAX_DEPTH:
        return {"type": "object"}
    if t == "structure":
        members = {k: m for k, m in s.get("members", {}).items() if not m.get("deprecated")}
        if len(members) > MAX_PROPS:
            return {"type": "object"}
        props = {
            k: with_desc(aws_schema(shapes, m["shape"], depth + 1), m.get("documentation", ""))
            for k, m in members.items()
        }
        out: dict = {"type": "object", "properties": props}
        req = [k for k in s.get("required", []) if k in props]
        if req:
            out["required"] = req
        return out
    return {"type": "string"}


def aws_apis(wheel: str) -> list:
    z = zipfile.ZipFile(wheel)
    models: dict = {}
    for n in z.namelist():
        m = re.match(r"botocore/data/([^/]+)/([^/]+)/service-2\.json\.gz$", n)
        if m and (m.group(1) not in models or models[m.group(1)][0] < m.group(2)):
            models[m.group(1)] = (m.group(2), n)  # the newest version of each service
    apis = []
    for service in sorted(models):
        model = json.loads(gzip.decompress(z.read(models[service][1])))
        shapes = model["shapes"]
        tools = []
        for op_name, op in model["operations"].items():
            if op.get("deprecated") or "input" not in op:
                continue
            desc = sentences(op.get("documentation", ""), TOOL_DESC_CHARS)
            if not desc:
                continue
            inp = shapes[op["input"]["shape"]]
            members = {
                k: m
                for k, m in inp.get("members", {}).items()
                if m.get("location") not in ("header", "headers", "statusCode") and not m.get("deprecated")
            }
            props = {
                k: with_desc(aws_schema(shapes, m["shape"], 1), m.get("documentation", "")) for k, m in members.items()
            }
            props, req = cap_params(props, [k for k in inp.get("required", []) if k in members])
            tools.append(
                {
                    "name": op_name,
                    "description": desc,
                    "parameters": {"type": "object", "properties": props, "required": req},
                }
            )
        if tools:
            title = model["metadata"].get("serviceFullName", service)
            apis.append({"api": "aws." + service, "title": title, "tools": tools[:MAX_TOOLS]})
    return apis


# ---- discovery documents ----


def gapi_schema(schemas: dict, s: dict, depth: int) -> dict:
    if "$ref" in s:
        if depth > MAX_DEPTH or s["$ref"] not in schemas:
            return {"type": "object"}
        return gapi_schema(schemas, schemas[s["$ref"]], depth)
    t = s.get("type", "object" if "properties" in s else "string")
    if t == "string":
        out: dict = {"type": "string"}
        if "enum" in s and len(s["enum"]) <= MAX_ENUM:
            out["enum"] = list(s["enum"])
        if s.get("format") in ("date-time", "google-datetime"):
            out["format"] = "date-time"
        elif s.get("format") == "date":
            out["format"] = "date"
        return out
    if t in ("integer", "number", "boolean"):
        return {"type": t}
    if t == "array":
        if depth > MAX_DEPTH or "items" not in s:
            return {"type": "array"}
        return {"type": "array", "items": gapi_schema(schemas, s["items"], depth + 1)}
    if t == "object" and "properties" in s and depth <= MAX_DEPTH:
        props = writable(s["properties"])
        if len(props) <= MAX_PROPS:
            return {
                "type": "object",
                "properties": {
                    k: with_desc(gapi_schema(schemas, p, depth + 1), p.get("description", "")) for k, p in props.items()
                },
            }
    return {"type": "object"}


def writable(props: dict) -> dict:
    return {
        k: p
        for k, p in props.items()
        if not p.get("readOnly") and not p.get("deprecated") and "Output only" not in p.get("description", "")
    }


def gapi_methods(resources: dict):
    for rname in sorted(resources):
        r = resources[rname]
        yield from r.get("methods", {}).values()
        yield from gapi_methods(r.get("resources", {}))


def gapi_apis(wheel: str) -> list:
    z = zipfile.ZipFile(wheel)
    docs = {}
    for n in z.namelist():
        m = re.match(r"googleapiclient/discovery_cache/documents/([^/.]+)\.([^/]+)\.json$", n)
        if m:
            docs.setdefault(m.group(1), []).append((m.group(2), n))
    apis = []
    for api in sorted(docs):
        # one version per API: the last stable one by name (v2 over v1), else the last of all
        versions = sorted(docs[api])
        stable = [v for v in versions if not re.search(r"alpha|beta", v[0])]
        doc = json.loads(z.read((stable or versions)[-1][1]))
        schemas = doc.get("schemas", {})
        tools = []
        for m in list(doc.get("methods", {}).values()) + list(gapi_methods(doc.get("resources", {}))):
            desc = sentences(m.get("description", ""), TOOL_DESC_CHARS)
            if not desc or m.get("deprecated") or m.get("supportsMediaDownload") and m.get("useMediaDownloadService"):
                continue
            props, req = {}, []
            for k, p in m.get("parameters", {}).items():
                if p.get("deprecated"):
                    continue
                props[k] = with_desc(gapi_schema(schemas, p, 1), p.get("description", ""))
                if p.get("repeated"):
                    props[k] = {"type": "array", "items": {k2: v for k2, v in props[k].items() if k2 != "description"}}
                    if p.get("description"):
                        props[k] = with_desc(props[k], p["description"])
                if p.get("required"):
                    req.append(k)
            body = m.get("request", {}).get("$ref")
            if body in schemas:
                fields = writable(schemas[body].get("properties", {}))
                if fields and len(props) + len(fields) <= MAX_PARAMS and not set(fields) & set(props):
                    for k, p in fields.items():
                        props[k] = with_desc(gapi_schema(schemas, p, 1), p.get("description", ""))
                else:
                    props["body"] = with_desc(
                        gapi_schema(schemas, {"$ref": body}, 1), schemas[body].get("description", "")
                    )
            props, req = cap_params(props, req)
            tools.append(
                {
                    "name": m["id"],
                    "description": desc,
                    "parameters": {"type": "object", "properties": props, "required": req},
                }
            )
        if tools:
            apis.append({"api": "google." + api, "title": doc.get("title", api), "tools": tools[:MAX_TOOLS]})
    return apis


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wheels", default=None, help="folder for the downloaded wheels (default: a temporary one)")
    ap.add_argument("--out", default=OUT)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = args.wheels or tmp
        os.makedirs(folder, exist_ok=True)
        apis = aws_apis(wheel_path("botocore", folder)) + gapi_apis(wheel_path("google-api-python-client", folder))
    doc = {
        "sources": {name: {"version": v, "sha256": d, "licence": "Apache-2.0"} for name, (v, d) in PINS.items()},
        "apis": apis,
    }
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False, sort_keys=False)
    data = gzip.compress(text.encode("utf-8"), compresslevel=9, mtime=0)
    with open(args.out, "wb") as f:
        f.write(data)
    n_tools = sum(len(a["tools"]) for a in apis)
    print(f"{args.out}: {len(apis)} APIs, {n_tools} tools, {len(text)} bytes of JSON, {len(data)} compressed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
