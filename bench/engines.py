#!/usr/bin/env python3
"""Load and query times of chainjoin-sql's bundle and script on real engines.

    python3 bench/engines.py [--sizes 25,100] [WORKLOAD ...]

For enrol and chain5 (by default) at each size in megabytes, the input is
made by chainjoin-gen under bench/data/, then measured once each (with
--up-to, SQLite and the scripts only up to a size):

  chainjoin      the tool itself, for reference;
  export         chainjoin-sql's bundle (--parts 3) and script: time, size;
  SQLite         sqlite3: the bundle's loader, then query.sql; the script;
  DuckDB         the Node.js package, in memory under a memory_limit of
                 12 GB: load-duckdb.sql, then query.sql; the script's
                 statements, then its SELECT;
  PostgreSQL     a throwaway server on a Unix socket: load-postgresql.sql,
                 then query.sql; the script;
  ClickHouse     a throwaway cluster of 3 shards on 127.0.0.1:
                 load-clickhouse.sh, then query-clickhouse.sql (the script
                 is not written for ClickHouse).

Every engine's rows must equal chainjoin's, or the benchmark stops. It exits
with status 1 when any engine's load plus query took no longer than
chainjoin's join of the same input. It prints one table (seconds, and megabytes for the export) and writes it to
bench/engines.json. Needs what tests/engines/differential.py needs.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "engines"))
import differential  # noqa: E402  (the engines, started as the test starts them)


def timed(command, **options):
    start = time.perf_counter()
    code, out, error = differential.run(command, **options)
    seconds = time.perf_counter() - start
    if code != 0:
        sys.exit(f"failed ({code}): {' '.join(command)}\n{error.decode(errors='replace')}")
    return seconds, out


def folder_megabytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path) / 1e6
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path)
               for f in files) / 1e6


class Case:
    """One workload at one size: its input, chainjoin's rows, the exports."""

    def __init__(self, workload, size, build, work, up_to):
        self.name = f"{workload}-{size}"
        self.work = os.path.join(work, self.name)
        os.makedirs(self.work)
        self.input = os.path.join(self.work, "input.txt")
        subprocess.run([os.path.join(build, "bench", "chainjoin-gen"), workload, str(size),
                        self.input], check=True)
        self.row = {"case": self.name, "input_mb": os.path.getsize(self.input) / 1e6}
        self.up_to = up_to
        out = os.path.join(self.work, "out.txt")
        self.row["chainjoin"], _ = timed([os.path.join(build, "chainjoin"), self.input, out])
        with open(out, "rb") as f:
            f.seek(os.path.getsize(self.input) + 1)
            f.readline()  # The result header.
            self.rows = f.read()
        os.remove(out)
        self.bundle = os.path.join(self.work, "bundle")
        export = os.path.join(build, "chainjoin-sql")
        self.row["bundle_export"], _ = timed([export, "--bundle", self.bundle, "--parts", "3",
                                              self.input])
        self.row["bundle_mb"] = folder_megabytes(self.bundle)
        self.script = None
        if not self.measures("script"):
            return
        self.script = os.path.join(self.work, "script.sql")
        start = time.perf_counter()
        with open(self.script, "wb") as f:
            subprocess.run([export, self.input], stdout=f, check=True)
        self.row["script_export"] = time.perf_counter() - start
        self.row["script_mb"] = folder_megabytes(self.script)

    def measures(self, step):
        """Whether `step` is measured at this input's size."""
        return self.row["input_mb"] <= self.up_to.get(step, float("inf"))

    def expect_rows(self, engine, path):
        with open(path, "rb") as f:
            if f.read() != self.rows:
                sys.exit(f"{engine} gave other rows than chainjoin for {self.name}")


def sqlite(case):
    database = os.path.join(case.work, "sqlite.db")
    rows = os.path.join(case.work, "sqlite.rows")
    case.row["sqlite_load"], _ = timed(["sqlite3", database], cwd=case.bundle,
                                       stdin=os.path.join(case.bundle, "load-sqlite.sql"))
    start = time.perf_counter()
    with open(rows, "wb") as f, open(os.path.join(case.bundle, "query.sql"), "rb") as query:
        subprocess.run(["sqlite3", database], stdin=query, stdout=f, check=True)
    case.row["sqlite_query"] = time.perf_counter() - start
    case.expect_rows("SQLite", rows)
    os.remove(database)
    if case.script is None:
        return
    start = time.perf_counter()
    with open(rows, "wb") as f, open(case.script, "rb") as script:
        subprocess.run(["sqlite3", ":memory:"], stdin=script, stdout=f, check=True)
    case.row["sqlite_script"] = time.perf_counter() - start
    case.expect_rows("SQLite script", rows)


# An in-memory DuckDB took 18 GB of this 24 GB machine on a 1.2 GB input
# and was killed; under this limit it spills to its temporary folder.
DUCKDB_MEMORY_LIMIT = "12GB"


def duckdb(case, engine):
    out = os.path.join(case.work, "duckdb")
    os.makedirs(out, exist_ok=True)
    setup = os.path.join(case.bundle, "bench-load-duckdb.sql")
    with open(setup, "w") as f, open(os.path.join(case.bundle, "load-duckdb.sql")) as load:
        f.write(f"SET memory_limit = '{DUCKDB_MEMORY_LIMIT}';\n"
                f"SET temp_directory = '{os.path.join(case.work, 'duckdb.tmp')}';\n" + load.read())
    if engine.run(case.bundle, os.path.basename(setup), out, ["query.sql"])[0] != 0:
        sys.exit(f"DuckDB failed on {case.name}")
    case.row["duckdb_load"], case.row["duckdb_query"] = engine.seconds
    case.expect_rows("DuckDB", os.path.join(out, "query.sql.rows"))
    if case.script is None:
        return
    with open(case.script, "rb") as f:
        text = f.read()
    cut = text.rindex(b"\nSELECT ") + 1
    for name, part in (("setup.sql", text[:cut]), ("select.sql", text[cut:])):
        with open(os.path.join(case.work, name), "wb") as f:
            f.write(part)
    if engine.run(case.work, "setup.sql", out, ["select.sql"])[0] != 0:
        sys.exit(f"DuckDB failed on {case.name}'s script")
    case.row["duckdb_script"] = sum(engine.seconds)
    case.expect_rows("DuckDB script", os.path.join(out, "select.sql.rows"))


def postgres(case, server):
    rows = os.path.join(case.work, "postgres.rows")
    start = time.perf_counter()
    outcome = server.run("utf8", [f"\\cd {case.bundle}", "\\i load-postgresql.sql"])
    case.row["postgres_load"] = time.perf_counter() - start
    start = time.perf_counter()
    outcome = outcome if outcome[0] else server.run(
        "utf8", ["SET client_encoding = 'SQL_ASCII';", f"\\o {rows}",
                 f"\\i {case.bundle}/query.sql"], schema=server.schema)
    case.row["postgres_query"] = time.perf_counter() - start
    if outcome[0]:
        sys.exit(f"PostgreSQL failed on {case.name}: {outcome[2]!r}")
    case.expect_rows("PostgreSQL", rows)
    if case.script is None:
        return
    start = time.perf_counter()
    outcome = server.run("utf8", ["SET client_encoding = 'SQL_ASCII';", f"\\o {rows}",
                                  f"\\i {case.script}"])
    case.row["postgres_script"] = time.perf_counter() - start
    if outcome[0]:
        sys.exit(f"PostgreSQL failed on {case.name}'s script: {outcome[2]!r}")
    case.expect_rows("PostgreSQL script", rows)


def clickhouse(case, cluster):
    database = cluster.fresh_database()
    case.row["clickhouse_load"], _ = timed(["sh", "load-clickhouse.sh", "--database", database] +
                                           cluster.shards, cwd=case.bundle)
    host, port = cluster.shards[0].split(":")
    rows = os.path.join(case.work, "clickhouse.rows")
    start = time.perf_counter()
    with open(rows, "wb") as f, open(os.path.join(case.bundle, "query-clickhouse.sql")) as query:
        subprocess.run(["clickhouse-client", "--host", host, "--port", port, "--database",
                        database, "--multiquery"], stdin=query, stdout=f, check=True)
    case.row["clickhouse_query"] = time.perf_counter() - start
    case.expect_rows("ClickHouse", rows)
    cluster.drop(database)


COLUMNS = [("case", "case", "{}"), ("input MB", "input_mb", "{:.0f}"),
           ("chainjoin s", "chainjoin", "{:.2f}"),
           ("bundle export s", "bundle_export", "{:.2f}"), ("bundle MB", "bundle_mb", "{:.0f}"),
           ("script export s", "script_export", "{:.2f}"), ("script MB", "script_mb", "{:.0f}"),
           ("SQLite load s", "sqlite_load", "{:.2f}"), ("SQLite query s", "sqlite_query", "{:.2f}"),
           ("SQLite script s", "sqlite_script", "{:.2f}"),
           ("DuckDB load s", "duckdb_load", "{:.2f}"), ("DuckDB query s", "duckdb_query", "{:.2f}"),
           ("DuckDB script s", "duckdb_script", "{:.2f}"),
           ("PostgreSQL load s", "postgres_load", "{:.2f}"),
           ("PostgreSQL query s", "postgres_query", "{:.2f}"),
           ("PostgreSQL script s", "postgres_script", "{:.2f}"),
           ("ClickHouse load s", "clickhouse_load", "{:.2f}"),
           ("ClickHouse query s", "clickhouse_query", "{:.2f}")]


def print_table(rows):
    """The measurements as a Markdown table, one line per engine and step;
    "-" where a step was not measured at that size."""
    print("| measure | " + " | ".join(row["case"] for row in rows) + " |")
    print("|---|" + "---|" * len(rows))
    for title, key, form in COLUMNS[1:]:
        cells = (form.format(row[key]) if key in row else "-" for row in rows)
        print(f"| {title} | " + " | ".join(cells) + " |")


def slower_than_an_engine(rows):
    """The cases in which some engine loaded and queried the bundle faster
    than chainjoin joined the input, one line each."""
    found = []
    for row in rows:
        for engine in ("sqlite", "duckdb", "postgres", "clickhouse"):
            if engine + "_query" not in row:
                continue
            handed_over = row[engine + "_load"] + row[engine + "_query"]
            if handed_over <= row["chainjoin"]:
                found.append(f"{row['case']}: {engine} took {handed_over:.2f} s, "
                             f"chainjoin {row['chainjoin']:.2f} s")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="25,100")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--results", default=os.path.join(ROOT, "build", "bench", "engines.json"),
                        help="where the samples go (bench/engines.json is the recorded run)")
    parser.add_argument("--up-to", default="",
                        help="STEP=MB,...: measure SQLite (sqlite) or the scripts (script) "
                             "only on inputs of at most MB megabytes, as they take minutes a "
                             "gigabyte")
    parser.add_argument("workloads", nargs="*", default=["enrol", "chain5"])
    args = parser.parse_args()
    up_to = {step: float(mb) for step, mb in
             (item.split("=") for item in args.up_to.split(",") if item)}
    if not os.path.exists(os.path.join(args.build, "bench", "chainjoin-gen")):
        sys.exit("chainjoin-gen is not built: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "
                 "-DCHAINJOIN_BUILD_BENCH=ON && cmake --build build -j2")
    differential.ensure_duckdb()
    work = tempfile.mkdtemp(prefix="chainjoin-engines-bench-", dir=os.path.join(HERE, "data")
                            if os.path.isdir(os.path.join(HERE, "data")) else None)
    os.chmod(work, 0o755)
    server = differential.Postgres(os.path.join(work, "postgres"))
    cluster = differential.ClickHouse(os.path.join(work, "clickhouse"))
    engine = differential.DuckDb()
    rows = []
    try:
        for workload in args.workloads:
            for size in (int(s) for s in args.sizes.split(",")):
                case = Case(workload, size, args.build, work, up_to)
                if case.measures("sqlite"):
                    sqlite(case)
                duckdb(case, engine)
                postgres(case, server)
                clickhouse(case, cluster)
                rows.append(case.row)
                shutil.rmtree(case.work)
                print(json.dumps(case.row), flush=True)
    finally:
        engine.stop()
        server.stop()
        cluster.stop()
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    with open(args.results, "w") as f:
        json.dump(rows, f, indent=1)
    print_table(rows)
    shutil.rmtree(work, ignore_errors=True)
    # README.md says that handing over does not pay for inputs that fit.
    found = slower_than_an_engine(rows)
    for line in found:
        print("chainjoin was not the fastest: " + line, file=sys.stderr)
    if found:
        sys.exit(1)


if __name__ == "__main__":
    main()
