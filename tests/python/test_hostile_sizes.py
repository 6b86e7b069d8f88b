"""Thread counts that once ended the process. Each case runs
in a child interpreter, so that a crash or a kill fails its test instead of
the whole run."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import KEY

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
