"""The command line: on a small exported model, on the demo model, and on bad input."""
import json
import os
import socket
import subprocess
import sys

import pytest

import tovrel
import tovrel.model
from tovrel.toolkit import text_rules as T
from tovrel.__main__ import main
from tovrel.toolkit.demo_data import demo_tools_json


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    torch = pytest.importorskip("torch")
    torch.set_num_threads(1)
    from tovrel.toolkit.export import export_model
    from tovrel.toolkit.reference import Config, Reference
    d = tmp_path_factory.mktemp("cli")
    vocab = T.char_vocab(['{"', 'name', '":"', '","', 'arguments', '":{"', '"}}'])
    torch.manual_seed(1)
    cfg = Config(d_model=32, num_heads=2, num_kv_heads=1, num_encoder_layers=1, num_decoder_layers=1,
                 vocab_size=T.Tokenizer(vocab).piece_count, max_enc_len=64, max_dec_len=8, ffn_dim=48,
                 activation="swiglu", no_feedforward=False,
                 contrastive_hidden=16, contrastive_dim=8)
    m = Reference(cfg)
    export_model(m, d / "model.safetensors", vocab, d / "vocab.txt")
    (d / "tools.json").write_text(demo_tools_json())
    return d, m


def test_run_stream_retrieve_tokenize(model_dir, capsys):
    d, _ = model_dir
    q = "remind me to call Anna at 5pm"
    with pytest.warns(tovrel.ToolsDroppedWarning):  # 64 input ids: no whole tool fits beside the query
        call = tovrel.load(d).call(q, demo_tools_json())
    printed = "no call" if call is None else call.text
    assert main(["run", q, "--model", str(d)]) == 0
    assert capsys.readouterr().out == printed + "\n"
    assert main(["run", q, "--model", str(d), "--stream"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == printed
    assert main(["retrieve", q, "--model", str(d), "--top-k", "2"]) == 0
    rows = [r.split("\t") for r in capsys.readouterr().out.splitlines()]
    names = [json.loads(demo_tools_json())[i].get("name") for i in range(3)]
    assert len(rows) == 2 and all(len(r) == 4 for r in rows)
    assert float(rows[0][1]) >= float(rows[1][1])
    assert rows[0][2] in names + ["sendMessage"]
    assert main(["tokenize", "call Anna", "--model", str(d)]) == 0
    ids = capsys.readouterr().out.splitlines()[0].split()
    assert [int(i) for i in ids] == T.Tokenizer.from_file(d / "vocab.txt").encode_text("call Anna")


def test_inspect_reports_configuration_and_missing_tensors(model_dir, tmp_path, capsys):
    from tovrel.toolkit.export import state_tensors
    from tovrel.toolkit.weights import write_container
    d, m = model_dir
    assert main(["inspect", "--model", str(d)]) == 0
    out = capsys.readouterr().out
    assert "d_model              32" in out and "warnings: none" in out and "contrastive head: present" in out
    kept = [t for t in state_tensors(m.state_dict()) if t[0] != "decoder.0.cross_attn.wk"]
    write_container(tmp_path / "w.safetensors", kept, m.cfg.metadata())
    assert main(["inspect", "--weights", str(tmp_path / "w.safetensors")]) == 0
    out = capsys.readouterr().out
    assert "missing tensor decoder.0.cross_attn.wk (loads as zeros)" in out


def _cli(*args, **kw):
    return subprocess.run([sys.executable, "-m", "tovrel", *args], capture_output=True, timeout=300, **kw)


def test_run_on_the_demo_model():
    r = _cli("run", "remind me to call Anna at 5pm")
    assert r.returncode == 0 and r.stderr == b""
    assert json.loads(r.stdout) == {"name": "createReminder", "arguments": {"text": "call Anna", "time": "5pm"}}
    r = _cli("run", "remind me to call Anna at 5pm", "--tool-choice", "none")
    assert (r.returncode, r.stdout) == (0, b"no call\n")
    r = _cli("run", "remind me to call Anna at 5pm", "--tool-choice", "get_weather")
    assert r.returncode == 0 and json.loads(r.stdout)["name"] == "get_weather"
    # streamed pieces show the caller's tool name, as the final line does
    r = _cli("run", "remind me to call Anna at 5pm", "--stream")
    streamed, final = r.stdout.decode().splitlines()
    assert streamed == final and json.loads(final)["name"] == "createReminder"
    # a tools file longer than the model's input: whole tools are kept, and one line says which were dropped
    all_tools = os.path.join(tovrel.model.model_folder("demo"), "all_tools.json")
    r = _cli("run", "what's the weather in Oslo", "--tools", all_tools)
    err = r.stderr.decode()
    assert r.returncode == 0 and json.loads(r.stdout)["name"] == "get_weather"
    assert err.count("\n") == 1 and err.startswith("python -m tovrel: warning: the tools take ")
    assert "get_weather" not in err.split("dropped", 1)[1]


def test_run_says_when_the_call_breaks_its_schema(tmp_path):
    tools = tmp_path / "tools.json"
    tools.write_text(json.dumps([{"name": "get_weather", "parameters": {
        "type": "object", "properties": {"city": {"type": "string", "not": {}}}, "required": ["city"]}}]))
    r = _cli("run", "what's the weather in Oslo", "--tools", str(tools))
    assert r.returncode == 0 and json.loads(r.stdout)["name"] == "get_weather"
    assert r.stderr.decode() == (
        "python -m tovrel: warning: the call of get_weather does not fit its schema: arguments/city: not\n")


def test_inspect_needs_neither_numpy_nor_torch():
    code = ("import sys; sys.modules['numpy'] = sys.modules['torch'] = None; "
            "from tovrel.__main__ import main; sys.exit(main(['inspect']))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    assert "configuration:" in out and "warnings: none" in out and "vocabulary:" in out


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    (d / "not_json.json").write_text('[{"name": "get_weather",')
    (d / "latin1.json").write_bytes('[{"name": "café"}]'.encode("latin-1"))
    (d / "no_tool.json").write_text("[{}]")
    (d / "not_a_container.safetensors").write_bytes(b"\x10\x00\x00\x00\x00\x00\x00\x00{not a header}")
    (d / "empty_dir").mkdir()
    (d / "broken").mkdir()
    (d / "broken" / "model.safetensors").write_bytes(b"\x00" * 8)
    (d / "broken" / "vocab.txt").write_text("a\n")
    return d


@pytest.fixture(scope="module")
def busy_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        yield s.getsockname()[1]


@pytest.mark.parametrize("args, status, words", [
    (["run", "q", "--model", "{d}/missing"], 1, "no model folder: {d}/missing"),
    (["run", "q", "--model", "{d}/empty_dir"], 1, "not a model folder"),
    (["run", "q", "--model", "{d}/broken"], 1, "cannot load"),
    (["run", "q", "--tools", "{d}/not_json.json"], 1, "is not valid JSON"),
    (["run", "q", "--tools", "{d}/latin1.json"], 1, "is not UTF-8 text"),
    (["run", "q", "--tools", "{d}/missing.json"], 1, "no tools file"),
    (["run", b"caf\xe9"], 2, "argument is not valid UTF-8"),
    (["run", "q", "--tool-choice", "no_such_tool"], 1, "no_such_tool"),
    (["run", "weather please", "--no-strict", "--model", "general", "--tools", "{d}/no_tool.json"], 1,
     "no valid tool call"),
    (["retrieve", "q", "--tools", "{d}/not_json.json"], 1, "is not valid JSON"),
    (["retrieve", "q", "--top-k", "-1"], 1, "--top-k must be at least 0, not -1"),
    (["tokenize", "q", "--model", "{d}/missing"], 1, "no model folder"),
    (["inspect", "--weights", "{d}/not_a_container.safetensors"], 1, "is not a weights container"),
    (["inspect", "--weights", "{d}/missing.safetensors"], 1, "no such file"),
    (["inspect", "--model", "{d}/broken", "--vocab", "{d}/missing.txt"], 1, "no such file"),
    (["serve", "--port", "eighty"], 2, "invalid int value"),
    (["serve", "--port", "{busy_port}"], 1, "cannot listen on 127.0.0.1:"),
    (["run"], 2, "required: query"),
    (["run", " "], 1, "the query is empty"),
    (["serve", "--max-body-bytes", "0"], 1, "--max-body-bytes must be at least 1"),
    (["serve", "--body-timeout", "0"], 1, "--body-timeout must be above 0"),
    (["serve", "--max-batch", "0"], 1, "--max-batch must be between 1 and 65536"),
    (["serve", "--max-batch", "65537"], 1, "--max-batch must be between 1 and 65536"),
    (["serve", "--max-queue", "-1"], 1, "--max-queue must be at least 0"),
    (["run", "q", "--threads", "0"], 1, "--threads must be between 1 and 256, not 0"),
    (["frobnicate"], 2, "invalid choice"),
])
def test_bad_input_is_one_error_line(bad_files, busy_port, args, status, words):
    args = [a.replace("{d}", str(bad_files)).replace("{busy_port}", str(busy_port)) if isinstance(a, str) else a
            for a in args]
    r = _cli(*args)
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == status and r.stdout == b""
    assert err.count("\n") == 1 and err.startswith("python -m tovrel: error: ")
    assert words.replace("{d}", str(bad_files)) in err


def test_bundled_models_by_name(tmp_path, monkeypatch):
    """A bundled model's name finds it from anywhere; a folder of that name in the working
    folder wins over it; any other text stays a path."""
    from tovrel.bundled import BUNDLED, DEFAULT_MODEL, resolve_model

    for name in BUNDLED:
        folder = resolve_model(name)
        assert os.path.basename(folder) == name and os.path.isfile(os.path.join(folder, "model.safetensors"))
    assert os.path.basename(resolve_model(None)) == DEFAULT_MODEL
    monkeypatch.chdir(tmp_path)
    assert os.path.basename(resolve_model("demo")) == "demo"   # still found from elsewhere
    (tmp_path / "demo").mkdir()
    assert resolve_model("demo") == "demo"
    r = _cli("run", "q", "--model", "demo")
    assert r.returncode == 1 and b"not a model folder: demo" in r.stderr
    assert resolve_model("general2") == "general2"
