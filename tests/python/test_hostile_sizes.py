"""Thread counts and index sizes that once ended the process. Each case runs
in a child interpreter, so that a crash or a kill fails its test instead of
the whole run."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import KEY
from serialized_bytes import serialized_index

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import resource, sys
import numpy as np
import tavreldb_lite as tv
KEY = {KEY!r}
memory = tv.DBConfig("memory")
"""


def run_child(code):
    """Runs `code` in a fresh interpreter; returns its standard output lines."""
    run = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                         cwd=HERE, timeout=300)
    assert run.returncode == 0, f"child ended with {run.returncode}:\n{run.stderr[-3000:]}"
    return run.stdout.splitlines()


@pytest.mark.parametrize("threads", [100000, 2**31 - 1])
def test_a_huge_thread_count_works_and_is_reported_as_given(threads):
    lines = run_child(f"""
        client = tv.Client(memory, memory, memory, cpu_threads={threads})
        index = client.create_index("threads", KEY, tv.IndexIVFFlat(4, 2))
        rng = np.random.default_rng(1)
        index.upsert([f"i{{k}}" for k in range(300)], rng.normal(size=(300, 4)).astype(np.float32))
        index.train(max_iters=2, batch_size=100)
        hits = index.query(rng.normal(size=(20, 4)).astype(np.float32), top_k=3, n_probes=2)
        print(client.get_cpu_threads(), len(hits), len(hits[0]))
    """)
    assert lines == [f"{threads} 20 3"]


@pytest.mark.parametrize("how", ["create", "serialized"])
def test_the_largest_32_bit_list_count_is_refused_not_allocated(how):
    if how == "create":
        call = "client.create_index('big', KEY, tv.IndexIVFFlat(4, 2**31 - 1))"
    else:
        call = f"client.load_serialized_index({serialized_index('big', 4, 2**31 - 1)!r}, KEY)"
    lines = run_child(f"""
        client = tv.Client(memory, memory, memory)
        try:
            {call}
        except ValueError as e:
            print("ValueError", e)
    """)
    refusal = "n_lists cannot be above 16777216." if how == "create" else (
        "Could not deserialize index config: buffer is invalid")
    assert lines == ["ValueError " + refusal]


def test_memory_grows_with_the_items_not_with_the_list_count():
    # The counter map takes 4 bytes a list (64 MiB here) and is copied while
    # it is encrypted and decrypted; nothing else may be sized by n_lists.
    lines = run_child("""
        def peak_mib():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        client = tv.Client(memory, memory, memory)
        before = peak_mib()
        index = client.create_index("wide", KEY, tv.IndexIVFFlat(2, 2**24))
        index.upsert(["a", "b"], np.ones((2, 2), dtype=np.float32))
        hits = index.query([[1.0, 1.0]], top_k=2)
        print(sorted(h["id"] for h in hits), round(peak_mib() - before))
    """)
    ids, grown = lines[0].rsplit(" ", 1)
    assert ids == "['a', 'b']"
    assert int(grown) < 600, f"peak memory grew by {grown} MiB for a two-item index"
