"""PostgreSQL connection strings never reach an exception, a log file, the
console log or standard error: a sweep of malformed strings and of strings
that reach no server, each holding a sentinel password."""
import socket

import pytest

import pg_support
from conftest import KEY

SENTINEL = "Sup3rSecretPw"
PIECES = ("Sup3r", "SecretPw")  # the halves a blank or an escape would split it into


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sweep(port):
    """Connection strings that libpq refuses, then ones that reach no server."""
    uri = f"postgresql://app:%s@127.0.0.1:{port}/db"
    return [
        uri % "Sup3r%zzSecretPw",
        uri % "Sup3rSecretPw%4",
        uri % "Sup3r%00SecretPw",
        f"postgresql://app@127.0.0.1:{port}/db?password=Sup3r%zzSecretPw",
        f"postgresql://app@127.0.0.1:{port}/db?password=Sup3r&SecretPw",
        f"postgresql://app@127.0.0.1:{port}/db?sslpassword=Sup3r=SecretPw",
        f"host=127.0.0.1 port={port} password=Sup3r SecretPw",
        f"host=127.0.0.1 port={port} password='Sup3r SecretPw",
        f"host=127.0.0.1 port={port} sslpassword=Sup3r SecretPw dbname=db",
        f"host=127.0.0.1 port={port} password=Sup3r Secret=Pw",
        # readable, but no server listens there
        f"host=127.0.0.1 port={port} password=Sup3r&SecretPw sslpassword={SENTINEL}",
        uri % SENTINEL + f"?sslpassword={SENTINEL}",
    ]


@pytest.mark.parametrize("to_file", [True, False], ids=["log-file", "console"])
def test_no_part_of_a_password_is_shown(tv, restore_logger, tmp_path, capfd, to_file):
    log_path = tmp_path / "tavrel.log"
    logger = tv.Logger.instance()
    logger.configure("info", to_file, str(log_path))
    shown = []
    for conn in sweep(free_port()):
        client = tv.Client(*[tv.DBConfig("postgres", "t", conn)] * 3)
        calls = (lambda: client.create_index("x", KEY, tv.IndexIVFFlat(4, 2), logger=logger),
                 lambda: client.load_index("x", KEY, logger=logger), client.list_indexes)
        for call in calls:
            with pytest.raises((ValueError, RuntimeError)) as err:
                call()
            shown.append(str(err.value))
    # A string that works shows where it leads in the first log line, and no more.
    conn = pg_support.connection_string()
    client = tv.Client(*pg_support.locations(tv, conn + f" password={SENTINEL} sslpassword={SENTINEL}",
                                             pg_support.fresh_table("ix"), pg_support.fresh_table("cfg")))
    client.create_index("x", KEY, tv.IndexIVFFlat(4, 2), logger=logger)
    client.load_index("x", KEY, logger=logger)

    captured = capfd.readouterr()
    log = log_path.read_text() if to_file else captured.out + captured.err
    options = dict(pair.split("=", 1) for pair in conn.split())
    where = " ".join(f"{k}={options[k]}" for k in ("host", "port", "dbname", "user") if k in options)
    assert f"Creating new index with db: {where}\n" in log
    assert f"Loading existing index with db: {where}\n" in log
    assert "Invalid PostgreSQL connection string: a bad percent escape in the password of the URI" in shown
    for text in shown + [log, captured.out, captured.err]:
        for piece in PIECES:
            assert piece not in text
