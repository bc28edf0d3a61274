"""Agent frameworks against `python -m tovrel serve`, and the server's cost per request.

    python bench/agent_frameworks.py [--model demo] [-n 30]

Starts the server on 127.0.0.1 (a free port) with the bundled model, then:

1. runs one agent per framework, as its documentation says to point it at an
   OpenAI-compatible server, with one tool (get_weather) and the request
   "what's the weather in Oslo": the openai SDK's own loop (plain and
   streaming), LangChain's ChatOpenAI.bind_tools loop, the Agents SDK with its
   default model class (Responses API) and with OpenAIChatCompletionsModel,
   pydantic-ai's OpenAIChatModel and llama-index's OpenAILike + FunctionAgent.
   It prints whether the run finished, how often the tool ran and the final answer;
2. times the same request N times in process (Model.call) and through the
   server, interleaved: plain and streamed, on one kept-alive connection, with
   the openai SDK, with a new connection or a new SDK client per request, and
   on a server whose connections keep Nagle's algorithm on (interleaved, then
   back to back on one connection). Time to first byte
   (the status line; the first tool-call chunk for streams) and total, and the
   server's own time from its request log;
3. the CPU time per request of the server process against Model.call in process.

Frameworks that are not installed are reported as such (pip install '.[test]').
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, List, Tuple

QUERY = "what's the weather in Oslo"
TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Get the weather forecast for a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
    },
}


class Weather:
    """The tool every framework runs; counts its runs."""

    def __init__(self) -> None:
        self.runs = 0

    def __call__(self, city: str) -> str:
        self.runs += 1
        return f"sunny and 21 C in {city}"


def start_server(model: str) -> Tuple[subprocess.Popen, str, List[str]]:
    """The server process, its base URL and the lines it logs (filled by a thread)."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "tovrel", "serve", "--port", "0", "--model", model],
        stderr=subprocess.PIPE,
        text=True,
    )
    assert proc.stderr is not None
    first = proc.stderr.readline()
    m = re.search(r"at (http://\S+/v1)", first)
    if m is None:
        proc.kill()
        raise SystemExit(f"the server did not start: {first}{proc.stderr.read()}")
    lines: List[str] = []
    threading.Thread(target=lambda: lines.extend(iter(proc.stderr.readline, "")), daemon=True).start()
    return proc, m.group(1), lines


# ---------------------------------------------------------------------------
# One agent run per framework: (final answer, tool runs)


def run_openai(base: str, stream: bool) -> Tuple[str, int]:
    from openai import OpenAI

    client = OpenAI(base_url=base, api_key="unused")
    weather = Weather()
    messages: List[Dict] = [{"role": "user", "content": QUERY}]
    for _ in range(10):
        if stream:
            calls: Dict[int, Dict[str, str]] = {}
            content = ""
            with client.chat.completions.create(model="demo", messages=messages, tools=[TOOL], stream=True) as s:
                for chunk in s:
                    delta = chunk.choices[0].delta if chunk.choices else None
                    if delta is None:
                        continue
                    content += delta.content or ""
                    for tc in delta.tool_calls or []:
                        c = calls.setdefault(tc.index, {"id": "", "name": "", "arguments": ""})
                        c["id"] = tc.id or c["id"]
                        c["name"] += tc.function.name or ""
                        c["arguments"] += tc.function.arguments or ""
            tool_calls = [
                {"id": c["id"], "type": "function", "function": {"name": c["name"], "arguments": c["arguments"]}}
                for c in calls.values()
            ]
        else:
            message = client.chat.completions.create(model="demo", messages=messages, tools=[TOOL]).choices[0].message
            content = message.content or ""
            tool_calls = [tc.model_dump() for tc in message.tool_calls or []]
        if not tool_calls:
            return content, weather.runs
        messages.append({"role": "assistant", "content": None, "tool_calls": tool_calls})
        for tc in tool_calls:
            result = weather(**json.loads(tc["function"]["arguments"]))
            messages.append({"role": "tool", "tool_call_id": tc["id"], "content": result})
    raise RuntimeError("no final answer after 10 rounds")


def run_langchain(base: str) -> Tuple[str, int]:
    from langchain_core.messages import HumanMessage, ToolMessage
    from langchain_core.tools import tool
    from langchain_openai import ChatOpenAI

    weather = Weather()

    @tool
    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    llm = ChatOpenAI(model="demo", base_url=base, api_key="unused").bind_tools([get_weather])
    messages: List = [HumanMessage(QUERY)]
    for _ in range(10):
        reply = llm.invoke(messages)
        messages.append(reply)
        if not reply.tool_calls:
            return str(reply.content), weather.runs
        for tc in reply.tool_calls:
            messages.append(ToolMessage(get_weather.invoke(tc["args"]), tool_call_id=tc["id"]))
    raise RuntimeError("no final answer after 10 rounds")


def run_agents_sdk(base: str, chat_completions: bool) -> Tuple[str, int]:
    from agents import (
        Agent,
        OpenAIChatCompletionsModel,
        OpenAIResponsesModel,
        Runner,
        function_tool,
        set_tracing_disabled,
    )
    from openai import AsyncOpenAI

    set_tracing_disabled(True)
    weather = Weather()

    @function_tool
    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    client = AsyncOpenAI(base_url=base, api_key="unused")
    kind = OpenAIChatCompletionsModel if chat_completions else OpenAIResponsesModel
    agent = Agent(
        name="weather",
        instructions="Answer with the tools.",
        tools=[get_weather],
        model=kind(model="demo", openai_client=client),
    )
    result = Runner.run_sync(agent, QUERY)
    return str(result.final_output), weather.runs


def run_pydantic_ai(base: str) -> Tuple[str, int]:
    from pydantic_ai import Agent
    from pydantic_ai.models.openai import OpenAIChatModel
    from pydantic_ai.providers.openai import OpenAIProvider

    weather = Weather()
    model = OpenAIChatModel("demo", provider=OpenAIProvider(base_url=base, api_key="unused"))
    agent = Agent(model)

    @agent.tool_plain
    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    return str(agent.run_sync(QUERY).output), weather.runs


def run_llama_index(base: str) -> Tuple[str, int]:
    from llama_index.core.agent.workflow import FunctionAgent
    from llama_index.core.tools import FunctionTool
    from llama_index.llms.openai_like import OpenAILike

    weather = Weather()

    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    llm = OpenAILike(
        model="demo",
        api_base=base,
        api_key="unused",
        is_chat_model=True,
        is_function_calling_model=True,
        context_window=4096,
    )
    agent = FunctionAgent(tools=[FunctionTool.from_defaults(get_weather)], llm=llm)

    async def go() -> str:
        return str(await agent.run(QUERY))

    return asyncio.run(go()), weather.runs


# (name, modules imported before the run is timed, run)
FRAMEWORKS: List[Tuple[str, Tuple[str, ...], Callable[[str], Tuple[str, int]]]] = [
    ("openai SDK", ("openai",), lambda b: run_openai(b, False)),
    ("openai SDK, streaming", ("openai",), lambda b: run_openai(b, True)),
    ("LangChain ChatOpenAI.bind_tools", ("langchain_openai", "langchain_core.tools"), run_langchain),
    ("Agents SDK, default model (Responses API)", ("agents",), lambda b: run_agents_sdk(b, False)),
    ("Agents SDK, OpenAIChatCompletionsModel", ("agents",), lambda b: run_agents_sdk(b, True)),
    ("pydantic-ai OpenAIChatModel", ("pydantic_ai.models.openai",), run_pydantic_ai),
    (
        "llama-index OpenAILike + FunctionAgent",
        ("llama_index.core.agent.workflow", "llama_index.llms.openai_like"),
        run_llama_index,
    ),
]


def frameworks_table(base: str) -> None:
    import importlib

    print("| framework | finishes | tool ran | final answer | time of the run |")
    print("|---|---|---|---|---|")
    for name, modules, run in FRAMEWORKS:
        start = time.perf_counter()
        try:
            for module in modules:
                importlib.import_module(module)
            start = time.perf_counter()
            answer, runs = run(base)
            finished = "yes"
        except ImportError as e:
            print(f"| {name} | not installed ({e.name}) | | | |")
            continue
        except Exception as e:  # the table reports every failure
            answer, runs, finished = f"{type(e).__name__}: {str(e)[:80]}", -1, "no"
        ms = (time.perf_counter() - start) * 1000
        ran = "" if runs < 0 else f"{runs}x"
        print(f"| {name} | {finished} | {ran} | {' '.join(answer.split())[:60]!r} | {ms:.0f} ms |")


# ---------------------------------------------------------------------------
# Latency: in process against through the server


def pct(values: List[float], q: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def start_nagle_server(model: str) -> Tuple[subprocess.Popen, int]:
    """The same application on a listening socket made without the TCP protocol number: asyncio
    then leaves Nagle's algorithm on for its connections (as `serve` did before it passed proto)."""
    code = (
        "import socket, sys, uvicorn, tovrel\n"
        "from tovrel.server import create_app\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
        "s.bind(('127.0.0.1', 0)); s.listen(64)\n"
        "print(s.getsockname()[1], file=sys.stderr, flush=True)\n"
        f"app = create_app(tovrel.load({model!r}), 'demo')\n"
        "uvicorn.Server(uvicorn.Config(app, log_level='warning')).run(sockets=[s])\n"
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE, text=True)
    assert proc.stderr is not None
    return proc, int(proc.stderr.readline())


def cpu_table(base: str, model_name: str, pid: int, n: int) -> None:
    """CPU time per request: the server process's (plain and streamed) against Model.call's in
    this process; unlike wall time, it hardly moves when other work shares the machine."""
    import http.client

    import tovrel

    port = int(base.rsplit(":", 1)[1].split("/")[0])
    body = {"model": "demo", "messages": [{"role": "user", "content": QUERY}], "tools": [TOOL]}
    tick = os.sysconf("SC_CLK_TCK")

    def server_cpu() -> float:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick

    conn = http.client.HTTPConnection("127.0.0.1", port)
    rows = []
    for stream in (False, True):
        data = json.dumps({**body, "stream": stream}).encode()
        for i in range(n + 5):
            if i == 5:
                start = server_cpu()
            conn.request("POST", "/v1/chat/completions", data, {"Content-Type": "application/json"})
            conn.getresponse().read()
        rows.append((f"server process, {'streamed' if stream else 'plain'}", (server_cpu() - start) / n))
    model = tovrel.load(model_name)
    model.call(QUERY, [TOOL])
    t0 = time.process_time()
    for _ in range(n):
        model.call(QUERY, [TOOL])
    rows.append(("in process: Model.call", (time.process_time() - t0) / n))
    from openai import OpenAI

    t0 = time.process_time()
    for _ in range(20):
        OpenAI(base_url=base, api_key="unused").close()
    rows.append(
        (
            "making an openai client (its HTTP client loads the CA bundle, even for http://)",
            (time.process_time() - t0) / 20,
        )
    )
    print(f"| CPU time per request (n={n}) | ms |")
    print("|---|---|")
    for name, seconds in rows:
        print(f"| {name} | {seconds * 1000:.1f} |")


def latency_table(base: str, model_name: str, n: int, log: List[str]) -> None:
    import http.client

    import tovrel
    from openai import OpenAI

    model = tovrel.load(model_name)
    port = int(base.rsplit(":", 1)[1].split("/")[0])
    body = {"model": "demo", "messages": [{"role": "user", "content": QUERY}], "tools": [TOOL]}
    data = json.dumps(body).encode()
    streamed_data = json.dumps({**body, "stream": True}).encode()
    headers = {"Content-Type": "application/json"}

    def in_process() -> Tuple[float, float]:
        t0 = time.perf_counter()
        first: List[float] = []
        model.call(QUERY, [TOOL], on_token=lambda i, p: first or first.append(time.perf_counter()))
        t1 = time.perf_counter()
        return (first[0] if first else t1) - t0, t1 - t0

    def raw(conn: "http.client.HTTPConnection", payload: bytes, stream: bool) -> Tuple[float, float]:
        """First byte: the status line (plain) or the first tool-call chunk (streamed)."""
        t0 = time.perf_counter()
        conn.request("POST", "/v1/chat/completions", payload, headers)
        r = conn.getresponse()
        first = time.perf_counter()
        if stream:
            first = 0.0
            while True:
                line = r.readline()
                if not line:
                    break
                if not first and b'"tool_calls"' in line:
                    first = time.perf_counter()
        else:
            r.read()
        return first - t0, time.perf_counter() - t0

    kept = http.client.HTTPConnection("127.0.0.1", port)
    nagle_proc, nagle_port = start_nagle_server(model_name)
    nagle = http.client.HTTPConnection("127.0.0.1", nagle_port)
    client = OpenAI(base_url=base, api_key="unused", max_retries=0)

    def sdk() -> Tuple[float, float]:
        t0 = time.perf_counter()
        client.chat.completions.create(**body)
        t = time.perf_counter() - t0
        return t, t

    def sdk_stream() -> Tuple[float, float]:
        t0 = time.perf_counter()
        first = 0.0
        with client.chat.completions.create(**body, stream=True) as s:
            for chunk in s:
                if not first and chunk.choices and chunk.choices[0].delta.tool_calls:
                    first = time.perf_counter()
        return first - t0, time.perf_counter() - t0

    def sdk_new_client() -> Tuple[float, float]:
        t0 = time.perf_counter()
        with OpenAI(base_url=base, api_key="unused", max_retries=0) as c:
            c.chat.completions.create(**body)
        t = time.perf_counter() - t0
        return t, t

    def new_connection() -> Tuple[float, float]:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        try:
            return raw(conn, data, False)
        finally:
            conn.close()

    paths: List[Tuple[str, Callable[[], Tuple[float, float]], bool]] = [
        ("in process: Model.call (first byte: first token)", in_process, False),
        ("server, plain, kept-alive connection (http.client)", lambda: raw(kept, data, False), True),
        ("server, streamed, kept-alive connection (http.client)", lambda: raw(kept, streamed_data, True), True),
        ("server, plain, openai SDK, one client", sdk, True),
        ("server, streamed, openai SDK, one client", sdk_stream, True),
        ("server, plain, a new TCP connection per request", new_connection, True),
        ("server, plain, a new openai SDK client per request", sdk_new_client, True),
        ("server with Nagle's algorithm on, plain, kept-alive", lambda: raw(nagle, data, False), False),
        ("server with Nagle's algorithm on, streamed, kept-alive", lambda: raw(nagle, streamed_data, True), False),
    ]
    try:
        for _, fn, _ in paths:
            fn()  # warm up: imports, connections, caches
        samples: Dict[str, List[Tuple[float, float]]] = {name: [] for name, _, _ in paths}
        handled: Dict[str, List[float]] = {name: [] for name, _, _ in paths}
        for _ in range(n):  # interleaved, so that a busy moment of the machine is shared by every path
            for name, fn, logged in paths:
                mark = len(log)
                samples[name].append(fn())
                if logged:
                    time.sleep(0.002)  # the log line is written after the last byte
                    for line in log[mark:]:
                        m = re.search(r"\((\d+) ms\)$", line.strip())
                        if m:
                            handled[name].append(float(m.group(1)))
        # Back to back on one connection, each request right after the last: a delayed
        # acknowledgement shows here even for plain responses when Nagle's algorithm is on.
        for name, conn in [
            ("server, plain, kept-alive, back to back", kept),
            ("server with Nagle's algorithm on, plain, kept-alive, back to back", nagle),
        ]:
            samples[name] = [raw(conn, data, False) for _ in range(n)]
            handled[name] = []
            paths.append((name, lambda: (0.0, 0.0), False))
    finally:
        nagle_proc.terminate()
        nagle_proc.wait(timeout=10)
    print(f"| path (n={n}) | first byte median | total median | total p90 | server's own time, median |")
    print("|---|---|---|---|---|")
    for name, _, _ in paths:
        first = [a * 1000 for a, _ in samples[name]]
        total = [b * 1000 for _, b in samples[name]]
        own = f"{statistics.median(handled[name]):.0f} ms" if handled[name] else ""
        print(
            f"| {name} | {statistics.median(first):.1f} ms | {statistics.median(total):.1f} ms "
            f"| {pct(total, 0.9):.1f} ms | {own} |"
        )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", default="demo")
    ap.add_argument("-n", type=int, default=30, help="timed requests per path")
    ap.add_argument("--skip-frameworks", action="store_true")
    args = ap.parse_args()
    os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
    proc, base, log = start_server(args.model)
    try:
        if not args.skip_frameworks:
            frameworks_table(base)
            print()
        latency_table(base, args.model, args.n, log)
        print()
        cpu_table(base, args.model, proc.pid, max(args.n, 100))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
