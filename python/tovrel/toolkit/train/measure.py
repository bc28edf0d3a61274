"""Held-out measurement during training: greedy decoding of a batch in PyTorch
(unconstrained, as the learning curve has always been measured), exact match,
parse rate, right tool, and retrieval top-1 for the demo families."""

from __future__ import annotations

import json

from .. import text_rules as T
from .batches import collate, pad_texts


def batched_greedy(model, items, torch, max_steps: int):
    """Unconstrained greedy decoding of a batch (for the learning curve)."""
    device = model.embedding.device
    enc, el, _, _ = collate(items, torch, device)
    with torch.no_grad():
        states = model.encode(enc, el)
        B = enc.shape[0]
        dec = torch.full((B, 1), T.END_ID, dtype=torch.long, device=device)
        done = torch.zeros(B, dtype=torch.bool, device=device)
        outs: list[list[int]] = [[] for _ in range(B)]
        for _ in range(max_steps):
            logits = model.decode(dec, states, el)[:, -1]
            nxt = logits.argmax(-1)
            for b in range(B):
                if not done[b]:
                    if nxt[b].item() == T.END_ID:
                        done[b] = True
                    else:
                        outs[b].append(nxt[b].item())
            if bool(done.all()):
                break
            dec = torch.cat([dec, nxt[:, None]], 1)
    return outs


def evaluate(model, tok, items, torch, max_steps, desc_ids=None, fam_names=None):
    model.eval()
    em = parse = name_ok = 0
    for s in range(0, len(items), 50):
        chunk = items[s : s + 50]
        outs = batched_greedy(model, chunk, torch, max_steps)
        for (_enc, _tgt, e), o in zip(chunk, outs):
            text = tok.decode_ids(o)
            try:
                got = json.loads(text)
                parse += 1
            except ValueError:
                got = None
            if not e.target:  # no call wanted: right when nothing is written
                em += text == ""
                name_ok += text == ""
                continue
            want = json.loads(e.target)
            if got == want:
                em += 1
            if isinstance(got, dict) and got.get("name") == want["name"]:
                name_ok += 1
    res = {"em": em / len(items), "parse": parse / len(items), "name": name_ok / len(items)}
    if desc_ids is not None and model.contrastive_hidden_kernel is not None:
        device = model.embedding.device
        with torch.no_grad():
            dv = model.embed(*pad_texts(desc_ids, torch, device))
            q = [tok.encode_text(e.query) for _, _, e in items]
            qv = model.embed(*pad_texts(q, torch, device))
            best = (qv @ dv.t()).argmax(-1)
        top1 = sum(1 for i, (_, _, e) in enumerate(items) if fam_names[best[i]] == e.tool)
        res["retrieve"] = top1 / len(items)
    model.train()
    return res
