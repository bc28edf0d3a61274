"""Runs over several processes (torchrun): DistributedDataParallel with gloo on the
CPU, nccl with --device cuda (each process on the GPU of its local rank).

`--batch` is the global batch: every process builds the same deterministic global
batch and trains on its share of it, and the losses are divided by the counts of
the whole batch, so N processes compute the gradient one process would. The first
process builds the vocabulary, reads checkpoints and shares them, decides the
learning rate and when to stop, and alone writes the log, the curve and the
checkpoints. Without torchrun the run is a single process."""

from __future__ import annotations

import os


def start_processes(device: str):
    """(rank, world size, local rank) under torchrun, else (0, 1, 0)."""
    world = int(os.environ.get("WORLD_SIZE", "1"))
    if world <= 1:
        return 0, 1, 0
    import torch.distributed as dist

    backend = "nccl" if device.startswith("cuda") else "gloo"
    dist.init_process_group(backend=backend)
    return dist.get_rank(), dist.get_world_size(), int(os.environ.get("LOCAL_RANK", "0"))


def end_processes(world: int) -> None:
    if world > 1:
        import torch.distributed as dist

        dist.barrier()
        dist.destroy_process_group()


def share(obj, world: int):
    """The first process's `obj` in every process (checkpoints and vocabulary are read
    and built once, so the processes need no shared disk)."""
    if world == 1:
        return obj
    import torch.distributed as dist

    box = [obj]
    dist.broadcast_object_list(box, 0)
    return box[0]


def share_plan(torch, world: int, stop: bool, lr: float, qat: bool, ckpt: bool):
    """The first process's decisions for this step, in every process."""
    if world == 1:
        return stop, lr, qat, ckpt
    import torch.distributed as dist

    t = torch.tensor([float(stop), lr, float(qat), float(ckpt)], dtype=torch.float64)
    dist.broadcast(t, 0)
    return bool(t[0]), float(t[1]), bool(t[2]), bool(t[3])


def wrap(torch, model, losses, device):
    """The model under DDP: its forward is one batch shard's summed losses and counts."""
    from torch.nn.parallel import DistributedDataParallel as DDP

    class Shard(torch.nn.Module):
        def __init__(self, m):
            super().__init__()
            self.m = m

        def forward(self, items, contrastive):
            return losses(self.m, items, contrastive, "sum")

    return DDP(Shard(model), device_ids=[device.index] if device.type == "cuda" else None, find_unused_parameters=True)


def global_loss(torch, ddp, items, contrastive: bool, world: int):
    """(loss to differentiate, token loss shown, contrastive loss shown or None) of the global batch."""
    import torch.distributed as dist

    loss_sum, n_tok, closs_sum, n_c = ddp(items, contrastive)
    counts = torch.tensor([n_tok, n_c], dtype=torch.float64)
    dist.all_reduce(counts)
    # DDP averages gradients over the processes: scaling by the world size makes the
    # gradient that of the global batch's mean losses
    loss_total = loss_sum * (world / counts[0].item())
    closs = None
    if closs_sum is not None and counts[1] > 0:
        closs = closs_sum / counts[1].item()
        loss_total = loss_total + 0.2 * world * closs
    shown = torch.tensor([loss_sum.item(), closs.item() if closs is not None else 0.0], dtype=torch.float64)
    dist.all_reduce(shown)
    lv = shown[0].item() / counts[0].item()
    closs = torch.tensor(shown[1].item()) if counts[1] > 0 else None
    return loss_total, lv, closs
