from typing import Any, Mapping, Optional, Sequence, TypedDict, Union, overload

import numpy
import numpy.typing

# A 32-byte key: bytes, or any sequence of 32 ints from 0 to 255.
_Key = Union[bytes, Sequence[int]]

# Vectors: a float32 array (1-D for one query, 2-D for several) or a list of
# lists of numbers.
_Vectors = Union[numpy.typing.NDArray[numpy.float32], Sequence[Sequence[float]]]

# The module's version, read from the installed package's metadata.
__version__: str

# Items are dicts as written in code: "id" (str or bytes) and any of "vector",
# "contents" and "metadata"; the call checks their values.
_Item = Mapping[str, Any]
_Ids = Union[Sequence[Union[str, bytes]], numpy.typing.NDArray[Any]]

# Arrays whose shape a type checker knows (numpy.zeros(4), numpy.zeros((2, 4)))
# tell a single query from a batch; other arrays and lists of lists decide it
# at run time by their shape and length.
_OneVector = numpy.ndarray[tuple[int], numpy.dtype[numpy.float32]]
_VectorRows = numpy.ndarray[tuple[int, int], numpy.dtype[numpy.float32]]

class _Hit(TypedDict):
    id: str
    distance: float
    metadata: dict[str, Any]

class _StoredItem(TypedDict, total=False):
    id: str
    vector: list[float]
    contents: bytes
    metadata: dict[str, Any]

class _IndexConfigDict(TypedDict):
    dimension: int
    metric: str
    index_type: str
    n_lists: int
    pq_dim: int
    pq_bits: int

# The native classes' own metaclass (a subclass of type).
class _NativeType(type): ...

class DBConfig(metaclass=_NativeType):
    def __init__(
        self, location: str, table_name: Optional[str] = None, connection_string: Optional[str] = None
    ) -> None: ...

class Logger(metaclass=_NativeType):
    @staticmethod
    def instance() -> Logger: ...
    def configure(self, level: str, to_file: bool = False, file_path: Optional[str] = None) -> None: ...
    def info(self, message: str, /) -> None: ...
    def debug(self, message: str, /) -> None: ...
    def warning(self, message: str, /) -> None: ...
    def error(self, message: str, /) -> None: ...
    def critical(self, message: str, /) -> None: ...

class IndexConfig(metaclass=_NativeType):
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> str: ...
    @property
    def index_type(self) -> str: ...
    def n_lists(self) -> int: ...
    def pq_dim(self) -> int: ...
    def pq_bits(self) -> int: ...
    def clone(self) -> IndexConfig: ...

class IndexIVFFlat(IndexConfig):
    def __init__(self, dimension: int, n_lists: int, metric: str = "euclidean") -> None: ...
    def n_lists(self) -> int: ...

class EncryptedIndex(metaclass=_NativeType):
    def is_trained(self) -> bool: ...
    def index_name(self) -> str: ...
    def index_type(self) -> str: ...
    def index_config(self) -> _IndexConfigDict: ...
    def delete_index(self) -> None: ...
    def get(
        self, ids: Sequence[Union[str, bytes]], include: Sequence[str] = ["vector", "contents", "metadata"]
    ) -> list[_StoredItem]: ...
    def train(
        self, batch_size: int = 2048, max_iters: int = 100, tolerance: float = 1e-06, max_memory: int = 0
    ) -> None: ...
    # upsert(items) or upsert(ids, vectors): items a list of dicts; ids a list
    # of str/bytes or a 1-D array, vectors a 2-D float32 array with one row per id.
    @overload
    def upsert(self, arg1: Sequence[_Item], arg2: None = None) -> None: ...
    @overload
    def upsert(self, arg1: _Ids, arg2: numpy.typing.NDArray[numpy.float32]) -> None: ...
    def delete(self, ids: Sequence[Union[str, bytes]]) -> None: ...
    # One query (a 1-D array, a list holding one list, or query_contents)
    # gives a list of hits; several give one list of hits per query.
    @overload
    def query(
        self,
        query_vector: None = None,
        *,
        query_contents: str,
        top_k: int = 100,
        n_probes: int = 1,
        filters: dict[str, Any] = {},
        include: Sequence[str] = ["distance", "metadata"],
        greedy: bool = False,
    ) -> list[_Hit]: ...
    @overload
    def query(
        self,
        query_vector: None,
        query_contents: str,
        top_k: int = 100,
        n_probes: int = 1,
        filters: dict[str, Any] = {},
        include: Sequence[str] = ["distance", "metadata"],
        greedy: bool = False,
    ) -> list[_Hit]: ...
    @overload
    def query(
        self,
        query_vector: _OneVector,
        query_contents: Optional[str] = None,
        top_k: int = 100,
        n_probes: int = 1,
        filters: dict[str, Any] = {},
        include: Sequence[str] = ["distance", "metadata"],
        greedy: bool = False,
    ) -> list[_Hit]: ...
    @overload
    def query(
        self,
        query_vector: _VectorRows,
        query_contents: Optional[str] = None,
        top_k: int = 100,
        n_probes: int = 1,
        filters: dict[str, Any] = {},
        include: Sequence[str] = ["distance", "metadata"],
        greedy: bool = False,
    ) -> list[list[_Hit]]: ...
    @overload
    def query(
        self,
        query_vector: _Vectors,
        query_contents: Optional[str] = None,
        top_k: int = 100,
        n_probes: int = 1,
        filters: dict[str, Any] = {},
        include: Sequence[str] = ["distance", "metadata"],
        greedy: bool = False,
    ) -> list[Any]: ...
    def train_and_serialize(
        self,
        vectors: numpy.typing.ArrayLike,
        batch_size: int = 0,
        max_iters: int = 0,
        tolerance: float = 1e-06,
        max_memory: int = 0,
        delete_index: bool = True,
    ) -> bytes: ...

class Client(metaclass=_NativeType):
    def __init__(
        self,
        index_location: DBConfig,
        config_location: DBConfig,
        items_location: DBConfig,
        cpu_threads: int = 0,
        gpu_accelerate: bool = False,
    ) -> None: ...
    def list_indexes(self) -> list[str]: ...
    def create_index(
        self,
        index_name: str,
        index_key: _Key,
        index_config: IndexConfig,
        embedding_model: Optional[str] = None,
        max_cache_size: Optional[int] = 0,
        logger: Optional[Logger] = None,
    ) -> EncryptedIndex: ...
    def load_index(
        self, index_name: str, index_key: _Key, max_cache_size: Optional[int] = 0, logger: Optional[Logger] = None
    ) -> EncryptedIndex: ...
    def load_serialized_index(
        self, serialized_index: bytes, index_key: _Key, logger: Optional[Logger] = None
    ) -> EncryptedIndex: ...
    def get_cpu_threads(self) -> int: ...
    def is_gpu_enabled(self) -> bool: ...
