"""Failed calls never echo what they were given: every public callable is
called with wrong argument counts, unknown keywords and wrong types while a
sentinel key and a connection-string password are in play, and neither
sentinel may appear in an exception (its text, chain or traceback), the log
file, the console log or standard error."""
import pytest

from error_chain import exception_text

KEY = bytes(range(200, 232))  # the index key every call below has in play
PASSWORD = "Sentinel-Passw0rd-7f3a"
CONN = f"host=db.example port=5432 user=app password={PASSWORD}"
CLASSES = ["DBConfig", "Logger", "IndexConfig", "IndexIVFFlat", "Client", "EncryptedIndex"]


class Secretive:
    """An argument no parameter accepts, whose repr and str are the password."""

    def __repr__(self):
        return PASSWORD

    __str__ = __repr__


def sentinel_texts():
    """The forms in which either sentinel could show up in a text."""
    return [PASSWORD, repr(KEY)[2:-1], KEY.hex(), ", ".join(map(str, KEY[:4])), ", ".join(map(str, KEY[-4:]))]


def leaks(text):
    return [form for form in sentinel_texts() if form in text]


@pytest.fixture
def targets(tv):
    """What each class's methods are called on, with the key and password in play."""
    config = tv.DBConfig("memory", "items", CONN)
    client = tv.Client(config, config, config)
    index = client.create_index("secrets", KEY, tv.IndexIVFFlat(4, 2))
    index.upsert([{"id": "a", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"k": 1}}])
    ivf = tv.IndexIVFFlat(4, 2)
    return {"DBConfig": config, "Logger": tv.Logger.instance(), "IndexConfig": ivf, "IndexIVFFlat": ivf,
            "Client": client, "EncryptedIndex": index}


def public_callables(tv, targets):
    """(label, callable, is constructor) for every public callable of the module."""
    found = []
    for class_name in CLASSES:
        cls = getattr(tv, class_name)
        if "__init__" in vars(cls):
            found.append((f"{class_name}.__init__", cls, True))
        for name, member in vars(cls).items():
            if name.startswith("_") or isinstance(member, property):
                continue
            # The class's own function, bound: IndexConfig's even on an IndexIVFFlat.
            found.append((f"{class_name}.{name}", member.__get__(targets[class_name], cls), False))
    return found


# Calls no callable of the module accepts: too many arguments, an unknown
# keyword, and values of no accepted type carrying the sentinels.
BAD_CALLS = [
    ("nine arguments", lambda: ((Secretive(),) * 4 + (KEY, PASSWORD, CONN, list(KEY), 1), {})),
    ("unknown keyword", lambda: ((), {"password": CONN, "index_key": KEY, "bogus": Secretive()})),
    ("key-like values", lambda: ((list(KEY) + [256], KEY + b"\x00", Secretive()), {})),
]


def test_every_callable_refuses_without_echoing_its_arguments(tv, targets, capfd, tmp_path, restore_logger):
    log_file = tmp_path / "calls.log"
    logger = tv.Logger.instance()
    callables = public_callables(tv, targets)
    assert len({label.split(".")[0] for label, _, _ in callables}) == len(CLASSES)
    for to_file in (True, False):  # the log file, then the console log
        logger.configure("info", to_file, str(log_file))
        # A call that succeeds logs its location too, password and all in play.
        targets["Client"].create_index(f"logged-{to_file}", KEY, tv.IndexIVFFlat(4, 2), logger=logger)
        for label, function, _ in callables:
            for case, make in BAD_CALLS:
                args, kwargs = make()
                with pytest.raises(Exception) as err:
                    function(*args, **kwargs)
                text = exception_text(err.value)
                assert not leaks(text), (label, case, leaks(text))
                assert "Invoked with" not in text, (label, case)
                assert type(err.value) is TypeError, (label, case, err.value)
                message = str(err.value)
                if message == f"tavreldb_lite.{label.split('.')[0]}: No constructor defined!":
                    continue  # a class Python may not construct
                assert " arguments. Expected: " in message, (label, case, message)
                assert message.startswith(label + "(): incompatible "), (label, case, message)
    logger.configure("error")
    captured = capfd.readouterr()
    logged = log_file.read_text()
    assert "Creating new index with db: " in logged and "Creating new index with db: " in captured.out
    for stream in (captured.out, captured.err, logged):
        assert not leaks(stream)


# The mistakes the module's users make most, each with the exact refusal.
KNOWN_MISTAKES = [
    (lambda tv, c: c.load_index("docs", KEY, max_cache_size=-1),
     "Client.load_index(): incompatible function arguments. Expected: load_index(self: tavreldb_lite.Client, "
     "index_name: str, index_key: Annotated[list[int], FixedSize(32)], max_cache_size: Optional[int] = 0, "
     "logger: object = None) -> tavreldb_lite.EncryptedIndex"),
    (lambda tv, c: tv.DBConfig("postgres", 5, CONN),
     "DBConfig.__init__(): incompatible constructor arguments. Expected: __init__(self: tavreldb_lite.DBConfig, "
     "location: str, table_name: Optional[str] = None, connection_string: Optional[str] = None) -> None"),
    # The key alone is wrong: the refusal says so.
    (lambda tv, c: c.create_index("docs", list(KEY)[:31], tv.IndexIVFFlat(4, 2)),
     "index_key must be 32 integers from 0 to 255"),
    # The key and another argument are wrong: the signature, as for any mismatch.
    (lambda tv, c: c.create_index("docs", list(KEY)[:31], None),
     "Client.create_index(): incompatible function arguments. Expected: create_index(self: tavreldb_lite.Client, "
     "index_name: str, index_key: Annotated[list[int], FixedSize(32)], index_config: tavreldb_lite.IndexConfig, "
     "embedding_model: Optional[str] = None, max_cache_size: Optional[int] = 0, logger: object = None) -> "
     "tavreldb_lite.EncryptedIndex"),
    (lambda tv, c: tv.Logger.instance().info(message=PASSWORD),
     "Logger.info(): incompatible function arguments. Expected: info(self: tavreldb_lite.Logger, arg0: str) -> None"),
]


@pytest.mark.parametrize("call,message", KNOWN_MISTAKES)
def test_known_mistakes_name_the_signature_only(tv, targets, call, message):
    with pytest.raises(TypeError) as err:
        call(tv, targets["Client"])
    assert str(err.value) == message
    assert err.value.__cause__ is None


@pytest.mark.parametrize("make", [lambda tv: tv.DBConfig(CONN), lambda tv: tv.IndexIVFFlat(4, 2, PASSWORD),
                                  lambda tv: tv.Logger.instance().configure(PASSWORD)])
def test_keyword_refusals_do_not_repeat_the_value(tv, restore_logger, make):
    with pytest.raises(ValueError) as err:
        make(tv)
    assert not leaks(exception_text(err.value))
