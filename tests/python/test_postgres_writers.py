"""Several processes changing one index kept in PostgreSQL: no acknowledged
item is lost, training in the middle included, and a writer killed while it
holds the writer lock does not block the others."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import pg_support
from conftest import KEY

DIM = 8
LISTS = 4

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pg_writer.py")


def start(*args):
    return subprocess.Popen([sys.executable, WORKER, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def acknowledged(outputs):
    """Ids of every batch a writer saw acknowledged."""
    ids = []
    for out in outputs:
        done = {}
        for line in out.splitlines():
            worker, n = json.loads(line)
            done[worker] = n
        for worker, n in done.items():
            ids += [f"w{worker}-{i}" for i in range(n)]
    return ids


@pytest.fixture
def shared_index(tv):
    conn = pg_support.connection_string()
    tables = (pg_support.fresh_table("ix"), pg_support.fresh_table("cfg"))
    name = pg_support.fresh_table("shared")
    client = tv.Client(*pg_support.locations(tv, conn, *tables))
    index = client.create_index(name, KEY, tv.IndexIVFFlat(DIM, LISTS))
    index.upsert([f"seed-{i}" for i in range(20)], np.ones((20, DIM), dtype=np.float32))
    del index
    return client, conn, tables, name


@pytest.mark.parametrize("with_training", [False, True], ids=["writers", "writers-and-trainer"])
def test_concurrent_writers_lose_no_acknowledged_item(shared_index, with_training):
    client, conn, tables, name = shared_index
    writers = [start("write", conn, *tables, name, w, 5, 100, DIM) for w in range(4)]
    trainer = start("train", conn, *tables, name, 2.5) if with_training else None
    outputs = []
    for process in writers:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        outputs.append(out)
    if trainer:
        out, err = trainer.communicate(timeout=120)
        assert trainer.returncode == 0 and out.strip() == "trained", err

    expected = acknowledged(outputs) + [f"seed-{i}" for i in range(20)]
    index = client.load_index(name, KEY)
    assert index.is_trained() is with_training
    assert len(index.get(expected, [])) == len(expected)
    hits = [hit["id"] for hit in index.query(np.zeros(DIM, dtype=np.float32), top_k=10**6, n_probes=LISTS)]
    assert len(hits) == len(set(hits)), "an item stands in two lists"
    assert set(hits) == set(expected)


def test_a_killed_lock_holder_does_not_block_other_writers(shared_index):
    client, conn, tables, name = shared_index
    # Large batches: the writer holds the lock most of its time.
    writer = start("write", conn, *tables, name, 9, 60, 20000, DIM)
    first = writer.stdout.readline()
    assert first, writer.stderr.read()
    time.sleep(0.3)
    os.kill(writer.pid, signal.SIGKILL)
    writer.communicate()
    index = client.load_index(name, KEY)
    index.upsert(["after"], np.ones((1, DIM), dtype=np.float32))  # would wait 30 s and fail if still held
    assert [item["id"] for item in index.get(["after"], [])] == ["after"]
    assert len(index.get([f"w9-{i}" for i in range(json.loads(first)[1])], [])) == json.loads(first)[1]
