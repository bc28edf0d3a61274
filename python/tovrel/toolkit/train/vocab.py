"""The vocabulary of a new run: SentencePiece BPE on the class runs of the training
texts (letter runs, single digits, punctuation runs), so no piece joins letters to
punctuation or to the word marker. Fixed-role lines first: 0 <pad>, 1 </s> (start
and end of decoding), 2 <s>, 3 <unk>, 4 the marker, 5 <sep>, then the 256 byte
tokens, then the learned pieces with their scores."""

from __future__ import annotations

import os
from collections import Counter

from .. import demo_data as D
from .. import text_rules as T

FIXED = ["<pad>", "</s>", "<s>", "<unk>", T.WORD_MARKER, "<sep>"]


def build_vocab(seed: int, pieces: int, workdir: str, examples: int = 30000, corpus=None) -> str:
    import sentencepiece as spm

    counts: Counter = Counter()
    for t in (corpus or D.corpus_texts)(seed, examples):
        for run in T.split_runs(T.normalize(t)):
            if run != T.WORD_MARKER:
                counts[run] += 1
    tsv = os.path.join(workdir, "vocab_corpus.tsv")
    with open(tsv, "w", encoding="utf-8") as f:
        for run, c in counts.most_common():
            f.write(f"{run}\t{c}\n")
    prefix = os.path.join(workdir, "spm")
    spm.SentencePieceTrainer.train(
        input=tsv,
        input_format="tsv",
        model_prefix=prefix,
        model_type="bpe",
        vocab_size=pieces,
        character_coverage=1.0,
        add_dummy_prefix=False,
        split_digits=True,
        byte_fallback=False,
        unk_id=0,
        bos_id=-1,
        eos_id=-1,
        pad_id=-1,
        normalization_rule_name="identity",
        remove_extra_whitespaces=False,
        max_sentencepiece_length=16,
        num_threads=1,
        minloglevel=2,
    )
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    lines = [p + "\t-inf" if p != T.WORD_MARKER else p for p in FIXED]
    lines += ["<0x%02X>\t-inf" % b for b in range(256)]
    seen = set(FIXED)
    for i in range(sp.get_piece_size()):
        if sp.is_unknown(i) or sp.is_control(i):
            continue
        p = sp.id_to_piece(i)
        if p in seen or "\t" in p or "\n" in p or "\r" in p or T.WORD_MARKER in p:
            continue
        if len(T.split_runs(p)) != 1:
            continue
        seen.add(p)
        lines.append(f"{p}\t{sp.get_score(i):g}")
    return "\n".join(lines) + "\n"
