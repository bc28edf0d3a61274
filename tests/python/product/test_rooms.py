"""The product never imports the training toolkit, torch or numpy: not in its
source, and not while it loads a model, calls it, serves it or runs a command."""
import ast
import pathlib
import subprocess
import sys

import tovrel

PRODUCT = pathlib.Path(tovrel.__file__).parent
FORBIDDEN = ("tovrel.toolkit", "torch", "numpy")


def _imports(path: pathlib.Path):
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            yield from (a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:  # relative: resolve against the module's package
                pkg = path.relative_to(PRODUCT.parent).with_suffix("").parts[: -node.level]
                base = ".".join(pkg + ((base,) if base else ()))
            yield base
            yield from (f"{base}.{a.name}" for a in node.names)


def test_product_source_imports_no_toolkit():
    product = [p for p in PRODUCT.rglob("*.py") if "toolkit" not in p.relative_to(PRODUCT).parts]
    assert PRODUCT / "model.py" in product and PRODUCT / "server" / "app.py" in product
    bad = sorted(
        f"{p.relative_to(PRODUCT)}: {name}"
        for p in product
        for name in _imports(p)
        if any(name == f or name.startswith(f + ".") for f in FORBIDDEN)
    )
    assert bad == []


def test_product_paths_load_no_toolkit():
    code = """
import io, sys, contextlib
import tovrel
from tovrel.__main__ import main
from tovrel.server import create_app
model = tovrel.load()
model.call("remind me to call Anna at 5pm", [{"name": "create_reminder", "parameters": {"type": "object",
           "properties": {"text": {"type": "string"}}}}], on_token=lambda i, p: None)
create_app(model)
with contextlib.redirect_stdout(io.StringIO()):
    main(["tokenize", "hello there"])
    main(["inspect"])
print(sorted(m for m in sys.modules if m.split(".")[0] in ("torch", "numpy") or m.startswith("tovrel.toolkit")))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=PRODUCT.parent)
    assert out.stdout.strip() == "[]", out.stdout + out.stderr
