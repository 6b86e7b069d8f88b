"""DBConfig, IndexConfig/IndexIVFFlat and Logger as seen from Python."""
import os
import re

import pytest


@pytest.mark.parametrize("location,load_refusal", [
    ("memory", "Memory location is not supported for loading an existing index."),
    ("redis", "Index name cannot be an empty string."),
    ("postgres", "Index name cannot be an empty string."),
])
def test_dbconfig_accepts_the_three_locations(tv, location, load_refusal):
    # A DBConfig shows nothing of itself to Python; a client built on it does:
    # opening an index refuses in-memory locations before it looks at the name,
    # and nothing is opened before either refusal.
    for config in (tv.DBConfig(location), tv.DBConfig(location, "table", "anything at all"),
                   tv.DBConfig(location, table_name=None, connection_string=None)):
        assert isinstance(config, tv.DBConfig)
        with pytest.raises(ValueError) as err:
            tv.Client(config, config, config).load_index("", bytes(range(1, 33)))
        assert str(err.value) == load_refusal


@pytest.mark.parametrize("location", ["Redis", "none", "postgresql", "", "MEMORY"])
def test_dbconfig_refuses_other_locations(tv, location):
    with pytest.raises(ValueError) as err:
        tv.DBConfig(location)
    assert str(err.value) == 'Unknown DB location: expected "redis", "memory" or "postgres".'


def test_ivfflat_defaults_and_accessors(tv):
    config = tv.IndexIVFFlat(4, 2)
    assert (config.dimension, config.metric, config.index_type) == (4, "euclidean", "ivfflat")
    assert (config.n_lists(), config.pq_dim(), config.pq_bits()) == (2, 0, 0)
    for metric in ("cosine", "euclidean", "squared_euclidean"):
        assert tv.IndexIVFFlat(4, 2, metric).metric == metric
    zero = tv.IndexIVFFlat(dimension=0, n_lists=0, metric="cosine")
    assert (zero.dimension, zero.n_lists()) == (0, 0)
    with pytest.raises(AttributeError):
        config.dimension = 5


@pytest.mark.parametrize("metric", ["Euclidean", "l2", "", "cosine "])
def test_ivfflat_refuses_unknown_metrics(tv, metric):
    with pytest.raises(ValueError) as err:
        tv.IndexIVFFlat(4, 2, metric)
    assert str(err.value) == 'Invalid distance metric: expected "cosine", "euclidean" or "squared_euclidean".'


@pytest.mark.parametrize("args", [(-3, 2), (4, -1), (4.0, 2), (4, 2.5), ("4", 2)])
def test_ivfflat_refuses_non_natural_sizes(tv, args):
    with pytest.raises(TypeError):
        tv.IndexIVFFlat(*args)


def test_clone_is_an_independent_ivfflat(tv):
    source = tv.IndexIVFFlat(8, 2, "cosine")
    copy = source.clone()
    assert type(copy) is tv.IndexIVFFlat and copy is not source
    del source
    import gc

    gc.collect()
    assert (copy.dimension, copy.metric, copy.index_type, copy.n_lists()) == (8, "cosine", "ivfflat", 2)
    assert copy.clone().clone().n_lists() == 2


SIGNATURES = [
    ("DBConfig.__init__",
     "__init__(self: tavreldb_lite.DBConfig, location: str, table_name: Optional[str] = None, "
     "connection_string: Optional[str] = None) -> None", None),
    ("Logger.instance", "instance() -> tavreldb_lite.Logger", None),
    ("Logger.configure",
     "configure(self: tavreldb_lite.Logger, level: str, to_file: bool = False, "
     "file_path: Optional[str] = None) -> None", "Configure the logger instance."),
    ("Logger.info", "info(self: tavreldb_lite.Logger, arg0: str) -> None", None),
    ("Logger.debug", "debug(self: tavreldb_lite.Logger, arg0: str) -> None", None),
    ("Logger.warning", "warning(self: tavreldb_lite.Logger, arg0: str) -> None", None),
    ("Logger.error", "error(self: tavreldb_lite.Logger, arg0: str) -> None", None),
    ("Logger.critical", "critical(self: tavreldb_lite.Logger, arg0: str) -> None", None),
    ("IndexConfig.dimension", None, "Get the vector dimensionality."),
    ("IndexConfig.metric", None, "Get the distance metric used in the index."),
    ("IndexConfig.index_type", None, "Get the index type as a lowercase string."),
    ("IndexConfig.n_lists", "n_lists(self: tavreldb_lite.IndexConfig) -> int",
     "Get the number of lists (coarse clusters) in the index."),
    ("IndexConfig.pq_dim", "pq_dim(self: tavreldb_lite.IndexConfig) -> int",
     "Get the Product Quantization (PQ) dimension, if applicable."),
    ("IndexConfig.pq_bits", "pq_bits(self: tavreldb_lite.IndexConfig) -> int",
     "Get the number of bits per PQ code, if applicable."),
    ("IndexConfig.clone", "clone(self: tavreldb_lite.IndexConfig) -> tavreldb_lite.IndexConfig",
     "Clone this IndexConfig object."),
    ("IndexIVFFlat.__init__",
     "__init__(self: tavreldb_lite.IndexIVFFlat, dimension: int, n_lists: int, metric: str = 'euclidean') -> None",
     "Initialize the IVFFlat index configuration."),
    ("IndexIVFFlat.n_lists", "n_lists(self: tavreldb_lite.IndexIVFFlat) -> int",
     "Get the number of lists in the IVFFlat index."),
    ("Client.__init__",
     "__init__(self: tavreldb_lite.Client, index_location: tavreldb_lite.DBConfig, "
     "config_location: tavreldb_lite.DBConfig, items_location: tavreldb_lite.DBConfig, cpu_threads: int = 0, "
     "gpu_accelerate: bool = False) -> None", "Initialize a new instance of Client."),
    ("Client.list_indexes", "list_indexes(self: tavreldb_lite.Client) -> list[str]",
     "Returns a list of all encrypted index names accessible via the client."),
    ("Client.create_index",
     "create_index(self: tavreldb_lite.Client, index_name: str, index_key: Annotated[list[int], FixedSize(32)], "
     "index_config: tavreldb_lite.IndexConfig, embedding_model: Optional[str] = None, "
     "max_cache_size: Optional[int] = 0, logger: object = None) -> tavreldb_lite.EncryptedIndex",
     "Creates and returns a new encrypted index based on the provided configuration."),
    ("Client.load_index",
     "load_index(self: tavreldb_lite.Client, index_name: str, index_key: Annotated[list[int], FixedSize(32)], "
     "max_cache_size: Optional[int] = 0, logger: object = None) -> tavreldb_lite.EncryptedIndex",
     "Loads an existing encrypted index and returns an instance of EncryptedIndex."),
    ("Client.load_serialized_index",
     "load_serialized_index(self: tavreldb_lite.Client, serialized_index: bytes, "
     "index_key: Annotated[list[int], FixedSize(32)], logger: object = None) -> tavreldb_lite.EncryptedIndex",
     "Internal method to load an encrypted index from serialized data."),
    ("Client.get_cpu_threads", "get_cpu_threads(self: tavreldb_lite.Client) -> int",
     "Returns the number of CPU threads configured for this client."),
    ("Client.is_gpu_enabled", "is_gpu_enabled(self: tavreldb_lite.Client) -> bool",
     "Checks if GPU acceleration is enabled for this client."),
    ("EncryptedIndex.is_trained", "is_trained(self: tavreldb_lite.EncryptedIndex) -> bool",
     "Checks if the index has been trained."),
    ("EncryptedIndex.index_name", "index_name(self: tavreldb_lite.EncryptedIndex) -> str", "Get the name of the index."),
    ("EncryptedIndex.index_type", "index_type(self: tavreldb_lite.EncryptedIndex) -> str", "Gets the index type."),
    ("EncryptedIndex.index_config", "index_config(self: tavreldb_lite.EncryptedIndex) -> dict",
     "Gets the configuration of the index."),
    ("EncryptedIndex.delete_index", "delete_index(self: tavreldb_lite.EncryptedIndex) -> None",
     "Deletes the current index and all its associated data."),
    ("EncryptedIndex.get",
     "get(self: tavreldb_lite.EncryptedIndex, ids: list[str], include: list[str] = ['vector', 'contents', "
     "'metadata']) -> list", "Retrieves and decrypts items associated with the specified IDs."),
    ("EncryptedIndex.train",
     "train(self: tavreldb_lite.EncryptedIndex, batch_size: int = 2048, max_iters: int = 100, "
     "tolerance: float = 1e-06, max_memory: int = 0) -> None",
     "Builds the index using the specified training configuration."),
    ("EncryptedIndex.upsert", "upsert(self: tavreldb_lite.EncryptedIndex, arg1: object, arg2: object = None) -> None",
     "Adds or updates vector embeddings in the index."),
    ("EncryptedIndex.delete", "delete(self: tavreldb_lite.EncryptedIndex, ids: list[str]) -> None",
     "Deletes the specified encrypted items stored in the index."),
    ("EncryptedIndex.query",
     "query(self: tavreldb_lite.EncryptedIndex, query_vector: object = None, query_contents: object = None, "
     "top_k: int = 100, n_probes: int = 1, filters: dict = {}, include: list[str] = ['distance', 'metadata'], "
     "greedy: bool = False) -> list", "Retrieves the nearest neighbors for given query vectors."),
    ("EncryptedIndex.train_and_serialize",
     "train_and_serialize(self: tavreldb_lite.EncryptedIndex, vectors: numpy.ndarray[numpy.float32], "
     "batch_size: int = 0, max_iters: int = 0, tolerance: float = 1e-06, max_memory: int = 0, "
     "delete_index: bool = True) -> bytes", "Internal function to train the index and serialize it to a bytes object."),
]


@pytest.mark.parametrize("path,signature,summary", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signatures_and_docstring_summaries(tv, path, signature, summary):
    cls, name = path.split(".")
    attribute = getattr(getattr(tv, cls), name)
    doc = attribute.__doc__ or ""
    lines = doc.splitlines()
    rest = lines
    if signature is not None:
        assert lines[0] == signature
        rest = lines[1:]
    body = [line.strip() for line in rest if line.strip()]
    if summary is None:
        assert body == []
    else:
        assert body[0] == summary


@pytest.mark.parametrize("cls,summary", [
    ("DBConfig", "Where a Client keeps one kind of its data: a backing-store location."),
    ("Logger", "The process-wide logger of the module."),
    ("IndexConfig", "Abstract base class for index configurations. This class provides the core properties of an "
                    "index configuration, including dimension, distance metric and index type"),
    ("EncryptedIndex", "An open encrypted vector index."),
])
def test_class_docstrings_say_what_each_class_is(tv, cls, summary):
    assert " ".join(getattr(tv, cls).__doc__.split()).startswith(summary)


def test_query_docstring_describes_the_filter_language(tv):
    doc = " ".join(tv.EncryptedIndex.query.__doc__.split())
    assert "only the empty filter" not in doc
    for word in ("$eq", "$in", "$regex", "$and", "$or", "$not", "See the README"):
        assert word in doc


@pytest.mark.parametrize("cls,names", [
    ("Client", ["__init__", "list_indexes", "create_index", "load_index", "load_serialized_index", "get_cpu_threads",
                "is_gpu_enabled"]),
    ("EncryptedIndex", ["is_trained", "index_name", "index_type", "index_config", "delete_index", "get", "train",
                        "upsert", "delete", "query", "train_and_serialize"]),
])
def test_callables_are_registered_in_order(tv, cls, names):
    registered = [name for name in vars(getattr(tv, cls)) if name in names]
    assert registered == names


def test_class_docstrings(tv):
    assert tv.IndexConfig.__doc__ == (
        "Abstract base class for index configurations. This class provides the core properties of an "
        "index configuration, including dimension, distance metric and index type"
    )
    assert tv.IndexIVFFlat.__doc__ == (
        "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering."
    )


LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|WARNING|ERROR|CRITICAL)\] (.*)$")


def test_logger_default_level_and_streams(tv, capfd, restore_logger):
    logger = tv.Logger.instance()
    assert tv.Logger.instance() is not None
    logger.configure("error")
    logger.info("hidden")
    logger.warning("hidden")
    logger.debug("hidden")
    logger.error("shown")
    out, err = capfd.readouterr()
    assert out == ""
    assert [LINE.match(line).groups() for line in err.splitlines()] == [("ERROR", "shown")]


def test_logger_file_mode_in_working_directory(tv, tmp_path, monkeypatch, restore_logger):
    monkeypatch.chdir(tmp_path)
    logger = tv.Logger.instance()
    logger.configure("info", True)
    for level in ("info", "debug", "warning", "error", "critical"):
        getattr(logger, level)(level + " line")
    with open(tmp_path / "tavrel_client.log") as f:
        lines = [LINE.match(line).groups() for line in f.read().splitlines()]
    assert lines == [("INFO", "info line"), ("WARNING", "warning line"), ("ERROR", "error line"),
                     ("CRITICAL", "critical line")]


def test_logger_configure_without_file_never_opens_the_path(tv, tmp_path, capfd, restore_logger):
    path = tmp_path / "never.log"
    tv.Logger.instance().configure("warning", False, str(path))
    tv.Logger.instance().warning("to stdout")
    assert not path.exists()
    assert "[WARNING] to stdout" in capfd.readouterr().out


@pytest.mark.parametrize("level", ["debug", "INFO", "", "fatal"])
def test_logger_refuses_unknown_levels_and_keeps_settings(tv, capfd, restore_logger, level):
    logger = tv.Logger.instance()
    logger.configure("critical")
    with pytest.raises(ValueError) as err:
        logger.configure(level, True)
    assert str(err.value) == 'Invalid log level: expected "info", "warning", "error" or "critical".'
    logger.error("still filtered")
    assert capfd.readouterr().err == ""


def test_logger_unopenable_file_falls_back_to_console(tv, tmp_path, capfd, restore_logger):
    bad = str(tmp_path / "missing" / "x.log")
    logger = tv.Logger.instance()
    logger.configure("info", True, bad)
    logger.info("on console")
    out, err = capfd.readouterr()
    assert err == f"[Logger] Failed to open log file: {bad}\n"
    assert "[INFO] on console" in out


def test_logger_message_is_positional_only(tv):
    with pytest.raises(TypeError):
        tv.Logger.instance().info(msg="x")


def test_client_keeps_its_settings(tv):
    memory = tv.DBConfig("memory")
    client = tv.Client(memory, memory, memory)
    assert (client.get_cpu_threads(), client.is_gpu_enabled()) == (0, False)
    client = tv.Client(memory, memory, memory, cpu_threads=3, gpu_accelerate=True)
    assert (client.get_cpu_threads(), client.is_gpu_enabled()) == (3, True)
