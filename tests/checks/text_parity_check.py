#!/usr/bin/env python3
"""tovrel.toolkit.text_rules against the engine: the same texts through both give the same results.

Training data and the PyTorch reference see texts through tovrel.toolkit.text_rules; the engine
through its own code. This check runs the same texts through both (the engine
by tool_text_rules and tool_tokenize) and compares, rule by rule:

  props      the Unicode property tables behind snake case, for every code point
  snake      to_snake_case of tool names
  scanner    parse_tools of the compacted text and of the text as written
  compact    compact_json
  rename     rename_tool_names, and restore_tool_names of the renamed, compacted text
  tokenizer  token ids with the demo vocabulary, with and without its scores
  scores     vocabulary scores read from score texts (bits compared)

The texts: the BFCL tool lists (../shared/data/bfcl/functions.jsonl, skipped when
absent), tools and requests from tovrel.toolkit.demo_data, non-ASCII names (a table, and every
character whose Python Unicode properties differ from the engine's tables, in
name patterns), random texts and random tool lists, and cut or spliced tool lists.

Run from the repository root: python3 tests/checks/text_parity_check.py --tools-dir BUILD_DIR
"""
import argparse
import collections
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

from tovrel.toolkit import demo_data as D  # noqa: E402
from tovrel.toolkit import text_rules as T  # noqa: E402
from tovrel.toolkit import unicode_props as U  # noqa: E402

BFCL = os.path.join(ROOT, "..", "shared", "data", "bfcl", "functions.jsonl")
DEMO_VOCAB = os.path.join(ROOT, "models", "demo", "vocab.txt")

# Names outside ASCII, among them the two that once differed ("नमस्ते": a vowel
# sign that is Alphabetic but not a letter category; "getⒶWeather": a circled
# letter, Alphabetic and Uppercase but a symbol category).
NON_ASCII_NAMES = [
    "नमस्ते", "getⒶWeather", "getⓐweather", "ПолучитьПогоду", "получитьПОГОДУСейчас", "ΑΒΓδεζ", "ǅungla", "ǄUNGLA",
    "ﬁleOpen", "ⅫHours", "ⅻhours", "x²y", "ＧｅｔＷｅａｔｈｅｒ", "cafe\u0301Menu", "İstanbulTime", "straßeName",
    "get🌤Weather", "天気を取得", "٣days", "२दिन", "ᠮᠣᠩᠭᠣᠯ", "ꞋꞌSaltillo", "ʰmodifierʼLetter", "ªordinalº",
    "ᾈtitle", "ⅰⅱⅲRoman", "🄰🄱Squared", "𝐁𝐨𝐥𝐝Name", "a\u200db", "tab\u0300Mark", "ÀÉÎõü", "ŉapostrophe",
]

# Score texts: decimal texts halfway (or nearly) between two 32-bit floats,
# overflow and underflow edges, other spellings, blanks and unreadable texts.
SCORE_TEXTS = [
    "1.0000000596046448", "1.0000000596046447", "1.000000059604644775390625", "1.000000178813934326171875",
    "-1.0000000596046448", "3.4028235677973366e38", "3.4028235677973367e38", "340282356779733661637539395458142568448",
    "7.006492321624085e-46", "7.006492321624086e-46", "1e-50", "1e400", "-0", "+.5", "5.", "1E+2", "0x10",
    " 2.5\t", "\u00a0-3\u3000", "inf", "-Infinity", "NaN", "+nan", "1_0", "", "e5", ".", "1e", "--1", "１２",
]


def run(args, data=b""):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def nul_ended(texts):
    """Texts for a tool reading NUL-separated texts, each ended by a NUL so that an empty last one counts."""
    return "".join(t + "\0" for t in texts).encode("utf-8")


class Tally:
    """Texts compared and mismatches, per rule."""

    def __init__(self):
        self.compared = collections.Counter()
        self.sources = collections.defaultdict(collections.Counter)
        self.failures = collections.defaultdict(list)

    def compare(self, rule, source, text, python, engine):
        self.compared[rule] += 1
        self.sources[rule][source] += 1
        if python != engine:
            self.failures[rule].append((source, text, python, engine))


# ---------------------------------------------------------------- texts

def bfcl_lines(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def generated(count):
    """Requests, tools texts and target calls of tovrel.toolkit.demo_data, and its tool lists in every naming style."""
    tools, texts = [], []
    for seed, split, variety in ((1, "train", 0), (2, "train", 8), (3, "heldout", 0)):
        g = D.Generator(seed, split, variety=variety)
        for _ in range(count):
            e = g.example()
            tools.append(e.tools_json)
            texts += [e.query, e.target]
    tools += [D.all_tools_json(), D.demo_tools_json()]
    names = [f.name for f in D.FAMILIES]
    for style in ("snake", "camel", "kebab", "pascal"):
        for wrapped in (False, True):
            tools.append(json.dumps([D.tool_object(n, style, wrapped) for n in names], ensure_ascii=False))
    return tools, texts


def property_outliers():
    """Characters whose Python Unicode properties (str methods, unicodedata) differ from the engine's tables."""
    out = []
    for cp in range(0x80, 0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        py = (c.isalpha() or c.isnumeric(), c.isupper(), c.islower())
        ours = (U.is_alphabetic(c) or U.is_numeric(c), U.is_uppercase(c), U.is_lowercase(c))
        if py != ours:
            out.append(c)
    return out


def name_patterns(chars):
    return [p.format(c=c) for c in chars for p in ("get{c}Weather", "A{c}b", "{c}B", "x{c}{c}Y", "9{c}")]


ALPHABET = (
    list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
    + list("_-.:,;/ {}[]\"\\'\t\n\r") + list("{}[]\":, ") + ['"name":', '"parameters":', '"properties":']
    + list("\u00a0\u2003\u3000\u0085\x0c\x0b") + list("éßİǅⅫⒶ²٣नमस्तेПогода天気🌤\u0301\u200d\ufeff")
)


def random_text(r, n):
    return "".join(r.choice(ALPHABET) for _ in range(n))


def random_name(r):
    pool = "abcXYZ09_- .éÉßİⅫⒶⓐ²٣नस्ेП天🌤\u0301" + '\\"'
    return "".join(r.choice(pool) for _ in range(r.randint(0, 10)))


def random_tools(r):
    """A tools text with random names and keys, written with or without blanks, sometimes flat."""
    tools = []
    for _ in range(r.randint(0, 4)):
        keys = [random_name(r) for _ in range(r.randint(0, 3))]
        props = ", ".join('"%s": {"type": "string"}' % k for k in keys)
        params = ('{"type": "object", "properties": {%s}}' % props if r.random() < 0.8
                  else '{"type": "object", %s}' % props if props else "{}")
        tools.append('{"name": "%s", "description": "%s", "parameters": %s}'
                     % (random_name(r), random_text(r, r.randint(0, 12)).replace("\n", " "), params))
    text = "[" + ", ".join(tools) + "]"
    return T.compact_json(text) if r.random() < 0.3 else text


def spliced(r, texts, count):
    """Tools texts cut short, with a piece of another one or a random text put in somewhere."""
    out = []
    for _ in range(count):
        a = r.choice(texts)
        i = r.randint(0, len(a))
        k = r.random()
        if k < 0.3:
            out.append(a[:i])
        elif k < 0.6:
            b = r.choice(texts)
            j = r.randint(0, len(b))
            out.append(a[:i] + b[j:j + r.randint(1, 40)] + a[i:])
        else:
            out.append(a[:i] + random_text(r, r.randint(1, 6)) + a[i:])
    return out


# ---------------------------------------------------------------- rules

def check_props(tools_dir, tally):
    lines = run([os.path.join(tools_dir, "tool_text_rules"), "props"]).decode("ascii").splitlines()
    tests = {"alphabetic": U.is_alphabetic, "numeric": U.is_numeric,
             "uppercase": U.is_uppercase, "lowercase": U.is_lowercase}
    for line in lines:
        name, *ranges = line.split()
        engine = [tuple(int(x, 16) for x in r.split("-")) for r in ranges]
        test = tests[name]
        ours, lo = [], None
        for cp in range(0x110001):
            inside = cp < 0x110000 and test(chr(cp))
            if inside and lo is None:
                lo = cp
            elif not inside and lo is not None:
                ours.append((lo, cp - 1))
                lo = None
        tally.compare("props", "all code points", name, ours, engine)


def check_snake(tools_dir, tally, names):
    texts = [t.replace("\0", "") for _, t in names]
    out = run([os.path.join(tools_dir, "tool_text_rules"), "snake"], nul_ended(texts))
    engine = out.decode("utf-8").split("\0")[:-1]
    assert len(engine) == len(texts), (len(engine), len(texts))
    for (source, _), text, got in zip(names, texts, engine):
        tally.compare("snake", source, text, T.to_snake_case(text), got)


def python_tools(tools):
    return [{"name": t.name, "snake": t.snake_name, "params": t.param_names} for t in tools]


def check_tools_texts(tools_dir, tally, sourced):
    texts = [t.replace("\0", "") for _, t in sourced]
    out = run([os.path.join(tools_dir, "tool_text_rules"), "tools"], nul_ended(texts))
    rows = [json.loads(line) for line in out.decode("utf-8").split("\n")[:-1]]
    assert len(rows) == len(texts), (len(rows), len(texts))
    for (source, _), text, row in zip(sourced, texts, rows):
        compact = T.compact_json(text)
        tools = T.parse_tools(compact)
        renamed = T.rename_tool_names(text, tools)
        tally.compare("compact", source, text, compact, row["compact"])
        tally.compare("scanner", source, text, python_tools(tools), row["tools"])
        tally.compare("scanner", source + " as written", text, python_tools(T.parse_tools(text)), row["tools_raw"])
        tally.compare("snake", source + " tool names", text, [t.snake_name for t in tools],
                      [t["snake"] for t in row["tools"]])
        tally.compare("rename", source, text, renamed, row["renamed"])
        tally.compare("rename", source + " restored", text,
                      T.restore_tool_names(T.compact_json(renamed), tools), row["restored"])


def check_tokenizer(tools_dir, tally, sourced, vocab_path, label):
    tok = T.Tokenizer.from_file(vocab_path)
    texts = [t.replace("\0", " ") for _, t in sourced]
    out = run([os.path.join(tools_dir, "tool_tokenize"), vocab_path, "-0"], nul_ended(texts))
    rows = out.decode("utf-8").split("\n")[:-1]
    assert len(rows) == len(texts), (len(rows), len(texts))
    for (source, _), text, row in zip(sourced, texts, rows):
        tally.compare("tokenizer", f"{source} ({label})", text, tok.encode_text(text), [int(x) for x in row.split()])


def check_scores(tools_dir, tally, score_texts, tmp):
    path = os.path.join(tmp, "scores.txt")
    lines = ["p%d\t%s" % (i, s) for i, s in enumerate(score_texts)]
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    engine = run([os.path.join(tools_dir, "tool_text_rules"), "scores", path]).decode("ascii").split()
    tok = T.Tokenizer.from_file(path)
    for s, python, bits in zip(score_texts, tok.scores, engine):
        ours = struct.unpack("<I", struct.pack("<f", python))[0]
        e = int(bits, 16)
        nan = (e & 0x7F800000) == 0x7F800000 and (e & 0x7FFFFF) != 0
        tally.compare("scores", "score texts", s, "nan" if python != python else "%08X" % ours,
                      "nan" if nan else "%08X" % e)


def score_texts(r, count):
    """SCORE_TEXTS and decimal texts at, just below and just above halfway between two random floats."""
    from decimal import Decimal, localcontext
    out = list(SCORE_TEXTS)
    for _ in range(count):
        bits = r.choice([r.randrange(0x00000001, 0x7F7FFFFF), r.randrange(0x00000001, 0x00800000),
                         r.randrange(0x3F000000, 0x40000000)])
        a, b = (struct.unpack("<f", struct.pack("<I", x))[0] for x in (bits, bits + 1))
        with localcontext() as ctx:
            ctx.prec = 200   # exact: an f32 midpoint has at most 105 significant digits
            mid = (Decimal(a) + Decimal(b)) / 2
            sign = r.choice(["", "-", "+"])
            for d in (mid, mid.next_minus(), mid.next_plus()):
                out.append(sign + format(d, "f" if r.random() < 0.5 else "e"))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools-dir", required=True)
    ap.add_argument("--seed", type=int, default=22)
    ap.add_argument("--bfcl", default=BFCL, help="BFCL functions.jsonl (default: beside the repository)")
    args = ap.parse_args()
    r = random.Random(args.seed)
    tally = Tally()

    check_props(args.tools_dir, tally)

    gen_tools, gen_texts = generated(150)
    bfcl = bfcl_lines(args.bfcl)
    if bfcl is None:
        print(f"SKIP the BFCL tool lists: {args.bfcl} is absent")
        bfcl = []
    outliers = property_outliers()
    randoms = [random_text(r, r.randint(0, 60)) for _ in range(2000)]
    random_lists = [random_tools(r) for _ in range(1000)]
    tools_texts = ([("bfcl", t) for t in bfcl] + [("generated", t) for t in gen_tools]
                   + [("random tools", t) for t in random_lists] + [("random", t) for t in randoms]
                   + [("cut or spliced", t) for t in spliced(r, bfcl + gen_tools + random_lists, 1500)])
    check_tools_texts(args.tools_dir, tally, tools_texts)

    names = ([("non-ASCII table", n) for n in NON_ASCII_NAMES]
             + [("property outliers", n) for n in name_patterns(outliers)]
             + [("random", t) for t in randoms])
    check_snake(args.tools_dir, tally, names)

    token_texts = ([("bfcl", T.engine_tools_text(t)) for t in bfcl]
                   + [("generated", T.engine_tools_text(t)) for t in gen_tools]
                   + [("generated", t) for t in gen_texts]
                   + [("non-ASCII table", n) for n in NON_ASCII_NAMES]
                   + [("random", t) for t in randoms[:1000]]
                   + [("random tools", T.engine_tools_text(t)) for t in random_lists[:500]])
    with tempfile.TemporaryDirectory() as tmp:
        check_tokenizer(args.tools_dir, tally, token_texts, DEMO_VOCAB, "demo vocabulary")
        plain = os.path.join(tmp, "plain.txt")
        with open(DEMO_VOCAB, "rb") as f, open(plain, "wb") as g:
            g.write(b"".join(line.split(b"\t")[0] + b"\n" for line in f.read().split(b"\n")[:-1]))
        check_tokenizer(args.tools_dir, tally, token_texts[::10], plain, "demo pieces without scores")
        check_scores(args.tools_dir, tally, score_texts(r, 300), tmp)

    print(f"characters whose Python properties differ from the engine's tables: {len(outliers)}")
    ok = True
    for rule, n in tally.compared.items():
        bad = tally.failures.get(rule, [])
        parts = ", ".join(f"{s} {k}" for s, k in sorted(tally.sources[rule].items()))
        print(f"{rule:10} {n:6} compared, {len(bad)} differ ({parts})")
        for source, text, python, engine in bad[:5]:
            print(f"  {source}: {text[:100]!r}\n    python {str(python)[:200]}\n    engine {str(engine)[:200]}")
        ok = ok and not bad
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
