"""Export round trip: a small random model written by tovrel.toolkit.export, loaded by the
engine and by the PyTorch reference, gives the same greedy calls and embeddings."""
import json
import math
import random

import pytest

torch = pytest.importorskip("torch")
tovrel_native = pytest.importorskip("tovrel_native")
torch.set_num_threads(1)   # tiny tensors: threads only wait for each other

from tovrel.toolkit import demo_data as D  # noqa: E402
from tovrel.toolkit import text_rules as T  # noqa: E402
from tovrel.toolkit.export import export_model  # noqa: E402
from tovrel.toolkit.reference import Reference  # noqa: E402
from tovrel.toolkit.weights import Config, quantize, unpack_matrix  # noqa: E402

import numpy as np  # noqa: E402

MERGES = ['{"', 'name', '":"', '","', 'arguments', '":{"', '"}}', '":', 'get', 'weather', 'city', 'set', 'timer',
          'minutes', 'type', 'string', 'integer', 'object', 'properties', 'parameters', 'description', '},"', '"}']


def small_vocab() -> str:
    return T.char_vocab(MERGES)


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("roundtrip")
    vocab = small_vocab()
    tok = T.Tokenizer(vocab)
    torch.manual_seed(3)
    cfg = Config(d_model=64, num_heads=4, num_kv_heads=2, num_encoder_layers=2, num_decoder_layers=2,
                 vocab_size=tok.piece_count + 3, max_enc_len=96, max_dec_len=16, ffn_dim=80,
                 activation="swiglu", no_feedforward=False,
                 contrastive_hidden=48, contrastive_dim=16)
    m = Reference(cfg, qk_norm_init=0.5)
    with torch.no_grad():
        for name, p in m.named_parameters():
            if p.ndim == 1:   # norms, gates and biases away from their zero start
                p.uniform_(-0.5, 0.5)
        m.embedding[T.END_ID].zero_()   # a zero logit for the end id: the model writes until its limit
    export_model(m, d / "model.safetensors", vocab, d / "vocab.txt")
    return d, tok


def requests():
    g = D.Generator(7, "train", max_tools=2)
    return [g.example() for _ in range(20)]


def test_quantize_layout_round_trip():
    rng = np.random.default_rng(0)
    for in_f, out_f in [(64, 16), (40, 8), (20, 5), (3, 4)]:
        w = rng.standard_normal((out_f, in_f)).astype(np.float32)
        packed, scales = quantize(w)
        g = min(in_f, 32)
        pairs = -(-(in_f + (-in_f) % g) // 2)
        assert len(packed) == pairs * out_f
        back = unpack_matrix(packed, scales.reshape(-1), in_f, out_f)
        # every weight within half a step of its group's scale, group maxima exact
        step = np.repeat(scales, g, axis=0)[:in_f].T
        assert np.all(np.abs(back - w) <= step * 0.5 + 1e-6)
    # nibble order: column 0 in the low nibble, column 1 in the high nibble
    w = np.array([[7.0, -7.0, 0.0]], dtype=np.float32)
    packed, scales = quantize(w)
    assert packed[0] == 0x97 and packed[1] == 0x00 and scales[0, 0] == 1.0


def test_engine_matches_reference(model_files):
    d, tok = model_files
    engine = tovrel_native.TovrelEngine.load(str(d / "model.safetensors"), str(d / "vocab.txt"))
    ref = Reference.from_file(d / "model.safetensors")
    same = 0
    lengths = set()
    for e in requests():
        want = ref.greedy(tok, e.query, e.tools_json)
        got = engine.run(e.query, e.tools_json)
        assert got == want, (e.query, got, want)
        same += 1
        lengths.add(len(got))
    assert same == 20 and max(lengths) > 10


def test_contrastive_matches_reference(model_files):
    d, tok = model_files
    engine = tovrel_native.TovrelEngine.load(str(d / "model.safetensors"), str(d / "vocab.txt"))
    ref = Reference.from_file(d / "model.safetensors")
    assert engine.contrastive_dim() == 16
    for e in requests():
        a = np.array(engine.encode_contrastive(e.query), dtype=np.float64)
        b = ref.encode_contrastive(tok, e.query).double().numpy()
        assert np.max(np.abs(a - b)) <= 1e-4 * max(1.0, np.max(np.abs(b)))
    ranked = engine.retrieve_tools("set a timer", ["Get the weather", "Start a timer", "Play music"], 3)
    q = ref.encode_contrastive(tok, "set a timer")
    scores = [float(q @ ref.encode_contrastive(tok, t)) for t in ["Get the weather", "Start a timer", "Play music"]]
    assert [i for i, _ in ranked] == sorted(range(3), key=lambda i: -scores[i])
