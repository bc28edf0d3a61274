"""What a run leaves in its folder: the checkpoint (model, optimiser, data state,
schedule and curve, to resume from), the exported model and vocabulary, the
schedule of every step (schedule.tsv, to replay the run) and the held-out curve
(curve.tsv)."""

from __future__ import annotations

import json
import os


def read_checkpoint(run):
    """The run's checkpoint when it resumes (read by the first process, shared with all), else None."""
    path = os.path.join(run.args.out, "checkpoint.pt")
    if not run.shared(run.args.resume and run.lead and os.path.exists(path)):
        return None
    return run.shared(run.torch.load(path, map_location="cpu", weights_only=False) if run.lead else None)


def restore(run, ck) -> None:
    """Model, optimiser, data and random state, step and curves from a checkpoint."""
    run.model.load_state_dict(ck["model"])
    run.opt.load_state_dict(ck["opt"])
    if run.gen is not None and ck.get("gen_state") is not None:
        run.gen.rng.setstate(ck["gen_state"])
    run.torch.set_rng_state(ck["torch_rng"])
    run.step = ck["step"]
    run.elapsed_before = ck["elapsed"]
    run.planned = ck["planned"]
    run.curve = ck.get("curve", [])
    run.trace = ck.get("trace", [])[: run.step]


def save(run, final: bool = False) -> None:
    from ..export import export_model
    from ..reference import Reference

    torch, args, model = run.torch, run.args, run.model
    state = {k: v.detach().cpu() for k, v in model.state_dict().items()}
    ck = {
        "model": state,
        "opt": run.opt.state_dict(),
        "gen_state": run.gen.rng.getstate() if run.gen is not None else None,
        "torch_rng": torch.get_rng_state(),
        "step": run.step,
        "elapsed": run.elapsed(),
        "planned": run.planned,
        "config": json.loads(run.cfg.to_json()),
        "vocab_text": run.vocab_text,
        "args": vars(args),
        "curve": run.curve,
        "trace": run.trace,
    }
    path = os.path.join(args.out, "checkpoint.pt")
    torch.save(ck, path + ".tmp")
    os.replace(path + ".tmp", path)
    cpu_model = model if run.device.type == "cpu" else Reference(run.cfg)
    if cpu_model is not model:
        cpu_model.load_state_dict(state)
    export_model(cpu_model, os.path.join(args.out, "model.safetensors"), run.vocab_text, run.vocab_path)
    with open(os.path.join(args.out, "schedule.tsv"), "w") as f:
        f.write("step\tlr\tqat\n")
        for st, lr, q in run.trace:
            f.write(f"{st}\t{lr!r}\t{q}\n")
    run.log(f"checkpoint at step {run.step}" + (" (final)" if final else ""))


def write_curve(run) -> None:
    with open(os.path.join(run.args.out, "curve.tsv"), "w") as f:
        keys = list(run.curve[-1].keys())
        f.write("\t".join(keys) + "\n")
        for c in run.curve:
            f.write("\t".join(str(c.get(k, "")) for k in keys) + "\n")


def keep_best(run, row: dict) -> None:
    """Exports the model to --best-dir when `row`'s held-out exact match beats the best kept
    there (ties go to the later model, trained longer)."""
    from ..export import export_model

    best_dir = run.args.best_dir
    os.makedirs(best_dir, exist_ok=True)
    path = os.path.join(best_dir, "best.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if json.load(f)["em"] > row["em"]:
                return
    cpu_model = run.model
    if run.device.type != "cpu":
        from ..reference import Reference

        cpu_model = Reference(run.cfg)
        cpu_model.load_state_dict({k: v.detach().cpu() for k, v in run.model.state_dict().items()})
    weights = os.path.join(best_dir, "model.safetensors")
    export_model(cpu_model, weights + ".tmp", run.vocab_text, os.path.join(best_dir, "vocab.txt"))
    os.replace(weights + ".tmp", weights)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(row, f)
    os.replace(path + ".tmp", path)
    run.log(f"best so far at step {run.step}: held-out exact {row['em']:.3f}")
