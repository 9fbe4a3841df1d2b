#!/usr/bin/env python3
"""Differential test of chainjoin-sql against real engines.

For random inputs (bytes that are not UTF-8, empty, long and colliding
names, quotes, backslashes, carriage returns, wide tables, long chains) the
rows that chainjoin appends must equal, byte for byte and in order, the rows
of every engine that runs the export: the bundle's query.sql and
query-nested.sql on SQLite, DuckDB and PostgreSQL (a UTF8 and a SQL_ASCII
database; a LATIN1 database must refuse the rows), the single script on the
same engines, README.md's PostgreSQL commands as they stand, and, with
--clickhouse,
query-clickhouse.sql on a 3-shard ClickHouse cluster. An engine may instead
fail, but only where chainjoin-sql's notes said that it would.

    python3 tests/engines/differential.py --build build --inputs 300
    python3 tests/engines/differential.py --build build --inputs 20 --clickhouse

The engines are started here, in a throwaway folder: PostgreSQL on a Unix
socket only, ClickHouse on 127.0.0.1 (scripts/clickhouse-cluster.sh).
"""

import argparse
import glob
import json
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DUCKDB_PACKAGE = "@duckdb/node-api@1.5.6-r.1"
CLICKHOUSE_PORT = 29000
MAX_RESULT = 1 << 22  # Bytes of result rows, at most, of an input that is compared.

TABLE_NAMES = [b"T", b"t", b"Enrol", b"", b"My table", b"it's", b"a.b", b"chainjoin_t1",
               b"\xc3\x84rger", b"na\xffme", b"sem;", b"q\"uote", b"back\\slash",
               b"L" * 63 + b"x", b"L" * 63 + b"y", b"W" * 200]
ATTRIBUTE_NAMES = [b"a", b"b", b"c", b"A", b"", b"chainjoin_row", b"d.e", b"\xc3\xbc", b"\xfe",
                   b"n" * 70, b"x\"y"]
TYPES = [b"text", b"int", b"", b"varchar(3);", b"x;", b"\xff;"]
VALUES = [b"1", b"2", b"", b" x", b"o'k", b"\"q\"", b"back\\slash", b"tab\tin", b"cr\rin",
          b"\xc3\xbc", b"\xff\xfe", b"NULL", b"\\N", b"'", b";", b"\"", b"\"\"", b"a\\nb"]


def wide_table(name, attributes, rows):
    header = name + b"(" + b", ".join(b"w%d text" % i for i in range(attributes)) + b")\n"
    return header + b"".join(b",".join(b"%d" % (r + i) for i in range(attributes)) + b"\n"
                             for r in range(rows))


# Inputs aimed at one way an engine could differ from chainjoin.
TARGETED = [
    # Two distinct bytes that are not UTF-8: a client that decoded both to
    # U+FFFD would join them.
    b"result(A,B)\n\nA(x text)\n\xff\n\xfe\n\nB(x text, y text)\n\xfe,1\n\xfd,2\n",
    b"result(,X)\n\n(a text)\n1\n\nX(a text, b text)\n1,2\n",
    b"result(" + b"L" * 63 + b"1," + b"L" * 63 + b"2)\n\n" + b"L" * 63 + b"1(a text)\n1\n\n" +
    b"L" * 63 + b"2(a text, b text)\n1,x\n",
    b"result(W,V)\n\n" + wide_table(b"W", 500, 2) + b"\nV(w499 text, z text)\n499,z\n500,y\n",
    b"result(W)\n\n" + wide_table(b"W", 1700, 1),  # Past PostgreSQL's 1,600 columns.
    b"result(" + b",".join([b"C"] * 65) + b")\n\nC(a text)\n1\n",  # Past SQLite's 64 tables.
    # A row past DuckDB's default line limit of 2 MB.
    b"result(A)\n\nA(a text, b text)\nx," + b"y" * 2500000 + b"\n",
    # Past DuckDB's expression depth and PostgreSQL's target list. (Chains
    # of a few hundred tables parse in DuckDB but take it minutes to plan,
    # and a nested form of 998 tables ends PostgreSQL's server process.)
    b"result(" + b",".join([b"C"] * 1664) + b")\n\nC(a text)\n1\n",
    b"result(A,B)\n\nA(k varchar(3);)\nx\n\nB(k text;, v int;)\nx,1\n",
    b"result(A,B)\n\nA(a text, k text)\n1,a\n2,A\n3,a \n4,\n5,NULL\n6,\\N\n"
    b"\nB(k text, v text)\na,lower\nA,upper\n,empty\nNULL,null\n\\N,escaped\n",
    b"result(A)\n\nA(a text, b text)\n\"q\"\"\",'s''\n\\,c\rr\n\t,\r\n",
    # Names that engines keep for themselves: PostgreSQL's catalogs, which
    # its search path finds first, and SQLite's prefix, which it refuses.
    b"result(pg_class,pg_description,sqlite_master)\n\npg_class(a text, k text)\n1,x\n2,y\n"
    b"\npg_description(k text, d text)\nx,d1\ny,d2\n\nsqlite_master(d text, v text)\nd1,v\n",
]


def random_input(rng):
    """A random input in the tool's format; about half hold bytes that are not UTF-8."""
    plain = rng.random() < 0.5
    pick = lambda pool: rng.choice([v for v in pool if not plain or is_utf8(v)])
    names = rng.sample(TABLE_NAMES, rng.randint(1, 5))
    long_chain = rng.random() < 0.03  # Tables of at most one row, so that the result stays small.
    blocks = []
    for name in names:
        wide = rng.random() < 0.04
        count = rng.randint(300, 600) if wide else rng.randint(1, 4)
        attributes = [pick(ATTRIBUTE_NAMES) for _ in range(count)]
        header = name + b"(" + b", ".join(a + b" " + pick(TYPES) for a in attributes) + b")"
        rows = []
        for _ in range(rng.randint(0, 1 if long_chain else 3 if wide else 8)):
            fields = count + (1 if rng.random() < 0.2 else 0)
            rows.append(b",".join(pick(VALUES) for _ in range(fields)))
        blocks.append(header + b"\n" + b"".join(r + b"\n" for r in rows))
    length = rng.choice([70, 80]) if long_chain else rng.randint(1, 8)
    query = b"result(" + b",".join(rng.choice(names) for _ in range(length)) + b")\n\n"
    text = query + b"\n".join(blocks)
    if rng.random() < 0.1:
        text = text.replace(b"\n", b"\r\n")
    return text


def is_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def run(command, cwd=None, env=None, stdin=None, max_file=None):
    """Runs `command`; returns its exit code, standard output and standard error.

    With `max_file`, no file it writes may grow past that many bytes.
    """
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (max_file, max_file))

    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=source, capture_output=True,
                              preexec_fn=limit if max_file else None)
    return done.returncode, done.stdout, done.stderr


class Failure(Exception):
    pass


def postgres_bin():
    """The folder of the newest PostgreSQL server programs Debian installed."""
    folders = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda f: int(f.split("/")[-2]))
    if not folders:
        sys.exit("PostgreSQL's server is needed: apt-get install postgresql")
    return folders[-1]


class Postgres:
    """A throwaway PostgreSQL cluster on a Unix socket, with a UTF8 and a SQL_ASCII database."""

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "pgdata")
        os.makedirs(folder)
        as_postgres = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if as_postgres:
            shutil.chown(folder, "postgres")
        self.as_postgres = as_postgres
        self.bin = postgres_bin()
        subprocess.run(as_postgres + [f"{self.bin}/initdb", "-D", self.data, "-E", "UTF8",
                                      "--locale=C", "-A", "trust", "-U", "postgres"],
                       check=True, capture_output=True)
        subprocess.run(as_postgres + [f"{self.bin}/pg_ctl", "-D", self.data, "-w", "-l",
                                      os.path.join(folder, "pg.log"), "-o",
                                      f"-k {folder} -c listen_addresses='' -c fsync=off "
                                      "-c synchronous_commit=off -c full_page_writes=off",
                                      "start"],
                       check=True, capture_output=True)
        for database, encoding in (("utf8", "UTF8"), ("ascii", "SQL_ASCII"), ("latin1", "LATIN1")):
            subprocess.run(["psql", "-X", "-q", "-h", folder, "-U", "postgres", "-d", "postgres",
                            "-c", f"CREATE DATABASE {database} ENCODING '{encoding}' "
                            "LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"],
                           check=True, capture_output=True)
        self.schemas = 0

    def stop(self):
        subprocess.run(self.as_postgres + [f"{self.bin}/pg_ctl", "-D", self.data, "-m", "fast",
                                           "stop"], capture_output=True)

    def client_env(self, **extra):
        """The environment in which a plain psql reaches this cluster."""
        return dict(os.environ, PGHOST=self.folder, PGUSER="postgres", **extra)

    def run(self, database, steps, schema=None):
        """Runs psql meta-commands and statements `steps` in a fresh schema of `database`,
        or in `schema` when given.

        The client encoding SQL_ASCII passes the rows' bytes as they are: psql
        drops bytes that are not UTF-8 from what it prints in UTF8.
        """
        create = []
        if schema is None:
            self.schemas += 1
            schema = f"s{self.schemas}"
            create = [f"CREATE SCHEMA {schema};"]
        self.schema = schema  # Where the last run worked.
        driver = os.path.join(self.folder, "driver.sql")
        with open(driver, "w") as f:
            f.write("\n".join(create + [f"SET search_path = {schema};"] + steps) + "\n")
        env = dict(os.environ, PGCLIENTENCODING="SQL_ASCII")
        return run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.folder,
                    "-U", "postgres", "-d", database, "-f", driver], env=env)


class ClickHouse:
    """A throwaway 3-shard ClickHouse cluster on 127.0.0.1."""

    def __init__(self, folder):
        self.folder = folder
        self.script = os.path.join(ROOT, "scripts", "clickhouse-cluster.sh")
        done = subprocess.run(["sh", self.script, "start", folder, str(CLICKHOUSE_PORT)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.stop()
            sys.exit(f"the ClickHouse cluster did not start: {done.stderr}")
        self.shards = done.stdout.split()
        self.databases = 0

    def stop(self):
        subprocess.run(["sh", self.script, "stop", self.folder], capture_output=True)

    def fresh_database(self):
        """A name for a database that no bundle has used yet."""
        self.databases += 1
        return f"d{self.databases}"

    def query(self, shard, text, check=True):
        """What the query `text` prints on `shard`."""
        host, port = shard.split(":")
        return subprocess.run(["clickhouse-client", "--host", host, "--port", port, "--query", text],
                              check=check, capture_output=True).stdout

    def drop(self, database):
        for shard in self.shards:
            self.query(shard, f"DROP DATABASE IF EXISTS {database}", check=False)


class DuckDb:
    """DuckDB through its Node.js package, one process for every job."""

    def __init__(self):
        self.process = subprocess.Popen(["node", os.path.join(HERE, "duckdb_run.mjs")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.seconds = []

    def run(self, folder, setup, out, queries, scripts=()):
        job = {"folder": folder, "setup": setup, "out": out, "queries": queries,
               "scripts": list(scripts)}
        self.process.stdin.write(json.dumps(job) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        self.seconds = answer.get("seconds", [])  # Of the setup, then of each query.
        return (0, b"", b"") if answer["ok"] else (1, b"", answer["error"].encode())

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


class Checker:
    """Runs one input through chainjoin and every engine and compares rows."""

    def __init__(self, build, folder, postgres, clickhouse):
        self.chainjoin = os.path.join(build, "chainjoin")
        self.export = os.path.join(build, "chainjoin-sql")
        self.folder = folder
        self.postgres = postgres
        self.clickhouse = clickhouse
        self.duckdb = None if clickhouse else DuckDb()
        self.counts = {}

    def check(self, text, label):
        work = tempfile.mkdtemp(dir=self.folder)
        try:
            self._check(text, work)
        except Failure as failure:
            keep = os.path.join(self.folder, "failed-input.txt")
            with open(keep, "wb") as f:
                f.write(text)
            raise Failure(f"{label}: {failure} (input kept in {keep})") from None
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _check(self, text, work):
        source = os.path.join(work, "input.txt")
        with open(source, "wb") as f:
            f.write(text)
        # A random chain of cross products can grow without bound: such inputs are left out.
        code, _, _ = run([self.chainjoin, source, os.path.join(work, "out.txt")],
                         max_file=len(text) + MAX_RESULT)
        if code == 4:
            self._count("chainjoin", "result too large")
            return
        bundle = os.path.join(work, "bundle")
        sql_code, _, notes = run([self.export, "--bundle", bundle, "--parts", "2", source])
        if sql_code != code:
            raise Failure(f"chainjoin exit {code}, chainjoin-sql exit {sql_code}: {notes!r}")
        if code != 0:
            return
        script = os.path.join(work, "script.sql")
        with open(script, "wb") as f:
            if subprocess.run([self.export, source], stdout=f, stderr=subprocess.DEVNULL).returncode:
                raise Failure("the script export failed where the bundle did not")
        with open(os.path.join(work, "out.txt"), "rb") as f:
            rows = f.read()[len(text) + 1:]
        rows = rows[rows.index(b"\n") + 1:]
        may_fail = {engine for engine in ("SQLite", "DuckDB", "PostgreSQL")
                    if engine.encode() in notes}
        for engine, outcome in self._engines(work, bundle, script):
            self._compare(engine, outcome, rows, may_fail)

    def _compare(self, engine, outcome, rows, may_fail):
        code, got, error = outcome
        family = engine.split(" ")[0]
        if code != 0:
            if family not in may_fail:
                raise Failure(f"{engine} failed without a note: {error.decode(errors='replace')}")
            self._count(engine, "failed as noted")
            return
        if got != rows:
            raise Failure(f"{engine} returned other rows:\n{got!r}\nnot\n{rows!r}")
        self._count(engine, "equal")

    def _count(self, engine, outcome):
        key = (engine, outcome)
        self.counts[key] = self.counts.get(key, 0) + 1

    def _engines(self, work, bundle, script):
        if self.clickhouse:
            # Queries of more than 1,000 tables get no nested form to run.
            if os.path.exists(os.path.join(bundle, "query-clickhouse.sql")):
                yield "ClickHouse cluster", self._clickhouse(bundle)
            else:
                self._count("ClickHouse cluster", "not written")
            return
        yield from self._sqlite(work, bundle, script)
        yield from self._duckdb(work, bundle, script)
        if self.postgres:
            yield from self._postgres(work, bundle, script)

    def _sqlite(self, work, bundle, script):
        database = os.path.join(work, "sqlite.db")
        loaded = run(["sqlite3", "-batch", database], cwd=bundle, stdin=os.path.join(bundle, "load-sqlite.sql"))
        for query in ("query.sql", "query-nested.sql"):
            if loaded[0] != 0:
                yield f"SQLite {query}", loaded
                continue
            if not os.path.exists(os.path.join(bundle, query)):  # Too long a query to write.
                yield f"SQLite {query}", (1, b"", b"not written")
                continue
            yield f"SQLite {query}", run(["sqlite3", "-batch", "-bail", database], cwd=bundle,
                                         stdin=os.path.join(bundle, query))
        yield "SQLite script", run(["sqlite3", "-batch", "-bail", ":memory:"], stdin=script)

    def _duckdb(self, work, bundle, script):
        out = os.path.join(work, "duckdb")
        os.makedirs(out)
        queries = ["query.sql", "query-nested.sql"]
        outcome = self.duckdb.run(bundle, "load-duckdb.sql", out, queries, ["query-duckdb.sql"])
        for query in queries:
            yield f"DuckDB {query}", self._with_rows(outcome, out, query)
        # query-duckdb.sql writes its rows itself, into the folder it runs in.
        code, _, error = outcome
        rows = b""
        if code == 0:
            with open(os.path.join(bundle, "rows.txt"), "rb") as f:
                rows = f.read()
        yield "DuckDB query-duckdb.sql", (code, rows, error)
        # The script: everything before its last SELECT sets up, the SELECT is the query.
        with open(script, "rb") as f:
            text = f.read()
        cut = text.rindex(b"\nSELECT ") + 1
        with open(os.path.join(work, "setup.sql"), "wb") as f:
            f.write(text[:cut])
        with open(os.path.join(work, "select.sql"), "wb") as f:
            f.write(text[cut:])
        outcome = self.duckdb.run(work, "setup.sql", out, ["select.sql"])
        yield "DuckDB script", self._with_rows(outcome, out, "select.sql")

    @classmethod
    def _with_rows(cls, outcome, out, query):
        code, _, error = outcome
        return code, cls._read(out, query) if code == 0 else b"", error

    @staticmethod
    def _read(out, query):
        with open(os.path.join(out, f"{query}.rows"), "rb") as f:
            return f.read()

    def _postgres(self, work, bundle, script):
        queries = ["query.sql", "query-nested.sql"]
        for database in ("utf8", "ascii"):
            out = os.path.join(work, f"pg-{database}")
            os.makedirs(out)
            steps = [f"\\cd {bundle}", "\\i load-postgresql.sql", "SET client_encoding = 'SQL_ASCII';"]
            for query in queries:
                steps += [f"\\o {out}/{query}.rows", f"\\i {query}"]
            outcome = self.postgres.run(database, steps)
            known = (b"Some rows are not UTF-8", b"1600", b"target lists can have at most")
            if outcome[0] and not any(reason in outcome[2] for reason in known):
                raise Failure(f"PostgreSQL {database} failed to load: {outcome[2]!r}")
            for query in queries:
                yield f"PostgreSQL {database} {query}", self._with_rows(outcome, out, query)
            yield f"PostgreSQL {database} script", self.postgres.run(database, [f"\\i {script}"])
        # A database of another encoding would give the rows back re-encoded:
        # the loader must refuse it.
        code, _, error = self.postgres.run("latin1", [f"\\cd {bundle}", "\\i load-postgresql.sql"])
        if code == 0 or not (b"encoding is LATIN1" in error or b"Some rows are not UTF-8" in error
                             or b"1600" in error):
            raise Failure(f"PostgreSQL latin1 took the rows: {code} {error!r}")
        self._count("PostgreSQL latin1 load", "refused")

    def _clickhouse(self, bundle):
        database = self.clickhouse.fresh_database()
        try:
            loaded = run(["sh", "load-clickhouse.sh", "--database", database] +
                         self.clickhouse.shards, cwd=bundle)
            if loaded[0] != 0:
                return loaded
            host, port = self.clickhouse.shards[0].split(":")
            return run(["clickhouse-client", "--host", host, "--port", port, "--database",
                        database, "--multiquery"], stdin=os.path.join(bundle, "query-clickhouse.sql"))
        finally:
            self.clickhouse.drop(database)


def readme_commands(engine):
    """The load and query commands of README.md's table for `engine`."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(f"| {engine} |"):
                return [re.search(r"`([^`]*)`", cell).group(1) for cell in line.split("|")[2:4]]
    raise Failure(f"README.md has no {engine} row in its table of engines")


def chainjoin_rows(build, source, work):
    """The result rows that chainjoin appends to a copy of `source`."""
    expected = os.path.join(work, "out.txt")
    subprocess.run([os.path.join(build, "chainjoin"), source, expected], check=True,
                   capture_output=True)
    with open(expected, "rb") as f:
        rows = f.read()[os.path.getsize(source) + 1:]
    return rows[rows.index(b"\n") + 1:]


SHARED_JOIN_LOOKED_UP_ROWS = 40 + 10  # G's and H's rows in shared_join_input.


def shared_join_input(first_rows):
    """A chain whose every row of its first table F gives one result row:
    F(id, k) links to G(k, m), G to H(m, v)."""
    lines = [b"result(F,G,H)", b"", b"F(id text, k text)"]
    lines += [b"%d,k%d" % (i, i % 40) for i in range(first_rows)]
    lines += [b"", b"G(k text, m text)"] + [b"k%d,m%d" % (i, i % 10) for i in range(40)]
    lines += [b"", b"H(m text, v text)"] + [b"m%d,v%d" % (i, i) for i in range(10)]
    return b"\n".join(lines) + b"\n\n"


def readme_clickhouse_commands(clickhouse, database):
    """README's ClickHouse load and query commands, as shell commands for
    the cluster's shards and `database`."""
    load, query = readme_commands("ClickHouse cluster")
    host, port = clickhouse.shards[0].split(":")
    load = load.replace("HOST:PORT ...", " ".join(clickhouse.shards))
    query = query.replace("HOST", host).replace("PORT", port)
    return [command.replace(" DB ", f" {database} ") for command in (load, query)]


def shards_parts(clickhouse, query_id):
    """(shard, first-table rows read, rows joined) for each shard's part of
    the query `query_id`, from the shards' own query logs, less the
    looked-up tables' rows of shared_join_input."""
    parts = []
    for shard in clickhouse.shards:
        clickhouse.query(shard, "SYSTEM FLUSH LOGS")
        logged = clickhouse.query(shard, "SELECT read_rows, result_rows FROM system.query_log "
                                  f"WHERE initial_query_id = '{query_id}' AND type = 2 "
                                  "AND is_initial_query = 0 FORMAT TSV").split()
        if len(logged) != 2:
            raise Failure(f"shard {shard} logged no part of the join: {logged!r}")
        parts.append((shard, int(logged[0]) - SHARED_JOIN_LOOKED_UP_ROWS, int(logged[1])))
    return parts


def check_clickhouse_shares_the_join(clickhouse, build, folder):
    """README's ClickHouse commands, as they stand, give chainjoin's rows, and
    the servers' query logs show that every shard joined about a third of the
    first table's rows, reading the looked-up tables whole."""
    load, query = readme_clickhouse_commands(clickhouse, "shared")
    work = tempfile.mkdtemp(dir=folder)
    source = os.path.join(work, "input.txt")
    first_rows = 3000
    with open(source, "wb") as f:
        f.write(shared_join_input(first_rows))
    bundle = os.path.join(work, "bundle")
    subprocess.run([os.path.join(build, "chainjoin-sql"), "--bundle", bundle, "--parts", "6",
                    source], check=True, capture_output=True)
    code, _, error = run(["sh", "-c", load], cwd=bundle)
    if code != 0:
        raise Failure(f"README's ClickHouse load failed: {error!r}")
    code, rows, error = run(["sh", "-c", query], cwd=bundle)
    want = chainjoin_rows(build, source, work)
    if code != 0 or rows != want:
        raise Failure(f"README's ClickHouse query gave {code}, {error!r}")
    # The shard asked would join its own share inside the query it was
    # asked; asked not to, it logs its part as every other shard does.
    code, rows, error = run(["sh", "-c", f"{query} --query_id shared-join "
                             "--prefer_localhost_replica=0"], cwd=bundle)
    if code != 0 or rows != want:
        raise Failure(f"the ClickHouse query gave {code}, {error!r}")
    parts = shards_parts(clickhouse, "shared-join")
    for shard, shared, joined in parts:
        if not (first_rows / 4 <= shared <= first_rows / 2.5 and joined == shared):
            raise Failure(f"shard {shard} joined {joined} of {shared} rows of its share, "
                          f"not about a third of {first_rows}: {parts}")
    if sum(joined for _, _, joined in parts) != first_rows:
        raise Failure(f"the shards' parts are not the whole result: {parts}")
    # The tables keep their names on every shard: the first gathers every
    # shard's share, a looked-up one gives its local copy whole.
    named = [clickhouse.query(clickhouse.shards[1], f"SELECT count() FROM shared.{table}").strip()
             for table in ("F", "G")]
    if named != [str(first_rows).encode(), b"40"]:
        raise Failure(f"the tables F and G hold {named} rows by their own names, not 3000 and 40")
    check_clickhouse_bundles_side_by_side(clickhouse, build, work, bundle, want)
    clickhouse.drop("shared")
    shutil.rmtree(work, ignore_errors=True)
    print("ClickHouse shards' parts of the join (shard, first-table rows, rows joined): " +
          ", ".join(f"{shard} {shared} {joined}" for shard, shared, joined in parts))


def check_clickhouse_bundles_side_by_side(clickhouse, build, work, bundle, want):
    """A second bundle lives beside the one of `bundle`, loaded in database
    "shared" with rows `want`, in a database of its own, and neither of
    README's commands passes a failure for success."""
    _, query = readme_clickhouse_commands(clickhouse, "shared")
    example = os.path.join(work, "example")
    source = os.path.join(ROOT, "examples", "enrolment.txt")
    subprocess.run([os.path.join(build, "chainjoin-sql"), "--bundle", example, source],
                   check=True, capture_output=True)
    load_second, query_second = readme_clickhouse_commands(clickhouse, "second")
    if run(["sh", "-c", load_second], cwd=example)[0] != 0:
        raise Failure("a second bundle did not load beside the first")
    code, rows, _ = run(["sh", "-c", query_second], cwd=example)
    if code != 0 or rows != chainjoin_rows(build, source, work):
        raise Failure("the second bundle's query gave other rows")
    if run(["sh", "-c", load_second], cwd=example)[0] == 0:
        raise Failure("README's ClickHouse load exits 0 when the tables are there already")
    if run(["sh", "-c", query], cwd=bundle)[1] != want:
        raise Failure("the first bundle's rows changed when a second one was loaded")
    clickhouse.query(clickhouse.shards[1], "DROP TABLE shared.chainjoin_local_3")
    if run(["sh", "-c", query], cwd=bundle)[0] == 0:
        raise Failure("README's ClickHouse query exits 0 when a shard lacks a table")
    clickhouse.drop("second")


def check_readme_postgres(postgres, build, folder):
    """README's PostgreSQL commands, as they stand, load the worked example's
    bundle and give chainjoin's rows, and the query command exits non-zero
    when the query fails."""
    load, query = readme_commands("PostgreSQL")
    work = tempfile.mkdtemp(dir=folder)
    os.chmod(work, 0o755)
    source = os.path.join(ROOT, "examples", "enrolment.txt")
    bundle = os.path.join(work, "bundle")
    subprocess.run([os.path.join(build, "chainjoin-sql"), "--bundle", bundle, source],
                   check=True, capture_output=True)
    subprocess.run(["psql", "-X", "-q", "-h", postgres.folder, "-U", "postgres", "-d", "postgres",
                    "-c", "CREATE DATABASE readme"], check=True, capture_output=True)
    env = postgres.client_env()
    for command in (load, query):
        if "DB" not in command.split():
            raise Failure(f"README's PostgreSQL command names no DB: {command}")
    shell = lambda command: ["sh", "-c", command.replace(" DB ", " readme ")]
    code, _, error = run(shell(load), cwd=bundle, env=env)
    if code != 0:
        raise Failure(f"README's PostgreSQL load failed: {error!r}")
    code, rows, error = run(shell(query), cwd=bundle, env=env)
    want = chainjoin_rows(build, source, work)
    if code != 0 or rows != want:
        raise Failure(f"README's PostgreSQL query gave {code}, {rows!r}, not {want!r}")
    # A query that fails must not pass for one that gave no rows.
    subprocess.run(["psql", "-X", "-q", "-h", postgres.folder, "-U", "postgres", "-d", "readme",
                    "-c", 'DROP TABLE "Shift"'], check=True, capture_output=True)
    code, _, _ = run(shell(query), cwd=bundle, env=env)
    if code == 0:
        raise Failure("README's PostgreSQL query exits 0 when the query fails")
    shutil.rmtree(work, ignore_errors=True)


def ensure_duckdb():
    modules = os.path.join(HERE, "node_modules", "@duckdb", "node-api")
    if not os.path.isdir(modules):
        subprocess.run(["npm", "install", "--prefix", HERE, "--no-save", "--no-package-lock",
                        "--no-audit", "--no-fund", DUCKDB_PACKAGE], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--inputs", type=int, default=300)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--clickhouse", action="store_true",
                        help="only the ClickHouse cluster, on the worked example and the inputs")
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    ensure_duckdb()
    folder = tempfile.mkdtemp(prefix="chainjoin-engines-")
    os.chmod(folder, 0o755)  # PostgreSQL's own user keeps its cluster inside.
    postgres = clickhouse = checker = None
    try:
        if args.clickhouse:
            clickhouse = ClickHouse(os.path.join(folder, "clickhouse"))
        elif not args.no_postgres:
            postgres = Postgres(os.path.join(folder, "postgres"))
        checker = Checker(args.build, folder, postgres, clickhouse)
        if postgres:
            check_readme_postgres(postgres, args.build, folder)
        if clickhouse:
            check_clickhouse_shares_the_join(clickhouse, args.build, folder)
        with open(os.path.join(ROOT, "examples", "enrolment.txt"), "rb") as f:
            checker.check(f.read(), "examples/enrolment.txt")
        for number, text in enumerate(TARGETED):
            checker.check(text, f"targeted input {number}")
        if clickhouse:
            # Past ClickHouse's 256 KiB a statement, had the nested form been
            # one statement.
            checker.check(b"result(" + b",".join([b"C"] * 400) + b")\n\nC(a text)\n1,x\n2,y\n",
                          "a chain of 400 tables")
        rng = random.Random(args.seed)
        for number in range(args.inputs):
            checker.check(random_input(rng), f"input {number} of seed {args.seed}")
    except Failure as failure:
        sys.exit(f"FAIL {failure}")
    finally:
        if checker and checker.duckdb:
            checker.duckdb.stop()
        if postgres:
            postgres.stop()
        if clickhouse:
            clickhouse.stop()
    for (engine, outcome), count in sorted(checker.counts.items()):
        print(f"{engine:34} {outcome:16} {count}")
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
