"""The PostgreSQL server of the tests: the one scripts/services.sh starts (its
connection string in TAVREL_TEST_POSTGRES), fresh table names, plain SQL
through psql, and private clusters for tests that stop or stall the server."""
import contextlib
import itertools
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_serial = itertools.count()


def connection_string():
    """The server's connection string; skips without one, fails under the test command."""
    conn = os.environ.get("TAVREL_TEST_POSTGRES")
    if conn:
        return conn
    if os.environ.get("TAVREL_REQUIRE_SERVICES") == "1":
        pytest.fail("TAVREL_TEST_POSTGRES is not set although the test command started the servers")
    pytest.skip("no PostgreSQL server: TAVREL_TEST_POSTGRES is not set (scripts/test.sh starts one)")


def fresh_table(stem):
    return f"{stem}_{os.getpid()}_{next(_serial)}"


def _psql():
    folder = os.environ.get("TAVREL_TEST_POSTGRES_BIN")
    return os.path.join(folder, "psql") if folder else shutil.which("psql") or "psql"


def sql(statement, conn=None):
    """Rows of a statement as lists of text cells."""
    out = subprocess.run([_psql(), conn or connection_string(), "-X", "-A", "-t", "-F", "\t", "-v",
                          "ON_ERROR_STOP=1", "-c", statement], check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def locations(tv, conn, index_table, config_table, items_table=None):
    """DBConfig values for an index kept in PostgreSQL: index, config, items."""
    return (tv.DBConfig("postgres", index_table, conn), tv.DBConfig("postgres", config_table, conn),
            tv.DBConfig("postgres", items_table or index_table, conn))


class Cluster:
    """A PostgreSQL cluster of its own, started and stopped through scripts/services.sh."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tavrel-pgtest.")
        os.chmod(self.root, 0o755)
        out = self._run("start_postgres && env | grep ^TAVREL_TEST_POSTGRES")
        self.env = dict(line.split("=", 1) for line in out.splitlines())
        self.conn = self.env["TAVREL_TEST_POSTGRES"]

    def _run(self, script):
        return subprocess.run(["bash", "-c", f"source scripts/services.sh; SERVICES_ROOT='{self.root}'; {script}"],
                              cwd=ROOT, check=True, capture_output=True, text=True).stdout

    def _ctl(self, *args):
        ctl = os.path.join(self.env["TAVREL_TEST_POSTGRES_BIN"], "pg_ctl")
        command = [ctl, "-D", self.env["TAVREL_TEST_POSTGRES_DATA"], "-w", *args]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "postgres", "--"] + command
        subprocess.run(command, check=True, capture_output=True)

    def stop_fast(self):
        self._ctl("-m", "fast", "stop")

    def start(self):
        # restart reuses the options of the first start (port, loopback, fsync off)
        self._ctl("-l", os.path.join(os.path.dirname(self.env["TAVREL_TEST_POSTGRES_DATA"]), "server.log"), "restart")

    def _signal(self, pids, number):
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):  # a backend that just ended
                os.kill(pid, number)

    @contextlib.contextmanager
    def stalled(self):
        """The server stopped (SIGSTOP) for the body: its sockets stay open and nothing answers.
        The postmaster stops first, so no backend starts after the others were found."""
        with open(os.path.join(self.env["TAVREL_TEST_POSTGRES_DATA"], "postmaster.pid")) as f:
            postmaster = int(f.readline())
        pids = [postmaster]
        try:
            self._signal(pids, signal.SIGSTOP)
            children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True, text=True).stdout
            pids += [int(pid) for pid in children.split()]
            self._signal(pids[1:], signal.SIGSTOP)
            yield
        finally:
            self._signal(pids, signal.SIGCONT)

    def close(self):
        with contextlib.suppress(subprocess.CalledProcessError):
            self._ctl("-m", "immediate", "stop")
        shutil.rmtree(self.root, ignore_errors=True)
