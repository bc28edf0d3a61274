"""Training runs are reproducible: a replayed schedule gives the same weights, resuming
from a checkpoint continues the same run, and --init starts from an earlier run's weights."""
import os

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sentencepiece")

from tovrel.toolkit import train  # noqa: E402

TINY = ["--seed", "4", "--d-model", "32", "--heads", "2", "--kv-heads", "1", "--enc-layers", "1",
        "--dec-layers", "1", "--ffn", "64", "--batch", "4", "--max-enc", "128", "--max-dec", "64",
        "--vocab-pieces", "300", "--vocab-examples", "300", "--eval-size", "2", "--eval-every", "1000",
        "--threads", "1"]


def weights(run):
    with open(os.path.join(run, "model.safetensors"), "rb") as f:
        return f.read()


def write_schedule(path, rows):
    with open(path, "w") as f:
        f.write("step\tlr\tqat\n")
        for i, (lr, qat) in enumerate(rows):
            f.write(f"{i}\t{lr!r}\t{qat}\n")


def test_replay_resume_and_init(tmp_path):
    a, b, c, d = (str(tmp_path / n) for n in "abcd")
    assert train.main(["--out", a, "--steps", "6", "--variety", "2"] + TINY) == 0
    sched = os.path.join(a, "schedule.tsv")
    with open(sched) as f:
        rows = [ln.split("\t") for ln in f.read().splitlines()[1:]]
    assert len(rows) == 6 and rows[-1][2] == "1" and rows[0][2] == "0"   # ends quantisation-aware

    # the recorded schedule rebuilds the run byte for byte
    assert train.main(["--out", b, "--replay", sched, "--variety", "2"] + TINY) == 0
    assert weights(b) == weights(a)

    # stopping after three steps and resuming continues the same run
    first = str(tmp_path / "first.tsv")
    write_schedule(first, [(float(r[1]), int(r[2])) for r in rows[:3]])
    assert train.main(["--out", c, "--replay", first, "--variety", "2"] + TINY) == 0
    assert weights(c) != weights(a)
    assert train.main(["--out", c, "--resume", "--replay", sched] + TINY) == 0
    assert weights(c) == weights(a)

    # --init takes the earlier run's weights, vocabulary and shape: a step at learning
    # rate 0 leaves them as they were, whatever shape arguments are given
    zero = str(tmp_path / "zero.tsv")
    write_schedule(zero, [(0.0, 1)])
    assert train.main(["--out", d, "--init", os.path.join(a, "checkpoint.pt"), "--replay", zero,
                       "--d-model", "64", "--variety", "1", "--threads", "1", "--eval-size", "2"]) == 0
    assert weights(d) == weights(a)
    with open(os.path.join(a, "vocab.txt"), "rb") as f1, open(os.path.join(d, "vocab.txt"), "rb") as f2:
        assert f1.read() == f2.read()


def test_init_adds_layers_that_start_as_the_identity(tmp_path):
    tovrel_native = pytest.importorskip("tovrel_native")
    from tovrel.toolkit import demo_data as D
    from tovrel.toolkit.reference import Reference

    a, g = str(tmp_path / "a"), str(tmp_path / "g")
    assert train.main(["--out", a, "--steps", "4"] + TINY) == 0
    zero = str(tmp_path / "zero.tsv")
    write_schedule(zero, [(0.0, 1)])
    assert train.main(["--out", g, "--init", os.path.join(a, "checkpoint.pt"), "--replay", zero,
                       "--add-enc-layers", "2", "--add-dec-layers", "1", "--threads", "1", "--eval-size", "2"]) == 0
    cfg = Reference.from_file(os.path.join(g, "model.safetensors")).cfg
    assert (cfg.num_encoder_layers, cfg.num_decoder_layers) == (3, 2)

    # the added layers add nothing yet: the engine gives the earlier model's calls and embeddings
    old, new = (tovrel_native.TovrelEngine.load(os.path.join(r, "model.safetensors"), os.path.join(r, "vocab.txt"))
                for r in (a, g))
    gen = D.Generator(11, "heldout", max_tools=2)
    for e in (gen.example() for _ in range(5)):
        assert new.run(e.query, e.tools_json) == old.run(e.query, e.tools_json)
        assert new.encode_contrastive(e.query) == old.encode_contrastive(e.query)

    # and resuming the grown run keeps its shape
    assert train.main(["--out", g, "--resume", "--steps", "2"] + TINY) == 0
    assert Reference.from_file(os.path.join(g, "model.safetensors")).cfg.num_encoder_layers == 3


def test_add_layers_needs_init(tmp_path):
    with pytest.raises(SystemExit):
        train.main(["--out", str(tmp_path / "x"), "--steps", "1", "--add-enc-layers", "1"] + TINY)


def _free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_two_processes_train_like_one_with_the_same_global_batch(tmp_path):
    # torchrun with two processes (gloo, localhost) against one process, global batch 8:
    # each process takes its share of every batch and the losses are divided by the
    # counts of the whole batch, so the first steps' losses and gradient norms agree
    # up to float32 summation order (measured differences ~1e-6 on losses near 7).
    pytest.importorskip("faker")
    pytest.importorskip("wordfreq")
    import subprocess
    import sys
    # (a later option overrides the same one in TINY)
    args = TINY + ["--data", "toolgen", "--steps", "4", "--batch", "8", "--contrastive-every", "1",
                   "--max-enc", "384", "--vocab-pieces", "400", "--vocab-examples", "200"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OMP_NUM_THREADS="1")
    one, two = tmp_path / "one", tmp_path / "two"
    assert train.main(["--out", str(one), "--losses", str(one) + ".tsv"] + args) == 0
    run = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", "2",
                          "--master-addr", "127.0.0.1", "--master-port", str(_free_port()),
                          "-m", "tovrel.toolkit.train", "--out", str(two), "--losses", str(two) + ".tsv"] + args,
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]

    def rows(path):
        with open(path) as f:
            return [[float(x) for x in ln.split()] for ln in f]
    a, b = rows(str(one) + ".tsv"), rows(str(two) + ".tsv")
    assert len(a) == len(b) == 4
    for (s1, l1, g1), (s2, l2, g2) in zip(a, b):
        assert s1 == s2 and abs(l1 - l2) < 1e-4 and abs(g1 - g2) < 1e-4 * g1, (a, b)
    log = (two / "train.log").read_text()
    assert "2 processes, 4 requests each per step" in log
    assert (one / "vocab.txt").read_text() == (two / "vocab.txt").read_text()
    assert weights(one) != b"" and os.path.exists(two / "checkpoint.pt")


def test_init_from_a_bundled_model_directory_with_a_longer_input(tmp_path):
    """A bundled model directory starts a run as a checkpoint would; the input length may
    grow because positions are rotary and hold no weights."""
    tovrel_native = pytest.importorskip("tovrel_native")
    from tovrel.toolkit import demo_data as D
    from tovrel.bundled import find_model
    from tovrel.toolkit.reference import Reference

    demo = find_model("demo")
    out = str(tmp_path / "grown")
    zero = str(tmp_path / "zero.tsv")
    write_schedule(zero, [(0.0, 1)])
    assert train.main(["--out", out, "--init", demo, "--replay", zero, "--max-enc", "512",
                       "--threads", "1", "--eval-size", "2"]) == 0
    old, new = (tovrel_native.TovrelEngine.load(os.path.join(r, "model.safetensors"), os.path.join(r, "vocab.txt"))
                for r in (demo, out))
    assert Reference.from_file(os.path.join(out, "model.safetensors")).cfg.max_enc_len == 512
    assert Reference.from_file(os.path.join(demo, "model.safetensors")).cfg.max_enc_len < 512
    gen = D.Generator(12, "heldout", max_tools=2)
    for e in (gen.example() for _ in range(5)):
        assert new.run(e.query, e.tools_json) == old.run(e.query, e.tools_json)


def test_fused_attention_computes_the_engine_order_attention():
    """Training's fused attention is the same function as the engine-order statement
    (grouped heads, padded keys, causal decoder) up to rounding."""
    from tovrel.toolkit.reference import Reference
    from tovrel.toolkit.weights import Config

    torch.manual_seed(3)
    m = Reference(Config(d_model=32, num_heads=4, num_kv_heads=2, num_encoder_layers=2, num_decoder_layers=2,
                         vocab_size=50, max_enc_len=40, max_dec_len=20, ffn_dim=48), qk_norm_init=0.5)
    enc = torch.randint(6, 50, (3, 17))
    lens = torch.tensor([17, 9, 4])
    dec = torch.randint(6, 50, (3, 7))
    out = {}
    for fused in (False, True):
        m.set_fused(fused)
        out[fused] = m.decode(dec, m.encode(enc, lens), lens)
    assert torch.isfinite(out[False]).all()
    torch.testing.assert_close(out[True], out[False], rtol=1e-4, atol=1e-5)


def test_dropout_acts_in_training_only():
    """Dropout changes what a training pass computes and leaves evaluation exactly as
    without it (what is exported and scored is the model without dropout)."""
    from tovrel.toolkit.reference import Reference
    from tovrel.toolkit.weights import Config

    torch.manual_seed(5)
    m = Reference(Config(d_model=32, num_heads=4, num_kv_heads=2, num_encoder_layers=1, num_decoder_layers=1,
                         vocab_size=50, max_enc_len=40, max_dec_len=20, ffn_dim=48), qk_norm_init=0.5)
    with torch.no_grad():  # open the gates, so that every block adds something
        for name, p in m.named_parameters():
            if name.endswith("_gate"):
                p.fill_(2.0)
    enc, lens, dec = torch.randint(6, 50, (2, 11)), torch.tensor([11, 6]), torch.randint(6, 50, (2, 5))

    def run():
        return m.decode(dec, m.encode(enc, lens), lens)

    m.eval()
    plain = run()
    m.set_dropout(0.3)
    assert torch.equal(run(), plain)
    m.train()
    assert not torch.allclose(run(), plain)
    m.set_dropout(0.0)
    assert torch.equal(run(), plain)
