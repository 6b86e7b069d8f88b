"""Fault trials on real servers: an index operation (upsert, delete, train,
delete_index) runs while its server is killed at a random moment; the server
is started again and the index is checked.

What a trial checks, after at most one retry of the failed call or a new
load_index: every item that get() can read is found by an exhaustive query
(n_probes = n_lists), and every acknowledged item is among them; a
delete_index that did not finish never leaves an index that loads and finds
nothing.

While the call runs, the server is killed and the index is checked, a reader
in a process of its own keeps one handle open and checks every answer it
gets: an exhaustive query and a get() never miss an item acknowledged before
the call that the call leaves in place, and never show an item that was
never stored (during a training: exactly the acknowledged items). A failed
call of the reader is no wrong answer; it reopens the index and goes on.

A trial either kills the server (a new load_index then checks) or makes it
refuse every write while its connections stay usable, as a full memory or a
read-only server does; then the same handle, once writes are accepted again,
retries the call and its first step finishes what the failure left.

Used by tests/python/test_fault_recovery.py (a small fixed sample) and by
scripts/fault_trials.py (20+ trials per operation, with a table of figures)."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

import numpy as np

import pg_support
from redis_support import PrivateRedis, RawRedis, RedisError, partition_hashes

KEY = bytes(range(1, 33))
DIMENSION = 8
N_LISTS = 8
BASE_ITEMS = 21_000  # three storage batches, so that a call can fail between them
CALL_ITEMS = 21_000
DELETED = 11_000
OPERATIONS = ("upsert", "delete", "train", "delete_index")
DATA_SEED = 7  # the items' vectors; a trial's own seed only places the kill


@dataclass
class Outcome:
    store: str
    operation: str
    delay: float
    failed: bool = False
    message: str = ""
    retried: bool = False
    notes: list = field(default_factory=list)
    reader: dict = field(default_factory=dict)  # what the reader process saw (see read_while)


class RedisSide:
    """A private redis-server that writes every command to its append-only
    file before it answers, so that a kill loses nothing it acknowledged."""

    name = "redis"

    def __init__(self, tv):
        self.tv = tv
        binary = os.environ.get("TAVREL_TEST_REDIS_SERVER") or "redis-server"
        self.server = PrivateRedis(binary, "--appendonly", "yes", "--appendfsync", "always").start()
        self.serial = 0

    def locations(self):
        """DBConfig arguments of the index, config and items locations."""
        location = ["redis", "cfg", self.server.connection_string()]
        return [location, location, location]

    def client(self):
        return self.tv.Client(*[self.tv.DBConfig(*location) for location in self.locations()])

    def fresh_name(self):
        self.serial += 1
        return f"trial{self.serial}"

    def kill(self):
        self.server.kill()

    def refuse_writes(self):
        self._control("ACL", "SETUSER", "default", "-@write")

    def allow_writes(self, name):
        self._control("ACL", "SETUSER", "default", "+@all")
        # The lock of the failed call could not be released while writes
        # were refused; its expiry is stood in for, as after a kill.
        self._control("DEL", partition_hashes(name, KEY)["index"] + b".lock")

    def _control(self, *command):
        raw = RawRedis("127.0.0.1", self.server.port)
        try:
            raw.command(*command)
        finally:
            raw.close()

    def start(self, name):
        self.server.start()
        # The killed writer cannot release its lock; the lock's expiry is
        # stood in for by removing it, so that no check waits 30 s for it.
        deadline = time.monotonic() + 60
        while True:  # the server answers LOADING until its append-only file is read
            raw = RawRedis("127.0.0.1", self.server.port)
            try:
                raw.command("DEL", partition_hashes(name, KEY)["index"] + b".lock")
                return
            except RedisError as error:
                if not str(error).startswith("LOADING") or time.monotonic() > deadline:
                    raise
            finally:
                raw.close()
            time.sleep(0.05)

    def close(self):
        self.server.close()


class PostgresSide:
    """A PostgreSQL cluster of its own, stopped in immediate mode (a crash:
    no shutdown checkpoint, the next start replays the log)."""

    name = "postgres"

    def __init__(self, tv):
        self.tv = tv
        self.cluster = pg_support.Cluster()
        self.serial = 0
        self.table = None

    def locations(self):
        """DBConfig arguments of the index, config and items locations."""
        conn = self.cluster.conn
        return [["postgres", self.table, conn], ["postgres", self.table + "_cfg", conn],
                ["postgres", self.table, conn]]

    def client(self):
        return self.tv.Client(*[self.tv.DBConfig(*location) for location in self.locations()])

    def fresh_name(self):
        self.serial += 1
        self.table = f"fault_{os.getpid()}_{self.serial}"
        return f"trial{self.serial}"

    def kill(self):
        self.cluster._ctl("-m", "immediate", "stop")

    def refuse_writes(self):
        # Statement triggers on both tables: every insert, update and delete fails.
        statements = ["CREATE OR REPLACE FUNCTION fault_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$BEGIN RAISE EXCEPTION 'writes refused'; END$$"]
        for table in (self.table, self.table + "_cfg"):
            statements.append(f"CREATE TRIGGER fault_refuse BEFORE INSERT OR UPDATE OR DELETE ON {table} "
                              "FOR EACH STATEMENT EXECUTE FUNCTION fault_refuse()")
        pg_support.sql("; ".join(statements), self.cluster.conn)

    def allow_writes(self, name):
        pg_support.sql("; ".join(f"DROP TRIGGER fault_refuse ON {table}" for table in (self.table, self.table + "_cfg")),
                       self.cluster.conn)

    def start(self, name):
        self.cluster.start()

    def close(self):
        self.cluster.close()


def vectors(count, seed):
    return np.random.default_rng(seed).normal(size=(count, DIMENSION)).astype(np.float32)


def base_ids():
    return [f"a{i}" for i in range(BASE_ITEMS)]


def call_ids():
    return [f"b{i}" for i in range(CALL_ITEMS)]


def prepare(side, operation, seed):
    """A fresh index holding the acknowledged base items, and its handle."""
    name = side.fresh_name()
    client = side.client()
    index = client.create_index(name, KEY, side.tv.IndexIVFFlat(DIMENSION, N_LISTS))
    index.upsert(base_ids(), vectors(BASE_ITEMS, seed))
    return name, client, index


def run_call(index, operation, seed):
    if operation == "upsert":
        index.upsert(call_ids(), vectors(CALL_ITEMS, seed + 1))
    elif operation == "delete":
        index.delete(base_ids()[:DELETED])
    elif operation == "train":
        index.train()
    else:
        index.delete_index()


def timed_call(side, operation):
    """How long the operation takes with nothing killed: the window in which
    a trial's kill falls."""
    name, client, index = prepare(side, operation, DATA_SEED)
    start = time.monotonic()
    run_call(index, operation, DATA_SEED)
    elapsed = time.monotonic() - start
    if operation != "delete_index":
        index.delete_index()
    return elapsed


def everything_found(index, ids, outcome):
    """The items get() reads among `ids`, after checking that an exhaustive
    query finds each of them."""
    readable = {item["id"] for item in index.get(ids, ["metadata"])}
    if readable:
        hits = index.query(np.zeros(DIMENSION, dtype=np.float32), top_k=len(ids) + 10, n_probes=N_LISTS)
        found = {hit["id"] for hit in hits}
        lost = readable - found
        assert not lost, f"{outcome}: {len(lost)} readable items are not found, e.g. {sorted(lost)[:3]}"
    return readable


def check(side, name, client, operation, outcome):
    """The index after the server came back: a new load_index, then at most
    one retry of a call that failed."""
    every_id = base_ids() + call_ids()
    if operation == "delete_index":
        listed = name in client.list_indexes()
        try:
            index = client.load_index(name, KEY)
        except Exception as error:
            if "is partly deleted" in str(error):  # listed, and finished the way the message says
                assert listed, f"{outcome}: a partly deleted index is not listed"
                again = client.create_index(name, KEY, side.tv.IndexIVFFlat(DIMENSION, N_LISTS))
                assert again.get(every_id) == [], f"{outcome}: items of the deleted index came back"
                again.delete_index()
                assert name not in client.list_indexes()
                outcome.retried = True
                outcome.notes.append("partly deleted, then finished")
                return
            assert not listed, f"{outcome}: listed but not loadable: {error}"
            outcome.notes.append("unlisted and unloadable")
            return
        assert outcome.failed, f"{outcome}: a deleted index loads"
        assert listed, f"{outcome}: loads but is not listed"
        readable = everything_found(index, every_id, outcome)
        assert readable == set(base_ids()), f"{outcome}: the index loads with {len(readable)} of {BASE_ITEMS} items"
        outcome.notes.append("nothing deleted")
        index.delete_index()
        outcome.retried = True
        assert name not in client.list_indexes()
        return

    index = client.load_index(name, KEY)
    readable = everything_found(index, every_id, outcome)
    kept = set(base_ids()[DELETED:]) if operation == "delete" else set(base_ids())
    assert kept <= readable, f"{outcome}: {len(kept - readable)} acknowledged items are not readable"
    if not outcome.failed:
        if operation == "upsert":
            assert set(call_ids()) <= readable, f"{outcome}: acknowledged upsert items are missing"
        if operation == "delete":
            assert not readable & set(base_ids()[:DELETED]), f"{outcome}: acknowledged deletions are readable"
        if operation == "train":
            assert index.is_trained(), f"{outcome}: an acknowledged training is lost"
        return
    outcome.notes.append("trained" if index.is_trained() else f"{len(readable)} readable")
    if operation == "train" and index.is_trained():
        return
    run_call(index, operation, DATA_SEED)
    outcome.retried = True
    readable = everything_found(index, every_id, outcome)
    if operation == "upsert":
        assert readable == set(every_id), f"{outcome}: the retry left {len(readable)} items"
    elif operation == "delete":
        assert readable == set(base_ids()[DELETED:]), f"{outcome}: the retry left {len(readable)} items"
    else:
        assert index.is_trained() and readable == set(base_ids()), f"{outcome}: the retried training"


def answer_bounds(operation):
    """The items every answer during the call must hold, and those it may hold."""
    base = set(base_ids())
    if operation == "upsert":
        return base, base | set(call_ids())
    if operation == "delete":
        return set(base_ids()[DELETED:]), base
    if operation == "train":
        return base, base
    return set(), base  # delete_index: acknowledged items go as the call goes on


def reader_main():
    """The reader process: one handle of the index, exhaustive queries and
    get() of a sample checked against the bounds until the stop file exists.
    Prints what it saw as JSON."""
    import tavreldb_lite as tv

    locations = [tv.DBConfig(*location) for location in json.loads(os.environ["READER_LOCATIONS"])]
    name, operation, stop = os.environ["READER_NAME"], os.environ["READER_OPERATION"], os.environ["READER_STOP"]
    ready = stop + ".ready"
    must, may = answer_bounds(operation)
    sample = base_ids()[::97] + call_ids()[::97]
    seen = {"answers": 0, "failed_calls": 0, "reopened": 0, "wrong": [], "errors": {}}
    index = None
    query = np.zeros(DIMENSION, dtype=np.float32)
    while not os.path.exists(stop):
        try:
            if index is None:
                index = tv.Client(*locations).load_index(name, KEY)
                seen["reopened"] += 1
            found = {hit["id"] for hit in index.query(query, top_k=len(may) + 10, n_probes=N_LISTS)}
            read = {item["id"] for item in index.get(sample, ["metadata"])}
        except Exception as error:  # a call that failed is no answer; the handle is opened again
            seen["failed_calls"] += 1
            kind = " ".join(str(error).split())[:80]
            seen["errors"][kind] = seen["errors"].get(kind, 0) + 1
            index = None
            time.sleep(0.02)
            continue
        seen["answers"] += 1
        if seen["answers"] == 1:
            open(ready, "w").close()
        missing, foreign = must - found, found - may
        if missing or foreign or not (must & set(sample)) <= read or read - may:
            seen["wrong"].append(f"query found {len(found)}: {len(missing)} acknowledged missing "
                                 f"(e.g. {sorted(missing)[:2]}), {len(foreign)} never stored; get read {len(read)}")
    print(json.dumps(seen))


def start_reader(side, name, operation, stop):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = {**os.environ, "READER_LOCATIONS": json.dumps(side.locations()), "READER_NAME": name,
           "READER_OPERATION": operation, "READER_STOP": stop,
           "PYTHONPATH": os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")]))}
    return subprocess.Popen([sys.executable, "-c", "import fault_trials; fault_trials.reader_main()"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def stop_reader(reader, stop, outcome):
    open(stop, "w").close()
    out, err = reader.communicate(timeout=300)
    assert reader.returncode == 0, f"{outcome}: the reader process failed: {err[-2000:]}"
    outcome.reader = json.loads(out)
    wrong = outcome.reader["wrong"]
    assert not wrong, f"{outcome}: the reader got {len(wrong)} wrong answers, first: {wrong[0]}"


def trial(side, operation, delay, refuse=False):
    """The trial of run_trial, with a reader process checking every answer
    it gets from before the call until the index was checked."""
    prepared = list(prepare(side, operation, DATA_SEED))
    with tempfile.TemporaryDirectory() as folder:
        stop = os.path.join(folder, "stop")
        reader = start_reader(side, prepared[0], operation, stop)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(stop + ".ready") and reader.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)  # the reader has its handle open and answered once
            outcome = run_trial(side, prepared, operation, delay, refuse)
        finally:
            if not os.path.exists(stop):
                open(stop, "w").close()
        stop_reader(reader, stop, outcome)
    return outcome


def run_trial(side, prepared, operation, delay, refuse):
    """One trial: the call runs while the server is killed (or, with
    `refuse`, starts refusing writes) `delay` seconds in, then the server
    comes back and the index is checked. Returns the Outcome; a failed check
    raises AssertionError."""
    name, client, index = prepared
    prepared.clear()  # the handle goes with this call (see below)
    outcome = Outcome(side.name + (" refusing" if refuse else ""), operation, delay)
    failure = []

    def call():
        try:
            run_call(index, operation, DATA_SEED)
        except Exception as error:  # the server went away: the message is the figure
            failure.append(str(error))

    worker = threading.Thread(target=call)
    worker.start()
    time.sleep(outcome.delay)
    if refuse:
        side.refuse_writes()
    else:
        side.kill()
    worker.join(timeout=120)
    assert not worker.is_alive(), f"{outcome}: the call did not return after the server failed"
    outcome.failed = bool(failure)
    outcome.message = failure[0] if failure else ""
    if refuse:
        side.allow_writes(name)
        if outcome.failed:
            # The same handle, whose connections still work, makes the call again.
            run_call(index, operation, DATA_SEED)
            outcome.retried = True
            outcome.failed = False  # what the retry acknowledged is checked below
    else:
        side.start(name)
    del index  # after a kill its connections died with the server
    check(side, name, client, operation, outcome)
    return outcome
