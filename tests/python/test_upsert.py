"""EncryptedIndex.upsert on an in-memory index: both calling forms, item
metadata and contents, repeated ids, automatic embedding, and the refusals
(every one a ValueError, with nothing stored)."""
import enum
import json
import math
import struct
import sys

import numpy as np
import pytest

from conftest import INSTALL_HINT, KEY, NOT_CONNECTED

LIST_OF_DICTS = "Invalid arguments. Expected a list of dicts when passing a single argument."
ARG_TYPES = (
    "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 np.ndarray) "
    "or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode."
)
NO_MODEL = (
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new index "
    "with an embedding model."
)
V = [0.5, -1.0, 2.0, 3.25]


def rows(n, dim=4, start=0.0):
    return (np.arange(n * dim, dtype=np.float32).reshape(n, dim) + start)


CYCLE = []
CYCLE.append(CYCLE)


class Level(enum.IntEnum):
    HIGH = 3


class Text(str):
    pass


class Fields(dict):
    pass


# Each case: the two arguments, and the message (exact, or a prefix when it ends in "...").
PLAIN_REFUSALS = [
    (([],), LIST_OF_DICTS),
    ((({"id": "a", "vector": V},),), LIST_OF_DICTS),
    ((["a"],), LIST_OF_DICTS),
    (("abc",), LIST_OF_DICTS),
    (([[("id", "a")]],), LIST_OF_DICTS),
    (([{"vector": V}],), "Each dictionary must contain an 'id' key."),
    (([{"id": "a"}, {"vector": V}],), "Each dictionary must contain an 'id' key."),
    (([{"id": 5, "vector": V}],), "Item at index 0 has an id of type int; ids must be str, bytes or bytearray."),
    (([{"id": "a", "vector": V}, {"id": None, "vector": V}],),
     "Item at index 1 has an id of type NoneType; ids must be str, bytes or bytearray."),
    (([{"id": "a", "vector": V}, 5],), "TypeError: 'int' object is not iterable"),
    (([{"id": "a", "contents": b"raw"}],), "'contents' must be of `str` type for auto-embedding."),
    (([{"id": "a", "contents": None}],), "'contents' must be of `str` type for auto-embedding."),
    (([{"id": "a", "vector": V, "contents": 5}],), "'contents' must be of type `bytes` or `str`."),
    (([{"id": "a", "vector": V, "contents": bytearray(b"x")}],), "'contents' must be of type `bytes` or `str`."),
    (([{"id": "a", "vector": V, "contents": None}],), "'contents' must be of type `bytes` or `str`."),
    (([{"id": "a", "vector": V, "metadata": 5}],),
     "Item at index 0 has metadata of type int; metadata must be a dict (TypeError: 'int' object is not iterable)."),
    (([{"id": "a", "vector": V, "metadata": {"s": {1}}}],), "TypeError: Object of type set is not JSON serializable"),
    (([{"id": "a", "vector": V, "metadata": {"x": math.nan}}],),
     "ValueError: Out of range float values are not JSON compliant"),
    (([{"id": "a", "vector": V, "metadata": {"x": -math.inf}}],),
     "ValueError: Out of range float values are not JSON compliant"),
    (([{"id": "a", "vector": V, "metadata": {"x": [1, {"y": math.inf}]}}],),
     "ValueError: Out of range float values are not JSON compliant"),
    (([{"id": "a", "vector": V, "metadata": {math.nan: 1}}],),
     "ValueError: Out of range float values are not JSON compliant"),
    (([{"id": "a", "vector": V, "metadata": {(1, 2): 1}}],),
     "TypeError: keys must be str, int, float, bool or None, not tuple"),
    (([{"id": "a", "vector": V, "metadata": {"c": CYCLE}}],), "ValueError: Circular reference detected"),
    (([{"id": "a", "vector": None}],), "Item at index 0 has a 'vector' (NoneType) that is not a sequence of numbers."),
    (([{"id": "a", "vector": "abcd"}],), "Item at index 0 has a 'vector' (str) that is not a sequence of numbers."),
    (([{"id": "a", "vector": V}, {"id": "b", "vector": [[1, 2, 3, 4]]}],),
     "Item at index 1 has a 'vector' (list) that is not a sequence of numbers."),
    (([{"id": "a"}],), "Item at index 0 is missing both 'vector' and 'contents' fields."),
    (([{"id": "a", "vector": V}, {"id": "b", "metadata": {}}],),
     "Item at index 1 is missing both 'vector' and 'contents' fields."),
    (([{"id": "a", "contents": "embed me"}],), NO_MODEL),
    (([{"id": "a", "vector": V}, {"id": "b", "vector": V[:3]}],),
     "All vectors must have the same length: row 1 has 3 values, row 0 has 4."),
    (([{"id": "a", "vector": V[:3]}, {"id": "b", "vector": V}],),
     "All vectors must have the same length: row 1 has 4 values, row 0 has 3."),
    (([{"id": "a", "vector": V[:3]}],), "The dimension of the vectors provided (3) doesn't match the index configuration (4)."),
    ((["a"], [V]), "Second argument must be a numpy array for vectors."),
    ((["a"], rows(1).astype(np.float64)), "vectors must be float32."),
    ((["a"], rows(1).astype(">f4")), "vectors must be float32."),
    ((["a"], rows(1).astype(np.int32)), "vectors must be float32."),
    ((np.array([["a"]]), rows(1)), "ids array must be 1D."),
    ((None, rows(1)), ARG_TYPES),
    ((("a",), rows(1)), ARG_TYPES),
    (("a", rows(1)), ARG_TYPES),
    (([5], rows(1)), "Item at index 0 has an id of type int; ids must be str, bytes or bytearray."),
    ((["a", b"b", 2.5], rows(3)), "Item at index 2 has an id of type float; ids must be str, bytes or bytearray."),
    ((["a"], np.zeros(4, dtype=np.float32)), "Expected a 2D array."),
    ((["a"], np.zeros((1, 1, 4), dtype=np.float32)), "Expected a 2D array."),
    ((["a", "b"], rows(1)), "Mismatch between the number of vectors and IDs."),
    (([], rows(1)), "Mismatch between the number of vectors and IDs."),
    (([], rows(0)), "Vectors and IDs cannot be empty."),
    ((["a"], rows(1, 3)), "The dimension of the vectors provided (3) doesn't match the index configuration (4)."),
]


TEXTS = [{"id": "a", "contents": "one"}, {"id": "b", "contents": "two"}, {"id": "c", "contents": "three"}]

# Refusals of an index tied to a model: (model, what goes wrong, arguments, message).
MODEL_REFUSALS = [
    ("stub-4", "no_package", (TEXTS[:1],), INSTALL_HINT),
    ("stub-4", "fail_load", (TEXTS[:1],), "Failed to load embedding model: OSError: no model named stub-4"),
    ("stub-4", "fail_encode", (TEXTS[:1],), "Failed to process batch embeddings: RuntimeError: the encoder failed"),
    ("stub-4", "fail_encode", (TEXTS,), "Failed to process batch embeddings: RuntimeError: the encoder failed"),
    ("stub-4-1d", None, (TEXTS,), "Expected 2D array from batch encoding, got 1D"),
    ("stub-4-short", None, (TEXTS,), "Mismatch between number of embeddings returned and texts provided."),
    ("stub-4", None, ([{"id": "a", "contents": b"raw"}],), "'contents' must be of `str` type for auto-embedding."),
    ("stub-4", None, ([{"id": "a", "vector": [1.0, 2.0]}],),
     "The dimension of the vectors provided (2) doesn't match the index configuration (4)."),
]

REFUSALS = [(None, None, args, message) for args, message in PLAIN_REFUSALS] + MODEL_REFUSALS


@pytest.mark.parametrize("model,trouble,args,message", REFUSALS, ids=[str(i) for i in range(len(REFUSALS))])
def test_upsert_refusals(tv, client, models, monkeypatch, model, trouble, args, message):
    if model is None:
        index = client.create_index("plain", KEY, tv.IndexIVFFlat(4, 2))
    else:
        index = client.create_index("embedded", KEY, tv.IndexIVFFlat(0, 2), embedding_model=model)
    if trouble == "no_package":
        sys.modules.pop("sentence_transformers", None)
        monkeypatch.setattr(sys, "path", [p for p in sys.path if not p.endswith("stubs")])
    models.FAIL_LOAD = trouble == "fail_load"
    models.FAIL_ENCODE = trouble == "fail_encode"
    with pytest.raises(ValueError) as err:
        index.upsert(*args)
    if message.endswith("..."):
        assert str(err.value).startswith(message[:-3])
    else:
        assert str(err.value) == message
    assert index.get(["a", "b", "c"]) == []


def test_dict_mode_round_trip(index):
    index.upsert([
        {"id": "a", "vector": V, "contents": b"\x00raw\xff", "metadata": {"lang": "en", "n": 3}},
        {"id": "b", "vector": (1, 2, 3, 4), "contents": "text é"},
        {"id": "c", "vector": np.array([4, 3, 2, 1], dtype=np.float64), "metadata": [("k", [1, 2])], "extra": 1},
    ])
    assert index.get(["a", "b", "c"]) == [
        {"id": "a", "vector": V, "contents": b"\x00raw\xff", "metadata": {"lang": "en", "n": 3}},
        {"id": "b", "vector": [1.0, 2.0, 3.0, 4.0], "contents": "text é".encode(), "metadata": {}},
        {"id": "c", "vector": [4.0, 3.0, 2.0, 1.0], "contents": b"", "metadata": {"k": [1, 2]}},
    ]


@np.errstate(over="ignore")
def test_dict_mode_array_vectors_read_as_their_elements_convert(index):
    # Each array vector is stored as its elements converted one by one would
    # be: float32 as it stands, float64 rounded to the nearest float32 (the
    # largest values to infinity), whatever its strides; other dtypes too.
    wide = np.array([0.1, 1 / 3, -1e-50, 3.5e38, -2.0, 16777217.0, 1e-40, 7.0])
    vectors = {
        "f32": wide.astype(np.float32)[:4],
        "f32 every other": np.arange(8, dtype=np.float32)[::2] / 3,
        "f32 reversed": np.arange(4, dtype=np.float32)[::-1] * 0.7,
        "f64": wide[:4],
        "f64 column": wide.reshape(4, 2)[:, 1],
        "int64": np.array([2**40 + 1, -3, 0, 16777217], dtype=np.int64),
        "f32 read-only": np.frombuffer(np.array([1.5, 2.5, 3.5, 4.5], dtype=np.float32).tobytes(), np.float32),
    }
    index.upsert([{"id": name, "vector": vector} for name, vector in vectors.items()])
    expected = {name: [float(np.float32(x)) for x in vector.tolist()] for name, vector in vectors.items()}
    got = {item["id"]: item["vector"] for item in index.get(list(vectors), ["vector"])}
    assert got == expected
    assert got["f64"][3] == math.inf


@pytest.mark.parametrize("metadata", [{"name": "Zoë ✓ 𝄞", "nested": {"a": [1, 2.5, None, True]}}, {}])
def test_metadata_round_trip(index, metadata):
    index.upsert([{"id": "m", "vector": V, "metadata": metadata}])
    assert index.get(["m"], ["metadata"]) == [{"id": "m", "metadata": metadata}]


def same_value(got, expected):
    """Equal, and of the same type all the way down: an int stays an int,
    -0.0 keeps its sign, and keys keep their order."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            same_value(got[key], expected[key])
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            same_value(g, e)
    elif isinstance(expected, float):
        assert struct.pack("<d", got) == struct.pack("<d", expected)
    else:
        assert got == expected


def deep_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_metadata_is_written_and_read_as_the_json_module_does(index):
    # Metadata is stored as the json module writes it and reaches the caller
    # as json.loads reads that text: whole numbers beyond 64 bits exact,
    # every float to the bit, escapes and characters beyond the basic plane,
    # key order, the deepest nesting the index stores.
    doubles = np.random.default_rng(3).integers(0, 2**64, size=300, dtype=np.uint64).view(np.float64)
    floats = [float(x) for x in doubles if math.isfinite(x)]
    floats += [0.1, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e22, 123456789.125]
    cases = [
        {"ints": [0, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**64, -2**63 - 1, 10**300, -10**300]},
        {"floats": floats},
        {"z": "Zoë ✓ 𝄞", "a": "\x00\"\\/\b\f\n\r\t\u2028", "𝄞 key": {"é": [True, False, None, {}, []]}},
        {"deep": deep_list(127)},
        # Keys the encoder turns into strings, and values of other types it writes as their base type.
        {1: "int", 2.5: "float", None: "none", True: "true", "t": (1, (2, "x")), "e": Level.HIGH, "s": Text("sub"),
         "d": Fields(a=[Text("b")])},
    ]
    index.upsert([{"id": f"m{i}", "vector": V, "metadata": m} for i, m in enumerate(cases)])
    expected = {f"m{i}": json.loads(json.dumps(m)) for i, m in enumerate(cases)}
    items = index.get(list(expected), ["metadata"])
    assert sorted(item["id"] for item in items) == sorted(expected)
    for item in items:
        same_value(item["metadata"], expected[item["id"]])
    hits = index.query([V], top_k=len(cases))
    assert sorted(hit["id"] for hit in hits) == sorted(expected)
    for hit in hits:
        same_value(hit["metadata"], expected[hit["id"]])


def test_metadata_none_is_no_metadata(index):
    index.upsert([{"id": "n", "vector": V, "metadata": None}, {"id": "d", "vector": V, "metadata": {"x": 1}}])
    assert [item["metadata"] for item in index.get(["n", "d"], ["metadata"])] == [{}, {"x": 1}]


def test_array_mode_with_str_and_bytes_ids(index):
    vectors = rows(3)
    index.upsert(["a", b"b", bytearray(b"c")], vectors)
    got = index.get(["a", "b", "c"])
    assert [item["id"] for item in got] == ["a", "b", "c"]
    assert [item["vector"] for item in got] == vectors.tolist()
    assert all(item["contents"] == b"" and item["metadata"] == {} for item in got)


def test_array_mode_str_ids_are_their_utf8_and_unencodable_ones_are_refused(index):
    ids = ["é", "日本", "a\x00b", "🙂" * 20]
    index.upsert(ids, rows(4))
    assert [item["id"] for item in index.get(ids, [])] == ids
    with pytest.raises(ValueError, match="^Item at index 1 has an id that is not valid UTF-8: "):
        index.upsert(["fresh", "\ud800"], rows(2))
    assert index.get(["fresh"], []) == []


def test_array_mode_long_id_list_of_every_kind_keeps_each_id_with_its_row(tv, client):
    # Long enough for a team to read the plain ASCII ids; the others are read
    # after it, each into its own place.
    n = 60000
    kinds = [lambda i: f"a{i}", lambda i: f"long-ascii-id-{i:040d}", lambda i: f"é{i}",
             lambda i: f"b{i}".encode(), lambda i: bytearray(f"c{i}".encode())]
    ids = [kinds[i % len(kinds)](i) for i in range(n)]
    vectors = np.arange(n * 4, dtype=np.float32).reshape(n, 4)
    index = client.create_index("long", KEY, tv.IndexIVFFlat(4, 2))
    index.upsert(ids, vectors)
    sample = list(range(0, 50)) + list(range(50, n, 997)) + [n - 1]
    names = [ids[i].decode() if isinstance(ids[i], (bytes, bytearray)) else ids[i] for i in sample]
    got = index.get(names)
    assert [item["id"] for item in got] == names
    assert [item["vector"] for item in got] == vectors[sample].tolist()


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint8])
def test_array_mode_with_integer_id_array(index, dtype):
    index.upsert(np.array([7, 42], dtype=dtype), rows(2))
    assert [item["id"] for item in index.get(["7", "42"], [])] == ["7", "42"]


def test_array_mode_with_string_id_array_and_strided_vectors(index):
    base = rows(4, 8)
    view = base[::-2, ::2]  # rows 3 and 1, every other column
    index.upsert(np.array(["x", "y"]), view)
    assert [item["vector"] for item in index.get(["x", "y"], ["vector"])] == view.tolist()


def _read_only(array):
    array.flags.writeable = False
    return array


# Arrays read in place (every row after the last) and arrays copied first;
# the widest one spans more than one of the chunks an untrained index
# stores at a time.
ARRAY_LAYOUTS = {
    "C order": lambda: rows(5),
    "Fortran order": lambda: np.asfortranarray(rows(5)),
    "read-only": lambda: _read_only(rows(5)),
    "rows of a larger array": lambda: rows(9)[2:7],
    "one row": lambda: rows(1),
    "many wide rows": lambda: rows(10_001, 160, start=0.25),
}


@pytest.mark.parametrize("layout", ARRAY_LAYOUTS)
def test_array_mode_stores_each_row_as_given_whatever_its_layout(tv, client, layout):
    vectors = ARRAY_LAYOUTS[layout]()
    index = client.create_index("layouts", KEY, tv.IndexIVFFlat(vectors.shape[1], 2))
    ids = [f"r{i}" for i in range(len(vectors))]
    index.upsert(ids, vectors)
    stored = index.get(ids, ["vector"])
    assert [item["id"] for item in stored] == ids
    assert np.array_equal(np.array([item["vector"] for item in stored], dtype=np.float32), vectors)


def test_repeated_id_keeps_the_first_occurrence_and_warns(tv, index, capfd, restore_logger):
    tv.Logger.instance().configure("warning")
    index.upsert(["a", "b", "a"], rows(3))
    out, err = capfd.readouterr()
    assert "Warning: Duplicate IDs detected. Skipping duplicate IDs.\n" in err
    assert "[WARNING] Warning: Duplicate IDs detected. Skipping duplicate IDs." in out
    assert [item["vector"] for item in index.get(["a", "b"], ["vector"])] == rows(3)[:2].tolist()


def test_repeated_id_in_dict_mode_keeps_its_own_contents_and_metadata(index):
    index.upsert([
        {"id": "a", "vector": V, "contents": b"first", "metadata": {"v": 1}},
        {"id": "a", "vector": [9, 9, 9, 9], "contents": b"second", "metadata": {"v": 2}},
    ])
    assert index.get(["a"]) == [{"id": "a", "vector": V, "contents": b"first", "metadata": {"v": 1}}]


def test_a_later_call_replaces_the_item(index):
    index.upsert([{"id": "a", "vector": V, "contents": b"old", "metadata": {"v": 1}}])
    index.upsert(["a"], rows(1))
    assert index.get(["a"]) == [{"id": "a", "vector": rows(1)[0].tolist(), "contents": b"", "metadata": {}}]
    index.upsert([{"id": "a", "vector": V, "metadata": {"v": 3}}])
    assert index.get(["a"]) == [{"id": "a", "vector": V, "contents": b"", "metadata": {"v": 3}}]


def test_upsert_with_vectors_never_imports_the_model_package(index):
    sys.modules.pop("sentence_transformers", None)
    index.upsert([{"id": "a", "vector": V, "contents": "not embedded"}])
    index.upsert(["b"], rows(1))
    assert "sentence_transformers" not in sys.modules


def test_upsert_after_delete_index(tv, index, capfd, restore_logger):
    index.delete_index()
    capfd.readouterr()
    for args in (([{"id": "a", "vector": V}],), (["a"], rows(1))):
        with pytest.raises(ValueError) as err:
            index.upsert(*args)
        assert str(err.value) == NOT_CONNECTED
        assert "[ERROR] " + NOT_CONNECTED in capfd.readouterr().err


def test_engine_failure_is_reported_and_stores_nothing(tv):
    # An index whose client asks for a GPU cannot store items in this build.
    memory = tv.DBConfig("memory")
    index = tv.Client(memory, memory, memory, gpu_accelerate=True).create_index("gpu", KEY, tv.IndexIVFFlat(4, 2))
    with pytest.raises(ValueError) as err:
        index.upsert(["a"], rows(1))
    assert str(err.value).startswith("Error ingesting: CUDA support is required")
    assert index.get(["a"]) == []


# A vector of 2**60 values cannot be allocated anywhere; the views take no memory.
HUGE_VECTOR = np.broadcast_to(np.float32(0), (2**60,))


@pytest.mark.parametrize("args", [([{"id": "a", "vector": HUGE_VECTOR}],), (["a"], HUGE_VECTOR.reshape(1, -1))],
                         ids=["dicts", "array"])
def test_running_out_of_memory_is_memory_error(index, args):
    with pytest.raises(MemoryError):
        index.upsert(*args)
    assert index.get(["a"]) == []


# -- automatic embedding -------------------------------------------------------

@pytest.fixture
def model_index(tv, client, models):
    index = client.create_index("embedded", KEY, tv.IndexIVFFlat(0, 2), embedding_model="stub-4")
    models.reset()
    return index


def test_one_text_is_embedded_alone(model_index, models):
    model_index.upsert([{"id": "t", "contents": "hello", "metadata": {"k": 1}}, {"id": "v", "vector": V}])
    assert models.constructions == 1
    assert models.encode_calls == [("hello", {"convert_to_numpy": True})]
    assert model_index.get(["t", "v"], ["vector", "contents"]) == [
        {"id": "t", "vector": models.embed("hello", 4).tolist(), "contents": b"hello"},
        {"id": "v", "vector": V, "contents": b""},
    ]


def test_several_texts_are_embedded_in_one_batch(model_index, models):
    model_index.upsert([{"id": "1", "contents": "one"}, {"id": "v", "vector": V, "contents": "kept"},
                        {"id": "2", "contents": "two"}])
    assert models.encode_calls == [(["one", "two"], {"convert_to_numpy": True})]
    assert model_index.get(["1", "2", "v"], ["vector", "contents"]) == [
        {"id": "1", "vector": models.embed("one", 4).tolist(), "contents": b"one"},
        {"id": "2", "vector": models.embed("two", 4).tolist(), "contents": b"two"},
        {"id": "v", "vector": V, "contents": b"kept"},
    ]


def test_every_embedding_upsert_loads_the_model_again(model_index, models):
    model_index.upsert([{"id": "1", "contents": "one"}])
    model_index.upsert([{"id": "2", "contents": "two"}])
    assert models.constructions == 2


@pytest.mark.parametrize("mode", ["float64", "strided", "lists"])
def test_batch_embeddings_are_converted_to_float32(tv, client, models, mode):
    index = client.create_index("e", KEY, tv.IndexIVFFlat(0, 2), embedding_model=f"stub-4-{mode}")
    index.upsert([{"id": "1", "contents": "one"}, {"id": "2", "contents": "two"}])
    assert [item["vector"] for item in index.get(["1", "2"], ["vector"])] == [
        models.embed("one", 4).tolist(), models.embed("two", 4).tolist()]


# -- Python code that runs during the call ---------------------------------

class Meddler:
    """A dict key hashing like `twin`, whose comparison (run by every lookup
    of `twin` in its dict) calls `act`."""

    def __init__(self, twin, act):
        self.twin, self.act = twin, act

    def __hash__(self):
        return hash(self.twin)

    def __eq__(self, other):
        self.act()
        return False


class GrowingMetadata(dict):
    """Metadata whose items() appends to the list being upserted."""

    def __init__(self, fields, grow):
        super().__init__(fields)
        self.grow = grow

    def items(self):
        self.grow()
        return super().items()


def meddling_items(case):
    """(the list to upsert, the stored ids and metadata that must come back)."""
    extra = {"id": "late", "vector": V}
    listing = []
    grow = lambda: listing.append(dict(extra))  # noqa: E731
    if case == "key appends to the list":
        listing += [{"id": f"m{i}", "vector": V, Meddler("metadata", grow): 0} for i in range(3)]
        return listing, {f"m{i}": {} for i in range(3)}
    if case == "key empties the list":
        listing += [{"id": f"m{i}", "vector": V, Meddler("contents", listing.clear): 0} for i in range(3)]
        return listing, {f"m{i}": {} for i in range(3)}
    if case == "key takes the contents out":
        item = {"id": "m0", "vector": V, "contents": "x" * 64}
        item[Meddler("vector", lambda: item.pop("contents", None))] = 0
        listing.append(item)
        return listing, {"m0": {}}
    listing += [{"id": f"m{i}", "vector": V, "metadata": GrowingMetadata({"k": [i, "v"]}, grow)} for i in range(3)]
    return listing, {f"m{i}": {"k": [i, "v"]} for i in range(3)}


@pytest.mark.parametrize("case", ["key appends to the list", "key empties the list", "key takes the contents out",
                                  "metadata items() appends to the list"])
def test_python_code_run_during_upsert_never_changes_what_it_stores(tv, client, case):
    index = client.create_index("meddled", KEY, tv.IndexIVFFlat(4, 2))
    listing, expected = meddling_items(case)
    index.upsert(listing)
    stored = index.get(list(expected) + ["late"], ["metadata"])
    assert {item["id"]: item["metadata"] for item in stored} == expected
