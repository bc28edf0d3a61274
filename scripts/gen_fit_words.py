#!/usr/bin/env python3
"""Writes python/tovrel/toolkit/resources/fit_words.json: synonyms, antonyms and how often
each common English verb and noun is used as such, from WordNet 3.0 as Debian's
`wordnet-base` package installs it (/usr/share/wordnet), kept to words that wordfreq
counts as common. The fit data generator reads only the written file.

    apt-get install -y wordnet-base && python3 scripts/gen_fit_words.py

The file's "licence" entry carries WordNet's licence, which must travel with it.
"""

from __future__ import annotations

import argparse
import json
import os

from wordfreq import top_n_list, zipf_frequency

LICENCE = """WordNet Release 3.0. This software and database is being provided to you, the LICENSEE, by Princeton \
University under the following license. By obtaining, using and/or copying this software and database, you agree \
that you have read, understood, and will comply with these terms and conditions.: Permission to use, copy, modify \
and distribute this software and database and its documentation for any purpose and without fee or royalty is \
hereby granted, provided that you agree to comply with the following copyright notice and statements, including \
the disclaimer, and that the same appear on ALL copies of the software, database and documentation, including \
modifications that you make for internal use or for distribution. WordNet 3.0 Copyright 2006 by Princeton \
University. All rights reserved. THIS SOFTWARE AND DATABASE IS PROVIDED "AS IS" AND PRINCETON UNIVERSITY MAKES NO \
REPRESENTATIONS OR WARRANTIES, EXPRESS OR IMPLIED. BY WAY OF EXAMPLE, BUT NOT LIMITATION, PRINCETON UNIVERSITY \
MAKES NO REPRESENTATIONS OR WARRANTIES OF MERCHANT- ABILITY OR FITNESS FOR ANY PARTICULAR PURPOSE OR THAT THE USE OF \
THE LICENSED SOFTWARE, DATABASE OR DOCUMENTATION WILL NOT INFRINGE ANY THIRD PARTY PATENTS, COPYRIGHTS, TRADEMARKS \
OR OTHER RIGHTS. The name of Princeton University or Princeton may not be used in advertising or publicity \
pertaining to distribution of the software and/or database. Title to copyright in this software, database and \
any associated documentation shall at all times remain with Princeton University and LICENSEE agrees to preserve \
same."""

COMMON = 20000  # words of wordfreq's English list considered
# Left out as entries and as synonyms, by WordNet noun sense: every word (and its plural) of
# "a detailed description of design criteria for a piece of work", and the clipped word for
# spectacles; neither sense ever helps phrase a request to an app's tools.
LEFT_OUT_SENSES = {"06725067": "every", "04272054": "clipped"}


def left_out(data: dict) -> set:
    """The words of LEFT_OUT_SENSES to leave out, from the noun data (offset -> (lemmas, ...))."""
    out = set()
    for off, which in LEFT_OUT_SENSES.items():
        lemmas = data[off][0]
        for lem in lemmas:
            clipped = any(o != lem and o.startswith(lem.rstrip("s")) for o in lemmas)
            if which == "every":
                out |= {lem, lem + "s"}
            elif clipped:
                out.add(lem)
    return out
MIN_ZIPF = 3.0  # every word of a synonym at least this common


def read_index(path: str) -> dict:
    """lemma -> (tagged sense count, synset offsets by frequency)."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(" "):
                continue
            parts = line.split()
            lemma, p_cnt = parts[0], int(parts[3])
            rest = parts[4 + p_cnt :]
            tagged = int(rest[1])
            out[lemma] = (tagged, rest[2:])
    return out


def read_data(path: str) -> dict:
    """offset -> (lemmas, antonym pointers [(source word index, offset, target word index)])."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(" "):
                continue
            parts = line.split(" | ")[0].split()
            offset, w_cnt = parts[0], int(parts[3], 16)
            words = [parts[4 + 2 * i] for i in range(w_cnt)]
            words = [w.split("(")[0].lower() for w in words]
            p = 4 + 2 * w_cnt
            n_ptr = int(parts[p])
            ants = []
            for i in range(n_ptr):
                sym, off, _pos, st = parts[p + 1 + 4 * i : p + 5 + 4 * i]
                if sym == "!":
                    ants.append((int(st[:2], 16), off, int(st[2:], 16)))
            out[offset] = (words, ants)
    return out


def common(phrase: str) -> bool:
    words = phrase.split("_")
    return len(words) <= 3 and all(w.isascii() and w.isalpha() and zipf_frequency(w, "en") >= MIN_ZIPF for w in words)


def entries(index: dict, data: dict, words: list, senses: int, limit: int, antonyms: bool, skip: set) -> dict:
    out = {}
    for w in words:
        if w not in index:
            continue
        tagged, offsets = index[w]
        syn: list = []
        ant: list = []
        for off in offsets[: max(1, min(senses, tagged))]:
            lemmas, ptrs = data[off]
            for lem in lemmas:
                s = lem.replace("_", " ")
                if s != w and s not in syn and s not in skip and common(lem):
                    syn.append(s)
            if antonyms:
                me = lemmas.index(w) + 1 if w in lemmas else -1
                for src, target, dst in ptrs:
                    if src in (0, me):
                        t_lemmas = data[target][0]
                        for lem in t_lemmas if dst == 0 else [t_lemmas[dst - 1]]:
                            s = lem.replace("_", " ")
                            if s not in ant and s not in skip and common(lem):
                                ant.append(s)
        if not tagged and not syn:
            continue
        out[w] = [tagged, syn[:limit]] + ([ant[:3]] if antonyms else [])
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--wordnet", default="/usr/share/wordnet")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "python/tovrel/toolkit/resources/fit_words.json"))
    args = ap.parse_args()
    wn = args.wordnet
    noun_data = read_data(f"{wn}/data.noun")
    skip = left_out(noun_data)
    words = [w for w in top_n_list("en", COMMON) if w.isascii() and w.isalpha() and len(w) >= 2 and w not in skip]
    verbs = entries(read_index(f"{wn}/index.verb"), read_data(f"{wn}/data.verb"), words, 2, 8, True, skip)
    nouns = entries(read_index(f"{wn}/index.noun"), noun_data, words, 1, 5, False, skip)
    doc = {
        "licence": LICENCE,
        "about": "From WordNet 3.0 (Debian wordnet-base) by scripts/gen_fit_words.py. verb: word -> [tagged "
        "senses, synonyms of its two most used senses, antonyms]; noun: word -> [tagged senses, synonyms of its most "
        "used sense]",
        "verb": verbs,
        "noun": nouns,
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        f.write("\n")
    print(f"{args.out}: {len(verbs)} verbs, {len(nouns)} nouns")


if __name__ == "__main__":
    main()
