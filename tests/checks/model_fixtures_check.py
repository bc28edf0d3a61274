#!/usr/bin/env python3
"""The committed model fixtures are exactly what their NumPy statement writes.

tests/core/data/make_model_fixtures.py computes small models' encoder states
and logits independently of the C++ code; core_model_test compares the C++
results with the committed .bin files. This check regenerates them and fails
if a committed file differs, so the fixtures cannot drift from the script.
"""
import argparse
import os
import subprocess
import sys
import tempfile

FIXTURES = ("model_odd.bin", "model_wide.bin")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools-dir", required=False)
    parser.parse_args()
    data = os.path.join("tests", "core", "data")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(data, "make_model_fixtures.py"), "--out", tmp], check=True,
                       stdout=subprocess.DEVNULL)
        bad = []
        for name in FIXTURES:
            with open(os.path.join(tmp, name), "rb") as fresh, open(os.path.join(data, name), "rb") as committed:
                if fresh.read() != committed.read():
                    bad.append(name)
    if bad:
        print("regenerated fixtures differ from the committed ones:", ", ".join(bad))
        return 1
    print("model fixtures match their NumPy statement")
    return 0


if __name__ == "__main__":
    sys.exit(main())
