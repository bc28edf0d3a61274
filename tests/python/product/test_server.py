"""The OpenAI-compatible server, end to end: `python -m tovrel serve` on 127.0.0.1 with the demo model,
spoken to with the official openai client and with raw HTTP for malformed requests."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

openai = pytest.importorskip("openai")

import tovrel  # noqa: E402
from tovrel.server.openai_chat import CallDeltas  # noqa: E402
from tovrel.tools import prepare_tools  # noqa: E402

WEATHER = {"type": "function", "function": {
    "name": "getWeather", "description": "Get the weather forecast for a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"type": "string"}},
                   "required": ["city"]}}}
REMINDER = {"type": "function", "function": {
    "name": "create_reminder", "description": "Create a reminder",
    "parameters": {"type": "object", "properties": {"text": {"type": "string"}, "time": {"type": "string"}},
                   "required": ["text"]}}}
TOOLS = [WEATHER, REMINDER]


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _get(url: str, timeout: float = 5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, json.loads(r.read())


@pytest.fixture(scope="module")
def server():
    port = _free_port()
    base = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([sys.executable, "-m", "tovrel", "serve", "--host", "127.0.0.1", "--port", str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=os.path.dirname(__file__))
    try:
        deadline = time.monotonic() + 60
        while True:
            if proc.poll() is not None:
                pytest.fail(f"the server exited with status {proc.returncode}: {proc.stdout.read().decode()}")
            try:
                _get(base + "/v1/models", timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("the server did not answer within 60 s")
                time.sleep(0.2)
        yield base
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
        proc.stdout.close()


@pytest.fixture(scope="module")
def client(server):
    return openai.OpenAI(base_url=server + "/v1", api_key="unused", max_retries=0, timeout=60)


@pytest.fixture(scope="module")
def model():
    return tovrel.load()


def _ask(client, query, **kw):
    return client.chat.completions.create(model="demo", messages=[
        {"role": "system", "content": "You call tools."}, {"role": "user", "content": query}], **kw)


def test_models(client):
    assert [m.id for m in client.models.list()] == ["demo"]
    assert client.models.retrieve("demo").id == "demo"
    with pytest.raises(openai.NotFoundError) as info:
        client.models.retrieve("gpt-4")
    assert info.value.code == "model_not_found"


@pytest.mark.parametrize("query", ["what's the weather in Oslo", "remind me to call Anna at 5pm"])
def test_call_matches_the_python_api(client, model, query):
    r = _ask(client, query, tools=TOOLS)
    choice = r.choices[0]
    assert choice.finish_reason == "tool_calls" and choice.message.role == "assistant"
    (tc,) = choice.message.tool_calls
    expected = model.call(query, TOOLS)
    assert tc.type == "function" and tc.id
    assert (tc.function.name, json.loads(tc.function.arguments)) == (expected.name, expected.arguments)
    assert tc.function.arguments == expected.arguments_json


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
    plain = _ask(client, query, tools=TOOLS).choices[0].message.tool_calls[0].function
    fragments, names, finish = [], [], []
    with _ask(client, query, tools=TOOLS, stream=True) as stream:
        for chunk in stream:
            c = chunk.choices[0]
            for tc in c.delta.tool_calls or []:
                assert tc.index == 0
                if tc.function.name:
                    names.append(tc.function.name)
                if tc.function.arguments:
                    fragments.append(tc.function.arguments)
            if c.finish_reason:
                finish.append(c.finish_reason)
    assert names == [plain.name] and finish == ["tool_calls"]
    assert "".join(fragments) == plain.arguments
    assert len(fragments) > 1  # the arguments arrive as they are written, not in one piece


def test_streamed_no_call(client):
    with _ask(client, "what's the weather in Oslo", tools=TOOLS, tool_choice="none", stream=True) as stream:
        chunks = [c.choices[0] for c in stream]
    assert chunks[-1].finish_reason == "stop"
    assert not any(c.delta.tool_calls for c in chunks)


BAD_BODIES = [
    (b"{not json", None),
    (b"\xff\xfe", None),
    (b"[1, 2]", None),
    (b'{"model": "demo"}', "messages"),
    (b'{"messages": []}', "messages"),
    (b'{"messages": [{"content": "hi"}]}', "messages[0]"),
    (b'{"messages": [{"role": "system", "content": "hi"}]}', "messages"),
    (b'{"messages": [{"role": "user", "content": 7}]}', "messages[0].content"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "tools": {}}', "tools"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "tools": [{"type": "function"}]}', "tools[0]"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "tools": [{"type": "function", "function": '
     b'{"name": "f", "parameters": []}}]}', "tools[0].function.parameters"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "tool_choice": "sometimes"}', "tool_choice"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "tool_choice": "required"}', "tool_choice"),
    (('{"messages": [{"role": "user", "content": "hi"}], "tools": %s, "tool_choice": '
      '{"type": "function", "function": {"name": "nope"}}}' % json.dumps(TOOLS)).encode(), "tool_choice"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "stream": "yes"}', "stream"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "n": 2}', "n"),
    (b'{"messages": [{"role": "user", "content": "hi"}], "model": 5}', "model"),
]


@pytest.mark.parametrize("body, param", BAD_BODIES)
def test_bad_request_gets_400_with_an_error_body(server, body, param):
    req = urllib.request.Request(server + "/v1/chat/completions", data=body,
                                 headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as info:
        urllib.request.urlopen(req, timeout=30)
    assert info.value.code == 400
    error = json.loads(info.value.read())["error"]
    assert error["type"] == "invalid_request_error" and error["message"]
    assert error["param"] == param and "code" in error


def test_client_sees_bad_requests_and_unknown_paths_as_errors(client, server):
    with pytest.raises(openai.BadRequestError) as info:
        _ask(client, "weather", tools=TOOLS, tool_choice={"type": "function", "function": {"name": "nope"}})
    assert "nope" in info.value.message
    with pytest.raises(urllib.error.HTTPError) as http:
        urllib.request.urlopen(server + "/v1/nothing", timeout=10)
    assert http.value.code == 404 and json.loads(http.value.read())["error"]["type"] == "not_found_error"
    assert _get(server + "/v1/models")[0] == 200  # still serving


def test_concurrent_requests_are_all_answered(client):
    queries = ["what's the weather in Oslo", "remind me to call Anna at 5pm", "weather in Lima"] * 2
    results = [None] * len(queries)

    def ask(i):
        results[i] = _ask(client, queries[i], tools=TOOLS, stream=i % 2 == 1)
        if i % 2:
            with results[i] as s:
                results[i] = [c for c in s][-1].choices[0].finish_reason
        else:
            results[i] = results[i].choices[0].finish_reason

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(queries))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert results == ["tool_calls"] * len(queries)


@pytest.mark.parametrize("text", [
    '{"name":"get_weather","arguments":{"city":"Oslo","unit":"celsius"}}',
    '{"name":"create_reminder","arguments":{"text":"a \\"quoted\\" } brace","time":"5pm"}}',
    '{"name":"create_reminder","arguments":{"text":"x","name":"get_weather"}}',
    '{"name":"get_weather","arguments":{}}',
])
def test_call_deltas_rebuild_the_call_from_any_split(text):
    tools = prepare_tools(json.dumps(TOOLS))
    written = text.replace('"getWeather"', '"get_weather"')
    final = text.replace('"get_weather"', '"getWeather"')
    from tovrel import ToolCall
    call = ToolCall.parse(final)
    for size in (1, 2, 3, 7):
        d = CallDeltas(tools)
        sent = [item for i in range(0, len(written), size) for item in d.feed(written[i:i + size])]
        sent += d.finish(call)
        assert [v for k, v in sent if k == "name"] == [call.name]
        assert "".join(v for k, v in sent if k == "arguments") == call.arguments_json
