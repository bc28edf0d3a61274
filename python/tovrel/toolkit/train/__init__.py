"""Trains the vocabulary and a model on synthetic tool-calling data.

    python -m tovrel.toolkit.train --out /path/run [--data demo|toolgen] [--minutes 75] [--seed 1] [--resume]
    torchrun --nproc-per-node N [--nnodes M ...] -m tovrel.toolkit.train --out /path/run ...

Data: `--data demo` (the default) is the demo model's stream (`tovrel.toolkit.demo_data`, its
tool families at `--variety`); `--data toolgen` is made-up tools of every kind with
requests that want no call (`tovrel.toolkit.toolgen`), with a longer encoder input (1024 ids)
and a larger vocabulary (4000 pieces) by default.

Processes: under torchrun the run uses DistributedDataParallel and N processes
compute the gradient one process would (see distributed.py).

Vocabulary: SentencePiece BPE on the class runs of the training texts, so a word
copied from a request into a call is the same ids in both (see vocab.py).

Model: `tovrel.toolkit.reference.Reference`, trained with teacher forcing on the encoder
input the engine builds (query, separator, compacted tools text with snake-case
names) and the target call; a contrastive loss ranks the tool descriptions for
each request; the last part of the run trains through the 4-bit round trip
(quantisation-aware) so that the exported model keeps its accuracy.

Everything is seeded; a checkpoint (model, optimiser, data generator state) is
written every few minutes and at the end, and --resume continues from it.
--init starts a new run from an earlier run's weights; with --add-enc-layers and
--add-dec-layers the new run's stacks are deeper, and the added layers start as the
identity so that training begins from what the earlier model already does.
Progress goes to standard output and OUT/train.log; held-out exact match is
measured during training and written to OUT/curve.tsv.
The steps, one module each, in the order a run takes them:

  options.py       the command line and its checks
  model_setup.py   where the run starts from (new vocabulary, --resume, --init) and the model
  vocab.py         a new run's vocabulary
  batches.py       requests to tensors and the batches of each step (data streams)
  losses.py        token and contrastive losses of a batch
  measure.py       held-out exact match during the run
  checkpoint.py    checkpoint, exported model, schedule and curve
  distributed.py   runs over several processes
  loop.py          the run from start to end (train, main)
"""

from .batches import Batches, IndexedStream, ToolgenStream, collate, make_item, pad_texts, training_stream
from .loop import INDEXED_STREAMS, Run, main, train
from .measure import batched_greedy, evaluate
from .model_setup import grow_from, load_init
from .options import DATA_DEFAULTS, SHAPE_ARGS, SHAPE_FIELDS
from .vocab import FIXED, build_vocab

__all__ = [
    "DATA_DEFAULTS",
    "FIXED",
    "INDEXED_STREAMS",
    "SHAPE_ARGS",
    "SHAPE_FIELDS",
    "Batches",
    "IndexedStream",
    "Run",
    "ToolgenStream",
    "batched_greedy",
    "build_vocab",
    "collate",
    "evaluate",
    "grow_from",
    "load_init",
    "main",
    "make_item",
    "pad_texts",
    "train",
    "training_stream",
]
