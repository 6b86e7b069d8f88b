"""Blobs written by the C++ ciphers open under an independent AES-256-GCM
(the `cryptography` package): IV first, then ciphertext, then the 16-byte tag,
no associated data. The C++ side is the test binary's CipherInterop case,
which writes its blobs when TAVREL_INTEROP_OUT names a file.

The binary is $TAVREL_TESTS_BIN or, by default, the one scripts/setup.sh
builds next to the module (build/cmake/tests/cpp/tavrel_tests). Without it
the tests fail: a build that has the module has the binary too.
"""
import os
import subprocess

import pytest

AESGCM = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead").AESGCM

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("TAVREL_TESTS_BIN", os.path.join(ROOT, "build", "cmake", "tests", "cpp", "tavrel_tests"))


def message(n):
    return bytes((7 * i + 3) & 0xFF for i in range(n))


@pytest.fixture(scope="module")
def cpp_blobs(tmp_path_factory):
    if not os.path.exists(BINARY):
        pytest.fail(f"C++ test binary not found at {BINARY}: run bash scripts/setup.sh, or set TAVREL_TESTS_BIN")
    out = tmp_path_factory.mktemp("interop") / "blobs.txt"
    env = dict(os.environ, TAVREL_INTEROP_OUT=str(out))
    run = subprocess.run([BINARY, "--gtest_filter=CipherInterop.WritesBlobsForPython"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    rows = []
    for line in out.read_text().splitlines():
        kind, key, plaintext, blob = line.split(" ")
        rows.append((kind, bytes.fromhex(key), b"" if plaintext == "-" else bytes.fromhex(plaintext),
                     bytes.fromhex(blob)))
    return rows


def test_every_cpp_blob_opens_in_python(cpp_blobs):
    kinds = [kind for kind, _, _, _ in cpp_blobs]
    assert kinds.count("item") == 7 and kinds.count("row") == 3
    sizes = sorted(len(p) for kind, _, p, _ in cpp_blobs if kind == "item")
    assert sizes == [0, 1, 15, 16, 17, 100, 540]
    for kind, key, plaintext, blob in cpp_blobs:
        assert len(blob) == len(plaintext) + 28
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == plaintext, kind


def test_cpp_rows_carry_distinct_ivs(cpp_blobs):
    rows = [(key, blob) for kind, key, _, blob in cpp_blobs if kind == "row"]
    for key, blob in rows:
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == message(33)
    assert len({blob[:12] for _, blob in rows}) == len(rows)


def test_damaged_cpp_blob_fails_in_python(cpp_blobs):
    from cryptography.exceptions import InvalidTag

    _, key, _, blob = cpp_blobs[-1]
    flipped = bytearray(blob)
    flipped[-1] ^= 1
    with pytest.raises(InvalidTag):
        AESGCM(key).decrypt(bytes(flipped[:12]), bytes(flipped[12:]), None)
