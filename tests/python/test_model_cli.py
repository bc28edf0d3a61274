"""The command line on a small exported model."""
import json

import pytest

torch = pytest.importorskip("torch")
tovrel_native = pytest.importorskip("tovrel_native")
torch.set_num_threads(1)

from tovrel import text as T  # noqa: E402
from tovrel.__main__ import main  # noqa: E402
from tovrel.data import demo_tools_json  # noqa: E402
from tovrel.export import export_model, state_tensors  # noqa: E402
from tovrel.reference import Config, Reference  # noqa: E402
from tovrel.weights import write_container  # noqa: E402


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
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
    engine = tovrel_native.TovrelEngine.load(str(d / "model.safetensors"), str(d / "vocab.txt"))
    q = "remind me to call Anna at 5pm"
    assert main(["run", q, "--model", str(d)]) == 0
    out = capsys.readouterr().out
    assert out == engine.run(q, demo_tools_json()) + "\n"
    assert main(["run", q, "--model", str(d), "--stream"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == engine.run(q, demo_tools_json())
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
    d, m = model_dir
    assert main(["inspect", "--model", str(d)]) == 0
    out = capsys.readouterr().out
    assert "d_model              32" in out and "warnings: none" in out and "contrastive head: present" in out
    kept = [t for t in state_tensors(m.state_dict()) if t[0] != "decoder.0.cross_attn.wk"]
    write_container(tmp_path / "w.safetensors", kept, m.cfg.metadata())
    assert main(["inspect", "--weights", str(tmp_path / "w.safetensors")]) == 0
    out = capsys.readouterr().out
    assert "missing tensor decoder.0.cross_attn.wk (loads as zeros)" in out
