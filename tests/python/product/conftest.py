"""A real `python -m tovrel serve` on 127.0.0.1 (a free port) with the demo model, shared by the server tests."""
import os
import re
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

import tovrel

# Small limits, so that the tests of the body limit and the read timeout stay small and fast.
MAX_BODY_BYTES = 1 << 16
BODY_TIMEOUT = 1.5


@pytest.fixture(scope="session")
def server():
    """base (the /v1 URL), port, log (the lines the server wrote, read as they come), log_since(mark)
    and the limits it was started with."""
    yield from run_server("--max-body-bytes", str(MAX_BODY_BYTES), "--body-timeout", str(BODY_TIMEOUT))


@pytest.fixture(scope="session")
def small_server():
    """A server that answers one request at a time and lets one more wait."""
    yield from run_server("--max-batch", "1", "--max-queue", "1")


@pytest.fixture(scope="session")
def batch_server():
    """A server that decodes four requests together and lets four more wait."""
    yield from run_server("--max-batch", "4", "--max-queue", "4")


def run_server(*options):
    proc = subprocess.Popen(
        [sys.executable, "-m", "tovrel", "serve", "--host", "127.0.0.1", "--port", "0", *options],
        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, cwd=os.path.dirname(__file__))
    first = proc.stderr.readline()
    m = re.fullmatch(r"tovrel: serving model 'demo' at (http://127\.0\.0\.1:(\d+)/v1) \(Ctrl-C to stop\)\n", first)
    if m is None:
        proc.kill()
        pytest.fail(f"the server did not print its address: {first!r} {proc.stderr.read()}")
    log = []
    reader = threading.Thread(target=lambda: log.extend(iter(proc.stderr.readline, "")), daemon=True)
    reader.start()

    def log_since(mark, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(log) < mark + count and time.monotonic() < deadline:
            time.sleep(0.01)
        return log[mark:]

    try:
        yield SimpleNamespace(base=m.group(1), port=int(m.group(2)), log=log, log_since=log_since,
                              max_body_bytes=MAX_BODY_BYTES, body_timeout=BODY_TIMEOUT)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
        reader.join(timeout=5)
        proc.stderr.close()


@pytest.fixture(scope="session")
def client(server):
    openai = pytest.importorskip("openai")
    return openai.OpenAI(base_url=server.base, api_key="unused", max_retries=0, timeout=60)


@pytest.fixture(scope="session")
def demo_model():
    return tovrel.load()
