"""The life of a stored index as a whole, on real servers: opening refuses
locations that do not hold the index (and creates nothing there), creating
never removes a live index's entries, and a deletion that did not finish is
finished, by the same handle or from another process."""
import hashlib
import hmac
import json
import subprocess
import sys

import numpy as np
import pytest

import pg_support
from conftest import KEY
from redis_support import PrivateRedis, RawRedis, partition_hashes, shared_servers, unique

DIM = 4
N = 300


def items(n=N, seed=0):
    vectors = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    return [{"id": f"item-{i}", "vector": vectors[i].tolist(), "contents": f"c{i}".encode()} for i in range(n)]


# ---------------------------------------------------------------------------
# The two servers, behind one face: locations by name, what an index left.


class PostgresSide:
    name = "postgres"

    def __init__(self):
        self.conn = pg_support.connection_string()
        self.tables = {}

    def location_args(self, role):
        """A table of its own per role name; "typo-..." tables are never created by the test."""
        table = self.tables.setdefault(role, pg_support.fresh_table(role.replace("-", "_")))
        return ["postgres", table, self.conn]

    def describe(self, role):
        return f"PostgreSQL table {self.tables[role]}"

    def table_exists(self, role):
        rows = pg_support.sql(f"SELECT count(*) FROM information_schema.tables WHERE table_name = "
                              f"'{self.tables[role]}'", self.conn)
        return rows[0][0] == "1"

    def entries_left(self, name, roles):
        """Rows of the index's partitions in the item tables, and its rows in the config table."""
        index_hash = int.from_bytes(hmac.new(KEY, name.encode(), hashlib.sha3_256).digest()[:8], "big")
        partitions = ",".join(str(((index_hash + kind) % 2**64) & ~(1 << 63)) for kind in range(4))
        left = 0
        for role in roles["items"]:
            if self.table_exists(role):
                left += int(pg_support.sql(f"SELECT count(*) FROM {self.tables[role]} WHERE index_name IN "
                                           f"({partitions})", self.conn)[0][0])
        left += int(pg_support.sql(f"SELECT count(*) FROM {self.tables[roles['config']]} WHERE index_name LIKE "
                                   f"'{name}.%'", self.conn)[0][0])
        return left

    def break_deletion(self, role):
        """Makes every deletion from the role's table fail (a trigger that raises)."""
        table = self.tables[role]
        pg_support.sql(f"CREATE OR REPLACE FUNCTION {table}_refuse() RETURNS trigger AS $$ BEGIN "
                       f"RAISE EXCEPTION 'deletion refused for the test'; END $$ LANGUAGE plpgsql; "
                       f"CREATE TRIGGER {table}_refuse BEFORE DELETE ON {table} FOR EACH ROW "
                       f"EXECUTE FUNCTION {table}_refuse();", self.conn)

    def mend_deletion(self, role):
        pg_support.sql(f"DROP TRIGGER {self.tables[role]}_refuse ON {self.tables[role]};", self.conn)

    def close(self):
        pass


class RedisSide:
    """A private server, so that its databases and its users are the test's own."""
    name = "redis"
    DATABASES = {"index": 0, "config": 0, "items": 0, "other-config": 0, "typo-index": 1, "typo-items": 2}

    def __init__(self):
        self.server = PrivateRedis(shared_servers().binary).start()
        self.table = unique("cfg")

    def location_args(self, role):
        table = self.table if role != "other-config" else self.table + "_other"
        return ["redis", table, self.server.connection_string(self.DATABASES[role])]

    def describe(self, role):
        return f"Redis database {self.DATABASES[role]} at 127.0.0.1:{self.server.port}"

    def raw(self, db=0):
        return RawRedis("127.0.0.1", self.server.port, db)

    def table_exists(self, role):
        raw = self.raw(self.DATABASES[role])
        try:
            return raw.command("DBSIZE") != 0
        finally:
            raw.close()

    def entries_left(self, name, roles):
        raw = self.raw()
        try:
            hashes = partition_hashes(name, KEY)
            left = sum(raw.command("HLEN", hashes[kind]) for kind in ("index", "data", "items", "config"))
            fields = raw.command("HKEYS", self.table) or []
            return left + sum(1 for field in fields if field.startswith(name.encode() + b"."))
        finally:
            raw.close()

    def break_deletion(self, role):
        """The deletion's steps read the hashes by cursor: a server that refuses that fails every step."""
        raw = self.raw()
        raw.command("ACL", "SETUSER", "default", "-hscan")
        raw.close()

    def mend_deletion(self, role):
        raw = self.raw()
        raw.command("ACL", "SETUSER", "default", "+hscan")
        raw.close()

    def close(self):
        self.server.close()


@pytest.fixture(params=["redis", "postgres"])
def side(request):
    made = RedisSide() if request.param == "redis" else PostgresSide()
    yield made
    made.close()


def client(tv, side, index="index", config="config", items_role="items"):
    return tv.Client(*[tv.DBConfig(*side.location_args(role)) for role in (index, config, items_role)])


def stored_index(tv, side, name, n=N):
    index = client(tv, side).create_index(name, KEY, tv.IndexIVFFlat(DIM, 2))
    if n:
        index.upsert(items(n))
    return index


# ---------------------------------------------------------------------------
# Opening: a location that does not hold the index is refused, and nothing
# is created there.

NOT_THERE = {
    "index": "Index {name} is not stored in the index location ({where}): none of its entries are there; "
             "check the location. Nothing was opened or written.",
    "items": "Index {name} is not stored in the items location ({where}): its entries are not there; "
             "check the location. Nothing was opened or written.",
}


@pytest.mark.parametrize("count", [0, N], ids=["no items", "items"])
@pytest.mark.parametrize("wrong", ["index", "items"])
def test_load_index_refuses_a_location_that_does_not_hold_the_index(tv, side, wrong, count):
    name = unique("typo")
    stored_index(tv, side, name, count)
    roles = {"index": "index", "items_role": "items", wrong if wrong == "index" else "items_role": "typo-" + wrong}
    with pytest.raises(RuntimeError) as err:
        client(tv, side, **roles).load_index(name, KEY)
    assert str(err.value) == NOT_THERE[wrong].format(name=name, where=side.describe("typo-" + wrong))
    assert not side.table_exists("typo-" + wrong), "nothing was created in the mistyped location"
    # The right locations still open it whole.
    index = client(tv, side).load_index(name, KEY)
    assert len(index.get([f"item-{i}" for i in range(N)])) == count


def test_an_index_trained_elsewhere_opens_and_its_entries_are_checked_after_training(tv, side):
    name = unique("trained")
    index = stored_index(tv, side, name)
    index.train()
    assert client(tv, side).load_index(name, KEY).is_trained()
    with pytest.raises(RuntimeError, match=r"^Index .* is not stored in the index location"):
        client(tv, side, index="typo-index").load_index(name, KEY)


# ---------------------------------------------------------------------------
# Creating: a live index is never removed, wherever its config entries are.


def test_create_index_refuses_a_live_index_under_another_config_location(tv, side):
    name = unique("live")
    stored_index(tv, side, name)
    other = client(tv, side, config="other-config")
    with pytest.raises(ValueError) as err:
        other.create_index(name, KEY, tv.IndexIVFFlat(DIM, 2))
    assert str(err.value) == (
        f"Failed to create index: Index {name} already has entries in the index location ({side.describe('index')}) "
        "although the config location does not list it: it may be kept under another config location. Nothing "
        "was created or removed; open it with load_index() through the config location that lists it, or create "
        "the index under another name.")
    assert name not in other.list_indexes()
    live = client(tv, side).load_index(name, KEY)
    got = live.get([f"item-{i}" for i in range(N)], ["contents"])
    assert [item["contents"] for item in got] == [f"c{i}".encode() for i in range(N)]


# ---------------------------------------------------------------------------
# Deleting: a deletion that did not finish is told apart and finished.

# Run in a process of its own: opens the index, whose deletion the test made
# fail, tries to delete it and prints the message; then, once told that the
# store is mended, deletes it again through the same handle.
DELETER = """
import json, sys
import tavreldb_lite as tv
args = json.loads(sys.argv[1])
index = tv.Client(*[tv.DBConfig(*location) for location in args["locations"]]).load_index(
    args["name"], bytes(range(1, 33)))
try:
    index.delete_index()
    print(json.dumps("deleted"), flush=True)
except RuntimeError as e:
    print(json.dumps(str(e)), flush=True)
if sys.stdin.readline().strip() == "again":
    index.delete_index()
    print(json.dumps(index.index_name()), flush=True)
"""


def locations_of(side):
    return [side.location_args(role) for role in ("index", "config", "items")]


@pytest.mark.parametrize("finisher", ["same handle", "other handle", "new process"])
def test_an_interrupted_delete_index_is_finished(tv, side, finisher):
    name = unique("gone")
    roles = {"items": ["index", "items"], "config": "config"}
    stored_index(tv, side, name)
    other = client(tv, side).load_index(name, KEY)  # opened before the deletion began
    side.break_deletion("items")
    deleter = subprocess.Popen([sys.executable, "-c", DELETER, json.dumps({"locations": locations_of(side),
                                                                           "name": name})],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = json.loads(deleter.stdout.readline() or "null")
        assert first is not None, deleter.stderr.read()
        assert first.startswith(f"Could not delete index {name}: ")
        assert first.endswith(
            "; the deletion did not finish. This call made again finishes it, and so does, from any process, "
            "create_index() with the same name and key followed by delete_index() on the index it returns.")
        side.mend_deletion("items")
        with pytest.raises(RuntimeError) as err:
            other.get(["item-0"])
        assert str(err.value) == (
            f"Index {name} is being deleted: a delete_index() call began and has not finished. This handle serves "
            "no other call; delete_index() on it finishes the deletion.")
        if finisher == "other handle":
            other.delete_index()
            assert side.entries_left(name, roles) == 0
            return
        if finisher == "same handle":
            deleter.stdin.write("again\n")
            deleter.stdin.flush()
            assert json.loads(deleter.stdout.readline()) == "", "the handle is unconnected once deleted"
            assert side.entries_left(name, roles) == 0
            return
        deleter.stdin.close()
        assert deleter.wait(timeout=60) == 0, deleter.stderr.read()
    finally:
        if deleter.poll() is None:
            deleter.kill()
        deleter.wait()
    stale = client(tv, side)
    assert name in stale.list_indexes(), "listed until the deletion ends"
    with pytest.raises(RuntimeError) as err:
        stale.load_index(name, KEY)
    assert str(err.value) == (
        f"Index {name} is partly deleted: a delete_index() call did not finish. To finish the deletion, call "
        "create_index() with the same name and key (it removes what is left) and then delete_index() on the "
        "index it returns.")
    again = stale.create_index(name, KEY, tv.IndexIVFFlat(DIM, 2))
    assert again.get([f"item-{i}" for i in range(N)]) == [], "nothing of the deleted index comes back"
    again.delete_index()
    assert side.entries_left(name, roles) == 0
    assert name not in stale.list_indexes()


def test_a_deletion_cut_short_by_a_server_restart_is_finished_by_the_same_handle(tv):
    """The server goes away in the middle of a deletion and comes back with
    what it had stored: the same handle's delete_index finishes it, the call
    after the one that meets the dropped connection at the latest."""
    redis = PrivateRedis(shared_servers().binary, "--appendonly", "yes", "--appendfsync", "always").start()
    try:
        table, name = unique("cfg"), unique("restart")
        location = tv.DBConfig("redis", table, redis.connection_string())
        index = tv.Client(location, location, location).create_index(name, KEY, tv.IndexIVFFlat(DIM, 2))
        index.upsert(items())
        raw = RawRedis("127.0.0.1", redis.port)
        raw.command("ACL", "SETUSER", "default", "-hscan")  # the deletion stops after its marker
        raw.close()
        with pytest.raises(RuntimeError, match="the deletion did not finish"):
            index.delete_index()
        redis.kill()
        redis.start()  # the stored entries come back; the user's rights are the server's defaults again
        failures = []
        for _ in range(2):
            try:
                index.delete_index()
                break
            except RuntimeError as e:
                failures.append(str(e))
        assert len(failures) <= 1, failures
        assert index.index_name() == ""
        raw = RawRedis("127.0.0.1", redis.port)
        hashes = partition_hashes(name, KEY)
        assert [raw.command("EXISTS", hashes[kind]) for kind in ("index", "data", "items")] == [0, 0, 0]
        assert raw.command("HKEYS", table) == []
        raw.close()
    finally:
        redis.close()
