"""The losses of one batch: the token loss of the target calls (teacher forcing) and
the contrastive loss that ranks tool descriptions for each request."""

from __future__ import annotations

from .batches import collate, pad_texts


class Losses:
    """The losses of one batch shard, run through the (possibly distributed) model.

    `reduction="mean"` is the single-process run: the token loss and the contrastive
    loss are means over the batch, exactly as they always were. `reduction="sum"` gives
    the sums and counts that a distributed run divides by the counts of the whole
    global batch, so that its gradient is the single-process gradient of that batch."""

    def __init__(self, torch, F, tok, cfg, data, desc_ids, fam_index, device, compile: bool = False):
        self.torch, self.F, self.tok, self.cfg = torch, F, tok, cfg
        self.data, self.desc_ids, self.fam_index, self.device = data, desc_ids, fam_index, device
        self.token_loss = self._token_loss
        if compile:
            # one graph for any batch and input length (dynamic shapes), so that no new length recompiles
            self.token_loss = torch.compile(self._token_loss, dynamic=True)

    def candidates(self, e) -> list:
        """The descriptions a request is ranked against: those of the tools offered with it,
        then (stream "apis") hard negatives of the asked tool's API not among them."""
        descs = list(e.descriptions)
        if self.data == "apis" and e.asked:
            from ..toolgen.apis import hard_negatives

            descs += [d for d in hard_negatives(e.asked) if d not in descs]
        return descs

    def _token_loss(self, model, enc, el, dec_in, dec_out, reduction: str):
        states = model.encode(enc, el)
        logits = model.decode(dec_in, states, el)
        return self.F.cross_entropy(
            logits.reshape(-1, logits.shape[-1]), dec_out.reshape(-1), ignore_index=-100, reduction=reduction
        )

    def __call__(self, model, items, contrastive: bool, reduction: str):
        torch, F, tok, cfg, dev = self.torch, self.F, self.tok, self.cfg, self.device
        enc, el, dec_in, dec_out = collate(items, torch, dev)
        loss = self.token_loss(model, enc, el, dec_in, dec_out, reduction)
        n_tok = int((dec_out != -100).sum())
        closs, n_c = None, 0
        if contrastive and self.data == "demo":
            q_ids = [tok.encode_text(e.query)[: cfg.max_enc_len] for _, _, e in items]
            qv = model.embed(*pad_texts(q_ids, torch, dev))
            dv = model.embed(*pad_texts(self.desc_ids, torch, dev))
            labels = torch.tensor([self.fam_index[e.tool] for _, _, e in items], device=dev)
            closs = F.cross_entropy((qv @ dv.t()) / 0.05, labels, reduction=reduction)
            n_c = len(items)
        elif contrastive:
            # the request against the descriptions of the tools offered with it (and, for real
            # APIs' tools, of the operations of the same API with the nearest names)
            cands = [(e, self.candidates(e)) for _, _, e in items if e.tool]
            sel = [(e, c) for e, c in cands if len(c) > 1]
            if sel:
                q_ids = [tok.encode_text(e.query)[: cfg.max_enc_len] for e, _ in sel]
                qv = model.embed(*pad_texts(q_ids, torch, dev))
                # each description once: a fit's few tools are offered with nearly every request
                texts = [d for _, c in sel for d in c]
                unique = {d: i for i, d in enumerate(dict.fromkeys(texts))}
                ids = [tok.encode_text(d)[: cfg.max_enc_len] for d in unique]
                dv = model.embed(*pad_texts(ids, torch, dev))
                dv = dv[torch.tensor([unique[d] for d in texts], device=dev)]
                parts, o = [], 0
                for i, (e, c) in enumerate(sel):
                    k = len(c)
                    label = torch.tensor([e.tool_names.index(e.tool)], device=dev)
                    parts.append(F.cross_entropy((qv[i : i + 1] @ dv[o : o + k].t()) / 0.05, label, reduction="sum"))
                    o += k
                closs = torch.stack(parts).sum()
                if reduction == "mean":
                    closs = closs / len(sel)
                n_c = len(sel)
        return loss, n_tok, closs, n_c
