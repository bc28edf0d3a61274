"""fit: a model for one set of tools. Bad inputs are one clear error line; a short fit
on a tiny model writes a folder that loads and answers, and running it again resumes."""
import json
import os

import pytest

torch = pytest.importorskip("torch")

import tovrel  # noqa: E402
from tovrel.__main__ import main  # noqa: E402

TOOLS = [
    {"name": "water_plant", "description": "Water one plant in the greenhouse.",
     "parameters": {"type": "object", "properties": {"plant": {"type": "string", "description": "Plant name"},
                                                     "litres": {"type": "number"}},
                    "required": ["plant"]}},
    {"name": "setMistTimer", "description": "Set how often the misting system runs.",
     "parameters": {"type": "object", "properties": {"every_minutes": {"type": "integer", "minimum": 5}},
                    "required": ["every_minutes"]}},
]


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    """A small random model with the bundled vocabulary (fits start from a model folder)."""
    from tovrel.bundled import find_model
    from tovrel.toolkit import text_rules as T
    from tovrel.toolkit.export import export_model
    from tovrel.toolkit.reference import Config, Reference

    d = tmp_path_factory.mktemp("tiny")
    vocab = open(os.path.join(find_model("general"), "vocab.txt"), encoding="utf-8").read()
    torch.manual_seed(3)
    cfg = Config(d_model=32, num_heads=2, num_kv_heads=1, num_encoder_layers=1, num_decoder_layers=1,
                 vocab_size=T.Tokenizer(vocab).piece_count, max_enc_len=384, max_dec_len=48, ffn_dim=48,
                 activation="swiglu", no_feedforward=False, contrastive_hidden=32, contrastive_dim=64)
    export_model(Reference(cfg), d / "model.safetensors", vocab, d / "vocab.txt")
    return d


@pytest.fixture
def tools_file(tmp_path):
    p = tmp_path / "tools.json"
    p.write_text(json.dumps(TOOLS))
    return p


def _write(path, lines):
    path.write_text("".join(json.dumps(x) + "\n" if not isinstance(x, str) else x + "\n" for x in lines))
    return path


@pytest.mark.parametrize("case, needle", [
    ("no tools file", "nope.json"),
    ("tools not JSON", "tools"),
    ("unknown tool in examples", "line 2"),
    ("argument not in schema", "line 1"),
    ("out is not a fit folder", "not a fit"),
    ("minutes not positive", "--minutes"),
])
def test_bad_inputs_are_one_error_line(case, needle, tmp_path, tools_file, tiny_model, capsys):
    args = ["fit", "--tools", str(tools_file), "--out", str(tmp_path / "out"), "--from", str(tiny_model),
            "--minutes", "0.05", "--processes", "1"]
    if case == "no tools file":
        args[2] = str(tmp_path / "nope.json")
    elif case == "tools not JSON":
        tools_file.write_text("[{")
    elif case == "unknown tool in examples":
        ex = _write(tmp_path / "ex.jsonl", [{"query": "water the fern", "call": {"name": "water_plant",
                                                                                "arguments": {"plant": "fern"}}},
                                            {"query": "feed the cat", "call": {"name": "feed_cat", "arguments": {}}}])
        args += ["--examples", str(ex)]
    elif case == "argument not in schema":
        ex = _write(tmp_path / "ex.jsonl", [{"query": "mist every 2 minutes",
                                             "call": {"name": "setMistTimer", "arguments": {"every_minutes": 2}}}])
        args += ["--examples", str(ex)]
    elif case == "out is not a fit folder":
        (tmp_path / "out").mkdir()
        (tmp_path / "out" / "notes.txt").write_text("mine")
    elif case == "minutes not positive":
        args[args.index("0.05")] = "0"
    with pytest.raises(SystemExit) as exit_info:
        main(args)
    err = capsys.readouterr().err.strip().splitlines()
    assert exit_info.value.code != 0 and len(err) == 1, err
    assert err[0].startswith("python -m tovrel fit: error: ") and needle in err[0], err


def test_fit_writes_a_model_folder_that_answers_and_resumes(tmp_path, tools_file, tiny_model, capsys):
    out = tmp_path / "greenhouse"
    ex = _write(tmp_path / "ex.jsonl", [
        {"query": "give the basil 0.5 litres", "call": {"name": "water_plant", "arguments": {"plant": "basil",
                                                                                            "litres": 0.5}}},
        {"query": "mist every 20 minutes", "call": {"name": "setMistTimer", "arguments": {"every_minutes": 20}}},
        {"query": "how tall do sunflowers grow?", "call": None}])
    args = ["fit", "--tools", str(tools_file), "--out", str(out), "--examples", str(ex), "--from", str(tiny_model),
            "--minutes", "0.1", "--processes", "1"]
    assert main(args) == 0
    assert "wrote" in capsys.readouterr().out
    for name in ("model.safetensors", "vocab.txt", "tools.json", "README.md"):
        assert (out / name).is_file(), name
    assert json.loads((out / "tools.json").read_text()) == TOOLS
    card = (out / "README.md").read_text()
    assert "water_plant" in card and "held-out" in card
    model = tovrel.load(out)
    call = model.call("water the fern", str(out / "tools.json") and (out / "tools.json").read_text(),
                      tool_choice="required")
    assert call is not None and call.name in ("water_plant", "setMistTimer")
    steps = json.loads((out / ".fit" / "result.json").read_text())["best"]["step"]
    assert main(args[:-4] + ["--minutes", "0.2", "--processes", "1"]) == 0
    log = (out / ".fit" / "train.log").read_text()
    assert "resuming from step" in log
    assert json.loads((out / ".fit" / "result.json").read_text())["best"]["step"] >= steps
