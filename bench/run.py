#!/usr/bin/env python3
"""Scaling benchmark of chainjoin against DuckDB and the cost of the bytes.

    python3 bench/run.py [--sizes 10,60,300,1000] [--runs 3] [--peer-runs N] [--engines E,...]
                         [--peer-memory-mb MB] [--cores 2,all] [WORKLOAD ...]

For each workload (deep, enrol, chain5, tiny, hierarchy; all by default)
and each size in megabytes, the input is made by chainjoin-gen (built with
-DCHAINJOIN_BUILD_BENCH=ON) under bench/data/, then the engines take turns,
round after round:

  chainjoin  the tool, on the input file;
  one-core   the tool pinned to one processor (taskset), against
             which its use of the others is measured;
  duckdb     DuckDB through its Node.js package (installed into
             bench/node_modules on first use): loads each query table from
             its CSV file, joins them as chainjoin does, orders the rows by
             the tables' row numbers in query order and writes them to a file;
  polars     Polars through its Node.js package (nodejs-polars, installed
             the same way; bench/polars_run.mjs): reads the same CSV files,
             joins, orders by the row numbers and writes the rows;
  floor      copies the input to a file as chainjoin copies it, by the
             kernel, and appends as many bytes again as chainjoin's result
             in writes of 1 MB (chainjoin-floor): the least any program
             must do for that output. Results before 2027-01-02 measured a
             kinder floor, the input read (cat) and the output's bytes
             written 8 KB at a time (head), about 3.5 times slower at 1 GB.

--cores runs every case with all engines held to two processors
(taskset, the first two this run may use; "2") and on all it may use
("all"), in that order; each result records its processors and the
machine's.
--engines runs only the engines named (chainjoin always runs).
--peer-runs N runs DuckDB and Polars in the first N rounds only: at 1 GB
each of their rounds takes minutes where the others take seconds.
--peer-memory-mb MB caps the address space of DuckDB and Polars (prlimit
--as), so that one short of memory fails at that bound instead of taking
the machine's. A peer that fails is recorded with its exit status and left
out of that case's later rounds; the run goes on. Every engine that
finishes must give exactly chainjoin's result rows, and chainjoin, one-core
and the floor must finish, or the benchmark stops. It prints one line per
workload and size with the median wall time of each engine (or a failed
peer's exit status) and chainjoin's peak memory, and writes every sample to
bench/results.json, from which plot.py draws bench/scaling.svg.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "data")
DUCKDB_PACKAGE = "@duckdb/node-api@1.5.6-r.1"
POLARS_PACKAGES = ["nodejs-polars@0.26.1", "nodejs-polars-linux-x64-gnu@0.26.1"]
WORKLOADS = ["deep", "enrol", "chain5", "tiny", "hierarchy"]
ENGINES = ["chainjoin", "one-core", "duckdb", "polars", "floor"]
PEERS = ("duckdb", "polars")


def read_tables(csv_dir):
    """The query's table names and {name: attribute names}, from tables.txt."""
    with open(os.path.join(csv_dir, "tables.txt"), encoding="latin-1") as f:
        lines = f.read().splitlines()
    query = lines[0]
    names = query[query.index("(") + 1:query.rindex(")")].split(",")
    tables = {}
    for header in lines[1:]:
        name = header[:header.index("(")]
        decls = header[header.index("(") + 1:header.rindex(")")].split(", ")
        tables.setdefault(name, [d.split(" ")[0] for d in decls])
    return names, tables


def duckdb_script(names, tables, csv_dir, out):
    """SQL that loads the query tables and writes the ordered join rows."""
    loads, seen = [], set()
    for name in names:
        if name in seen:
            continue
        seen.add(name)
        spec = ", ".join(f"'c{j}': 'VARCHAR'" for j in range(len(tables[name])))
        csv = os.path.join(csv_dir, f"{name}.csv")
        loads.append(f"CREATE TABLE \"{name}\" AS SELECT * FROM read_csv('{csv}', header=false, "
                     f"delim=',', quote='', escape='', columns={{{spec}}});")
    aliases = [f"t{i}" for i in range(len(names))]
    pieces = [f"{aliases[0]}.c{j}" for j in range(len(tables[names[0]]))]
    joins = [f'"{names[0]}" {aliases[0]}']
    for i in range(1, len(names)):
        left, right = tables[names[i - 1]], tables[names[i]]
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
    return ("\n".join(loads) + f"\nCOPY ({select}) TO '{out}' "
            "(FORMAT csv, HEADER false, DELIMITER '\t', QUOTE '', ESCAPE '');\n")


class EngineFailed(Exception):
    """A measured command that exited with a status other than 0."""

    def __init__(self, command, status):
        super().__init__(f"failed ({status}): {' '.join(command)}")
        self.status = status


def run_measured(command, output=None):
    """Runs `command`; returns wall seconds and peak resident memory in MB.

    GNU time reports the peak memory of the command alone: a child forked
    from this script would count the script's own memory too. Files written
    by the command before are flushed to disk first, untimed, so that no
    command pays for the writeback of another's output, and the command's
    own `output` of the round before is removed, so that none pays for
    emptying it either.
    """
    report = os.path.join(DATA, "time.txt")
    if output is not None and os.path.exists(output):
        os.remove(output)
    os.sync()
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                          stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise EngineFailed(command, done.returncode)
    with open(report) as f:
        return wall, int(f.read().split()[-1]) / 1024


class Case:
    """One workload at one size: its input, outputs and engine commands."""

    def __init__(self, workload, size, build, peer_memory_mb=None, processors=None):
        self.name = f"{workload}-{size}"
        self.dir = os.path.join(DATA, self.name)
        self.input = os.path.join(self.dir, "input.txt")
        self.csv = os.path.join(self.dir, "csv")
        if not os.path.exists(self.input):
            os.makedirs(self.dir, exist_ok=True)
            gen = os.path.join(build, "bench", "chainjoin-gen")
            subprocess.run([gen, workload, str(size), self.input + ".part", self.csv], check=True)
            os.rename(self.input + ".part", self.input)
        self.out = {e: os.path.join(self.dir, f"out-{e}.txt") for e in ENGINES}
        names, tables = read_tables(self.csv)
        script = os.path.join(self.dir, "join.duckdb.sql")
        with open(script, "w") as f:
            f.write(duckdb_script(names, tables, self.csv, self.out["duckdb"]))
        tool = os.path.join(build, "chainjoin")
        run_measured([tool, self.input, self.out["chainjoin"]])
        self.output_size = os.path.getsize(self.out["chainjoin"])
        self.input_size = os.path.getsize(self.input)
        self.commands = {
            "chainjoin": [tool, self.input, self.out["chainjoin"]],
            "one-core": ["taskset", "-c", str(min(os.sched_getaffinity(0))), tool, self.input,
                         self.out["one-core"]],
            "duckdb": ["node", os.path.join(HERE, "duckdb_run.mjs"), script],
            "polars": ["node", os.path.join(HERE, "polars_run.mjs"), self.csv, self.out["polars"]],
            "floor": [os.path.join(build, "bench", "chainjoin-floor"), "copy", self.input,
                      self.out["floor"], str(self.output_size)],
        }
        if peer_memory_mb is not None:
            for peer in PEERS:
                cap = ["prlimit", f"--as={peer_memory_mb << 20}", "--"]
                self.commands[peer] = cap + self.commands[peer]
        if processors is not None:
            allowed = sorted(os.sched_getaffinity(0))[:processors]
            held = ["taskset", "-c", ",".join(str(p) for p in allowed)]
            self.commands = {e: held + c for e, c in self.commands.items()}

    def result_rows_digest(self, engine):
        path = self.out[engine]
        with open(path, "rb") as f:
            if engine in ("chainjoin", "one-core"):
                f.seek(self.input_size + 1)
                f.readline()  # The header line.
            digest = hashlib.sha256()
            for block in iter(lambda: f.read(1 << 22), b""):
                digest.update(block)
        return digest.hexdigest()

    def clean(self):
        for path in self.out.values():
            if os.path.exists(path):
                os.remove(path)


def ensure_tools(engines, peer_memory_mb):
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is needed to measure peak memory: apt-get install time")
    if "one-core" in engines and shutil.which("taskset") is None:
        sys.exit("taskset is needed to pin a run to one processor: apt-get install util-linux")
    if peer_memory_mb is not None and shutil.which("prlimit") is None:
        sys.exit("prlimit is needed for --peer-memory-mb: apt-get install util-linux")
    if "duckdb" in engines or "polars" in engines:
        ensure_duckdb()


def ensure_duckdb():
    """Installs the peers' Node.js packages, DuckDB's and Polars', into
    bench/node_modules, all in one command, since npm removes from there
    what a later install does not name."""
    if shutil.which("node") is None:
        sys.exit("node is needed for DuckDB and Polars: apt-get install nodejs npm")
    modules = os.path.join(HERE, "node_modules")
    if not (os.path.isdir(os.path.join(modules, "@duckdb", "node-api")) and
            os.path.isdir(os.path.join(modules, "nodejs-polars-linux-x64-gnu"))):
        subprocess.run(["npm", "install", "--prefix", HERE, "--no-save", "--no-package-lock",
                        "--no-audit", "--no-fund", DUCKDB_PACKAGE] + POLARS_PACKAGES, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10,60,300,1000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--peer-runs", type=int, default=None,
                        help="rounds of DuckDB and Polars, at most --runs (default: --runs)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--results", default=os.path.join(ROOT, "build", "bench", "results.json"),
                        help="where the samples go (bench/results.json is the recorded run)")
    parser.add_argument("--keep", action="store_true", help="keep generated inputs")
    parser.add_argument("--peer-memory-mb", type=int, default=None,
                        help="address space of DuckDB and Polars, in MB (default: no cap)")
    parser.add_argument("--engines", default=",".join(ENGINES),
                        help="the engines to run, of " + ", ".join(ENGINES))
    parser.add_argument("--cores", default="2,all",
                        help="processors to hold every engine to (2), all, or several in "
                             "turn, such as 2,all")
    parser.add_argument("workloads", nargs="*", default=WORKLOADS)
    args = parser.parse_args()
    machine = len(os.sched_getaffinity(0))  # The processors this run may use.
    try:
        settings = [None if c == "all" else int(c) for c in args.cores.split(",")]
    except ValueError:
        parser.error(f"--cores takes numbers of processors or all, such as 2,all, "
                     f"not {args.cores}")
    if machine < 2 and args.cores == parser.get_default("cores"):
        settings = [None]  # One processor: "2" and "all" would be the same run.
    if any(c is not None and not 1 <= c <= machine for c in settings):
        sys.exit(f"--cores takes 2 or all, and this machine has {machine} processors")
    for needed in ("chainjoin", os.path.join("bench", "chainjoin-gen"),
                   os.path.join("bench", "chainjoin-floor")):
        if not os.path.exists(os.path.join(args.build, needed)):
            sys.exit(f"{needed} is not built: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "
                     "-DCHAINJOIN_BUILD_BENCH=ON && cmake --build build -j2")
    engines = ["chainjoin"] + [e for e in ENGINES[1:] if e in args.engines.split(",")]
    unknown = set(args.engines.split(",")) - set(ENGINES)
    if unknown:
        sys.exit(f"unknown engines: {', '.join(sorted(unknown))}; known: {', '.join(ENGINES)}")
    peer_runs = args.runs if args.peer_runs is None else args.peer_runs
    if not 1 <= peer_runs <= args.runs:
        sys.exit("--peer-runs must be from 1 to --runs")
    if args.peer_memory_mb is not None and args.peer_memory_mb < 1:
        sys.exit("--peer-memory-mb must be at least 1")
    ensure_tools(engines, args.peer_memory_mb)
    os.makedirs(DATA, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    results = []
    print(f"{'case':14} {'cores':>5} {'input MB':>9} {'chainjoin s':>11} {'1 core s':>9} {'duckdb s':>9} "
          f"{'polars s':>9} {'floor s':>8} {'2/1 core':>8} {'vs duckdb':>9} {'vs polars':>9} "
          f"{'vs floor':>8} {'peak MB':>8} {'x input':>8}")
    for workload in args.workloads:
        for size, processors in [(s, c) for s in sizes for c in settings]:
            case = Case(workload, size, args.build, args.peer_memory_mb, processors)
            samples = {e: [] for e in engines}
            failed = {}
            for round_ in range(args.runs):
                for engine in engines:
                    if engine in failed or (engine in PEERS and round_ >= peer_runs):
                        continue
                    try:
                        samples[engine].append(run_measured(case.commands[engine], case.out[engine]))
                    except EngineFailed as failure:
                        if engine not in PEERS:
                            sys.exit(str(failure))
                        failed[engine] = failure.status
                        print(f"{engine} failed on {case.name} (exit {failure.status}); "
                              "the run goes on without it", file=sys.stderr, flush=True)
                        continue
                    if round_ == 0 and engine != "floor":
                        if case.result_rows_digest(engine) != case.result_rows_digest("chainjoin"):
                            sys.exit(f"{engine} gave other rows than chainjoin for {case.name}")
            samples = {e: s for e, s in samples.items() if s}
            wall = {e: statistics.median(x[0] for x in s) for e, s in samples.items()}
            peak = max(s[1] for s in samples["chainjoin"])
            input_mb = case.input_size / 1e6
            result = {"workload": workload, "size": size, "input_mb": input_mb,
                      "output_mb": case.output_size / 1e6, "samples": samples,
                      "median": wall, "peak_mb": peak, "cores": processors or machine,
                      "machine_cores": os.cpu_count(), "floor": "kernel copy, 1 MB writes"}
            if failed:
                result["failed"] = failed
            for peer in PEERS:
                if peer in samples:
                    result[f"{peer}_peak_mb"] = max(s[1] for s in samples[peer])
            results.append(result)
            c = wall["chainjoin"]

            def shown(engine, width, form):
                if engine in failed:
                    return f"{'exit ' + str(failed[engine]):>{width}}"
                return f"{form.format(wall[engine]):>{width}}" if engine in wall else f"{'-':>{width}}"

            def against(engine, width):
                return f"{c / wall[engine]:{width}.2f}" if engine in wall else f"{'-':>{width}}"

            print(f"{case.name:14} {processors or machine:5} {input_mb:9.1f} {c:11.3f} {shown('one-core', 9, '{:.3f}')} "
                  f"{shown('duckdb', 9, '{:.3f}')} {shown('polars', 9, '{:.3f}')} "
                  f"{shown('floor', 8, '{:.3f}')} {against('one-core', 8)} "
                  f"{against('duckdb', 9)} {against('polars', 9)} {against('floor', 8)} "
                  f"{peak:8.1f} {peak / input_mb:8.2f}", flush=True)
            case.clean()
            if not args.keep and size >= 300 and processors == settings[-1]:
                shutil.rmtree(case.dir)
            os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
            with open(args.results, "w") as f:
                json.dump(results, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except EngineFailed as failure:
        sys.exit(str(failure))
