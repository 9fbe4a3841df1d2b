#!/usr/bin/env python3
"""Side-by-side benchmark of chainjoin, sqlite3, DuckDB and the I/O floor.

    python3 bench/run.py [--runs N] [--tool PATH] [WORKLOAD ...]

For each workload (enrol, chain5, fanout; all by default) the input is made
by gen.py, each engine is run N times (at least 5), the engines taking turns
within every round, and the median wall and CPU times and the largest peak
memory are printed. Every engine must produce exactly chainjoin's result rows
in chainjoin's order, or the benchmark stops.

Engines:
  chainjoin  the tool, on the generated input file;
  sqlite3    imports each table from CSV into an in-memory database, then runs
             the chained join ordered by the tables' row numbers;
  duckdb     the same in DuckDB, through its Node.js package, which this
             script installs into bench/node_modules;
  floor      reads the input (cat) and writes a file as large as chainjoin's
             output: the cost of the bytes alone.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "data")
DUCKDB_PACKAGE = "@duckdb/node-api@1.5.6-r.1"
WORKLOADS = ["enrol", "chain5", "fanout"]


def parse_input(path):
    """Returns the query's table names and {name: (attribute count, rows)}."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\n")
    query = lines[0]
    names = query[query.index("(") + 1:query.rindex(")")].split(",")
    tables, i = {}, 2
    while i < len(lines):
        if lines[i] == "":
            i += 1
            continue
        header = lines[i]
        name = header[:header.index("(")]
        decls = header[header.index("(") + 1:header.rindex(")")].split(", ")
        attributes = [d.split(" ")[0] for d in decls]
        rows, i = [], i + 1
        while i < len(lines) and lines[i] != "":
            rows.append(lines[i])
            i += 1
        tables.setdefault(name, (attributes, rows))
    return names, tables


def plan_sql(names, tables, csv_dir, dialect):
    """SQL that loads the query tables and writes the ordered join rows."""
    aliases = [f"t{i}" for i in range(len(names))]
    loads, seen = [], set()
    for name in names:
        if name in seen:
            continue
        seen.add(name)
        attrs = tables[name][0]
        cols = ", ".join(f'"c{j}" TEXT' for j in range(len(attrs)))
        csv = os.path.join(csv_dir, f"{name}.csv")
        if dialect == "sqlite":
            loads.append(f'CREATE TABLE "{name}" ({cols});\n.import --csv {csv} "{name}"')
        else:
            spec = ", ".join(f"'c{j}': 'VARCHAR'" for j in range(len(attrs)))
            loads.append(f"CREATE TABLE \"{name}\" AS SELECT * FROM read_csv('{csv}', "
                         f"header=false, delim=',', quote='', escape='', columns={{{spec}}});")
    pieces = [f"{aliases[0]}.c{j}" for j in range(len(tables[names[0]][0]))]
    joins = [f'"{names[0]}" {aliases[0]}']
    for i in range(1, len(names)):
        left, right = tables[names[i - 1]][0], tables[names[i]][0]
        link = right.index(left[-1]) if left[-1] in right else -1
        conds = [f"{aliases[i]}.c{j} = {aliases[i - 1]}.c{len(left) - link - 1 + j}"
                 for j in range(link + 1)]
        if conds:
            joins.append(f'JOIN "{names[i]}" {aliases[i]} ON ' + " AND ".join(conds))
        else:
            joins.append(f'CROSS JOIN "{names[i]}" {aliases[i]}')
        pieces += [f"{aliases[i]}.c{j}" for j in range(link + 1, len(right))]
    order = ", ".join(f"{a}.rowid" for a in aliases)
    concat = " || ',' || ".join(pieces)
    select = f"SELECT {concat} AS line FROM {' '.join(joins)} ORDER BY {order}"
    return "\n".join(loads), select


def prepare(workload, tool):
    path = os.path.join(DATA, f"{workload}.txt")
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), workload, path], check=True)
    csv_dir = os.path.join(DATA, workload)
    os.makedirs(csv_dir, exist_ok=True)
    names, tables = parse_input(path)
    for name in set(names):
        with open(os.path.join(csv_dir, f"{name}.csv"), "w", encoding="latin-1", newline="\n") as f:
            f.write("".join(row + "\n" for row in tables[name][1]))
    out = {e: os.path.join(csv_dir, f"out-{e}.txt") for e in ("chainjoin", "sqlite3", "duckdb", "floor")}
    loads, select = plan_sql(names, tables, csv_dir, "sqlite")
    sqlite_script = os.path.join(csv_dir, "join.sqlite")
    with open(sqlite_script, "w") as f:
        f.write(f".headers off\n.mode list\n{loads}\n.output {out['sqlite3']}\n{select};\n")
    loads, select = plan_sql(names, tables, csv_dir, "duckdb")
    duck_script = os.path.join(csv_dir, "join.duckdb.sql")
    with open(duck_script, "w") as f:
        f.write(f"{loads}\nCOPY ({select}) TO '{out['duckdb']}' "
                "(FORMAT csv, HEADER false, DELIMITER '\t', QUOTE '', ESCAPE '');\n")
    # One run of chainjoin tells the size of its output, which the floor writes.
    subprocess.run([tool, path, out["chainjoin"]], check=True, stdout=subprocess.DEVNULL)
    size = os.path.getsize(out["chainjoin"])
    return {
        "input": path,
        "out": out,
        "commands": {
            "chainjoin": [tool, path, out["chainjoin"]],
            "sqlite3": ["sh", "-c", f"sqlite3 :memory: < {sqlite_script}"],
            "duckdb": ["node", os.path.join(HERE, "duckdb_run.mjs"), duck_script],
            "floor": ["sh", "-c", f"cat {path} > /dev/null && head -c {size} /dev/zero > {out['floor']}"],
        },
    }


def measure(command):
    """Runs `command`; returns wall seconds, CPU seconds and peak memory in MB.

    GNU time reports the peak memory of the command alone: a child forked
    from this script would count the script's own memory too.
    """
    report = os.path.join(DATA, "time.txt")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + command,
                          stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}")
    with open(report) as f:
        user, system, peak_kb = f.read().split()[-3:]
    return wall, float(user) + float(system), int(peak_kb) / 1024


def result_rows_digest(path, skip_bytes=0):
    with open(path, "rb") as f:
        f.seek(skip_bytes)
        return hashlib.sha256(f.read()).hexdigest()


def check_rows(case):
    input_size = os.path.getsize(case["input"])
    with open(case["out"]["chainjoin"], "rb") as f:
        f.seek(input_size + 1)
        header = f.readline()
    expected = result_rows_digest(case["out"]["chainjoin"], input_size + 1 + len(header))
    for engine in ("sqlite3", "duckdb"):
        if result_rows_digest(case["out"][engine]) != expected:
            sys.exit(f"{engine} produced other rows than chainjoin for {case['input']}")


def ensure_duckdb():
    if not os.path.isdir(os.path.join(HERE, "node_modules", "@duckdb", "node-api")):
        subprocess.run(["npm", "install", "--prefix", HERE, "--no-save", "--no-package-lock",
                        "--no-audit", "--no-fund", DUCKDB_PACKAGE], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "chainjoin"))
    parser.add_argument("workloads", nargs="*", default=WORKLOADS)
    args = parser.parse_args()
    runs = max(5, args.runs)
    ensure_duckdb()
    engines = ["chainjoin", "sqlite3", "duckdb", "floor"]
    print(f"{'workload':9} {'engine':9} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}   notes")
    for workload in args.workloads:
        case = prepare(workload, args.tool)
        samples = {e: [] for e in engines}
        for _ in range(runs):
            for engine in engines:
                samples[engine].append(measure(case["commands"][engine]))
        check_rows(case)
        wall = {e: statistics.median(s[0] for s in samples[e]) for e in engines}
        cpu = {e: statistics.median(s[1] for s in samples[e]) for e in engines}
        peak = {e: max(s[2] for s in samples[e]) for e in engines}
        input_mb = os.path.getsize(case["input"]) / 2**20
        for engine in engines:
            note = ""
            if engine == "chainjoin":
                note = (f"vs duckdb {wall[engine] / wall['duckdb']:.2f}x, "
                        f"vs floor {wall[engine] / wall['floor']:.2f}x, "
                        f"memory limit {2 * input_mb + 32:.0f} MB")
            print(f"{workload:9} {engine:9} {wall[engine]:8.3f} {cpu[engine]:8.3f} "
                  f"{peak[engine]:8.1f}   {note}", flush=True)


if __name__ == "__main__":
    main()
