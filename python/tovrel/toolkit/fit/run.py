"""`fit`: a model for one set of tools, trained on this machine from the tools (and a
few examples) alone, starting from a bundled model.

The fit's folder OUT ends up as a model folder that `tovrel.load(OUT)`, `--model OUT`
and `python -m tovrel serve --model OUT` use as they are: model.safetensors and
vocab.txt (the best model on the held-out split so far), tools.json (the tools as
given), README.md (the model's card) and curve.png. OUT/.fit holds the run (its
checkpoint, log, curve and inputs): running the same fit again resumes it."""

from __future__ import annotations

import hashlib
import json
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional

from ...model import MODEL_SETTINGS
from .stream import EXAMPLES_FILE, TOOLS_FILE

WORK = ".fit"
EVAL_SIZE = 150


class FitError(Exception):
    """A fit that cannot start or did not finish, with a one-line reason."""


@dataclass
class Progress:
    """Where a running fit is, from its training log."""

    fraction: float = 0.0
    step: int = 0
    examples: int = 0
    loss: Optional[float] = None
    exact: Optional[float] = None  # the latest held-out exact match
    best: Optional[float] = None  # the best held-out exact match so far
    elapsed_minutes: float = 0.0
    left_minutes: Optional[float] = None
    lines: List[str] = field(default_factory=list)

    _BAR = re.compile(r"\] step (\d+) loss ([0-9.]+).* elapsed ([0-9.]+)m eta ([0-9.]+)m")

    def read(self, line: str, batch: int, minutes: float) -> bool:
        """Takes one line of the training log; True when it moved the progress."""
        self.lines = (self.lines + [line])[-40:]
        m = self._BAR.search(line)
        if m:
            self.step, self.loss = int(m.group(1)), float(m.group(2))
            self.elapsed_minutes, self.left_minutes = float(m.group(3)), float(m.group(4))
            self.examples = self.step * batch
            self.fraction = min(1.0, self.elapsed_minutes / minutes) if minutes else 0.0
            return True
        i = line.find(" eval {")
        if i >= 0:
            row = json.loads(line[i + len(" eval ") :])
            self.exact = row.get("em")
            self.best = self.exact if self.best is None else max(self.best, self.exact or 0.0)
            return True
        return False


def _digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def _write(path: str, text: str) -> None:
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def prepare(tools: str, out: str, examples: Optional[str], from_model: str, seed: int, view: str = "names") -> dict:
    """Checks the inputs and writes the fit's folder; the fit's settings (resuming when
    OUT holds an unfinished or finished fit of the same tools and examples)."""
    from ...model import model_folder
    from ..fitdata import FitInputError, load_examples, load_tools

    try:
        tools_text, tool_list = load_tools(tools)
        given = load_examples(examples, tool_list) if examples else []
    except FitInputError as e:
        raise FitError(str(e)) from None
    try:
        start = model_folder(from_model)
    except FileNotFoundError as e:
        raise FitError(f"--from: {e}") from None
    examples_text = ""
    if examples:
        with open(examples, encoding="utf-8") as f:
            examples_text = f.read()
    work = os.path.join(out, WORK)
    settings = {
        "tools": _digest(tools_text),
        "examples": _digest(examples_text),
        "from": os.path.abspath(start),
        "seed": seed,
        "view": view,
    }
    marker = os.path.join(work, "fit.json")
    if os.path.exists(marker):
        with open(marker, encoding="utf-8") as f:
            earlier = json.load(f)
        if {k: earlier.get(k) for k in settings} != settings:
            raise FitError(
                f"{out} holds a fit of other tools, examples, starting model or seed: "
                "choose another --out, or remove it to start again"
            )
        settings = earlier
    elif os.path.isdir(out) and os.listdir(out):
        raise FitError(f"{out} exists and is not a fit's folder: choose a new --out")
    else:
        settings["started"] = time.strftime("%Y-%m-%d %H:%M")
    os.makedirs(work, exist_ok=True)
    _write(os.path.join(work, TOOLS_FILE), tools_text)
    _write(os.path.join(out, "tools.json"), tools_text)
    # the tool picked first from two tools up: on hand-written requests it named the right tool more
    # often than decoding freely for six of seven fitted models (eval/README.md)
    _write(os.path.join(out, MODEL_SETTINGS), json.dumps({"tools_view": settings["view"], "tool_first": 2}) + "\n")
    if examples_text:
        _write(os.path.join(work, EXAMPLES_FILE), examples_text)
    settings.update(tool_count=len(tool_list), examples_given=len(given))
    _write(marker, json.dumps(settings, indent=1))
    return settings


def train_command(out: str, settings: dict, minutes: float, processes: int, batch: int, max_enc: Optional[int]):
    """The training run of the fit as a command line, and its environment."""
    work = os.path.join(out, WORK)
    args = ["--out", work, "--data", "fit", "--fit-dir", work, "--init", settings["from"]]
    args += ["--minutes", repr(minutes), "--seed", str(settings["seed"]), "--batch", str(batch)]
    args += ["--best-dir", out, "--eval-every", "100", "--eval-size", str(EVAL_SIZE), "--ckpt-minutes", "2"]
    # a short warm-up and a lower peak than a run from scratch: the model already writes calls
    args += ["--threads", "1", "--contrastive-every", "2", "--warmup", "30", "--lr", "1e-3"]
    if max_enc:
        args += ["--max-enc", str(max_enc)]
    if os.path.exists(os.path.join(work, "checkpoint.pt")):
        args.append("--resume")
    if processes > 1:
        cmd = [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc-per-node", str(processes)]
    else:
        cmd = [sys.executable]
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONUNBUFFERED="1")
    return cmd + ["-m", "tovrel.toolkit.train"] + args, env


def default_processes() -> int:
    """One single-threaded training process per core this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def fit(
    tools: str,
    out: str,
    examples: Optional[str] = None,
    minutes: float = 30.0,
    from_model: str = "general",
    processes: Optional[int] = None,
    seed: int = 1,
    batch: int = 32,
    max_enc: Optional[int] = None,
    on_progress: Optional[Callable[[Progress], None]] = None,
    command: str = "",
    view: str = "names",
) -> dict:
    """Fits a model to `tools` (a tools JSON file, a .py file's public functions, or
    "module:function,..."), with `examples` (JSON lines of {"query", "call"}) if given,
    for `minutes` of training, starting from `from_model`; writes the model folder `out`
    and returns its held-out results. FitError with one line when it cannot."""
    if minutes <= 0:
        raise FitError(f"--minutes must be above 0, not {minutes}")
    processes = processes or default_processes()
    if batch % processes:
        raise FitError(f"the batch of {batch} requests does not split over {processes} processes")
    if view not in ("names", "brief"):
        raise FitError(f"--view must be names or brief, not {view!r}")
    settings = prepare(tools, out, examples, from_model, seed, view)
    cmd, env = train_command(out, settings, minutes, processes, batch, max_enc)
    t0 = time.time()
    progress = Progress()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    assert proc.stdout is not None
    try:
        for line in proc.stdout:
            if progress.read(line.rstrip("\n"), batch, minutes) and on_progress is not None:
                on_progress(progress)
        code = proc.wait()
    except BaseException:
        proc.terminate()
        proc.wait()
        raise
    if code != 0:
        tail = [ln for ln in progress.lines if ln.strip()][-1:] or ["(no output)"]
        raise FitError(f"training stopped with status {code}: {tail[0].strip()} (log: {out}/{WORK}/train.log)")
    from .card import finish

    return finish(out, settings, minutes, processes, time.time() - t0, command)
