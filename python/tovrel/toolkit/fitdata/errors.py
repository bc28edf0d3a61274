"""The one error a fit's inputs raise."""


class FitInputError(ValueError):
    """Something wrong with the tools or the examples given to fit, as one line naming where."""
