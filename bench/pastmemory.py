#!/usr/bin/env python3
"""chainjoin and chainjoin-sql on inputs larger than the memory they may use.

    python3 bench/pastmemory.py [--sizes 200] [--limit-mb 120]
        [--limit-by address|group] [--runs 3]
        [--duckdb] [--bundle-limit-mb MB] [--bundle-only]
        [--max-floor-ratio R] [--max-memory-ratio R] [--max-join-floor-ratio R]
        [--results FILE] [--plot SVG]
        [WORKLOAD ...]

For each workload (deep and chain5 by default) and size in megabytes, the
input is made by chainjoin-gen under bench/data/; then, round after round:

  memory     chainjoin without a limit, the join in memory (left out when
             the machine's available memory would not hold it);
  limited    chainjoin under a limit of --limit-mb, where it joins through
             temporary files: an address-space limit (`prlimit --as`), or
             with --limit-by group a memory control group made for the
             runs (version 1's memory controller or version 2's; the
             script exits with status 2, saying why, where none can be
             made);
  duckdb     with --duckdb: DuckDB (Node.js package, as bench/run.py uses
             it) on the same ordered query with memory_limit set to
             --limit-mb and a temporary directory; when it stops for want of
             memory, that is recorded and it runs again with
             preserve_insertion_order = false, its fastest form;
  bundle     with --bundle-limit-mb: chainjoin-sql --bundle without a limit
             and under that limit, and its floor: reading the input once
             and writing as many bytes as the bundle holds, a megabyte at a
             time (chainjoin-floor read; before 2027-01-02, cat and head,
             which writes 8 KB at a time), timed in every round right after
             the bundles; limited / floor
             is the median of the rounds' ratios. With --bundle-only, only
             these run.

It prints the median wall times and largest peaks, appends them to --results
(JSON) when given and prints that file as a Markdown table, draws --plot
(SVG: time against input size, with and without the limit) from it, and
exits with status 1, naming the
breach, when a limited run fails, gives other bytes than the run without a
limit, peaks above its address-space limit (a group's the kernel holds), or DuckDB's rows differ from chainjoin's,
when a limited bundle takes less than its floor or, with
--max-floor-ratio R, more than R times it, with --max-memory-ratio R,
when a limited join takes more than R times the join in memory, when a
limited join takes less than the
least work for its output (chainjoin-floor copy, timed in as many rounds
after it), and with --max-join-floor-ratio R, when it takes more than R
times that.
"""
import argparse
import filecmp
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from run import DATA, HERE, ROOT, duckdb_script, ensure_duckdb, read_tables
import plot


class MemoryGroup:
    """A memory control group of `megabytes` made for the runs, below this
    process's own group of version 1's memory controller, or of version 2
    where its memory controller is there; removed by close(). `folder` is
    None where the machine lets no such group be made."""

    def __init__(self, megabytes):
        self.folder = None
        v1 = v2 = None
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if not controllers:
                    v2 = path
                if "memory" in controllers.split(","):
                    v1 = path
        name = f"chainjoin-bench-{os.getpid()}"
        for base, path, limit in (("/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes"),
                                  ("/sys/fs/cgroup", v2, "memory.max")):
            if path is not None and self._make(os.path.join(base + path, name), limit,
                                               megabytes << 20):
                return

    def _make(self, folder, limit, size):
        try:
            os.mkdir(folder)
        except OSError:
            return False
        try:
            with open(os.path.join(folder, limit), "w") as f:
                f.write(str(size))
            with open(os.path.join(folder, limit)) as f:
                if int(f.read()) <= size:
                    self.folder = folder
                    return True
        except (OSError, ValueError):
            pass
        os.rmdir(folder)
        return False

    def join(self):
        """Moves the calling process into the group: a child's first step."""
        with open(os.path.join(self.folder, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def close(self):
        if self.folder:
            os.rmdir(self.folder)


def measured(command, group=None):
    """Runs `command`, in `group` when given: (exit status, wall seconds,
    peak resident MB, stderr)."""
    report = os.path.join(DATA, "time.txt")
    os.sync()
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          preexec_fn=group.join if group else None)
    wall = time.perf_counter() - start
    with open(report) as f:
        peak = int(f.read().split()[-1]) / 1024
    return done.returncode, wall, peak, done.stderr.decode(errors="replace")


def medians(command, runs, name, breaches, group=None):
    walls, peaks = [], []
    for _ in range(runs):
        status, wall, peak, err = measured(command, group)
        if status != 0:
            breaches.append(f"{name} failed ({status}): {err.strip()[-300:]}")
            return None, None
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks)


def rows_digest(path, skip):
    """The sha256 of the file from byte `skip` on, past one header line if
    `skip` is not 0 (chainjoin's output: the input copy, the line end and
    the result header)."""
    with open(path, "rb") as f:
        if skip:
            f.seek(skip)
            f.readline()
        digest = hashlib.sha256()
        for block in iter(lambda: f.read(1 << 22), b""):
            digest.update(block)
    return digest.hexdigest()


def available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return 0


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def same_folders(left, right):
    compared = filecmp.dircmp(left, right)
    if compared.left_only or compared.right_only or compared.diff_files or compared.funny_files:
        return False
    names = compared.common_files
    if filecmp.cmpfiles(left, right, names, shallow=False)[1:] != ([], []):
        return False
    return all(same_folders(os.path.join(left, d), os.path.join(right, d))
               for d in compared.common_dirs)


def duckdb_run(case_dir, csv, out, limit_mb, runs, ordered, breaches, name):
    """DuckDB's median wall and peak on the ordered query under limit_mb."""
    names, tables = read_tables(csv)
    temporary = os.path.join(case_dir, "duckdb-tmp")
    os.makedirs(temporary, exist_ok=True)
    settings = (f"SET memory_limit = '{limit_mb}MB';\nSET temp_directory = '{temporary}';\n"
                f"SET preserve_insertion_order = {'true' if ordered else 'false'};\n")
    script = os.path.join(case_dir, "join.duckdb.sql")
    with open(script, "w") as f:
        f.write(settings + duckdb_script(names, tables, csv, out))
    command = ["node", os.path.join(HERE, "duckdb_run.mjs"), script]
    walls, peaks = [], []
    for _ in range(runs):
        status, wall, peak, err = measured(command)
        shutil.rmtree(temporary, ignore_errors=True)
        os.makedirs(temporary, exist_ok=True)
        if status != 0:
            if "Out of Memory" not in err and "out of memory" not in err.lower():
                breaches.append(f"{name}: DuckDB failed: {err.strip()[-300:]}")
            said = [line for line in err.splitlines() if "Error" in line] or ["failed"]
            return None, None, said[0].strip()[:200]
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks), None


def check_join_floor(name, source, output_bytes, result, args, tools, breaches):
    """Times the least work for the join's output (chainjoin-floor copy:
    the kernel's copy of the input, then the rest of its bytes a megabyte
    at a time) in as many rounds, and notes a limited join faster than it
    (the floor would be wrong) or, with --max-join-floor-ratio R, slower
    than R times it."""
    floor_file = os.path.join(os.path.dirname(source), "floor.txt")
    walls = []
    for _ in range(args.runs):
        # Removed before each round, so that no round pays for emptying it.
        if os.path.exists(floor_file):
            os.remove(floor_file)
        status, wall, _, err = measured(
            [tools["floor"], "copy", source, floor_file, str(output_bytes)])
        if status != 0:
            breaches.append(f"{name} least work failed ({status}): {err.strip()[-300:]}")
            return
        walls.append(wall)
    os.remove(floor_file)
    result["join_floor_s"] = statistics.median(walls)
    ratio = result["limited_s"] / result["join_floor_s"]
    if ratio < 1:
        breaches.append(f"{name}: the limited run took {ratio:.2f}x the least work, below it")
    if args.max_join_floor_ratio and ratio > args.max_join_floor_ratio:
        breaches.append(f"{name}: the limited run took {ratio:.2f}x the least work, "
                        f"over {args.max_join_floor_ratio}x")


def run_case(workload, size, args, tools, breaches, group):
    name = f"{workload}-{size}"
    case_dir = os.path.join(DATA, f"past-{name}")
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    source = os.path.join(case_dir, "input.txt")
    csv = os.path.join(case_dir, "csv")
    subprocess.run([tools["gen"], workload, str(size), source] + ([csv] if args.duckdb else []),
                   check=True)
    input_mb = os.path.getsize(source) / 1e6
    held, spilled = os.path.join(case_dir, "held.txt"), os.path.join(case_dir, "spilled.txt")
    result = {"workload": workload, "size": size, "input_mb": input_mb,
              "limit_mb": args.limit_mb, "limit_by": args.limit_by, "runs": args.runs}
    limited = [] if group else ["prlimit", f"--as={args.limit_mb << 20}"]
    if args.bundle_only:
        result["limited_s"] = None
    held_digest = None
    if not args.bundle_only and input_mb * 1.6 < available_mb():
        result["memory_s"], result["memory_peak_mb"] = medians(
            [tools["chainjoin"], source, held], args.runs, f"{name} in memory", breaches)
        # Only its digest is kept, to spare the disk the room of two outputs.
        if os.path.exists(held):
            held_digest = rows_digest(held, 0)
            os.remove(held)
    if not args.bundle_only:
        result["limited_s"], result["limited_peak_mb"] = medians(
            limited + [tools["chainjoin"], source, spilled], args.runs, f"{name} limited",
            breaches, group)
    if result["limited_s"] is not None:
        if held_digest is not None and rows_digest(spilled, 0) != held_digest:
            breaches.append(f"{name}: the limited run gave other bytes than the run in memory")
        # A group's limit the kernel holds, ending a run that passes it; the
        # resident peak counts library pages charged to other groups.
        if not group and result["limited_peak_mb"] > args.limit_mb:
            breaches.append(f"{name}: peak {result['limited_peak_mb']:.0f} MB over the limit")
        ratio = result["limited_s"] / result["memory_s"] if result.get("memory_s") else 0
        if args.max_memory_ratio and ratio > args.max_memory_ratio:
            breaches.append(f"{name}: the limited run took {ratio:.2f}x the run in memory, "
                            f"over {args.max_memory_ratio}x")
        check_join_floor(name, source, os.path.getsize(spilled), result, args, tools, breaches)
    if args.duckdb and result["limited_s"] is not None:
        out = os.path.join(case_dir, "duckdb.txt")
        wall, peak, stopped = duckdb_run(case_dir, csv, out, args.limit_mb, args.runs, True,
                                         breaches, name)
        result["duckdb_ordered_s"], result["duckdb_ordered_peak_mb"] = wall, peak
        result["duckdb_ordered_stopped"] = stopped
        if stopped:
            wall, peak, stopped = duckdb_run(case_dir, csv, out, args.limit_mb, args.runs, False,
                                             breaches, name)
            result["duckdb_unordered_s"], result["duckdb_unordered_peak_mb"] = wall, peak
            result["duckdb_unordered_stopped"] = stopped
        if os.path.exists(out) and wall is not None:
            ours = rows_digest(spilled, os.path.getsize(source) + 1)
            if rows_digest(out, 0) != ours:
                breaches.append(f"{name}: DuckDB gave other rows than chainjoin")
            os.remove(out)
    if os.path.exists(spilled):
        os.remove(spilled)
    shutil.rmtree(csv, ignore_errors=True)
    if args.bundle_limit_mb:
        free_dir, bounded_dir = os.path.join(case_dir, "bundle"), os.path.join(case_dir, "bounded")
        sql = tools["chainjoin-sql"]
        walls, bounded_walls, peaks, floors = [], [], [], []
        floor_file = os.path.join(case_dir, "floor.bin")
        written = None
        # The floor is timed in each round beside the bundles, as the disk's
        # speed here drifts over minutes.
        for _ in range(args.runs):
            shutil.rmtree(free_dir, ignore_errors=True)
            shutil.rmtree(bounded_dir, ignore_errors=True)
            status, wall, _, err = measured([sql, "--bundle", free_dir, source])
            bounded = measured(["prlimit", f"--as={args.bundle_limit_mb << 20}",
                                sql, "--bundle", bounded_dir, source])
            if status != 0 or bounded[0] != 0:
                breaches.append(f"{name}: the bundle failed: {(err + bounded[3]).strip()[-300:]}")
                break
            if written is None:
                if not same_folders(free_dir, bounded_dir):
                    breaches.append(f"{name}: the limited bundle differs from the one without "
                                    "a limit")
                written = folder_bytes(free_dir)
            # Only one bundle is left on the disk while the floor is written.
            shutil.rmtree(bounded_dir, ignore_errors=True)
            floor = measured([tools["floor"], "read", source, floor_file, str(written)])
            os.remove(floor_file)
            walls.append(wall)
            bounded_walls.append(bounded[1])
            peaks.append(bounded[2])
            floors.append(floor[1])
        if bounded_walls:
            result.update({"bundle_s": statistics.median(walls),
                           "bundle_limited_s": statistics.median(bounded_walls),
                           "bundle_limited_peak_mb": max(peaks), "bundle_limit_mb":
                           args.bundle_limit_mb, "bundle_mb": written / 1e6,
                           "bundle_floor_s": statistics.median(floors),
                           "bundle_limited_floor_ratio": statistics.median(
                               b / f for b, f in zip(bounded_walls, floors))})
            if max(peaks) > args.bundle_limit_mb:
                breaches.append(f"{name}: the bundle peaked at {max(peaks):.0f} MB")
            ratio = result["bundle_limited_floor_ratio"]
            if ratio < 1:
                breaches.append(f"{name}: the limited bundle took {ratio:.2f}x its floor, "
                                f"below it")
            if args.max_floor_ratio and ratio > args.max_floor_ratio:
                breaches.append(f"{name}: the limited bundle took {ratio:.2f}x its floor, "
                                f"over {args.max_floor_ratio}x")
    shutil.rmtree(case_dir, ignore_errors=True)
    return result


def show(value, form="{:.2f}"):
    return "-" if value is None else form.format(value)


def floor_ratio(r):
    """The limited bundle's time over its floor: the median of the rounds'
    ratios, or for a run recorded before those were kept, of the medians."""
    return r.get("bundle_limited_floor_ratio", r["bundle_limited_s"] / r["bundle_floor_s"])


def print_result(r):
    memory, limited = r.get("memory_s"), r["limited_s"]
    line = (f"{r['workload']:7} {r['input_mb']:7.0f} MB  in memory {show(memory)} s"
            f"  limited {show(limited)} s ({show(r.get('limited_peak_mb'), '{:.0f}')} MB peak)")
    if memory and limited:
        line += f"  {limited / memory:.2f}x"
    if r.get("join_floor_s") and limited:
        line += f"  least work {r['join_floor_s']:.2f} s ({limited / r['join_floor_s']:.1f}x)"
    for form in ("ordered", "unordered"):
        if f"duckdb_{form}_s" in r:
            wall = r[f"duckdb_{form}_s"]
            line += f"  DuckDB {form} {show(wall)} s" if wall else f"  DuckDB {form}: stopped"
            if wall and limited:
                line += f" ({limited / wall:.2f}x)"
    if "bundle_s" in r:
        line += (f"  bundle {r['bundle_s']:.2f} s, limited {r['bundle_limited_s']:.2f} s "
                 f"({r['bundle_limited_peak_mb']:.0f} MB), floor {r['bundle_floor_s']:.2f} s "
                 f"({floor_ratio(r):.2f}x)")
    print(line, flush=True)


def markdown_table(results):
    """The results as a Markdown table, one row per workload and size."""
    lines = ["| workload | input MB | in memory s | limited s (peak MB) | limited / in memory "
             "| DuckDB limited s | bundle s | bundle limited s (peak MB) | bundle floor s "
             "| limited / floor |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        duckdb = []
        for form in ("ordered", "unordered"):
            if f"duckdb_{form}_s" in r:
                wall = r[f"duckdb_{form}_s"]
                duckdb.append(f"{form}: {wall:.1f}" if wall else f"{form}: out of memory")
        ratio = (f"{r['limited_s'] / r['memory_s']:.2f}"
                 if r.get("memory_s") and r.get("limited_s") else "-")
        bundle = ["-"] * 4
        if "bundle_s" in r:
            bundle = [f"{r['bundle_s']:.1f}",
                      f"{r['bundle_limited_s']:.1f} ({r['bundle_limited_peak_mb']:.0f})",
                      f"{r['bundle_floor_s']:.1f}",
                      f"{floor_ratio(r):.2f}"]
        lines.append(f"| {r['workload']} | {r['input_mb']:.0f} | {show(r.get('memory_s'), '{:.1f}')} "
                     f"| {show(r.get('limited_s'), '{:.1f}')} "
                     f"({show(r.get('limited_peak_mb'), '{:.0f}')}) | {ratio} "
                     f"| {'; '.join(duckdb) or '-'} | " + " | ".join(bundle) + " |")
    return "\n".join(lines)


def draw(results, svg_path):
    """Time against input size, with and without the limit, per workload."""
    plot.COLOURS.update({"in memory": "#d62728", "limited": "#ff9896",
                         "DuckDB, limited": "#1f77b4"})
    workloads = list(dict.fromkeys(r["workload"] for r in results))
    width = len(workloads) * (plot.PANEL_W + 2 * plot.MARGIN)
    height = plot.PANEL_H + 2 * plot.MARGIN + 50
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="13">',
           f'<rect width="{width}" height="{height}" fill="#fff"/>']
    finished = any(r.get("duckdb_ordered_s") or r.get("duckdb_unordered_s") for r in results)
    legend = [("in memory", "chainjoin in memory"), ("limited", "chainjoin limited"),
              ("DuckDB, limited", "DuckDB limited" if finished
               else "DuckDB limited: out of memory everywhere, no point")]
    for i, (key, text) in enumerate(legend):
        x = plot.MARGIN + i * 200
        out.append(f'<line x1="{x}" y1="24" x2="{x + 30}" y2="24" stroke="{plot.COLOURS[key]}" '
                   f'stroke-width="2"/>')
        out.append(f'<text x="{x + 36}" y="28">{text}</text>')
    for column, workload in enumerate(workloads):
        runs = [r for r in results if r["workload"] == workload]
        series = {
            "in memory": [(r["input_mb"], r["memory_s"]) for r in runs if r.get("memory_s")],
            "limited": [(r["input_mb"], r["limited_s"]) for r in runs if r.get("limited_s")],
            "DuckDB, limited": [(r["input_mb"], r.get("duckdb_ordered_s") or
                                 r.get("duckdb_unordered_s")) for r in runs
                                if r.get("duckdb_ordered_s") or r.get("duckdb_unordered_s")],
        }
        series = {k: v for k, v in series.items() if v}
        if not series:
            continue  # Every run of the workload failed: its breaches say how.
        limit = runs[0]["limit_mb"]
        out += plot.panel(plot.MARGIN + 20 + column * (plot.PANEL_W + 2 * plot.MARGIN),
                          50 + plot.MARGIN, f"{workload}: time, limit {limit} MB", series,
                          "seconds")
    out.append("</svg>")
    with open(svg_path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="200")
    parser.add_argument("--limit-mb", type=int, default=120)
    parser.add_argument("--limit-by", choices=("address", "group"), default="address",
                        help="an address-space limit, or a memory control group")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--duckdb", action="store_true")
    parser.add_argument("--bundle-limit-mb", type=int, default=0)
    parser.add_argument("--max-floor-ratio", type=float, default=0,
                        help="fail when a limited bundle takes more than this times its floor")
    parser.add_argument("--max-memory-ratio", type=float, default=0,
                        help="fail when a limited join takes more than this times the join in "
                        "memory")
    parser.add_argument("--max-join-floor-ratio", type=float, default=0,
                        help="fail when a limited join takes more than this times the least "
                        "work for its output")
    parser.add_argument("--bundle-only", action="store_true",
                        help="only the bundles and their floor, not the joins")
    parser.add_argument("--results")
    parser.add_argument("--plot")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("workloads", nargs="*", default=["deep", "chain5"])
    args = parser.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is needed to measure peak memory: apt-get install time")
    if args.duckdb:
        ensure_duckdb()
    os.makedirs(DATA, exist_ok=True)
    tools = {"chainjoin": os.path.join(args.build, "chainjoin"),
             "chainjoin-sql": os.path.join(args.build, "chainjoin-sql"),
             "gen": os.path.join(args.build, "bench", "chainjoin-gen"),
             "floor": os.path.join(args.build, "bench", "chainjoin-floor")}
    breaches = []
    group = None
    if args.limit_by == "group":
        group = MemoryGroup(args.limit_mb)
        if group.folder is None:
            print("no memory control group can be made here", file=sys.stderr)
            sys.exit(2)
    try:
        run_all(args, tools, breaches, group)
    finally:
        if group:
            group.close()
    for breach in breaches:
        print("breach: " + breach)
    sys.exit(1 if breaches else 0)


def run_all(args, tools, breaches, group):
    for workload in args.workloads:
        for size in args.sizes.split(","):
            result = run_case(workload, int(size), args, tools, breaches, group)
            print_result(result)
            if args.results:
                results = []
                if os.path.exists(args.results):
                    with open(args.results) as f:
                        results = json.load(f)
                results.append(result)
                with open(args.results, "w") as f:
                    json.dump(results, f, indent=1)
    if args.results:
        with open(args.results) as f:
            results = json.load(f)
        print(markdown_table(results))
        if args.plot:
            draw(results, args.plot)


if __name__ == "__main__":
    main()
