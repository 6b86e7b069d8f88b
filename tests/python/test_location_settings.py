"""Store locations set up wrongly: DBConfig values without a table name or
connection string, malformed Redis connection strings, and a PostgreSQL
config location sharing a table with the index or items location. Each is
refused with its own message before anything is connected to or written."""
import pytest

import pg_support
from conftest import KEY
from redis_support import shared_servers

NO_TABLE = "table_name is not set in DBConfig."
NO_CONNECTION = "Database connection string is missing in the configuration."

# (location, table, connection string, refusal); the connection string is
# asked for first on PostgreSQL, the table first on Redis.
MISSING_SETTINGS = [
    ("postgres", None, None, NO_CONNECTION),
    ("postgres", "t", None, NO_CONNECTION),
    ("postgres", None, "host=127.0.0.1 port=1", NO_TABLE),
    ("redis", None, None, NO_TABLE),
    ("redis", None, "host:127.0.0.1,port:1,db:0", NO_TABLE),
    ("redis", "t", None, "Redis connection string not provided"),
]


@pytest.mark.parametrize("location,table,connection,refusal", MISSING_SETTINGS)
def test_missing_settings_are_named_where_first_used(tv, capfd, location, table, connection, refusal):
    # Three locations alike but for their tables, which differ when given.
    client = tv.Client(*(tv.DBConfig(location, table and table + suffix, connection)
                         for suffix in ("", "_cfg", "_items")))
    with pytest.raises(ValueError) as err:
        client.create_index("docs", KEY, tv.IndexIVFFlat(4, 2))
    assert str(err.value) == "Failed to create index: " + refusal
    with pytest.raises(ValueError) as err:
        client.load_index("docs", KEY)
    assert str(err.value) == refusal
    assert "bad optional access" not in capfd.readouterr().err


PORT = "Invalid Redis connection string: 'port' must be a whole number from 1 to 65535."
SSL = "Invalid Redis connection string: 'ssl' must be true, 1, false or 0."


def redis_refusals(servers):
    plain = f"host:127.0.0.1,port:{servers.port},db:0"
    host = "host:127.0.0.1,db:0"
    tls = plain + ",ssl:true"
    return [
        (f"{host},port:{servers.port}x", PORT),
        (f"{host},port:abc", PORT),
        (f"{host},port:0", PORT),
        (f"{host},port:65536", PORT),
        (f"{host},port:-{servers.port}", PORT),
        (plain + ",ssl:True", SSL),
        (plain + ",ssl:yes", SSL),
        (tls + ",ca_cert:/nonexistent/ca.pem",
         "Invalid Redis connection string: 'ca_cert' names a file that cannot be read: /nonexistent/ca.pem"),
        (tls + f",ca_cert:{servers.ca},cert:/nonexistent/client.pem,key:{servers.client_key}",
         "Invalid Redis connection string: 'cert' names a file that cannot be read: /nonexistent/client.pem"),
        (tls + f",ca_path:{servers.ca}",
         f"Invalid Redis connection string: 'ca_path' names a directory that cannot be read: {servers.ca}"),
    ]


def connections_received(raw):
    info = raw.command("INFO", "stats").decode()
    return int(info.split("total_connections_received:")[1].split()[0])


def test_malformed_redis_connection_strings_are_refused_before_connecting(tv):
    servers = shared_servers()
    raw = servers.raw(False)
    try:
        before = connections_received(raw)
        for connection, refusal in redis_refusals(servers):
            config = tv.DBConfig("redis", "cfg", connection)
            client = tv.Client(config, config, config)
            with pytest.raises(ValueError) as err:
                client.create_index("docs", KEY, tv.IndexIVFFlat(4, 2))
            assert str(err.value) == "Failed to create index: " + refusal, connection
            with pytest.raises(ValueError) as err:
                client.load_index("docs", KEY)
            assert str(err.value) == refusal, connection
            with pytest.raises(ValueError) as err:
                client.list_indexes()
            assert str(err.value) == refusal, connection
        assert connections_received(raw) == before
    finally:
        raw.close()


def existing_tables(*names):
    listed = ", ".join(f"'{name.lower()}'" for name in names)
    rows = pg_support.sql(f"SELECT table_name FROM information_schema.tables WHERE table_name IN ({listed})")
    return sorted(row[0] for row in rows)


# (index table, config table, items table, the role named): the config
# location needs a table of its own, compared as the server folds names.
SHARED = [
    ("same", "same", "same", "index"),
    ("own", "same", "same", "items"),
    ("same", "SAME", "own", "index"),
]


@pytest.mark.parametrize("index_table,config_table,items_table,role", SHARED)
def test_a_shared_config_table_is_refused_before_anything_is_written(tv, capfd, index_table, config_table,
                                                                     items_table, role):
    conn = pg_support.connection_string()
    suffix = pg_support.fresh_table("")
    names = [name + suffix for name in (index_table, config_table, items_table)]
    client = tv.Client(*(tv.DBConfig("postgres", name, conn) for name in names))
    refusal = (f"The config location needs a table of its own: its table {names[1]} is also the {role} "
               "location's table.")
    with pytest.raises(ValueError) as err:
        client.create_index("docs", KEY, tv.IndexIVFFlat(4, 2))
    assert str(err.value) == refusal
    with pytest.raises(ValueError) as err:
        client.load_index("docs", KEY)
    assert str(err.value) == refusal
    assert existing_tables(*names) == []
    # No config table yet: nothing to list, and nothing said about it.
    capfd.readouterr()
    assert client.list_indexes() == []
    assert capfd.readouterr().err == ""
