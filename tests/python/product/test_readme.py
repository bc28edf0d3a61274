"""The README's Python examples run as written, from the root of the clone (the server ones against the
test server in place of 127.0.0.1:8000), and print what their comments say."""
import contextlib
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)
PRINTED = re.compile(r"^print\(.*\)\s+# (.+)$")


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 6 and sum("127.0.0.1:8000" in b for b in BLOCKS) >= 4


@pytest.mark.parametrize("code", BLOCKS, ids=[b.splitlines()[0][:40] for b in BLOCKS])
def test_readme_example(code, server, monkeypatch):
    monkeypatch.chdir(ROOT)
    code = code.replace("http://127.0.0.1:8000/v1", server.base)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
    except ModuleNotFoundError as e:
        pytest.skip(f"{e.name} is not installed")
    expected = [m.group(1) for line in code.splitlines() if (m := PRINTED.match(line))]
    printed = iter(out.getvalue().splitlines())
    for line in expected:  # in order, among the lines printed
        assert line in printed, (line, out.getvalue())
