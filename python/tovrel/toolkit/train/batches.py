"""Requests to tensors, and the batches of a run.

A batch is a pure function of the seed and the step, so that resuming is exact and
every process of a distributed run can make its own share of the same global batch
(requests rank, rank + world, ...). Indexed streams (made-up tools, fitted tools)
make request by request. With `--group tools` a pool of 16 batches is ordered by a
length key drawn before each request is made (its tool count), so that a batch holds
requests of similar length and each process makes only its share; with `--group
length` every process makes the whole pool and orders it by the encoder input's own
length, so that a batch holds requests of nearly one length and is padded little.
The demo stream makes whole pools and sorts them by length, as it always did."""

from __future__ import annotations

import random
from typing import List, Optional, Protocol

from .. import demo_data as D
from .. import text_rules as T

POOL = 16


def make_item(tok: T.Tokenizer, e: D.Example, max_enc: int, max_dec: int):
    enc = T.encoder_input(tok, e.query, e.tools_json, max_enc)
    tgt = tok.encode_text(e.target)
    if tgt and tgt[0] == T.PREFIX_ID:
        tgt = tgt[1:]
    tgt = tgt[: max_dec - 1] + [T.END_ID]
    return enc, tgt, e


def collate(items, torch, device=None):
    B = len(items)
    te = max(len(i[0]) for i in items)
    td = max(len(i[1]) for i in items)
    enc = torch.zeros(B, te, dtype=torch.long)
    dec_in = torch.zeros(B, td, dtype=torch.long)
    dec_out = torch.full((B, td), -100, dtype=torch.long)
    el = torch.tensor([len(i[0]) for i in items])
    for b, (e, t, _) in enumerate(items):
        enc[b, : len(e)] = torch.tensor(e)
        dec_in[b, 0] = T.END_ID
        dec_in[b, 1 : len(t)] = torch.tensor(t[:-1])
        dec_out[b, : len(t)] = torch.tensor(t)
    if device is not None:
        return enc.to(device), el.to(device), dec_in.to(device), dec_out.to(device)
    return enc, el, dec_in, dec_out


def pad_texts(id_lists, torch, device=None):
    n = max(1, max(len(x) for x in id_lists))
    ids = torch.zeros(len(id_lists), n, dtype=torch.long)
    for i, x in enumerate(id_lists):
        if x:
            ids[i, : len(x)] = torch.tensor(x)
    lengths = torch.tensor([len(x) for x in id_lists])
    if device is not None:
        return ids.to(device), lengths.to(device)
    return ids, lengths


class IndexedStream(Protocol):
    """A training stream whose request `index` is made on its own (any process can make any share)."""

    def example_at(self, index: int): ...
    def length_key(self, index: int) -> int: ...
    def heldout(self, count: int) -> list: ...


class ToolgenStream:
    """Made-up tools of every kind (tovrel.toolkit.toolgen) as an indexed stream."""

    def __init__(self, seed: int):
        from .. import toolgen as G

        self._G, self.seed = G, seed

    def example_at(self, index: int):
        return self._G.stream_example(self.seed, index)

    def length_key(self, index: int) -> int:
        return self._G.stream_tools(self.seed, index)

    def heldout(self, count: int) -> list:
        return self._G.ToolGen(self.seed + 1000, "heldout").examples(count)


class ApiStream:
    """Made-up tools mixed with real APIs' tools (tovrel.toolkit.toolgen.apis) as an indexed stream."""

    def __init__(self, seed: int):
        from ..toolgen import apis

        self._A, self.seed = apis, seed

    def example_at(self, index: int):
        return self._A.api_stream_example(self.seed, index)

    def length_key(self, index: int) -> int:
        return self._A.api_stream_tools(self.seed, index)

    def heldout(self, count: int) -> list:
        return self._A.ApiGen(self.seed + 1000, "heldout").examples(count)


def training_stream(data: str, seed: int, split: str = "train", variety: int = 0):
    if data == "toolgen":
        from .. import toolgen as G

        return G.ToolGen(seed, split)
    if data == "apis":
        from ..toolgen.apis import ApiGen

        return ApiGen(seed, split)
    return D.Generator(seed, split, variety=variety)


class Batches:
    """Batch `step` of a run, this process's share of it."""

    def __init__(self, args, tok, cfg, rank: int, world: int, indexed: Optional[IndexedStream]):
        self.args, self.tok, self.cfg = args, tok, cfg
        self.rank, self.world, self.indexed = rank, world, indexed
        self.group = getattr(args, "group", None) or "tools"
        self._pool: Optional[int] = None
        self._batches: list = []

    def _item(self, e):
        return make_item(self.tok, e, self.cfg.max_enc_len, self.cfg.max_dec_len)

    def _make_pool(self, p: int) -> list:
        args = self.args
        stream = self.indexed
        if stream is not None and self.group == "length":
            first = p * POOL * args.batch
            items = [self._item(stream.example_at(i)) for i in range(first, first + POOL * args.batch)]
            order = sorted(range(len(items)), key=lambda i: (len(items[i][0]), i))
            batches = [[items[i] for i in order[j : j + args.batch]] for j in range(0, len(order), args.batch)]
            random.Random(args.seed * 7919 + p).shuffle(batches)
            return batches
        if stream is not None:
            first = p * POOL * args.batch
            order = sorted(range(first, first + POOL * args.batch), key=lambda i: (stream.length_key(i), i))
            batches = [order[j : j + args.batch] for j in range(0, len(order), args.batch)]
            random.Random(args.seed * 7919 + p).shuffle(batches)
            return batches
        g = training_stream(args.data, args.seed * 7919 + p, "train", args.variety)
        items = [self._item(g.example()) for _ in range(args.batch * POOL)]
        items.sort(key=lambda it: len(it[0]))
        batches = [items[j : j + args.batch] for j in range(0, len(items), args.batch)]
        g.rng.shuffle(batches)
        return batches

    def at(self, step: int) -> List:
        p = step // POOL
        if self._pool != p:
            self._batches = self._make_pool(p)
            self._pool = p
        share = self._batches[step % POOL][self.rank :: self.world]
        if self.indexed is not None and self.group == "tools":
            return [self._item(self.indexed.example_at(i)) for i in share]
        return share
