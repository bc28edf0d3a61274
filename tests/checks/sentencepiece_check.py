#!/usr/bin/env python3
"""Our score-merging encoder against SentencePiece on a freshly trained BPE model.

The vocabulary format the tokenizer reads (piece, tab, score; the line number
is the id) is the one SentencePiece writes. This check trains a small
SentencePiece BPE model on generated text (identity normalisation, byte
fallback, ids 0-5 holding <pad> </s> <s> <unk> <prefix> <sep> so that the
fixed roles END_ID=1, UNK_ID=3, PREFIX_ID=4, SEPARATOR_ID=5 land where the
tokenizer expects them), writes its vocabulary in that format, and encodes a
few hundred sentences with both SentencePiece and tool_tokenize.

Where the two systems follow the same rules the ids must agree exactly. One
rule is known to differ and is checked as such:

  whitespace: the tokenizer turns every run of Unicode White_Space (tabs,
  line breaks, no-break and ideographic spaces, ...) into one word marker.
  SentencePiece with identity normalisation trims and collapses only the
  ASCII space; other White_Space characters stay characters (byte fallback
  here). For such sentences our ids must equal SentencePiece's ids for the
  text with every White_Space run replaced by one ASCII space.

Run from the repository root: python3 tests/checks/sentencepiece_check.py --tools-dir BUILD_DIR
"""
import argparse
import io
import os
import random
import re
import subprocess
import sys
import tempfile

try:
    import sentencepiece as spm
except ImportError:
    sys.exit("sentencepiece_check: the Python package sentencepiece is missing (scripts/install-deps installs it)")

# Unicode White_Space, as the tokenizer uses it.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200B)) + "\u2028\u2029\u202f\u205f\u3000"
WHITE_SPACE_RUN = re.compile("[" + re.escape(WHITE_SPACE) + "]+")
FIXED = ["<pad>", "</s>", "<s>", "<unk>", "<prefix>", "<sep>"]

ENGLISH = """the of and to a in is it you that he was for on are with as his they be at one have this
from or had by word but what some we can out other were all there when up use your how said an each
she which do their time if will way about many then them write would like so these her long make
thing see him two has look more day could go come did number sound no most people my over know water
than call first who may down side been now find weather forecast schedule meeting tomorrow restaurant
booking flight temperature Celsius London Paris calculate distance between cities convert currency
dollars euros translate sentence German recipe vegetarian dinner reminder appointment dentist Thursday
afternoon search latest news electric vehicles stock price company quarterly report send email
colleague project deadline extended until Friday playlist music volume lights kitchen thermostat
degrees information available function parameters required optional string integer description""".split()
OTHER = ["café", "naïve", "über", "Straße", "señor", "déjà", "привет", "погода", "Москва", "время",
         "καλημέρα", "κόσμε", "北京", "天气预报", "明天下午", "東京", "こんにちは", "テスト", "서울", "안녕하세요",
         "मौसम", "€15", "2024-05-01", "42", "3.14", "(optional)", "e-mail", "it's", "\"quoted\""]
# Only in the sentences to encode: characters the model has not seen.
UNSEEN = ["😀", "🚀", "Ωmega", "ſ", "𝔘nicode", "ŉ", "ǅ", "דוגמה", "مرحبا", "ꙮ"]


def sentence(rng, words, extra=()):
    n = rng.randint(1, 14)
    out = []
    for _ in range(n):
        r = rng.random()
        if extra and r < 0.08:
            w = rng.choice(extra)
        elif r < 0.25:
            w = rng.choice(OTHER)
        else:
            w = rng.choice(words)
        if rng.random() < 0.1:
            w += rng.choice([",", ".", "?", "!", ":"])
        out.append(w)
    return " ".join(out)


def test_sentences(rng):
    """(text, kind) pairs: plain texts (ASCII spaces only) and whitespace texts."""
    plain = []
    for _ in range(300):
        s = sentence(rng, ENGLISH, UNSEEN)
        r = rng.random()
        if r < 0.1:
            s = "  " + s + "   "
        elif r < 0.2:
            s = s.replace(" ", "   ", 2)
        plain.append(s)
    # Texts that look like the fixed-role pieces or hold the marker itself.
    plain += ["</s> <sep> <prefix>", "<unk>", "<0x41> and <0xE9>", "\u2581the weather", "a \u2581 b", "x", "", "   "]
    spaced = []
    for _ in range(60):
        words = sentence(rng, ENGLISH).split(" ")
        s = words[0]
        for w in words[1:]:
            s += rng.choice([" ", "\t", "\n", "\r\n", " \t ", "\u3000", "\u00a0", "\u2003", "\u202f", "\u2028"]) + w
        spaced.append(rng.choice(["", "\t", "\n", "\u3000"]) + s + rng.choice(["", "\n", "\t\u00a0"]))
    return [(s, "plain") for s in plain] + [(s, "whitespace") for s in spaced if any(c in WHITE_SPACE and c != " " for c in s)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools-dir", required=True)
    args = ap.parse_args()
    tool = os.path.join(args.tools_dir, "tool_tokenize")

    rng = random.Random(20240501)
    corpus = [sentence(rng, ENGLISH) for _ in range(4000)]
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus), model_writer=model, model_type="bpe", vocab_size=1000,
        normalization_rule_name="identity", byte_fallback=True,
        pad_id=0, eos_id=1, bos_id=2, unk_id=3, control_symbols=["<prefix>", "<sep>"],
        character_coverage=1.0, num_threads=1, minloglevel=2, hard_vocab_limit=False)
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    count = sp.get_piece_size()
    assert [sp.id_to_piece(i) for i in range(6)] == FIXED, [sp.id_to_piece(i) for i in range(6)]

    lines = []
    for i in range(count):
        piece = sp.id_to_piece(i)
        assert not any(c in piece for c in "\t\n\r"), repr(piece)
        lines.append(f"{piece}\t{sp.get_score(i)!r}\n")

    cases = test_sentences(rng)
    with tempfile.TemporaryDirectory() as tmp:
        vocab_path = os.path.join(tmp, "model.vocab")
        with open(vocab_path, "w", encoding="utf-8", newline="") as f:
            f.writelines(lines)
        stdin = "\0".join(text for text, _ in cases).encode("utf-8")
        run = subprocess.run([tool, vocab_path, "-0"], input=stdin, capture_output=True, check=True)
    ours = [[int(t) for t in line.split()] for line in run.stdout.decode().split("\n")[: len(cases)]]
    assert len(ours) == len(cases), (len(ours), len(cases))

    agree = {"plain": 0, "whitespace": 0}
    total = {"plain": 0, "whitespace": 0}
    failures = []
    for (text, kind), got in zip(cases, ours):
        theirs = sp.encode(text)
        total[kind] += 1
        if got == theirs:
            agree[kind] += 1
            continue
        if kind == "plain":
            failures.append(f"plain text {text!r}: ours {got}, SentencePiece {theirs}")
            continue
        # The whitespace rule must explain the whole difference.
        collapsed = WHITE_SPACE_RUN.sub(" ", text)
        if got != sp.encode(collapsed):
            failures.append(f"whitespace text {text!r}: ours {got}, SentencePiece on {collapsed!r} "
                            f"{sp.encode(collapsed)}")

    all_agree = agree["plain"] + agree["whitespace"]
    all_total = total["plain"] + total["whitespace"]
    print(f"vocabulary: {count} pieces from a SentencePiece BPE model")
    print(f"agreement, texts with ASCII spaces only: {agree['plain']}/{total['plain']}")
    print(f"agreement, texts with other White_Space: {agree['whitespace']}/{total['whitespace']} "
          f"(the rest differ only by the whitespace rule)")
    print(f"agreement, all texts: {all_agree}/{all_total} = {100.0 * all_agree / all_total:.1f}%")
    if total["whitespace"] < 40:
        failures.append(f"only {total['whitespace']} whitespace texts were made")
    if failures:
        for f in failures[:20]:
            print("FAIL:", f)
        sys.exit(1)


if __name__ == "__main__":
    main()
