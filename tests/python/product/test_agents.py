"""Agent frameworks run whole agents against the server, as their documentation says to point them at an
OpenAI-compatible endpoint: each must finish with the tool's result as its answer, having run the tool once."""
import asyncio
import json

import pytest

pytest.importorskip("openai")
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")  # the frameworks' own

QUERY = "what's the weather in Oslo"
ANSWER = "sunny and 21 C in Oslo"


class Weather:
    def __init__(self):
        self.cities = []

    def __call__(self, city: str) -> str:
        self.cities.append(city)
        return f"sunny and 21 C in {city}"


@pytest.mark.parametrize("stream", [False, True])
def test_openai_sdk_agent_loop(client, stream):
    tool = {"type": "function", "function": {
        "name": "get_weather", "description": "Get the weather forecast for a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}
    weather = Weather()
    messages = [{"role": "system", "content": "Use the tools."}, {"role": "user", "content": QUERY}]
    for _ in range(3):
        if stream:
            calls, content = {}, ""
            with client.chat.completions.create(model="demo", messages=messages, tools=[tool], stream=True) as s:
                for chunk in s:
                    delta = chunk.choices[0].delta
                    content += delta.content or ""
                    for tc in delta.tool_calls or []:
                        c = calls.setdefault(tc.index, {"id": tc.id, "name": "", "arguments": ""})
                        c["name"] += tc.function.name or ""
                        c["arguments"] += tc.function.arguments or ""
            tool_calls = [{"id": c["id"], "type": "function",
                           "function": {"name": c["name"], "arguments": c["arguments"]}} for c in calls.values()]
        else:
            message = client.chat.completions.create(model="demo", messages=messages, tools=[tool]).choices[0].message
            content, tool_calls = message.content, [tc.model_dump() for tc in message.tool_calls or []]
        if not tool_calls:
            break
        messages.append({"role": "assistant", "content": None, "tool_calls": tool_calls})
        for tc in tool_calls:
            result = weather(**json.loads(tc["function"]["arguments"]))
            messages.append({"role": "tool", "tool_call_id": tc["id"], "content": result})
    assert (content, weather.cities) == (ANSWER, ["Oslo"])


def test_langchain_bind_tools_loop_and_structured_output(server):
    pytest.importorskip("langchain_openai")
    from langchain_core.messages import HumanMessage, ToolMessage
    from langchain_core.tools import tool
    from langchain_openai import ChatOpenAI
    from pydantic import BaseModel

    weather = Weather()

    @tool
    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    chat = ChatOpenAI(model="demo", base_url=server.base, api_key="unused", max_retries=0)
    llm = chat.bind_tools([get_weather])
    messages = [HumanMessage(QUERY)]
    for _ in range(3):
        reply = llm.invoke(messages)
        messages.append(reply)
        if not reply.tool_calls:
            break
        for tc in reply.tool_calls:
            messages.append(ToolMessage(get_weather.invoke(tc["args"]), tool_call_id=tc["id"]))
    assert (reply.content, weather.cities) == (ANSWER, ["Oslo"])
    assert reply.usage_metadata["input_tokens"] == 0  # answered from the results: the model did not run

    class Forecast(BaseModel):
        city: str
        days: int

    forecast = chat.with_structured_output(Forecast).invoke("weather in Oslo for 3 days")
    assert isinstance(forecast, Forecast) and forecast.city


def test_agents_sdk_with_both_model_classes(server):
    pytest.importorskip("agents")
    from agents import Agent, OpenAIChatCompletionsModel, OpenAIResponsesModel, Runner, function_tool
    from agents import set_tracing_disabled
    from openai import AsyncOpenAI

    set_tracing_disabled(True)

    def agent(kind, weather):
        @function_tool
        def get_weather(city: str) -> str:
            """Get the weather forecast for a city."""
            return weather(city)

        client = AsyncOpenAI(base_url=server.base, api_key="unused", max_retries=0)
        return Agent(name="weather", instructions="Answer with the tools.", tools=[get_weather],
                     model=kind(model="demo", openai_client=client))

    async def streamed(weather):
        run = Runner.run_streamed(agent(kind, weather), QUERY, max_turns=3)
        async for _ in run.stream_events():
            pass
        return run.final_output

    for kind in (OpenAIResponsesModel, OpenAIChatCompletionsModel):
        weather = Weather()
        result = Runner.run_sync(agent(kind, weather), QUERY, max_turns=3)
        assert (result.final_output, weather.cities) == (ANSWER, ["Oslo"]), kind.__name__
        weather = Weather()
        assert (asyncio.run(streamed(weather)), weather.cities) == (ANSWER, ["Oslo"]), kind.__name__


def test_pydantic_ai_agent(server):
    pytest.importorskip("pydantic_ai")
    from pydantic_ai import Agent
    from pydantic_ai.models.openai import OpenAIChatModel
    from pydantic_ai.providers.openai import OpenAIProvider

    weather = Weather()
    agent = Agent(OpenAIChatModel("demo", provider=OpenAIProvider(base_url=server.base, api_key="unused")))

    @agent.tool_plain
    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    result = agent.run_sync(QUERY)
    assert (result.output, weather.cities) == (ANSWER, ["Oslo"])
    assert result.usage.requests == 2


def test_llama_index_function_agent(server):
    pytest.importorskip("llama_index.llms.openai_like")
    from llama_index.core.agent.workflow import FunctionAgent
    from llama_index.core.tools import FunctionTool
    from llama_index.llms.openai_like import OpenAILike

    weather = Weather()

    def get_weather(city: str) -> str:
        """Get the weather forecast for a city."""
        return weather(city)

    llm = OpenAILike(model="demo", api_base=server.base, api_key="unused", is_chat_model=True,
                     is_function_calling_model=True, context_window=4096, max_retries=0)
    agent = FunctionAgent(tools=[FunctionTool.from_defaults(get_weather)], llm=llm)

    async def run():
        return str(await agent.run(QUERY))

    assert (asyncio.run(run()), weather.cities) == (ANSWER, ["Oslo"])
