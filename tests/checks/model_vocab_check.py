"""The Python tokenizer (tovrel.toolkit.text_rules) used for training data gives the engine's ids.

Encodes requests, engine tools texts and target calls from tovrel.toolkit.demo_data, plus BFCL
questions and tool lists, with the bundled demo vocabulary in Python and with
tool_tokenize, and requires identical ids.

    python3 tests/checks/model_vocab_check.py --tools-dir BUILD_DIR
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools-dir", required=True)
    ap.add_argument("--vocab", default=os.path.join(ROOT, "models", "demo", "vocab.txt"))
    args = ap.parse_args()
    from tovrel.toolkit import demo_data as D
    from tovrel.toolkit import text_rules as T
    if not os.path.isfile(args.vocab):
        print("no demo vocabulary at", args.vocab)
        return 1
    tok = T.Tokenizer.from_file(args.vocab)
    texts = []
    for split in ("train", "heldout"):
        g = D.Generator(3, split)
        for _ in range(300):
            e = g.example()
            texts += [e.query, T.engine_tools_text(e.tools_json), e.target]
    bfcl = os.path.join(ROOT, "..", "shared", "data", "bfcl")
    if os.path.isdir(bfcl):
        with open(os.path.join(bfcl, "questions.jsonl"), encoding="utf-8") as q, \
                open(os.path.join(bfcl, "functions.jsonl"), encoding="utf-8") as f:
            for i, (ql, fl) in enumerate(zip(q, f)):
                if i % 10 == 0:
                    texts += [json.loads(ql)["question"], T.engine_tools_text(fl.strip())]
    texts = [t.replace("\0", " ") for t in texts]
    out = subprocess.run([os.path.join(args.tools_dir, "tool_tokenize"), args.vocab, "-0"],
                         input="\0".join(texts).encode("utf-8"), capture_output=True, check=True).stdout
    rows = out.decode("utf-8").split("\n")
    for t, row in zip(texts, rows):
        want = [int(x) for x in row.split()]
        got = tok.encode_text(t)
        if got != want:
            print("ids differ for", repr(t[:120]))
            return 1
    print(f"{len(texts)} texts: Python and engine ids agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
