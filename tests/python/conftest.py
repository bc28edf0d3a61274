import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import tovrel_native  # noqa: E402
import tovrel_testdata as td  # noqa: E402

TovrelEngine = tovrel_native.TovrelEngine


@pytest.fixture(scope="session")
def tiny_files(tmp_path_factory):
    """The tiny random model with and without contrastive head, as files and bytes."""
    d = tmp_path_factory.mktemp("tiny")
    pieces = td.base_pieces()
    vocab = td.vocab_text(pieces)
    meta = td.tiny_metadata(len(pieces))
    with_head = td.container_bytes(td.tiny_tensors(len(pieces), head=True), meta)
    without_head = td.container_bytes(td.tiny_tensors(len(pieces), head=False), meta)
    (d / "head.safetensors").write_bytes(with_head)
    (d / "nohead.safetensors").write_bytes(without_head)
    (d / "vocab.txt").write_text(vocab, encoding="utf-8")
    return SimpleNamespace(
        dir=d,
        pieces=pieces,
        vocab=vocab,
        vocab_path=str(d / "vocab.txt"),
        head_path=str(d / "head.safetensors"),
        nohead_path=str(d / "nohead.safetensors"),
        head_bytes=with_head,
        nohead_bytes=without_head,
        max_dec_len=int(meta["max_dec_len"]),
    )


@pytest.fixture(scope="session")
def engine(tiny_files):
    return TovrelEngine.load(tiny_files.head_path, tiny_files.vocab_path)


@pytest.fixture(scope="session")
def engine_nohead(tiny_files):
    return TovrelEngine.from_bytes(tiny_files.nohead_bytes, tiny_files.vocab)


@pytest.fixture(scope="session")
def scripted():
    weights, vocab, ids = td.scripted_model()
    return SimpleNamespace(engine=TovrelEngine.from_bytes(weights, vocab), ids=ids, vocab=vocab)
