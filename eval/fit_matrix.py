"""Fits a model to each hand-written app and scores it on the app's requests, after
each of a list of training times (the fit is resumed and extended between them).

    python eval/fit_matrix.py --minutes 15,30,60 [--apps hivelog,qsolog,kilnbook]
                              [--examples both|none|three] [--runs runs/fits] [--processes 2]

For every app and condition ("tools": the tools alone; "examples": with the app's
examples.jsonl, three per tool), `python -m tovrel fit` runs until the first time,
the model is scored with eval/score.py, then the same fit is run on to the next time.
Results go to RUNS/results.jsonl (one line per app, condition and time) and a table.
The sets' requests are only ever scored: fit sees the tools and examples.jsonl.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fit(app_dir, out, minutes, examples, processes, log):
    cmd = [sys.executable, "-m", "tovrel", "fit", "--tools", os.path.join(app_dir, "tools.json"), "--out", out,
           "--minutes", str(minutes)]
    if examples:
        cmd += ["--examples", os.path.join(app_dir, "examples.jsonl")]
    if processes:
        cmd += ["--processes", str(processes)]
    t0 = time.time()
    with open(log, "a") as f:
        f.write("$ " + " ".join(cmd) + "\n")
        f.flush()
        subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, check=True)
    return time.time() - t0


def score(out, app_dir, json_path):
    subprocess.run([sys.executable, os.path.join(HERE, "score.py"), "--model", out, "--set", app_dir,
                    "--json", json_path], check=True, stdout=subprocess.DEVNULL)
    with open(json_path) as f:
        return json.load(f)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", default="15,30,60")
    ap.add_argument("--apps", default="hivelog,qsolog,kilnbook")
    ap.add_argument("--examples", choices=("both", "none", "three"), default="both")
    ap.add_argument("--runs", default="runs/fits")
    ap.add_argument("--processes", type=int, default=None)
    args = ap.parse_args()
    os.makedirs(args.runs, exist_ok=True)
    conditions = {"both": [("tools", False), ("examples", True)], "none": [("tools", False)],
                  "three": [("examples", True)]}[args.examples]
    results = os.path.join(args.runs, "results.jsonl")
    for app in args.apps.split(","):
        app_dir = os.path.join(HERE, "handwritten", app)
        for cond, with_examples in conditions:
            out = os.path.join(args.runs, f"{app}-{cond}")
            for minutes in [float(m) for m in args.minutes.split(",")]:
                took = fit(app_dir, out, minutes, with_examples, args.processes, out + ".log")
                r = score(out, app_dir, out + f"-{minutes:g}.json")
                row = {"app": app, "condition": cond, "minutes": minutes, "wall_seconds": round(took, 1),
                       **{k: v for k, v in r["sets"][app].items() if k != "outcomes"}}
                with open(results, "a") as f:
                    f.write(json.dumps(row) + "\n")
                print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
