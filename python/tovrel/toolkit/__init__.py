"""The training toolkit: everything that makes and measures models.

Restated text rules (text_rules, unicode_props), the weights container
(weights), the PyTorch reference model (reference) and its export (export),
the data streams (demo_data, toolgen), training (train), measurement (evaluate,
bench). It needs the ``train`` extra (``pip install 'tovrel[train]'``). The
toolkit may import the product (``tovrel``); the product never imports the
toolkit.
"""
