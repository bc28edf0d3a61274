"""The weights container module: the tensor names agree with the reference model's
parameters, and float matrices load as the same 4-bit weights as stored ones."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tovrel.toolkit import weights as W  # noqa: E402
from tovrel.toolkit.export import state_tensors  # noqa: E402
from tovrel.toolkit.reference import Reference  # noqa: E402


def small_config(**kw):
    return W.Config(d_model=16, num_heads=2, num_kv_heads=1, num_encoder_layers=2, num_decoder_layers=1,
                    vocab_size=40, max_enc_len=8, max_dec_len=4, ffn_dim=24, activation="swiglu", **kw)


@pytest.mark.parametrize("no_feedforward", [False, True])
def test_matrix_names_are_the_reference_matrices(no_feedforward, tmp_path):
    cfg = small_config(no_feedforward=no_feedforward)
    m = Reference(cfg)
    params = [W.tensor_name(n) for n, _ in m.named_parameters()]
    assert sorted(n for n in params if W.is_matrix(n)) == sorted(W.matrix_names(cfg))
    W.write_container(tmp_path / "m.safetensors", state_tensors(m.state_dict()), cfg.metadata())
    header = W.read_header(tmp_path / "m.safetensors")
    assert {n + W.SCALE_SUFFIX for n in W.matrix_names(cfg)} <= set(header)
    assert W.Config.from_metadata(header["__metadata__"]) == cfg


def test_float_matrices_load_as_stored_ones(tmp_path):
    torch.manual_seed(2)
    cfg = small_config(no_feedforward=False)
    m = Reference(cfg)
    with torch.no_grad():
        m.encoder[0].self_attn.wq.weight[3, :5] = float("nan")   # NaN counts as zero, as in the engine
    entries = []
    for name, dt, shape, raw in state_tensors(m.state_dict()):
        if name.endswith(W.SCALE_SUFFIX):
            continue
        if dt == "I4":   # the same matrix as input-major floats
            w = dict(m.named_parameters())[name + ".weight"].detach().numpy()
            raw, dt, shape = np.ascontiguousarray(w.T.astype("<f4")).tobytes(), "F32", list(w.T.shape)
        entries.append((name, dt, shape, raw))
    W.write_container(tmp_path / "f.safetensors", entries, cfg.metadata())
    W.write_container(tmp_path / "q.safetensors", state_tensors(m.state_dict()), cfg.metadata())
    floats, stored = (dict(Reference.from_file(tmp_path / f).named_parameters()) for f in ("f.safetensors",
                                                                                          "q.safetensors"))
    for name, p in stored.items():
        assert torch.equal(p, floats[name]), name
    assert not torch.isnan(stored["encoder.0.self_attn.wq.weight"]).any()
