"""Compares the engine's logits with the PyTorch reference (tovrel.toolkit.reference).

A small random model is exported with tovrel.toolkit.export; for 20 requests the
reference decodes greedily (never choosing the end id), and tool_model_logits replays the
same encoder input and decoder ids through the engine's model. Every step's
logits must agree within 1e-4 relative (to the step's largest magnitude), and the
reference's greedy choice (end id excluded) must be the engine's argmax as well.

    python3 tests/checks/model_reference_check.py --tools-dir BUILD_DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools-dir", required=True)
    args = ap.parse_args()
    import numpy as np
    import torch
    from tovrel.toolkit import demo_data as D
    from tovrel.toolkit import text_rules as T
    from tovrel.toolkit.export import export_model
    from tovrel.toolkit.reference import Config, Reference

    torch.set_num_threads(1)
    vocab = T.char_vocab(['{"', 'name', '":"', '","', 'arguments', '":{"', '"}}', '":', 'type', 'string',
                          'object', 'properties', 'parameters', 'description', '},"', '"}'])
    tok = T.Tokenizer(vocab)
    torch.manual_seed(5)
    cfg = Config(d_model=64, num_heads=4, num_kv_heads=2, num_encoder_layers=2, num_decoder_layers=2,
                 vocab_size=tok.piece_count, max_enc_len=96, max_dec_len=16, ffn_dim=80,
                 activation="swiglu", no_feedforward=False)
    m = Reference(cfg, qk_norm_init=0.5)
    with torch.no_grad():
        for _, p in m.named_parameters():
            if p.ndim == 1:
                p.uniform_(-0.5, 0.5)
    with tempfile.TemporaryDirectory() as d:
        wpath, vpath = os.path.join(d, "m.safetensors"), os.path.join(d, "v.txt")
        export_model(m, wpath, vocab, vpath)
        ref = Reference.from_file(wpath)
        g = D.Generator(11, "train", max_tools=2)
        lines, want = [], []
        for _ in range(20):
            e = g.example()
            enc = T.encoder_input(tok, e.query, e.tools_json, cfg.max_enc_len)
            state = ref.start(enc)
            dec, steps = [T.END_ID], []
            for _ in range(cfg.max_dec_len):
                lg = ref.decode_step(dec[-1], state)
                steps.append(lg.numpy().astype(np.float64))
                masked = lg.clone()
                masked[T.END_ID] = -float("inf")   # keep going: every step is compared
                dec.append(int(torch.argmax(masked)))
            lines.append(" ".join(map(str, enc)) + " | " + " ".join(map(str, dec[: len(steps)])))
            want.append(steps)
        tool = os.path.join(args.tools_dir, "tool_model_logits")
        out = subprocess.run([tool, wpath, vpath], input="\n".join(lines) + "\n", capture_output=True,
                             text=True, check=True).stdout
    blocks = out.split("\n\n")
    worst = 0.0
    for r, steps in enumerate(want):
        got = [np.array(ln.split(), dtype=np.float64) for ln in blocks[r].strip("\n").split("\n")]
        assert len(got) == len(steps), (r, len(got), len(steps))
        for s, (a, b) in enumerate(zip(got, steps)):
            rel = np.max(np.abs(a - b)) / max(1e-30, np.max(np.abs(b)))
            worst = max(worst, rel)
            if rel > 1e-4:
                print(f"request {r} step {s}: relative difference {rel:.3g}")
                return 1
            if int(np.argmax(np.delete(a, T.END_ID))) != int(np.argmax(np.delete(b, T.END_ID))):
                print(f"request {r} step {s}: argmax differs")
                return 1
    print(f"20 requests, {sum(len(s) for s in want)} decoder steps: worst relative logit difference {worst:.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
