"""Blobs written by the C++ ciphers open under an independent AES-256-GCM
(the `cryptography` package): IV first, then ciphertext, then the 16-byte tag,
no associated data. The C++ side is the program tavrel_cipher_interop_blobs
(tests/cpp/programs/cipher_interop_blobs.cc), which writes its blobs to the
file it is given.

The program lies next to the C++ test binary: $TAVREL_TESTS_BIN's folder or,
by default, the one scripts/setup.sh builds (build/cmake/tests/cpp). Without
it the tests fail: a build that has the module has the program too.
"""
import os
import subprocess

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS_BIN = os.environ.get("TAVREL_TESTS_BIN", os.path.join(ROOT, "build", "cmake", "tests", "cpp", "tavrel_tests"))
PROGRAM = os.path.join(os.path.dirname(TESTS_BIN), "tavrel_cipher_interop_blobs")


def message(n):
    return bytes((7 * i + 3) & 0xFF for i in range(n))


@pytest.fixture(scope="module")
def cpp_blobs(tmp_path_factory):
    if not os.path.exists(PROGRAM):
        pytest.fail(f"C++ program not found at {PROGRAM}: run bash scripts/setup.sh, or set TAVREL_TESTS_BIN")
    out = tmp_path_factory.mktemp("interop") / "blobs.txt"
    run = subprocess.run([PROGRAM, str(out)], capture_output=True, text=True, timeout=120)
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
    assert len(rows) == 3
    for key, blob in rows:
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == message(33)
    assert len({blob[:12] for _, blob in rows}) == len(rows)


def test_damaged_cpp_blob_fails_in_python(cpp_blobs):
    _, key, _, blob = cpp_blobs[-1]
    flipped = bytearray(blob)
    flipped[-1] ^= 1
    with pytest.raises(InvalidTag):
        AESGCM(key).decrypt(bytes(flipped[:12]), bytes(flipped[12:]), None)
