"""Set-up on a machine with no network: the bootstrap ends, says what is lost, and goes on."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def test_bootstrap_without_a_route_ends_with_the_reason(tmp_path):
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-rn", "true"]).returncode != 0:
        pytest.skip("no private network namespace here")
    env = dict(os.environ, VT_EMBEDDER_DIR=str(tmp_path / "embedder"), VT_FETCH_TIMEOUT="20")
    done = subprocess.run(["unshare", "-rn", str(ROOT / "scripts" / "bootstrap")], env=env, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert "could not download onnxruntime-node@" in done.stderr
    assert "the local ONNX embedder is unavailable; everything else works, and its tests skip." in done.stderr
    assert not (tmp_path / "embedder" / "glove-100d.onnx").exists()
