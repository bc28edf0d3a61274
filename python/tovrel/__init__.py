"""tovrel: tools around the tovrel_native engine.

Submodules:
  tovrel.text       tokenizer, tool scanner, name rewriting and the tool-call grammar
                    restated in Python (the same rules the engine applies)
  tovrel.data       synthetic tool-calling data
  tovrel.unicode_props  the engine's Unicode property tables (generated)
  tovrel.weights    weights container: layout, configuration metadata, tensor names,
                    4-bit matrices
  tovrel.reference  PyTorch statement of the engine's forward pass (needs torch)
  tovrel.export     writes a model as a weights container and its vocabulary
  tovrel.train      vocabulary and model training (needs torch and sentencepiece)
"""

__version__ = "0.1.0"
