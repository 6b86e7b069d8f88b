"""Several processes changing one index kept in Redis or PostgreSQL: no
acknowledged item is lost and none stands in two lists, training in the middle
of the writes included. The writers count their batches; when a trainer runs,
it starts once every writer has batches acknowledged, and the writers go on
until it is done."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import pg_support
from conftest import KEY
from redis_support import shared_servers, unique

DIM = 8
LISTS = 4
WRITERS = 4
BATCHES = 8
BATCH = 25
SEEDS = [f"seed-{i}" for i in range(20)]

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_writer.py")


def start(*args, stdin):
    return subprocess.Popen([sys.executable, WORKER, *map(str, args)], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


class Writer:
    """A writer process and the acknowledgements it printed."""

    def __init__(self, locations, name, worker, until_told):
        self.worker = worker
        self.process = start("write", locations, name, worker, BATCHES, BATCH, DIM,
                             stdin=subprocess.PIPE if until_told else subprocess.DEVNULL)
        self.lines = []

    def wait_for_batches(self, batches):
        while len(self.lines) < batches:
            line = self.process.stdout.readline()
            assert line, f"writer {self.worker} ended early: {self.process.communicate(timeout=120)[1]}"
            self.lines.append(line)

    def finish(self):
        """Tells the writer to stop (closes its input); the ids it saw acknowledged."""
        out, err = self.process.communicate(timeout=120)
        assert self.process.returncode == 0, err
        self.lines += out.splitlines()
        worker, n = json.loads(self.lines[-1])
        assert worker == self.worker and n >= BATCHES * BATCH
        return [f"w{worker}-{i}" for i in range(n)]


def redis_locations():
    connection = shared_servers().connection_string(False)
    return [["redis", unique("cfg"), connection]] * 3


def postgres_locations():
    conn = pg_support.connection_string()
    items, config = pg_support.fresh_table("ix"), pg_support.fresh_table("cfg")
    return [["postgres", items, conn], ["postgres", config, conn], ["postgres", items, conn]]


@pytest.fixture(params=[redis_locations, postgres_locations], ids=["redis", "postgres"])
def shared_index(request, tv):
    locations = request.param()
    client = tv.Client(*[tv.DBConfig(*location) for location in locations])
    name = unique("shared")
    index = client.create_index(name, KEY, tv.IndexIVFFlat(DIM, LISTS))
    index.upsert(SEEDS, np.ones((len(SEEDS), DIM), dtype=np.float32))
    del index
    return client, json.dumps(locations), name


@pytest.mark.parametrize("with_training", [False, True], ids=["writers", "writers-and-trainer"])
def test_writers_in_several_processes_lose_no_acknowledged_item(shared_index, with_training):
    client, locations, name = shared_index
    writers = [Writer(locations, name, w, until_told=with_training) for w in range(WRITERS)]
    if with_training:
        trainer = start("train", locations, name, stdin=subprocess.PIPE)
        for writer in writers:
            writer.wait_for_batches(BATCHES // 2)
        out, err = trainer.communicate("train\n", timeout=120)
        assert trainer.returncode == 0 and out.strip() == "trained", err
    acknowledged = [ident for writer in writers for ident in writer.finish()]

    expected = acknowledged + SEEDS
    index = client.load_index(name, KEY)
    assert index.is_trained() is with_training
    assert sorted(item["id"] for item in index.get(expected, [])) == sorted(expected)
    hits = [hit["id"] for hit in index.query(np.zeros(DIM, dtype=np.float32), top_k=len(expected) + 100,
                                             n_probes=LISTS)]
    assert len(hits) == len(set(hits)), "an item stands in two lists"
    assert sorted(hits) == sorted(expected)
