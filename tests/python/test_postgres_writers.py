"""A writer killed while it holds the writer lock of an index kept in
PostgreSQL does not block the others. (Several writers at once, on either
server store: test_writer_processes.py.)"""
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

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_writer.py")
ADVISORY_LOCKS_HELD = ("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                       "database = (SELECT oid FROM pg_database WHERE datname = current_database());")


@pytest.fixture
def shared_index(tv):
    conn = pg_support.connection_string()
    items, config = pg_support.fresh_table("ix"), pg_support.fresh_table("cfg")
    locations = [["postgres", items, conn], ["postgres", config, conn], ["postgres", items, conn]]
    name = pg_support.fresh_table("shared")
    client = tv.Client(*[tv.DBConfig(*location) for location in locations])
    index = client.create_index(name, KEY, tv.IndexIVFFlat(DIM, LISTS))
    index.upsert([f"seed-{i}" for i in range(20)], np.ones((20, DIM), dtype=np.float32))
    del index
    return client, json.dumps(locations), name


def wait_until_a_writer_lock_is_held(deadline_s=60):
    deadline = time.monotonic() + deadline_s
    while pg_support.sql(ADVISORY_LOCKS_HELD) == [["0"]]:
        assert time.monotonic() < deadline, "the writer never took the writer lock"


def test_a_killed_lock_holder_does_not_block_other_writers(shared_index):
    client, locations, name = shared_index
    # Large batches: the writer holds the lock most of its time.
    writer = subprocess.Popen([sys.executable, WORKER, "write", locations, name, "9", "1", "20000", str(DIM)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = writer.stdout.readline()
    assert first, writer.communicate(timeout=120)[1]
    wait_until_a_writer_lock_is_held()  # the next batch's
    os.kill(writer.pid, signal.SIGKILL)
    writer.communicate(timeout=120)
    index = client.load_index(name, KEY)
    index.upsert(["after"], np.ones((1, DIM), dtype=np.float32))  # would wait 30 s and fail if still held
    assert [item["id"] for item in index.get(["after"], [])] == ["after"]
    acknowledged = json.loads(first)[1]
    assert len(index.get([f"w9-{i}" for i in range(acknowledged)], [])) == acknowledged
