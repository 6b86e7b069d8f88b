"""The mistakes new users make most, each refused with a message that names
what to fix, of the exception type the module uses for it, and never
repeating a key, a password, a vector or a metadata value. An id that could
not come back as a str is refused before anything is stored."""
import json
import random

import numpy as np
import pytest

from conftest import KEY
from error_chain import exception_text
from redis_support import shared_servers, unique
from serialized_bytes import serialized_index

PASSWORD = "Sentinel-Passw0rd-5c1e"
OTHER_KEY = bytes(range(101, 133))
VALUE = 0.7371234  # held only by the vectors given below
SECRET = "sentinel-metadata-9d2b"  # held only by the metadata given below
V = [VALUE, 1.0, 2.0, 3.0]

KEY_SHAPE = "index_key must be 32 integers from 0 to 255"
NOT_A_DICT = "Item at index 0 has metadata of type {}; metadata must be a dict"
URL_FORM = ("Redis connection strings are key:value pairs such as host:...,port:...,db:..., not URLs "
            "(Missing Redis key: 'host')")
NOT_UTF8 = ("Item at index 1 has an id that is not valid UTF-8: ids are returned as str, so bytes ids must hold "
            "UTF-8 text (a raw digest can be given as hex).")


def secret_forms():
    forms = [PASSWORD, SECRET, "0.737", KEY.hex(), repr(KEY)[2:-1], OTHER_KEY.hex(), repr(OTHER_KEY)[2:-1]]
    return forms + [", ".join(map(str, k[:4])) for k in (KEY, OTHER_KEY)]


def assert_nothing_echoed(error):
    text = exception_text(error)
    assert [form for form in secret_forms() if form in text] == []


def redis_url(scheme):
    return f"{scheme}://:{PASSWORD}@127.0.0.1:6379/0"


def redis_client(tv, connection):
    location = tv.DBConfig("redis", "cfg", connection)
    return tv.Client(location, location, location)


BAD_KEYS = [bytes(31), KEY + b"\x01", "k" * 32, list(KEY[:31]) + [256], list(KEY[:31]) + [-1],
            [float(b) for b in KEY], None, 12345]
KEY_CALLS = {
    "create_index": lambda tv, client, key: client.create_index("x", key, tv.IndexIVFFlat(4, 2)),
    # The key is refused before the memory locations are.
    "load_index": lambda tv, client, key: client.load_index("x", key),
    "load_serialized_index": lambda tv, client, key: client.load_serialized_index(serialized_index("x", 4, 2), key),
}


@pytest.mark.parametrize("method", sorted(KEY_CALLS))
@pytest.mark.parametrize("key", BAD_KEYS, ids=range(len(BAD_KEYS)))
def test_a_key_of_the_wrong_shape_is_named(tv, client, method, key):
    with pytest.raises(TypeError) as err:
        KEY_CALLS[method](tv, client, key)
    assert str(err.value) == KEY_SHAPE
    assert_nothing_echoed(err.value)


# (label, call on an in-memory index of dimension 4 holding nothing, exception type, message)
MISTAKES = [
    ("float64 1-D query", lambda tv, c, ix: ix.query(np.array(V)), ValueError,
     "query vectors must be float32; got float64"),
    ("float64 2-D query", lambda tv, c, ix: ix.query(np.array([V, V])), ValueError,
     "query vectors must be float32; got float64"),
    ("int32 query", lambda tv, c, ix: ix.query(np.ones((2, 4), dtype=np.int32)), ValueError,
     "query vectors must be float32; got int32"),
    ("flat list query", lambda tv, c, ix: ix.query(V), RuntimeError,
     "query_vector must be a list of vectors, List[List[float]]; element 0 (float) is not a sequence of numbers"),
    ("flat list of numpy scalars", lambda tv, c, ix: ix.query(list(np.array(V, dtype=np.float32))), RuntimeError,
     "query_vector must be a list of vectors, List[List[float]]; element 0 (numpy.float32) is not a sequence of "
     "numbers"),
    ("a number among vectors", lambda tv, c, ix: ix.query([V, 5]), RuntimeError,
     "query_vector must be a list of vectors, List[List[float]]; element 1 (int) is not a sequence of numbers"),
    ("int id", lambda tv, c, ix: ix.upsert([{"id": 7, "vector": V}]), ValueError,
     "Item at index 0 has an id of type int; ids must be str, bytes or bytearray."),
    ("int ids with an array", lambda tv, c, ix: ix.upsert([7], np.array([V], dtype=np.float32)), ValueError,
     "Item at index 0 has an id of type int; ids must be str, bytes or bytearray."),
    ("metadata as JSON text",
     lambda tv, c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": json.dumps({"k": SECRET})}]), ValueError,
     NOT_A_DICT.format("str") + " (a JSON text becomes one with json.loads)."),
    ("metadata as JSON bytes",
     lambda tv, c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": json.dumps({"k": SECRET}).encode()}]),
     ValueError, NOT_A_DICT.format("bytes") + " (a JSON text becomes one with json.loads)."),
    ("metadata as a list of triples",
     lambda tv, c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": [("k", SECRET, 1)]}]), ValueError,
     NOT_A_DICT.format("list") + " (ValueError: dictionary update sequence element #0 has length 3; 2 is required)."),
    # A Redis URL is refused as it is read, before any connection is tried.
    ("Redis URL on create_index",
     lambda tv, c, ix: redis_client(tv, redis_url("redis")).create_index("x", KEY, tv.IndexIVFFlat(4, 2)),
     ValueError, "Failed to create index: " + URL_FORM),
    ("TLS Redis URL on load_index", lambda tv, c, ix: redis_client(tv, redis_url("rediss")).load_index("x", KEY),
     ValueError, URL_FORM),
]


@pytest.mark.parametrize("call,kind,message", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_mistakes_are_refused_with_what_to_fix(tv, client, index, call, kind, message):
    with pytest.raises(Exception) as err:
        call(tv, client, index)
    assert type(err.value) is kind
    assert str(err.value) == message
    assert_nothing_echoed(err.value)
    assert index.get(["a"]) == []


# Upserts whose second id could not come back as a str: (arguments, label).
UNREADABLE_IDS = [
    (([{"id": "a", "vector": V}, {"id": b"\xff\xfe", "vector": V}],), "bytes"),
    (([{"id": "a", "vector": V}, {"id": bytearray(b"caf\xc3"), "vector": V}],), "bytearray cut short"),
    (([{"id": "a", "vector": V}, {"id": "\udcff", "vector": V}],), "str with a lone surrogate"),
    ((["a", b"\xed\xa0\x80"], np.array([V, V], dtype=np.float32)), "encoded surrogate with an array"),
    ((["a", bytes.fromhex("9f86d081884c7d65")], np.array([V, V], dtype=np.float32)), "raw digest with an array"),
]


@pytest.mark.parametrize("args", [u[0] for u in UNREADABLE_IDS], ids=[u[1] for u in UNREADABLE_IDS])
def test_an_id_that_cannot_come_back_stores_nothing(index, args):
    with pytest.raises(ValueError) as err:
        index.upsert(*args)
    assert str(err.value) == NOT_UTF8
    assert index.get(["a"]) == []
    assert index.query([V], top_k=10) == []


def test_bytes_ids_are_taken_exactly_when_python_decodes_them(index):
    # Python's own decoder is the oracle: every id it decodes is stored and
    # read back as that str; every other is refused.
    rng = random.Random(45)
    edges = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
             0xF0, 0xF4, 0xF5, 0xFF]
    candidates = {bytes(rng.choice(edges) for _ in range(rng.randint(1, 5))) for _ in range(600)}
    taken, refused = [], 0
    for raw in sorted(candidates):
        try:
            expected = raw.decode("utf-8")
        except UnicodeDecodeError:
            expected = None
        if expected is None:
            with pytest.raises(ValueError):
                index.upsert([{"id": raw, "vector": V}])
            refused += 1
        else:
            index.upsert([{"id": raw, "vector": V}])
            taken.append(expected)
    assert taken and refused  # both sides of the rule were tried
    assert [item["id"] for item in index.get(taken, include=[])] == taken
    assert sorted(hit["id"] for hit in index.query([V], top_k=len(candidates))) == sorted(taken)


def test_a_wrong_key_says_it_does_not_open_the_index(tv):
    servers = shared_servers()
    client = redis_client(tv, servers.connection_string(False))
    name = unique("locked")
    created = client.create_index(name, KEY, tv.IndexIVFFlat(4, 2))
    created.upsert([{"id": "a", "vector": V}])
    del created
    with pytest.raises(RuntimeError) as err:
        client.load_index(name, OTHER_KEY)
    assert str(err.value) == f"the key does not open index {name} (Failed to decrypt 1 ciphertexts)"
    assert_nothing_echoed(err.value)
    reopened = client.load_index(name, KEY)  # the failed open changed nothing
    assert [item["id"] for item in reopened.get(["a"], include=[])] == ["a"]
    reopened.delete_index()


def test_redis_locations_are_logged_as_host_port_and_db(tv, tmp_path, restore_logger):
    servers = shared_servers()
    # Keys a user may add out of habit; none of them is read, none is shown.
    connection = (f"host:127.0.0.1,port:{servers.port},db:0,password:{PASSWORD},user:admin-{SECRET},"
                  f"auth:{PASSWORD},requirepass:{PASSWORD},ssl:false")
    log_file = tmp_path / "redis.log"
    logger = tv.Logger.instance()
    logger.configure("info", True, str(log_file))
    client = redis_client(tv, connection)
    name = unique("logged")
    client.create_index(name, KEY, tv.IndexIVFFlat(4, 2), logger=logger)
    client.load_index(name, KEY, logger=logger).delete_index()
    logger.configure("error")
    logged = log_file.read_text()
    where = f"with db: host=127.0.0.1 port={servers.port} db=0\n"
    assert f"Creating new index {where}" in logged
    assert f"Loading existing index {where}" in logged
    assert [form for form in secret_forms() + ["admin"] if form in logged] == []
