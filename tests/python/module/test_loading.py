"""load and from_bytes: files, error texts, weights written by other writers,
warning lines, memory exhaustion and internal faults while loading."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors import TensorSpec, serialize
from safetensors.numpy import save as save_numpy

import tovrel_native
import tovrel_testdata as td
from tovrel_native import TovrelEngine

HERE = os.path.dirname(os.path.abspath(__file__))
QUERY = "what is the weather in Paris"
TOOLS = td.WEATHER_COMPACT


def os_error(call):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError
    assert info.value.errno is None
    assert len(info.value.args) == 1
    return str(info.value)


def fingerprint(engine):
    return (engine.run(QUERY, TOOLS), engine.encode_contrastive(QUERY), engine.contrastive_dim())


def test_load_and_from_bytes_agree(tiny_files, engine):
    other = TovrelEngine.from_bytes(tiny_files.head_bytes, tiny_files.vocab)
    by_keyword = TovrelEngine.load(vocab_path=tiny_files.vocab_path, weights_path=tiny_files.head_path)
    assert fingerprint(other) == fingerprint(engine) == fingerprint(by_keyword)
    assert engine.contrastive_dim() == td.OUT_DIM


def test_relative_paths_use_the_working_directory(tiny_files, monkeypatch, engine):
    monkeypatch.chdir(tiny_files.dir)
    assert fingerprint(TovrelEngine.load("head.safetensors", "vocab.txt")) == fingerprint(engine)


def test_file_errors(tiny_files, tmp_path):
    missing = str(tmp_path / "missing")
    # The weights are read and parsed before the vocabulary file is opened,
    # so a bad vocabulary path is never looked at when the weights fail.
    assert os_error(lambda: TovrelEngine.load(missing, "x\0y")) == "No such file or directory (os error 2)"
    assert os_error(lambda: TovrelEngine.load(str(tmp_path), missing)) == "Is a directory (os error 21)"
    short = tmp_path / "short.safetensors"
    short.write_bytes(b"1234567")
    assert os_error(lambda: TovrelEngine.load(str(short), missing)) == "buffer too short"

    assert os_error(lambda: TovrelEngine.load(tiny_files.head_path + "\0", missing)) == \
        "file name contained an unexpected NUL byte"
    assert os_error(lambda: TovrelEngine.load(tiny_files.head_path, "v\0")) == \
        "file name contained an unexpected NUL byte"
    assert os_error(lambda: TovrelEngine.load(tiny_files.head_path, missing)) == \
        "No such file or directory (os error 2)"

    bad_vocab = tmp_path / "bad.txt"
    bad_vocab.write_bytes(tiny_files.vocab.encode() + b"\xff\n")
    assert os_error(lambda: TovrelEngine.load(tiny_files.head_path, str(bad_vocab))) == \
        "stream did not contain valid UTF-8"


def test_only_regular_files_are_read(tmp_path, tiny_files):
    # A device or a pipe is refused before anything is read (reading
    # /dev/zero would never end, a pipe without a writer would wait).
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    rows = [
        ("/dev/zero", tiny_files.vocab_path, "not a regular file: /dev/zero"),
        (str(fifo), tiny_files.vocab_path, "not a regular file: " + str(fifo)),
        (tiny_files.head_path, "/dev/zero", "not a regular file: /dev/zero"),
        (tiny_files.head_path, str(fifo), "not a regular file: " + str(fifo)),
        (str(tmp_path), tiny_files.vocab_path, "Is a directory (os error 21)"),
    ]
    for weights, vocab, message in rows:
        assert os_error(lambda: TovrelEngine.load(weights, vocab)) == message


def test_empty_files(tmp_path, tiny_files):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert os_error(lambda: TovrelEngine.load(str(empty), tiny_files.vocab_path)) == "buffer too short"
    # An empty vocabulary is valid UTF-8 and a valid (empty) vocabulary.
    e = TovrelEngine.load(tiny_files.head_path, str(empty))
    assert e.contrastive_dim() == td.OUT_DIM


@pytest.mark.parametrize("weights,message", [
    (b"", "buffer too short"),
    (b"\x00" * 8, "expected JSON object"),
    (b"\xff" * 8 + b"{}", "truncated header"),
    (td.container_bytes({}), "missing embedding tensor"),
    (td.container_bytes({"t": ("F64", [1], b"\0" * 8)}), "unknown dtype F64"),
    (td.container_bytes({"embedding": np.zeros(100, np.float32)}),
     "embedding size mismatch: got 100, expected 4194304"),
    (td.container_bytes({"embedding": np.zeros(4, np.float32)}, {"num_heads": "0"}), "num_heads must be > 0"),
])
def test_loading_errors_pass_through(weights, message):
    assert os_error(lambda: TovrelEngine.from_bytes(weights, "a\nb\n")) == message


def _tiny_config(**overrides):
    meta = {"d_model": 4, "num_heads": 1, "num_kv_heads": 1, "vocab_size": 1, "num_encoder_layers": 0,
            "num_decoder_layers": 0}
    meta.update(overrides)
    return meta


def _hostile(tensors, **overrides):
    tensors = dict(tensors)
    tensors.setdefault("embedding", np.zeros(4, np.float32))
    return td.container_bytes(tensors, _tiny_config(**overrides))


def _raw_header(header, data=b""):
    return len(header).to_bytes(8, "little") + header + data


HOSTILE_FILES = [
    # The rotary table's size would wrap to 0 or 2 (a write past its end).
    ("max_enc_len 2^63", _hostile({}, max_enc_len=1 << 63),
     "max_enc_len 9223372036854775808 is above the limit of 1048576"),
    ("max_dec_len 2^63 + 1", _hostile({}, max_dec_len=(1 << 63) + 1),
     "max_dec_len 9223372036854775809 is above the limit of 1048576"),
    ("rotary table too large", _hostile({"embedding": np.zeros(64, np.float32)}, max_enc_len=1 << 20,
                                        d_model=64, num_heads=1),
     "max_enc_len 1048576 with head_dim 64 needs a rotary table of 33554432 entries, above the limit of 8388608"),
    # Layer counts that would loop for minutes.
    ("10^6 layers", _hostile({}, num_encoder_layers=10**6),
     "num_encoder_layers 1000000 is above the limit of 1024"),
    ("10^18 layers", _hostile({}, num_decoder_layers=10**18),
     "num_decoder_layers 1000000000000000000 is above the limit of 1024"),
    # Projections left out of a wide model: d_model^2 zeros per matrix.
    ("missing projections", _hostile({"embedding": np.zeros(16384, np.float32)}, d_model=16384,
                                     num_encoder_layers=1),
     "tensor encoder.0.self_attn.wq is missing and 16384 x 16384 zeros for it would pass the limit of "
     "134217728 zero-filled weights per model"),
    # Defects of the container and its tensors.
    ("string left open", _raw_header(b'{"t":"abc}'),
     'container header: string value of key "t" still open at the end of the text'),
    ("offsets past the data", _raw_header(b'{"embedding":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}}',
                                          b"\0" * 8),
     "tensor embedding: data_offsets past the data area"),
    ("offsets reversed", _raw_header(b'{"embedding":{"dtype":"F32","shape":[4],"data_offsets":[16,0]}}',
                                     b"\0" * 16),
     "tensor embedding: data_offsets begin after end"),
    ("projection of the wrong size", _hostile({"encoder.0.self_attn.wq": np.zeros(5, np.float32)},
                                              num_encoder_layers=1),
     "tensor encoder.0.self_attn.wq: 5 values stored, 4 x 4 expected"),
    ("ffn_dim overflows", _hostile({"encoder.0.ffn.gate_proj": np.zeros(4, np.float32)}, num_encoder_layers=1,
                                   no_feedforward="false", ffn_dim=1 << 62),
     "tensor encoder.0.ffn.gate_proj: 4 x 4611686018427387904 weights overflow 64 bits"),
    # Sizes each within its limit whose product one request pays: caches that
    # grow for 2^20 steps, attention over 2^16 steps (a 2 KB file, hours).
    ("caches of 2^20 steps", _hostile({"embedding": np.zeros(16, np.float32)}, d_model=16, num_decoder_layers=1,
                                      max_enc_len=1 << 20, max_dec_len=1 << 20),
     "one request would hold 541065604 bytes of key/value caches and buffers (num_decoder_layers x (max_enc_len "
     "+ max_dec_len) x key/value width, and the encoder's rows), above the per-request limit of 268435456"),
    ("attention over 2^16 steps", _hostile({}, num_decoder_layers=2, max_dec_len=1 << 16),
     "one request would take 69806129152 multiply-adds (layers x max_enc_len and max_dec_len x widths), above the "
     "per-request limit of 2147549184 for 16 bytes of tensor data (2147483648 plus 4096 a byte)"),
    # Tensors pointing at one range are converted once each (1 MB: gigabytes).
    ("tensors sharing one range", _raw_header(json.dumps(dict(
        {"__metadata__": {k: str(v) for k, v in _tiny_config().items()},
         "embedding": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}},
        **{"t%d" % i: {"dtype": "I8", "shape": [1 << 20], "data_offsets": [16, 16 + (1 << 20)]} for i in range(70)}),
        separators=(",", ":")).encode(), bytes(16 + (1 << 20))),
     "tensors share 72351744 bytes of data: converted again for each tensor they would pass the limit of 134217728 "
     "weights per model that the file does not back"),
]


@pytest.mark.parametrize("what,weights,message", HOSTILE_FILES, ids=[row[0] for row in HOSTILE_FILES])
def test_hostile_files_are_os_errors(what, weights, message):
    # A defect of the file is an OSError (caught by `except Exception`).
    assert os_error(lambda: TovrelEngine.from_bytes(weights, "a\nb\n")) == message


def _library_model(tiny_files, convert):
    """The tiny model re-written by the safetensors library, every float
    tensor converted by `convert` to (dtype name, array of its bits)."""
    tensors = td.tiny_tensors(len(tiny_files.pieces), head=True)
    meta = {k: str(v) for k, v in td.tiny_metadata(len(tiny_files.pieces)).items()}
    keep = []
    specs = {}
    for name, value in tensors.items():
        dtype, data = convert(value)
        data = np.ascontiguousarray(data)
        keep.append(data)
        specs[name] = TensorSpec(dtype=dtype, shape=list(value.shape), data_ptr=data.ctypes.data,
                                 data_len=data.nbytes)
    return serialize(specs, metadata=meta), tensors


def _bf16(value):
    bits = value.astype(np.float32).view(np.uint32)
    return "bfloat16", (bits >> 16).astype(np.uint16)


@pytest.mark.parametrize("kind", ["F32", "F16", "BF16"])
def test_weights_written_by_the_safetensors_library(tiny_files, engine, kind, tmp_path):
    if kind == "F32":
        tensors = td.tiny_tensors(len(tiny_files.pieces), head=True)
        meta = {k: str(v) for k, v in td.tiny_metadata(len(tiny_files.pieces)).items()}
        data = save_numpy(tensors, metadata=meta)
        # Exactly the tensors of the hand-written container: the same engine.
        same = TovrelEngine.from_bytes(data, tiny_files.vocab)
        assert fingerprint(same) == fingerprint(engine)
    elif kind == "F16":
        data, _ = _library_model(tiny_files, lambda v: ("float16", v.astype(np.float16)))
    else:
        data, _ = _library_model(tiny_files, _bf16)
    path = tmp_path / "model.safetensors"
    path.write_bytes(data)
    e = TovrelEngine.load(str(path), tiny_files.vocab_path)
    assert e.contrastive_dim() == td.OUT_DIM
    vector = e.encode_contrastive(QUERY)
    assert abs(sum(x * x for x in vector) - 1.0) < 1e-4
    assert isinstance(e.run(QUERY, TOOLS), str)
    if kind != "F32":
        # Rounded weights: the same model up to rounding, so its embedding of
        # a text stays close to the F32 model's one.
        reference = engine.encode_contrastive(QUERY)
        cosine = sum(a * b for a, b in zip(vector, reference))
        assert cosine > 0.9


def run_script(code, timeout=120):
    # tovrel_testdata lives one directory up, beside the shared conftest
    script = "import sys\nsys.path.insert(0, %r)\n" % os.path.dirname(HERE) + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=timeout)


def test_warning_lines_on_standard_error():
    proc = run_script("""
        import numpy as np
        import tovrel_native, tovrel_testdata as td
        pieces = td.base_pieces()
        t = {"embedding": np.zeros((len(pieces), td.D_MODEL), np.float32),
             "contrastive_proj_kernel": np.zeros(10, np.float32),
             "contrastive_hidden_kernel": np.zeros(td.D_MODEL * 4, np.float32),
             "contrastive_hidden_bias": np.zeros(4, np.float32)}
        meta = td.tiny_metadata(len(pieces), no_feedforward="true")
        e = tovrel_native.TovrelEngine.from_bytes(td.container_bytes(t, meta), td.vocab_text(pieces))
        assert e.contrastive_dim() == 0 and e.encode_contrastive("x") is None
        print("loaded")
    """)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"loaded\n"
    expected = ["Warning: missing tensor %s, using zeros" % name for name in (
        "encoder.0.self_attn.wq", "encoder.0.self_attn.wk", "encoder.0.self_attn.wv", "encoder.0.self_attn.wo",
        "decoder.0.self_attn.wq", "decoder.0.self_attn.wk", "decoder.0.self_attn.wv", "decoder.0.self_attn.wo",
        "decoder.0.cross_attn.wq", "decoder.0.cross_attn.wk", "decoder.0.cross_attn.wv", "decoder.0.cross_attn.wo",
    )] + ["[tovrel] contrastive head shape mismatch \u2014 skipping"]
    assert proc.stderr.decode("utf-8").splitlines() == expected


def test_memory_exhaustion_raises_memory_error_and_keeps_the_process():
    # Under an address-space limit, a configuration whose rotary table (here
    # 2^20 rows of 4 pairs, 32 MB) cannot be allocated fails with MemoryError;
    # the process goes on and other engines work.
    proc = run_script("""
        import resource
        import tovrel_native, tovrel_testdata as td
        weights, vocab, ids = td.scripted_model()
        good = tovrel_native.TovrelEngine.from_bytes(weights, vocab)
        before = good.run("q", td.WEATHER_COMPACT)
        big, vocab, ids = td.scripted_model(max_dec_len=1 << 20)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 20), resource.RLIM_INFINITY))
        try:
            tovrel_native.TovrelEngine.from_bytes(big, vocab)
            print("loaded")
        except MemoryError:
            print("MemoryError")
        assert good.run("q", td.WEATHER_COMPACT) == before
        again = tovrel_native.TovrelEngine.from_bytes(weights, vocab)
        assert again.run("q", td.WEATHER_COMPACT) == before
        print("usable")
    """)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().split() == ["MemoryError", "usable"]
