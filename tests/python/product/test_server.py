"""The OpenAI-compatible server, end to end: `python -m tovrel serve` on 127.0.0.1 with the demo model,
spoken to with the official openai client and with raw HTTP for malformed requests."""
import asyncio
import json
import os
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

openai = pytest.importorskip("openai")
jsonschema = pytest.importorskip("jsonschema")

import tovrel.model  # noqa: E402
from tovrel import ToolCall  # noqa: E402
from tovrel.server.turns import CallDeltas  # noqa: E402

WEATHER = {"type": "function", "function": {
    "name": "getWeather", "description": "Get the weather forecast for a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"type": "string"}},
                   "required": ["city"]}}}
REMINDER = {"type": "function", "function": {
    "name": "create_reminder", "description": "Create a reminder",
    "parameters": {"type": "object", "properties": {"text": {"type": "string"}, "time": {"type": "string"}},
                   "required": ["text"]}}}
TOOLS = [WEATHER, REMINDER]


def _fn(name, **fields):
    """A tool whose own name comes after its other fields."""
    return {"type": "function", "function": {**fields, "name": name}}


def _ask(client, query, **kw):
    return client.chat.completions.create(model="demo", messages=[
        {"role": "system", "content": "You call tools."}, {"role": "user", "content": query}], **kw)


def _post(server, path, body, timeout=30):
    """(status, decoded body, headers) of a POST with a raw body."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(server.base + path, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read()), r.headers
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read()), e.headers


def _stream(client, **kw):
    """(name, arguments, content, finish reasons, usage chunks) of a streamed chat completion."""
    names, args, content, finish, usage = [], [], "", [], []
    with client.chat.completions.create(model="demo", stream=True, **kw) as s:
        for chunk in s:
            if chunk.usage is not None:
                usage.append(chunk.usage)
            for c in chunk.choices:
                for tc in c.delta.tool_calls or []:
                    assert tc.index == 0
                    names += [tc.function.name] if tc.function.name else []
                    args += [tc.function.arguments] if tc.function.arguments else []
                content += c.delta.content or ""
                finish += [c.finish_reason] if c.finish_reason else []
    return names, args, content, finish, usage


def test_models(client):
    assert [m.id for m in client.models.list()] == ["demo"]
    assert client.models.retrieve("demo").id == "demo"
    with pytest.raises(openai.NotFoundError) as info:
        client.models.retrieve("gpt-4")
    assert info.value.code == "model_not_found"


@pytest.mark.parametrize("query", ["what's the weather in Oslo", "remind me to call Anna at 5pm"])
def test_call_matches_the_python_api(client, demo_model, query):
    r = _ask(client, query, tools=TOOLS)
    choice = r.choices[0]
    assert choice.finish_reason == "tool_calls" and choice.message.role == "assistant"
    (tc,) = choice.message.tool_calls
    expected = demo_model.complete(query, TOOLS)
    assert tc.type == "function" and tc.id
    assert (tc.function.name, json.loads(tc.function.arguments)) == (expected.call.name, expected.call.arguments)
    assert tc.function.arguments == expected.call.arguments_json
    assert (r.usage.prompt_tokens, r.usage.completion_tokens) == (expected.prompt_ids, expected.generated_ids)
    assert r.usage.total_tokens == expected.prompt_ids + expected.generated_ids > expected.prompt_ids > 0


@pytest.mark.parametrize("kw", [dict(tools=TOOLS, tool_choice="none"), dict()])
def test_no_call_is_an_assistant_message(client, kw):
    choice = _ask(client, "what's the weather in Oslo", **kw).choices[0]
    assert choice.finish_reason == "stop"
    assert choice.message.tool_calls is None and choice.message.content == ""


def test_named_tool_choice_forces_the_tool(client):
    r = _ask(client, "what's the weather in Oslo", tools=TOOLS,
             tool_choice={"type": "function", "function": {"name": "create_reminder"}})
    (tc,) = r.choices[0].message.tool_calls
    assert tc.function.name == "create_reminder" and "text" in json.loads(tc.function.arguments)


@pytest.mark.parametrize("query", ["what's the weather in Oslo in celsius", "remind me to call Anna at 5pm"])
def test_streamed_call_equals_the_plain_answer(client, query):
    plain = _ask(client, query, tools=TOOLS)
    messages = [{"role": "user", "content": query}]
    names, args, content, finish, usage = _stream(client, messages=messages, tools=TOOLS,
                                                  stream_options={"include_usage": True})
    (tc,) = plain.choices[0].message.tool_calls
    assert names == [tc.function.name] and finish == ["tool_calls"] and content == ""
    assert "".join(args) == tc.function.arguments
    assert len(args) > 1  # the arguments arrive as they are written, not in one piece
    assert [u.model_dump() for u in usage] == [plain.usage.model_dump()]  # the last chunk, only when asked
    assert _stream(client, messages=messages, tools=TOOLS)[4] == []


def test_streamed_no_call(client):
    messages = [{"role": "user", "content": "what's the weather in Oslo"}]
    names, args, content, finish, _ = _stream(client, messages=messages, tools=TOOLS, tool_choice="none")
    assert (names, args, content, finish) == ([], [], "", ["stop"])


# The conversation rule: the query is the last user message; tool results after it answer it.
CALLED = {"role": "assistant", "content": None, "tool_calls": [
    {"id": "call_1", "type": "function", "function": {"name": "getWeather", "arguments": '{"city":"Oslo"}'}}]}
RESULT = {"role": "tool", "tool_call_id": "call_1", "content": "sunny, 21 C"}
ASK = {"role": "user", "content": "what's the weather in Oslo"}


@pytest.mark.parametrize("messages, choice, expected", [
    ([ASK, CALLED, RESULT], None, "sunny, 21 C"),
    ([{"role": "system", "content": "Be brief."}, ASK, CALLED, RESULT, {"role": "tool", "tool_call_id": "call_2",
      "content": [{"type": "text", "text": "wind 3 m/s"}]}], "auto", "sunny, 21 C\nwind 3 m/s"),
    ([ASK, CALLED, RESULT], "none", "sunny, 21 C"),
    # a new user message is a new request; earlier turns are not read
    ([ASK, CALLED, RESULT, {"role": "assistant", "content": "sunny, 21 C"},
      {"role": "user", "content": "remind me to call Anna at 5pm"}], None, ("create_reminder", {"text": "call Anna"})),
    ([{"role": "user", "content": "remind me to call Anna"}, {"role": "assistant", "content": "ok"}, ASK], None,
     ("getWeather", {"city": "Oslo"})),
    # "required" offers only the tools not yet called in the turn; a forced tool is called once per turn
    ([ASK, CALLED, RESULT], "required", ("create_reminder", {})),
    ([ASK, CALLED, RESULT], {"type": "function", "function": {"name": "getWeather"}}, "sunny, 21 C"),
    ([ASK, CALLED, RESULT], {"type": "function", "function": {"name": "create_reminder"}}, ("create_reminder", {})),
])
def test_tool_results_answer_the_turn(client, messages, choice, expected):
    kw = {} if choice is None else {"tool_choice": choice}
    for stream in (False, True):
        if stream:
            names, args, content, finish, _ = _stream(client, messages=messages, tools=TOOLS, **kw)
            got = (names[0], json.loads("".join(args))) if names else content
        else:
            choice0 = client.chat.completions.create(model="demo", messages=messages, tools=TOOLS, **kw).choices[0]
            tc = choice0.message.tool_calls
            got = (tc[0].function.name, json.loads(tc[0].function.arguments)) if tc else choice0.message.content
            finish = [choice0.finish_reason]
        if isinstance(expected, str):
            assert (got, finish) == (expected, ["stop"])
        else:
            assert got[0] == expected[0] and expected[1].items() <= got[1].items() and finish == ["tool_calls"]


def test_response_format_decodes_json_that_follows_the_schema(client, demo_model):
    schema = {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
              "required": ["city", "days"]}
    fmt = {"type": "json_schema", "json_schema": {"name": "forecast", "schema": schema}}
    query = "what's the weather in Oslo for 3 days"
    r = _ask(client, query, response_format=fmt)
    content = json.loads(r.choices[0].message.content)
    jsonschema.validate(content, schema)
    forced = demo_model.call(query, [{"name": "forecast", "parameters": schema}], tool_choice="forecast")
    assert content == forced.arguments and r.choices[0].finish_reason == "stop"
    _, _, streamed, finish, _ = _stream(client, messages=[ASK], response_format=fmt)
    assert finish == ["stop"] and jsonschema.validate(json.loads(streamed), schema) is None
    # with tools the model may still call one; when it declines, the format answers
    r = _ask(client, query, tools=TOOLS, tool_choice="none", response_format={"type": "json_object"})
    assert isinstance(json.loads(r.choices[0].message.content), dict)
    # the final answer after tool results follows the format too
    r = client.chat.completions.create(model="demo", messages=[ASK, CALLED, RESULT], tools=TOOLS, response_format=fmt)
    jsonschema.validate(json.loads(r.choices[0].message.content), schema)


def test_max_tokens_cuts_a_call_to_no_call(client):
    for field in ("max_tokens", "max_completion_tokens"):
        r = _ask(client, "remind me to call Anna at 5pm", tools=TOOLS, **{field: 3})
        choice = r.choices[0]
        assert choice.finish_reason == "length" and choice.message.tool_calls is None
        assert r.usage.completion_tokens == 3
    _, _, _, finish, _ = _stream(client, messages=[ASK], tools=TOOLS, max_tokens=3)
    assert finish == ["length"]
    assert _ask(client, "remind me to call Anna at 5pm", tools=TOOLS, max_tokens=60).choices[0].finish_reason == \
        "tool_calls"


def test_a_long_tool_list_keeps_whole_tools_and_names_the_rest(server, client, demo_model):
    with open(os.path.join(tovrel.model.model_folder("demo"), "all_tools.json"), encoding="utf-8") as f:
        all_tools = json.load(f)
    tools = [{"type": "function", "function": t} for t in all_tools]
    query = "what's the weather in Oslo"
    mark = len(server.log)
    raw = client.chat.completions.with_raw_response.create(
        model="demo", messages=[{"role": "user", "content": query}], tools=tools)
    dropped = raw.headers["x-tovrel-tools-dropped"].split(",")
    expected = demo_model.complete(query, tools)
    assert tuple(dropped) == expected.dropped and 0 < len(dropped) < len(tools)
    tc = raw.parse().choices[0].message.tool_calls[0]
    assert tc.function.name == expected.call.name and tc.function.name not in dropped
    assert raw.parse().usage.prompt_tokens <= demo_model.config()["max_enc_len"]
    assert f"dropped {len(dropped)} tools" in server.log_since(mark)[-1]
    with client.chat.completions.with_streaming_response.create(
            model="demo", messages=[{"role": "user", "content": query}], tools=tools, stream=True) as s:
        assert s.headers["x-tovrel-tools-dropped"].split(",") == dropped
        s.read()
    # the stream's own log line is written once it has ended, and must not land in a later test's count
    assert len(server.log_since(mark, 2)) == 2


def test_every_request_is_one_log_line(server, client):
    mark = len(server.log)
    _ask(client, "what's the weather in Oslo", tools=TOOLS)
    _stream(client, messages=[ASK, CALLED, RESULT], tools=TOOLS)
    with pytest.raises(openai.NotFoundError):
        client.chat.completions.create(model="gpt-4", messages=[ASK])
    lines = server.log_since(mark, 3)
    assert len(lines) == 3 and all(line.startswith("tovrel: 127.0.0.1:") for line in lines)
    assert '"POST /v1/chat/completions" 200 call getWeather, ' in lines[0]
    assert "200 answer from tool results" in lines[1] and '" 404 ' in lines[2]


# Every refused request: (path, body, status, param, code).
DEEP = b'{"messages": ' + b"[" * 5000 + b"]" * 5000 + b"}"
USER = '"messages": [{"role": "user", "content": "hi"}]'
ERRORS = [
    ("/chat/completions", b"{not json", 400, None, None),
    ("/chat/completions", b"\xff\xfe", 400, None, None),
    ("/chat/completions", b"[1, 2]", 400, None, None),
    ("/chat/completions", b'{"model": "demo"}', 400, "messages", None),
    ("/chat/completions", b'{"messages": []}', 400, "messages", None),
    ("/chat/completions", b'{"messages": [{"content": "hi"}]}', 400, "messages[0]", None),
    ("/chat/completions", b'{"messages": [{"role": "robot", "content": "hi"}]}', 400, "messages[0].role", None),
    ("/chat/completions", b'{"messages": [{"role": "system", "content": "hi"}]}', 400, "messages", None),
    ("/chat/completions", b'{"messages": [{"role": "user", "content": 7}]}', 400, "messages[0].content", None),
    ("/chat/completions", b'{"messages": [{"role": "user", "content": " \\n"}]}', 400, "messages[0].content", None),
    ("/chat/completions", b'{"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": '
     b'{"url": "x"}}]}]}', 400, "messages[0].content[0]", None),
    ("/chat/completions", ('{%s, "tools": {}}' % USER).encode(), 400, "tools", None),
    ("/chat/completions", ('{%s, "tools": [{"type": "function"}]}' % USER).encode(), 400, "tools[0]", None),
    ("/chat/completions", ('{%s, "tools": [{"type": "function", "function": {"name": "f", "parameters": []}}]}'
                           % USER).encode(), 400, "tools[0].function.parameters", None),
    ("/chat/completions", ('{%s, "tool_choice": "sometimes"}' % USER).encode(), 400, "tool_choice", None),
    ("/chat/completions", ('{%s, "tool_choice": "required"}' % USER).encode(), 400, "tool_choice", None),
    ("/chat/completions", ('{%s, "tools": %s, "tool_choice": {"type": "function", "function": {"name": "nope"}}}'
                           % (USER, json.dumps(TOOLS))).encode(), 400, "tool_choice", None),
    ("/chat/completions", ('{%s, "stream": "yes"}' % USER).encode(), 400, "stream", None),
    ("/chat/completions", ('{%s, "n": 2}' % USER).encode(), 400, "n", None),
    ("/chat/completions", ('{%s, "max_tokens": 0}' % USER).encode(), 400, "max_tokens", None),
    ("/chat/completions", ('{%s, "response_format": {"type": "xml"}}' % USER).encode(), 400, "response_format",
     None),
    ("/chat/completions", ('{%s, "response_format": {"type": "json_schema", "json_schema": {"name": "x", '
                           '"schema": {"type": "array"}}}}' % USER).encode(), 400, "response_format", None),
    ("/chat/completions", ('{%s, "model": 5}' % USER).encode(), 400, "model", None),
    ("/chat/completions", ('{%s, "model": "gpt-4"}' % USER).encode(), 404, "model", "model_not_found"),
    ("/chat/completions", DEEP, 400, None, None),
    ("/chat/completions", None, 413, None, "request_too_large"),  # one byte over the server's limit
    ("/responses", b'{"input": ""}', 400, "input", None),
    ("/responses", b'{"input": [{"type": "function_call_output", "call_id": "c", "output": "x"}]}', 400, "input",
     None),
    ("/responses", b'{"input": "hi", "tools": [{"type": "web_search"}]}', 400, "tools[0]", None),
    ("/responses", b'{"input": "hi", "previous_response_id": "resp_1"}', 400, "previous_response_id", None),
    ("/responses", b'{"input": "hi", "tool_choice": {"type": "function"}}', 400, "tool_choice", None),
    ("/responses", b'{"input": "hi", "model": "gpt-4"}', 404, "model", "model_not_found"),
]


@pytest.mark.parametrize("path, body, status, param, code", ERRORS)
def test_refused_requests_get_an_openai_error_body(server, path, body, status, param, code):
    got, reply, _ = _post(server, path, b" " * (server.max_body_bytes + 1) if body is None else body)
    assert got == status
    error = reply["error"]
    assert error["type"] == ("invalid_request_error") and error["message"]
    assert (error["param"], error["code"]) == (param, code)


def test_a_slow_upload_gets_408_and_the_server_keeps_serving(server, client):
    with socket.create_connection(("127.0.0.1", server.port), timeout=server.body_timeout + 10) as s:
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100\r\n\r\n{\"messages\":")
        start = time.monotonic()
        reply = b""
        while b"\r\n\r\n" not in reply:
            data = s.recv(4096)
            if not data:
                break
            reply += data
    assert reply.startswith(b"HTTP/1.1 408 ")
    assert server.body_timeout - 0.5 < time.monotonic() - start < server.body_timeout + 5
    assert _ask(client, "what's the weather in Oslo", tools=TOOLS).choices[0].finish_reason == "tool_calls"


def test_client_sees_bad_requests_and_unknown_paths_as_errors(client, server):
    with pytest.raises(openai.BadRequestError) as info:
        _ask(client, "weather", tools=TOOLS, tool_choice={"type": "function", "function": {"name": "nope"}})
    assert "nope" in info.value.message
    with pytest.raises(urllib.error.HTTPError) as http:
        urllib.request.urlopen(server.base + "/nothing", timeout=10)
    assert http.value.code == 404 and json.loads(http.value.read())["error"]["type"] == "not_found_error"
    assert client.models.list().data  # still serving


def test_concurrent_requests_are_all_answered(client):
    queries = ["what's the weather in Oslo", "remind me to call Anna at 5pm", "weather in Lima"] * 2
    results = [None] * len(queries)

    def ask(i):
        if i % 2:
            results[i] = _stream(client, messages=[{"role": "user", "content": queries[i]}], tools=TOOLS)[3][-1]
        else:
            results[i] = _ask(client, queries[i], tools=TOOLS).choices[0].finish_reason

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(queries))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert results == ["tool_calls"] * len(queries)


def _post_stream(server, body, timeout=60):
    """(status, error body or None, the tool name, the argument pieces) of a streamed chat completion."""
    req = urllib.request.Request(server.base + "/chat/completions", data=json.dumps({**body, "stream": True}).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            name, pieces = None, []
            for line in r:
                line = line.decode().strip()
                if not line.startswith("data: ") or line == "data: [DONE]":
                    continue
                for choice in json.loads(line[len("data: "):])["choices"]:
                    for tc in choice["delta"].get("tool_calls") or []:
                        name = tc["function"].get("name") or name
                        pieces += [tc["function"]["arguments"]] if tc["function"].get("arguments") else []
            return r.status, None, name, pieces
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read()), None, []


@pytest.mark.parametrize("which, sent", [("small_server", 16), ("batch_server", 32)])
def test_a_burst_beyond_the_queue_gets_429_and_the_server_keeps_serving(request, demo_model, which, sent):
    # A server answering one request at a time with one waiting, and one decoding four together
    # with eight handed to the model and four waiting: of a burst sent at once (half of it streamed)
    # the rest is refused with the OpenAI error body, every answer is right, streams still come
    # token by token, and the server serves on.
    srv = request.getfixturevalue(which)
    queries = ["what's the weather in Oslo", "remind me to call Anna at 5pm", "weather in Lima", "weather in Rome"]
    expected = {q: demo_model.call(q, TOOLS) for q in queries}
    start = threading.Barrier(sent)
    results = [None] * sent

    def ask(i):
        body = {"model": "demo", "messages": [{"role": "user", "content": queries[i % 4]}], "tools": TOOLS}
        start.wait()
        if i % 2:
            results[i] = _post_stream(srv, body)
        else:
            status, out, _ = _post(srv, "/chat/completions", body)
            results[i] = (status, out if status != 200 else None, out, None)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(sent)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    statuses = [r[0] for r in results]
    assert set(statuses) <= {200, 429} and statuses.count(200) >= 2 and 429 in statuses, statuses
    for i, (status, error, name, pieces) in enumerate(results):
        want = expected[queries[i % 4]]
        if status == 429:
            assert error["error"]["type"] == "requests" and error["error"]["code"] == "rate_limit_exceeded"
        elif i % 2:
            assert name == want.name and "".join(pieces) == want.arguments_json and len(pieces) > 1
        else:
            call = name["choices"][0]["message"]["tool_calls"][0]["function"]
            assert (call["name"], call["arguments"]) == (want.name, want.arguments_json)
    for q in queries:
        body = {"model": "demo", "messages": [{"role": "user", "content": q}], "tools": TOOLS}
        assert _post(srv, "/chat/completions", body)[0] == 200
        status, _, name, pieces = _post_stream(srv, body)
        assert (status, name, "".join(pieces)) == (200, expected[q].name, expected[q].arguments_json)
        assert len(pieces) > 1


def test_the_responses_api_plain_and_streamed(client, demo_model):
    tools = [{"type": "function", **t["function"]} for t in TOOLS]
    expected = demo_model.call("what's the weather in Oslo", TOOLS)
    r = client.responses.create(model="demo", input="what's the weather in Oslo", tools=tools)
    (item,) = r.output
    assert (item.type, item.name, item.arguments) == ("function_call", expected.name, expected.arguments_json)
    assert r.status == "completed" and r.usage.output_tokens > 0
    with client.responses.stream(model="demo", input="what's the weather in Oslo", tools=tools) as s:
        events = list(s)
        final = s.get_final_response()
    kinds = [e.type for e in events]
    assert kinds[:3] == ["response.created", "response.in_progress", "response.output_item.added"]
    assert kinds[-2:] == ["response.output_item.done", "response.completed"]
    assert [e.sequence_number for e in events] == list(range(len(events)))
    deltas = [e.delta for e in events if e.type == "response.function_call_arguments.delta"]
    assert len(deltas) > 1 and "".join(deltas) == expected.arguments_json
    assert final.output[0].arguments == expected.arguments_json
    # results answer the turn; text.format and max_output_tokens as in chat completions
    answered = client.responses.create(model="demo", tools=tools, input=[
        {"role": "user", "content": "what's the weather in Oslo"},
        {"type": "function_call", "call_id": "c1", "name": "getWeather", "arguments": '{"city":"Oslo"}'},
        {"type": "function_call_output", "call_id": "c1", "output": "sunny, 21 C"}])
    assert answered.output_text == "sunny, 21 C"
    cut = client.responses.create(model="demo", input="remind me to call Anna", tools=tools, max_output_tokens=3)
    assert cut.status == "incomplete" and cut.incomplete_details.reason == "max_output_tokens"
    fmt = {"format": {"type": "json_schema", "name": "place", "schema": {
        "type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}
    assert set(json.loads(client.responses.create(model="demo", input="weather in Oslo", text=fmt).output_text)) == \
        {"city"}


# Regressions of hostile input through the server, each with the smallest request that showed it.
PICK = _fn("pick", parameters={"type": "object", "properties": {"name": {"type": "string", "enum": ["get_weather"]}},
                               "required": ["name"]})
NONE_TOOL = _fn("none", description="Do nothing", parameters={"type": "object", "properties": {}})


def _force(name):
    return {"type": "function", "function": {"name": name}}


@pytest.mark.parametrize("tools, choice, name, arguments", [
    # a tool named like a tool_choice mode is forced by the object form
    ([NONE_TOOL, WEATHER], _force("none"), "none", {}),
    ([_fn("auto"), WEATHER], _force("auto"), "auto", {}),
    # a "name" member inside the arguments is the model's, never rewritten to another tool's name
    ([PICK, _fn("getWeather")], _force("pick"), "pick", {"name": "get_weather"}),
    # a "name" member in a parameter's schema before the tool's own name: the stream named the wrong tool
    ([_fn("sendMessage", parameters={"type": "object", "properties": {"to": {"type": "object", "default": {
        "name": "Anna"}}}}), _fn("getWeather")], _force("sendMessage"), "sendMessage", None),
    # names equal in snake case stay apart
    ([_fn("search"), _fn("Search")], _force("Search"), "Search", {}),
    ([_fn("Search"), _fn("search")], _force("search"), "search", {}),
    ([_fn("get_weather"), _fn("getWeather")], _force("getWeather"), "getWeather", {}),
])
def test_hostile_requests(client, tools, choice, name, arguments):
    query = "pick one"
    plain = _ask(client, query, tools=tools, tool_choice=choice).choices[0].message.tool_calls[0].function
    names, args, _, finish, _ = _stream(client, messages=[{"role": "user", "content": query}], tools=tools,
                                        tool_choice=choice)
    assert plain.name == name and (arguments is None or json.loads(plain.arguments) == arguments)
    assert (names, "".join(args), finish) == ([name], plain.arguments, ["tool_calls"])


@pytest.mark.parametrize("text", [
    '{"name":"getWeather","arguments":{"city":"Oslo","unit":"celsius"}}',
    '{"name":"create_reminder","arguments":{"text":"a \\"quoted\\" } brace","time":"5pm"}}',
    '{"name":"create_reminder","arguments":{"name":"get_weather","text":"x"}}',
    '{"name":"getWeather","arguments":{}}',
])
def test_call_deltas_rebuild_the_call_from_any_split(text):
    call = ToolCall.parse(text)
    for size in (1, 2, 3, 7):
        d = CallDeltas()
        sent = [item for i in range(0, len(text), size) for item in d.feed(text[i:i + size])]
        sent += d.finish(call)
        assert [v for k, v in sent if k == "name"] == [call.name]
        assert "".join(v for k, v in sent if k == "arguments") == call.arguments_json


def test_a_call_that_breaks_its_schema_is_named_so(server, client):
    tools = [{"type": "function", "function": {
        "name": "getWeather", "parameters": {"type": "object", "properties": {"city": {"type": "string", "not": {}}},
                                             "required": ["city"]}}}]
    messages = [{"role": "user", "content": "what's the weather in Oslo"}]
    mark = len(server.log)
    raw = client.chat.completions.with_raw_response.create(model="demo", messages=messages, tools=tools)
    assert raw.headers["x-tovrel-schema-violations"] == "arguments%2Fcity%3A%20not"
    assert raw.parse().choices[0].message.tool_calls[0].function.name == "getWeather"
    assert "breaks its schema: arguments/city: not" in server.log_since(mark)[-1]
    with client.chat.completions.create(model="demo", messages=messages, tools=tools, stream=True) as s:
        last = list(s)[-1]
    assert last.choices[0].finish_reason == "tool_calls"
    assert last.model_extra["tovrel_schema_violations"] == ["arguments/city: not"]
    plain = client.chat.completions.with_raw_response.create(model="demo", messages=messages, tools=TOOLS)
    assert "x-tovrel-schema-violations" not in plain.headers


@pytest.mark.parametrize("model_done, cancelled", [(False, True), (True, False)])
def test_a_stream_closed_before_the_model_is_done_cancels_its_call(model_done, cancelled):
    # What the server does when a client leaves in the middle of a stream: the event source
    # closes the events, and the call still under way is told to stop.
    from tovrel.server.app import _App

    async def events():
        yield "first"
        yield "second"

    async def main():
        task = asyncio.get_running_loop().create_future()
        if model_done:
            task.set_result(None)
        cancel = threading.Event()
        stream = _App._cancelled_when_left(events(), task, cancel)
        assert await stream.__anext__() == "first"
        await stream.aclose()
        return cancel.is_set()

    assert asyncio.run(main()) is cancelled
