"""EncryptedIndex.get, delete and delete_index on an in-memory index, and one
index shared by several Python threads."""
import gc
import re
import threading

import numpy as np
import pytest

from conftest import KEY, NOT_CONNECTED

A = {"id": "a", "vector": [1.0, 2.0, 3.0, 4.0], "contents": b"alpha", "metadata": {"tag": "x", "n": 1}}
B = {"id": "b", "vector": [0.5, 0.25, 0.0, -1.0]}


@pytest.fixture
def filled(index):
    index.upsert([A, B])
    return index


INCLUDES = [
    (["vector", "contents", "metadata"], ["id", "vector", "contents", "metadata"]),
    (["metadata", "vector"], ["id", "metadata", "vector"]),
    (["contents"], ["id", "contents"]),
    (["vector", "vector"], ["id", "vector"]),
    (["metadata", "bogus", "contents", "metadata"], ["id", "metadata", "contents"]),
    ([], ["id"]),
    (["Vector"], ["id"]),
    (("metadata",), ["id", "metadata"]),
]


@pytest.mark.parametrize("include,keys", INCLUDES)
def test_get_include_order_and_repeats(filled, include, keys):
    (item,) = filled.get(["a"], include)
    assert list(item) == keys
    for key in keys:
        assert item[key] == A[key]


def test_get_defaults_and_absent_fields(filled):
    assert filled.get(["b"]) == [{"id": "b", "vector": B["vector"], "contents": b"", "metadata": {}}]


def test_get_skips_ids_never_stored_and_repeats_requested_ones(filled):
    assert [item["id"] for item in filled.get(["a", "missing", "b", "a"], [])] == ["a", "b", "a"]
    assert filled.get([]) == []
    assert filled.get(["missing"]) == []


def test_get_results_are_new_objects(filled):
    first = filled.get(["a"])[0]
    first["metadata"]["tag"] = "changed"
    first["vector"].append(9.0)
    assert filled.get(["a"])[0] == A


@pytest.mark.parametrize("collector_on", [True, False])
def test_get_leaves_the_garbage_collector_as_it_found_it(filled, collector_on):
    was_on = gc.isenabled()
    try:
        gc.enable() if collector_on else gc.disable()
        items = filled.get(["a", "b", "a"])
        assert gc.isenabled() == collector_on
    finally:
        gc.enable() if was_on else gc.disable()
    assert items == [A, {**B, "contents": b"", "metadata": {}}, A]
    assert all(gc.is_tracked(item) and gc.is_tracked(item["vector"]) for item in items)


@pytest.mark.parametrize("call", [lambda index: index.get("a"), lambda index: index.get([1]),
                                  lambda index: index.delete("a"), lambda index: index.delete(None),
                                  lambda index: index.get(["a"], "vector")])
def test_id_lists_must_be_sequences_of_str(filled, call):
    with pytest.raises(TypeError):
        call(filled)


def test_delete(filled, tv, capfd, restore_logger):
    tv.Logger.instance().configure("info")
    assert filled.delete([]) is None
    assert "[INFO] Deleting item" in capfd.readouterr().out
    filled.delete(["a", "never-stored"])
    assert filled.get(["a", "b"], []) == [{"id": "b"}]
    filled.upsert([{"id": "a", "vector": [4.0, 3.0, 2.0, 1.0]}])
    assert filled.get(["a"]) == [{"id": "a", "vector": [4.0, 3.0, 2.0, 1.0], "contents": b"", "metadata": {}}]


def test_delete_drops_the_cached_list_that_held_the_item(tv, client):
    index = client.create_index("cached", KEY, tv.IndexIVFFlat(4, 2), max_cache_size=4)
    index.upsert([A, B])
    assert sorted(hit["id"] for hit in index.query([A["vector"]], top_k=5)) == ["a", "b"]  # list now cached
    index.delete(["a"])
    assert [hit["id"] for hit in index.query([A["vector"]], top_k=5)] == ["b"]
    assert index.get(["a"]) == []


def test_delete_index_leaves_the_object_unconnected(filled, capfd, restore_logger):
    filled.delete_index()
    assert (filled.is_trained(), filled.index_name()) == (False, "")
    capfd.readouterr()
    for call in (lambda: filled.get(["a"]), lambda: filled.delete(["a"]), filled.delete_index,
                 lambda: filled.get([])):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == NOT_CONNECTED
        assert re.search(r"\[CRITICAL\] " + re.escape(NOT_CONNECTED), capfd.readouterr().err)


def run_in_threads(*targets):
    """Runs each (function, args) on its own thread and joins them all; an
    exception raised on any thread fails the calling test."""
    raised = []

    def guarded(function, args):
        try:
            function(*args)
        except BaseException as e:
            raised.append(e)

    threads = [threading.Thread(target=guarded, args=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert raised == []


def test_one_index_used_from_several_threads(index):
    # Writers, readers and a late delete_index race on one object; every call
    # either works or reports the not-connected error, and nothing crashes.
    start = threading.Barrier(6)

    def writer(prefix):
        start.wait()
        for round_ in range(40):
            ids = [f"{prefix}-{round_}-{i}" for i in range(25)]
            try:
                index.upsert(ids, np.full((25, 4), round_, dtype=np.float32))
                index.upsert([{"id": ids[0], "vector": [1, 2, 3, 4], "metadata": {"r": round_}}])
                index.delete(ids[1:3])
            except (ValueError, RuntimeError) as e:
                if str(e) != NOT_CONNECTED:
                    raise

    def reader():
        start.wait()
        for _ in range(200):
            try:
                index.get([f"w0-{r}-0" for r in range(40)])
                index.index_name()
                index.is_trained()
                index.index_config()
            except RuntimeError as e:
                if str(e) != NOT_CONNECTED:
                    raise

    def deleter():
        start.wait()
        for _ in range(50):
            index.get(["w1-0-0"])
        index.delete_index()

    run_in_threads(*[(writer, (f"w{i}",)) for i in range(3)], (reader, ()), (reader, ()), (deleter, ()))
    assert index.index_name() == ""


def test_concurrent_writers_all_land(index):
    def writer(prefix):
        for round_ in range(20):
            index.upsert([f"{prefix}-{round_}"], np.full((1, 4), round_, dtype=np.float32))

    run_in_threads(*[(writer, (f"w{i}",)) for i in range(4)])
    ids = [f"w{i}-{r}" for i in range(4) for r in range(20)]
    got = index.get(ids, ["vector"])
    assert [item["id"] for item in got] == ids
    assert [item["vector"][0] for item in got] == [float(r) for i in range(4) for r in range(20)]
