"""Client: creating indexes in memory (with and without a model), loading
from serialized bytes, listing, and the index accessors."""
import re
import sys
import warnings

import pytest

from conftest import INSTALL_HINT, KEY, NOT_CONNECTED
from serialized_bytes import serialized_index



CREATE_REFUSALS = [
    ("n" * 256, KEY, (4, 2), "Index name cannot be longer than 255 characters."),
    ("é" * 128, KEY, (4, 2), "Index name cannot be longer than 255 characters."),  # 256 bytes
    ("", KEY, (4, 2), "Index name cannot be an empty string."),
    # Names come back as str: bytes that do not decode are refused.
    (b"\xff\xfe", KEY, (4, 2), "Index name must be valid UTF-8."),
    (b"caf\xc3", KEY, (4, 2), "Index name must be valid UTF-8."),
    ("x", bytes(32), (4, 2), "Index key cannot be an empty array."),
    ("x", [0] * 32, (4, 2), "Index key cannot be an empty array."),
    ("x", KEY, (4, 0), "n_lists cannot be 0."),
    ("x", KEY, (0, 2), "Vector dimension cannot be 0."),
    ("x", KEY, (0, 0), "n_lists cannot be 0."),
    # Sizes above the bounds are refused whole, never narrowed to 32 bits.
    ("x", KEY, (4, 2**24 + 1), "n_lists cannot be above 16777216."),
    ("x", KEY, (4, 2**31), "n_lists cannot be above 16777216."),
    ("x", KEY, (4, 2**32 + 2), "n_lists cannot be above 16777216."),
    ("x", KEY, (2**20 + 1, 2), "Vector dimension cannot be above 1048576."),
    ("x", KEY, (2**64 - 1, 2), "Vector dimension cannot be above 1048576."),
    ("x", KEY, (2**64 - 1, 2**64 - 1), "n_lists cannot be above 16777216."),
]


@pytest.mark.parametrize("name,key,shape,message", CREATE_REFUSALS)
def test_create_index_refusals(tv, client, name, key, shape, message):
    with pytest.raises(ValueError) as err:
        client.create_index(name, key, tv.IndexIVFFlat(*shape))
    assert str(err.value) == message


@pytest.mark.parametrize("name,key", [("n" * 255, KEY), ("x", bytes(31) + b"\x01"), ("x", list(range(32))),
                                      (b"caf\xc3\xa9", KEY)])
def test_create_index_boundaries_accepted(tv, client, name, key):
    index = client.create_index(name, key, tv.IndexIVFFlat(4, 2))
    assert index.index_name() == (name.decode() if isinstance(name, bytes) else name)


@pytest.mark.parametrize(
    "key", [bytes(31), bytes(33), [1] * 31, [1] * 31 + [256], [1] * 31 + [-1], [1.0] * 32, "k" * 32]
)
def test_create_index_key_must_be_32_bytes(tv, client, key):
    with pytest.raises(TypeError) as err:
        client.create_index("x", key, tv.IndexIVFFlat(4, 2))
    assert str(err.value) == "index_key must be 32 integers from 0 to 255"


@pytest.mark.parametrize("kwargs", [{"index_config": None}, {"max_cache_size": -1}, {"embedding_model": 5}])
def test_create_index_argument_types(tv, client, kwargs):
    arguments = {"index_name": "x", "index_key": KEY, "index_config": tv.IndexIVFFlat(4, 2)}
    arguments.update(kwargs)
    with pytest.raises(TypeError):
        client.create_index(**arguments)


def test_same_name_can_be_created_again_in_memory(tv, client):
    first = client.create_index("again", KEY, tv.IndexIVFFlat(4, 2))
    second = client.create_index("again", KEY, tv.IndexIVFFlat(4, 2))
    assert first.index_name() == second.index_name() == "again"


def test_accessors_of_a_new_index(tv, client):
    config = tv.IndexIVFFlat(8, 2, "cosine")
    index = client.create_index("docs", KEY, config, max_cache_size=None)
    assert index.is_trained() is False
    assert index.index_name() == "docs"
    assert index.index_type() == "ivfflat"
    first, second = index.index_config(), index.index_config()
    assert list(first.items()) == [("dimension", 8), ("metric", "cosine"), ("index_type", "ivfflat"),
                                   ("n_lists", 2), ("pq_dim", 0), ("pq_bits", 0)]
    assert first is not second
    first["dimension"] = 99
    assert index.index_config()["dimension"] == 8


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "squared_euclidean"])
def test_index_config_metric_keywords(tv, client, metric):
    assert client.create_index("m", KEY, tv.IndexIVFFlat(3, 1, metric)).index_config()["metric"] == metric


def test_index_outlives_its_client(tv):
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory)
    index = client.create_index("orphan", KEY, tv.IndexIVFFlat(2, 1))
    del client
    import gc

    gc.collect()
    index.upsert([{"id": "a", "vector": [1.0, 2.0]}])
    assert index.get(["a"], ["vector"]) == [{"id": "a", "vector": [1.0, 2.0]}]


def test_cpu_threads_is_reported_as_given(tv):
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory, cpu_threads=-3)
    assert client.get_cpu_threads() == -3
    # A negative count means the runtime's default; the index works as usual.
    index = client.create_index("threads", KEY, tv.IndexIVFFlat(2, 1))
    index.upsert(["a"], __import__("numpy").ones((1, 2), dtype="float32"))
    assert [item["id"] for item in index.get(["a"])] == ["a"]


# -- embedding models ------------------------------------------------------

# "renamed-6" is a model of a newer release, which names the method get_embedding_dimension;
# "both-6" has both names and warns on the older one, which the module must not call.
@pytest.mark.parametrize("model", ["stub-6", "renamed-6", "both-6"])
def test_create_index_with_a_model_takes_its_dimension(tv, client, models, model):
    config = tv.IndexIVFFlat(0, 3, "cosine")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        index = client.create_index("embedded", KEY, config, embedding_model=model)
    assert index.index_config() == {"dimension": 6, "metric": "cosine", "index_type": "ivfflat", "n_lists": 3,
                                    "pq_dim": 0, "pq_bits": 0}
    assert config.dimension == 0
    assert models.constructions == 1


@pytest.mark.parametrize("model", [None, ""])
def test_create_index_without_model_never_imports_the_package(tv, client, model):
    sys.modules.pop("sentence_transformers", None)
    index = client.create_index("plain", KEY, tv.IndexIVFFlat(5, 1), embedding_model=model)
    assert index.index_config()["dimension"] == 5
    assert "sentence_transformers" not in sys.modules


MODEL_REFUSALS = [
    ("dim-none", "Unable to determine embedding dimension for model: dim-none"),
    ("dim-zero", "Vector dimension cannot be 0."),
    ("dim-negative", "Embedding model dim-negative reported a negative embedding dimension (-1)."),
]


@pytest.mark.parametrize("model,message", MODEL_REFUSALS)
def test_create_index_model_dimension_refusals(tv, client, models, model, message):
    with pytest.raises(ValueError) as err:
        client.create_index("m", KEY, tv.IndexIVFFlat(4, 2), embedding_model=model)
    assert str(err.value) == message


def test_create_index_model_dimension_that_is_no_integer(tv, client, models):
    with pytest.raises(ValueError) as err:
        client.create_index("m", KEY, tv.IndexIVFFlat(4, 2), embedding_model="dim-float")
    assert str(err.value).startswith("Unable to cast Python instance of type ")


def test_create_index_model_error_passes_unchanged(tv, client, models):
    with pytest.raises(AttributeError, match="this model cannot tell its dimension"):
        client.create_index("m", KEY, tv.IndexIVFFlat(4, 2), embedding_model="dim-raise")


def test_create_index_unloadable_model(tv, client, models, capfd):
    with pytest.raises(ValueError) as err:
        client.create_index("m", KEY, tv.IndexIVFFlat(4, 2), embedding_model="unloadable")
    assert str(err.value) == "Failed to load embedding model: OSError: no model named unloadable"
    assert capfd.readouterr().err == "Python Exception: OSError: no model named unloadable\n"


def test_create_index_model_without_the_package(tv, client):
    sys.modules.pop("sentence_transformers", None)
    with pytest.raises(ValueError) as err:
        client.create_index("m", KEY, tv.IndexIVFFlat(4, 2), embedding_model="stub-4")
    assert str(err.value) == INSTALL_HINT


def test_the_install_hint_names_an_extra_that_brings_the_package():
    # The extra the refusal names is one this distribution declares, and it
    # requires the package whose import failed.
    import importlib.metadata
    import re

    extra = re.search(r'pip install "tavreldb_lite\[(\w+)\]"$', INSTALL_HINT).group(1)
    dist = importlib.metadata.distribution("tavreldb_lite")
    assert extra in dist.metadata.get_all("Provides-Extra")
    required = [r for r in dist.requires if f'extra == "{extra}"' in r]
    assert [re.match(r"[\w.-]+", r).group(0).replace("-", "_") for r in required] == ["sentence_transformers"]


# -- loggers -----------------------------------------------------------------

def test_logger_argument_kinds(tv, client):
    for call in (lambda: client.create_index("x", KEY, tv.IndexIVFFlat(4, 2), logger=42),
                 lambda: client.load_serialized_index(serialized_index("x", 4, 2), KEY, logger=42)):
        with pytest.raises(ValueError, match="^Unable to cast Python instance of type "):
            call()
    redis = tv.DBConfig("redis")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        tv.Client(redis, redis, redis).load_index("x", KEY, logger=42)


def test_logger_kept_when_passed_and_reset_when_not(tv, client, capfd, restore_logger):
    logger = tv.Logger.instance()
    logger.configure("info")
    client.create_index("logged", KEY, tv.IndexIVFFlat(4, 2), logger=logger)
    assert "[INFO] EncryptedIndex created with new index configuration" in capfd.readouterr().out
    client.create_index("quiet", KEY, tv.IndexIVFFlat(4, 2))
    logger.info("hidden")
    assert capfd.readouterr().out == ""


def test_failed_validation_still_resets_the_logger(tv, client, capfd, restore_logger):
    tv.Logger.instance().configure("info")
    with pytest.raises(ValueError):
        client.create_index("", KEY, tv.IndexIVFFlat(4, 2))
    tv.Logger.instance().warning("hidden")
    assert capfd.readouterr().out == ""


# -- load_index, load_serialized_index, list_indexes -------------------------

@pytest.mark.parametrize("memory_at", [0, 1, 2])
def test_load_index_refuses_memory_locations(tv, memory_at):
    locations = [tv.DBConfig("redis")] * 3
    locations[memory_at] = tv.DBConfig("memory")
    with pytest.raises(ValueError) as err:
        tv.Client(*locations).load_index("", KEY)
    assert str(err.value) == "Memory location is not supported for loading an existing index."


def test_load_index_refuses_an_empty_name(tv):
    redis = tv.DBConfig("redis")
    with pytest.raises(ValueError) as err:
        tv.Client(redis, redis, redis).load_index("", KEY)
    assert str(err.value) == "Index name cannot be an empty string."


def test_load_serialized_index_of_independently_written_bytes(tv, client):
    index = client.load_serialized_index(serialized_index("restored", 3, 2, "SquaredEuclidean", "stub-3"), KEY)
    assert index.index_name() == "restored"
    assert index.is_trained() is False
    assert index.index_config() == {"dimension": 3, "metric": "squared_euclidean", "index_type": "ivfflat",
                                    "n_lists": 2, "pq_dim": 0, "pq_bits": 0}
    index.upsert([{"id": "a", "vector": [1, 2, 3]}])
    assert index.get(["a"], ["vector"]) == [{"id": "a", "vector": [1.0, 2.0, 3.0]}]


def test_load_serialized_index_of_a_trained_index(tv, client):
    centroids = [[0.0, 0.0], [1.0, 1.0]]
    index = client.load_serialized_index(serialized_index("t", 2, 2, centroids=centroids), KEY)
    assert index.is_trained() is True
    assert index.index_config()["n_lists"] == 2


SERIALIZED_REFUSALS = [
    (b"", "Could not deserialize index config: buffer is empty"),
    (b"\x01" * 11, "Could not deserialize index config: buffer is invalid"),
    (serialized_index("", 3, 2), "Failed to create index from serialized config: Index name cannot be an empty string."),
    # The name rules of create_index hold for a name read from bytes too.
    (serialized_index("n" * 100_000, 3, 2),
     "Failed to create index from serialized config: Index name cannot be longer than 255 characters."),
    (serialized_index("é" * 128, 3, 2),
     "Failed to create index from serialized config: Index name cannot be longer than 255 characters."),
    (serialized_index(b"\xff\xfe", 3, 2), "Failed to create index from serialized config: Index name must be valid UTF-8."),
    (serialized_index("z", 3, 0), "Failed to create index from serialized config: n_lists cannot be 0."),
    (serialized_index("z", 0, 2), "Failed to create index from serialized config: Vector dimension cannot be 0."),
    # Buffers the verifier passes whose contents do not fit together.
    (serialized_index("z", 3, 2, metric="cosine"), "Could not deserialize index config: buffer is invalid"),
    (serialized_index("z", 3, 2**24 + 1), "Could not deserialize index config: buffer is invalid"),
    (serialized_index("z", 3, 2**32 - 1), "Could not deserialize index config: buffer is invalid"),
    (serialized_index("z", 2**20 + 1, 2), "Could not deserialize index config: buffer is invalid"),
]


@pytest.mark.parametrize("data,message", SERIALIZED_REFUSALS)
def test_load_serialized_index_refusals(tv, client, data, message):
    with pytest.raises(ValueError) as err:
        client.load_serialized_index(data, KEY)
    assert str(err.value) == message


@pytest.mark.parametrize("key", [bytes(32), [0] * 32])
def test_load_serialized_index_refuses_an_all_zero_key(tv, client, key):
    with pytest.raises(ValueError) as err:
        client.load_serialized_index(serialized_index("z", 3, 2), key)
    assert str(err.value) == "Index key cannot be an empty array."


def test_load_serialized_index_buffer_is_read_before_the_locations(tv):
    postgres = tv.DBConfig("postgres", "t", "c")
    client = tv.Client(postgres, tv.DBConfig("memory"), tv.DBConfig("memory"))
    with pytest.raises(ValueError) as err:
        client.load_serialized_index(b"\x01" * 11, KEY)
    assert str(err.value) == "Could not deserialize index config: buffer is invalid"
    with pytest.raises(ValueError) as err:
        client.load_serialized_index(serialized_index("z", 3, 2), KEY)
    assert str(err.value) == "All locations must be of type Memory for TrainAndSerialize."


def test_load_serialized_index_takes_bytes_only(tv, client):
    with pytest.raises(TypeError):
        client.load_serialized_index(bytearray(serialized_index("z", 3, 2)), KEY)


def test_list_indexes(tv):
    memory, redis, postgres = tv.DBConfig("memory"), tv.DBConfig("redis"), tv.DBConfig("postgres", "t", "c")
    client = tv.Client(memory, memory, memory)
    client.create_index("listed", KEY, tv.IndexIVFFlat(2, 1))
    assert client.list_indexes() == []
    # A PostgreSQL index location lists from the config location's table.
    with pytest.raises(ValueError, match=r"^table_name is not set in DBConfig\.$"):
        tv.Client(postgres, memory, memory).list_indexes()
    with pytest.raises(ValueError, match=r"^table_name is not set in DBConfig\.$"):
        tv.Client(memory, redis, memory).list_indexes()


# -- after delete_index ------------------------------------------------------

def test_accessors_after_delete_index(tv, index, capfd, restore_logger):
    index.delete_index()
    assert index.is_trained() is False
    assert index.index_name() == ""
    capfd.readouterr()
    for accessor in (index.index_type, index.index_config):
        with pytest.raises(RuntimeError) as err:
            accessor()
        assert str(err.value) == NOT_CONNECTED
        assert re.search(r"\[CRITICAL\] " + re.escape(NOT_CONNECTED), capfd.readouterr().err)
