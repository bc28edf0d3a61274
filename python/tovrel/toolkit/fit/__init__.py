"""Fitting a model to one set of tools (``python -m tovrel fit``).

run.py      the fit: inputs checked, the fit's folder, the training run and its progress
stream.py   the fit's requests as a training stream (made by tovrel.toolkit.fitdata)
card.py     the end: the best model measured as called, its card and curve
command.py  the command line
"""

from .command import main
from .run import FitError, Progress, fit
from .stream import FitStream

__all__ = ["FitError", "FitStream", "Progress", "fit", "main"]
