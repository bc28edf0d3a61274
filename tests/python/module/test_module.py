"""The module object, the class and its method table."""

import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import tovrel_native
from tovrel_native import TovrelEngine

METHODS = {
    # name: (static, text signature, documentation)
    "load": (True, "(weights_path, vocab_path)", "Load from file paths."),
    "from_bytes": (True, "(weights_bytes, vocab_text)",
                   "Load from in-memory bytes (useful when the caller already has the weights buffered)."),
    "run": (False, "($self, query, tools_json)", "Run inference and return the final JSON tool-call string."),
    "run_stream": (False, "($self, query, tools_json, callback)",
                   "Run inference with a per-token callback, return the final JSON string.\n\n"
                   "`callback` is called as `callback(token_id: int, piece: str)` for each\n"
                   "generated token piece. The return value is the same post-processed string\n"
                   "as `run()`."),
    "run_batch": (False, "($self, examples)",
                  "Run inference on a batch of (query, tools_json) pairs.\n\n"
                  "Returns a list of result strings in the same order as the input."),
    "encode_contrastive": (False, "($self, text)",
                           "Return the L2-normalised contrastive embedding for `text`, or None if\n"
                           "the loaded weights have no contrastive head."),
    "contrastive_dim": (False, "($self)", "Dimension of the contrastive embedding (0 if no contrastive head)."),
    "retrieve_tools": (False, "($self, query, tool_descriptions, top_k)",
                       "Rank `tool_descriptions` by cosine similarity to `query`.\n\n"
                       "Returns a list of `(index, score)` tuples sorted by descending score,\n"
                       "truncated to `top_k`. Returns an empty list if no contrastive head is\n"
                       "present in the loaded weights."),
}


def test_module_attributes():
    assert tovrel_native.__all__ == ["TovrelEngine"]
    assert tovrel_native.__doc__ == ""
    public = {n for n in dir(tovrel_native) if not n.startswith("__")}
    assert public == {"TovrelEngine", "InternalFault"}


def test_class_shape():
    assert TovrelEngine.__name__ == "TovrelEngine"
    assert TovrelEngine.__module__ == "tovrel_native"
    assert TovrelEngine.__qualname__ == "TovrelEngine"
    assert TovrelEngine.__bases__ == (object,)
    assert TovrelEngine.__doc__ is None
    own = [n for n in TovrelEngine.__dict__ if not n.startswith("__")]
    assert own == list(METHODS)  # the method table, in its order
    assert "__dict__" not in TovrelEngine.__dict__  # no instance dictionary


@pytest.mark.parametrize("name", list(METHODS))
def test_method_signature_and_doc(name):
    static, text_signature, doc = METHODS[name]
    raw = TovrelEngine.__dict__[name]
    assert isinstance(raw, staticmethod) == static
    method = getattr(TovrelEngine, name)
    assert method.__text_signature__ == text_signature
    assert method.__doc__ == doc
    params = list(inspect.signature(method).parameters.values())
    expected = [p.strip() for p in text_signature.strip("()").split(",") if p.strip()]
    expected = ["self" if p == "$self" else p for p in expected]
    assert [p.name for p in params] == expected
    for p in params:
        assert p.default is inspect.Parameter.empty
        if p.name != "self":
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), (("w", "v"), {"x": 1})])
def test_class_cannot_be_called(args, kwargs):
    with pytest.raises(TypeError) as info:
        TovrelEngine(*args, **kwargs)
    assert str(info.value) == "No constructor defined"


def test_class_is_not_extensible(engine):
    with pytest.raises((AttributeError, TypeError)):
        engine.extra = 1
    with pytest.raises(TypeError):
        TovrelEngine.run = None


def test_internal_fault_class():
    fault = tovrel_native.InternalFault
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)
    assert "InternalFault" not in tovrel_native.__all__


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("tovrel_native")
    try:
        second = importlib.import_module("tovrel_native")
        assert second is first
        assert second.TovrelEngine is TovrelEngine
        assert second.__all__ == ["TovrelEngine"]
    finally:
        sys.modules["tovrel_native"] = first


def test_second_interpreter_gets_import_error(tmp_path):
    # Run in a fresh process so the sub-interpreter cannot disturb this one.
    out = tmp_path / "result.txt"
    inner = textwrap.dedent(f"""
        import sys
        sys.path[:] = {sys.path!r}
        try:
            import tovrel_native
            result = "imported"
        except ImportError as e:
            result = "ImportError"
        open({str(out)!r}, "w").write(result)
    """)
    script = textwrap.dedent(f"""
        import sys
        try:
            import _testcapi
            run = _testcapi.run_in_subinterp
        except (ImportError, AttributeError):
            sys.exit(77)
        import tovrel_native
        run({inner!r})
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    if proc.returncode == 77:
        pytest.skip("this interpreter has no sub-interpreter test hook")
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == "ImportError"


def test_type_stub_is_installed_with_the_module():
    where = os.path.dirname(tovrel_native.__file__)
    if os.path.exists(os.path.join(where, "CMakeCache.txt")):
        pytest.skip("module loaded from a build tree, not installed")
    import ast
    with open(os.path.join(where, "tovrel_native.pyi"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(classes) == {"TovrelEngine", "InternalFault"}
    stub_methods = [n.name for n in classes["TovrelEngine"].body if isinstance(n, ast.FunctionDef)]
    assert stub_methods == list(METHODS)
    for node in classes["TovrelEngine"].body:
        if isinstance(node, ast.FunctionDef):
            static, text_signature, _ = METHODS[node.name]
            names = [a.arg for a in node.args.args]
            expected = [p.strip().replace("$", "") for p in text_signature.strip("()").split(",") if p.strip()]
            assert names == expected
