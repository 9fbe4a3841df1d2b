#!/usr/bin/env python3
"""Draws build/bench/results.json (or the results file given) as
build/bench/scaling.svg (or the file given) and prints it as a table.

    python3 bench/plot.py [--check] [--check-floor=TWO,ALL] [--below-floor-known=W@MB@CORES,...]
                          [--check-peers=D2,DALL,P2,PALL] [--check-memory] [--check-cores]
                          [RESULTS[,RESULTS...]] [SVG]

One row of two panels per workload: median wall time against input size
for chainjoin, DuckDB, Polars and the floor, and peak memory against input
size for chainjoin, DuckDB and Polars beside the input's own size. Both axes are
logarithmic. Plain SVG, written by hand: no plotting library is needed.
The table, in Markdown on standard output, sets each figure beside its
target: at most 0.2x DuckDB's and Polars' time, at most 2.5x the floor's,
at most 0.7x its own time on one processor from 60 MB up, time per MB at
the largest size at most 1.3x that at the smallest, and peak memory at most
1.5x the input + 64 MB (2.5x for the tiny rows). An engine that failed on
a case (run.py records its exit status) shows that status for its time.

With --check it exits with status 1, naming each breach, when the results
break what README.md promises of them: peak memory within the limit above,
at most 3x the floor's time for runs recorded before 2027-01-02, whose
floor wrote 8 KB at a time, time per MB at the largest size at most 1.3x
that at the smallest, at most 0.25x DuckDB's time, and from 50 MB up at
most 0.7x its own time on one processor (ratios to two decimals, as the
README gives them).

With --check-floor=TWO,ALL it checks only the floor of the runs of
2027-01-02 on, the least work (the kernel's copy and 1 MB writes): every
case held to two processors at most TWO times it, every case on more at
most ALL times it (ratios to one decimal, as the README gives them), and
no case faster than it: nothing can beat the least work, so a case below
it says that its floor was wrong. --below-floor-known names the cases of
a recorded run whose floor is known to have been wrong (bench/README.md
says why), as workload@MB@cores, so that they alone are let pass.

With --check-peers=D2,DALL,P2,PALL it checks (beside the floor, when that
is asked too) that every case held to two processors took at most D2 times
DuckDB's time and P2 times Polars', and every case on more at most DALL
and PALL times them (ratios to two decimals); a peer that failed on a
case, as run.py records it, is left out of that case.

With --check-memory it checks that every case, on any number of
processors and whatever its workload, peaked at most at 1.5 times its
input plus 64 MB.

With --check-cores it checks that more processors never made a case
slower: on all of them at most its time held to two, and held to two at
most its time on one (ratios to two decimals).

Several results files, joined by ",", are pooled: each case's samples from
every file together, its medians taken over them all and its peak the
largest, so that runs of a noisy machine can be read as one. Cases are
shown by workload, in the order the files first name them, and by size.
"""
import json
import math
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COLOURS = {"chainjoin": "#d62728", "duckdb": "#1f77b4", "polars": "#2ca02c", "floor": "#7f7f7f",
           "input": "#7f7f7f"}
PANEL_W, PANEL_H, MARGIN = 360, 220, 60


def ticks(low, high):
    """Powers of ten, with 2 and 5 between them, covering [low, high]."""
    values = []
    for exponent in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1):
        for mantissa in (1, 2, 5):
            value = mantissa * 10 ** exponent
            if low <= value <= high:
                values.append(value)
    return values


def label(value):
    return f"{value:g}"


def panel(x0, y0, title, series, y_label):
    xs = [x for points in series.values() for x, _ in points]
    ys = [y for points in series.values() for _, y in points]
    x_low, x_high = min(xs) / 1.3, max(xs) * 1.3
    y_low, y_high = min(ys) / 1.5, max(ys) * 1.5

    def px(x):
        return x0 + PANEL_W * math.log(x / x_low) / math.log(x_high / x_low)

    def py(y):
        return y0 + PANEL_H - PANEL_H * math.log(y / y_low) / math.log(y_high / y_low)

    out = [f'<rect x="{x0}" y="{y0}" width="{PANEL_W}" height="{PANEL_H}" fill="none" stroke="#000"/>',
           f'<text x="{x0 + PANEL_W / 2}" y="{y0 - 8}" text-anchor="middle" font-weight="bold">{title}</text>',
           f'<text x="{x0 + PANEL_W / 2}" y="{y0 + PANEL_H + 36}" text-anchor="middle">input MB</text>',
           f'<text x="{x0 - 44}" y="{y0 + PANEL_H / 2}" text-anchor="middle" '
           f'transform="rotate(-90 {x0 - 44} {y0 + PANEL_H / 2})">{y_label}</text>']
    for x in ticks(x_low, x_high):
        out.append(f'<line x1="{px(x):.1f}" y1="{y0 + PANEL_H}" x2="{px(x):.1f}" y2="{y0 + PANEL_H + 4}" stroke="#000"/>')
        out.append(f'<text x="{px(x):.1f}" y="{y0 + PANEL_H + 18}" text-anchor="middle" font-size="11">{label(x)}</text>')
    for y in ticks(y_low, y_high):
        out.append(f'<line x1="{x0}" y1="{py(y):.1f}" x2="{x0 + PANEL_W}" y2="{py(y):.1f}" stroke="#eee"/>')
        out.append(f'<text x="{x0 - 6}" y="{py(y) + 4:.1f}" text-anchor="end" font-size="11">{label(y)}</text>')
    for name, points in series.items():
        path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in sorted(points))
        dash = ' stroke-dasharray="5,4"' if name in ("floor", "input") else ""
        out.append(f'<polyline points="{path}" fill="none" stroke="{COLOURS[name]}" stroke-width="2"{dash}/>')
        for x, y in points:
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3" fill="{COLOURS[name]}"/>')
    return out


def ratio(r, engine):
    """chainjoin's median over `engine`'s, or "-" for a run without it."""
    m = r["median"]
    return f"{m['chainjoin'] / m[engine]:.2f}" if engine in m else "-"


def seconds(r, engine, form):
    """`engine`'s median, its exit status where it failed, or "-" where it did not run."""
    if engine in r["median"]:
        return form.format(r["median"][engine])
    if engine in r.get("failed", {}):
        return f"exit {r['failed'][engine]}"
    return "-"


def cores(r):
    """The processors a result's runs had, "-" where it does not say."""
    return str(r.get("cores", "-"))


def table(results):
    lines = ["| workload | cores | input MB | chainjoin s | one core s | DuckDB s | Polars s | floor s "
             "| / one core | / DuckDB | / Polars | / floor | s per MB | peak MB | memory limit MB |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        m = r["median"]
        limit = memory_limit(r)
        lines.append(f"| {r['workload']} | {cores(r)} | {r['input_mb']:.0f} | {m['chainjoin']:.3f} | "
                     f"{seconds(r, 'one-core', '{:.3f}')} | {seconds(r, 'duckdb', '{:.2f}')} | "
                     f"{seconds(r, 'polars', '{:.2f}')} | {seconds(r, 'floor', '{:.3f}')} | "
                     f"{ratio(r, 'one-core')} | {ratio(r, 'duckdb')} | {ratio(r, 'polars')} | "
                     f"{ratio(r, 'floor')} | {m['chainjoin'] / r['input_mb']:.4f} | "
                     f"{r['peak_mb']:.0f} | {limit:.0f} |")
    lines += ["", "| workload | cores | s per MB, largest / smallest size |", "|---|---|---|"]
    for (workload, processors), growth in per_mb_growth(results).items():
        lines.append(f"| {workload} | {processors} | {growth:.2f} |")
    return "\n".join(lines)


def memory_limit(result):
    """Peak memory in MB that a run may take: 1.5x its input + 64 MB, 2.5x for tiny rows."""
    if result["workload"] == "tiny":
        return 2.5 * result["input_mb"]
    return 1.5 * result["input_mb"] + 64


def floor_breaches(results, two, more, known_below=()):
    """The cases of `results` that take more than `two` times the least work
    held to two processors, or more than `more` times it on more, or less
    than the least work, which no run can beat: its floor was then wrong,
    as it is known to have been in the cases `known_below` names
    ("workload@MB@cores", MB rounded)."""
    found = []
    for r in results:
        m = r["median"]
        if r.get("floor") is None or "floor" not in m:
            continue
        case = f"{r['workload']}@{r['input_mb']:.0f}@{cores(r)}"
        if m["chainjoin"] < m["floor"] and case not in known_below:
            found.append(f"{r['workload']} at {r['input_mb']:.0f} MB on {cores(r)} cores: "
                         f"{m['chainjoin'] / m['floor']:.2f}x the least work, below it")
        bound = two if r.get("cores") == 2 else more
        if round(m["chainjoin"] / m["floor"], 1) > bound:
            found.append(f"{r['workload']} at {r['input_mb']:.0f} MB on {cores(r)} cores: "
                         f"{m['chainjoin'] / m['floor']:.2f}x the least work, over {bound}x")
    return found


def peer_breaches(results, duckdb_two, duckdb_more, polars_two, polars_more):
    """The cases of `results` that take more than the bound's times DuckDB's
    or Polars' time, held to two processors or on more."""
    found = []
    for r in results:
        m, two = r["median"], r.get("cores") == 2
        for peer, name, bound in (("duckdb", "DuckDB", duckdb_two if two else duckdb_more),
                                  ("polars", "Polars", polars_two if two else polars_more)):
            if peer in m and round(m["chainjoin"] / m[peer], 2) > bound:
                found.append(f"{r['workload']} at {r['input_mb']:.0f} MB on {cores(r)} cores: "
                             f"{m['chainjoin'] / m[peer]:.2f}x {name}, over {bound}x")
    return found


def core_breaches(results):
    """The cases of `results` slower on more processors than held to two,
    or held to two than on one."""
    two = {(r["workload"], r["input_mb"]): r["median"]["chainjoin"]
           for r in results if r.get("cores") == 2}
    found = []
    for r in results:
        m, case = r["median"], f"{r['workload']} at {r['input_mb']:.0f} MB"
        if r.get("cores") == 2 and "one-core" in m and round(m["chainjoin"] / m["one-core"], 2) > 1:
            found.append(f"{case}: {m['chainjoin'] / m['one-core']:.2f}x on two its time on one")
        on_two = two.get((r["workload"], r["input_mb"]))
        if r.get("cores") != 2 and on_two and round(m["chainjoin"] / on_two, 2) > 1:
            found.append(f"{case} on {cores(r)} cores: {m['chainjoin'] / on_two:.2f}x its time on two")
    return found


def memory_breaches(results):
    """The cases of `results` whose peak passed 1.5 times the input plus 64 MB."""
    return [f"{r['workload']} at {r['input_mb']:.0f} MB on {cores(r)} cores: peak "
            f"{r['peak_mb']:.0f} MB over {1.5 * r['input_mb'] + 64:.0f} MB"
            for r in results if r["peak_mb"] > 1.5 * r["input_mb"] + 64]


def breaches(results):
    """What the results break of README.md's promises, one line each."""
    found = []
    for r in results:
        m, case = r["median"], f"{r['workload']} at {r['input_mb']:.0f} MB on {cores(r)} cores"
        if r["peak_mb"] > memory_limit(r):
            found.append(f"{case}: peak {r['peak_mb']:.0f} MB over {memory_limit(r):.0f} MB")
        # The runs of 2027-01-02 on time the least work as their floor, which
        # floor_breaches checks; the earlier ones a floor that wrote 8 KB at a
        # time.
        if "floor" not in r and "floor" in m and m["chainjoin"] > 3 * m["floor"]:
            found.append(f"{case}: {m['chainjoin'] / m['floor']:.2f}x the floor, over 3x")
        if "duckdb" in m and round(m["chainjoin"] / m["duckdb"], 2) > 0.25:
            found.append(f"{case}: {m['chainjoin'] / m['duckdb']:.2f}x DuckDB, over 0.25x")
        if "one-core" in m and r["input_mb"] >= 50 and round(m["chainjoin"] / m["one-core"], 2) > 0.7:
            found.append(f"{case}: {m['chainjoin'] / m['one-core']:.2f}x one processor, over 0.7x")
    for (workload, processors), growth in per_mb_growth(results).items():
        if growth > 1.3:
            found.append(f"{workload} on {processors} cores: time per MB grew {growth:.2f}x, "
                         "over 1.3x")
    return found


def per_mb_growth(results):
    """Per workload and cores: time per MB at the largest size over that at the smallest."""
    growth = {}
    for workload, processors in dict.fromkeys((r["workload"], cores(r)) for r in results):
        runs = sorted((r for r in results if r["workload"] == workload and cores(r) == processors),
                      key=lambda r: r["input_mb"])
        per_mb = [r["median"]["chainjoin"] / r["input_mb"] for r in runs]
        growth[(workload, processors)] = per_mb[-1] / per_mb[0]
    return growth


def load(spec):
    """The results of one file, or the pooled results of several joined by ","."""
    paths = spec.split(",")
    pooled = {}
    for path in paths:
        with open(path) as f:
            for r in json.load(f):
                key = (r["workload"], r["size"], r.get("cores"))
                if key not in pooled:
                    pooled[key] = json.loads(json.dumps(r))
                    continue
                into = pooled[key]
                for engine, samples in r["samples"].items():
                    into["samples"].setdefault(engine, []).extend(samples)
                for peak in ("peak_mb", "duckdb_peak_mb", "polars_peak_mb"):
                    if peak in r:
                        into[peak] = max(into.get(peak, 0), r[peak])
                into.setdefault("failed", {}).update(r.get("failed", {}))
    # Each workload where it first appears, its sizes in order.
    first = {}
    for workload, _, _ in pooled:
        first.setdefault(workload, len(first))
    results = [pooled[key] for key in
               sorted(pooled, key=lambda k: (first[k[0]], k[2] or 0, k[1]))]
    if len(paths) > 1:
        for r in results:
            r["median"] = {e: statistics.median(s[0] for s in samples)
                           for e, samples in r["samples"].items()}
    return results


def main():
    args = sys.argv[1:]
    check = "--check" in args
    floor_bounds = peer_bounds = None
    known_below = []
    for a in args:
        if a.startswith("--check-floor="):
            floor_bounds = [float(b) for b in a.split("=", 1)[1].split(",")]
        if a.startswith("--below-floor-known="):
            known_below = a.split("=", 1)[1].split(",")
        if a.startswith("--check-peers="):
            peer_bounds = [float(b) for b in a.split("=", 1)[1].split(",")]
    check_memory = "--check-memory" in args
    check_cores = "--check-cores" in args
    unknown = [a for a in args if a.startswith("-") and
               a not in ("--check", "--check-memory", "--check-cores") and
               not a.startswith(("--check-floor=", "--check-peers=", "--below-floor-known="))]
    if unknown:
        sys.exit(f"plot.py: unknown option {unknown[0]}")
    args = [a for a in args if not a.startswith(("--check", "--below-floor-known="))]
    built = os.path.join(os.path.dirname(HERE), "build", "bench")
    results_path = args[0] if len(args) > 0 else os.path.join(built, "results.json")
    svg_path = args[1] if len(args) > 1 else os.path.join(built, "scaling.svg")
    results = load(results_path)
    workloads = list(dict.fromkeys(r["workload"] for r in results))
    width = 2 * (PANEL_W + 2 * MARGIN)
    height = len(workloads) * (PANEL_H + 2 * MARGIN) + 50
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="13">',
           f'<rect width="{width}" height="{height}" fill="#fff"/>']
    legend = [("chainjoin", "chainjoin"), ("duckdb", "DuckDB, ordered"),
              ("polars", "Polars, ordered"), ("floor", "floor / input size")]
    for i, (key, text) in enumerate(legend):
        x = MARGIN + i * 150
        out.append(f'<line x1="{x}" y1="24" x2="{x + 30}" y2="24" stroke="{COLOURS[key]}" stroke-width="2"/>')
        out.append(f'<text x="{x + 36}" y="28">{text}</text>')
    # Where the runs were made on several numbers of processors, the fewest
    # are drawn; the table gives them all.
    drawn = min((cores(r) for r in results), key=lambda c: int(c) if c.isdigit() else 0)
    for row, workload in enumerate(workloads):
        runs = [r for r in results if r["workload"] == workload and cores(r) == drawn]
        y0 = 50 + MARGIN + row * (PANEL_H + 2 * MARGIN)
        times = {e: [(r["input_mb"], r["median"][e]) for r in runs if e in r["median"]]
                 for e in ("chainjoin", "duckdb", "polars", "floor")}
        memory = {"chainjoin": [(r["input_mb"], r["peak_mb"]) for r in runs],
                  "duckdb": [(r["input_mb"], r["duckdb_peak_mb"]) for r in runs if "duckdb_peak_mb" in r],
                  "polars": [(r["input_mb"], r["polars_peak_mb"]) for r in runs if "polars_peak_mb" in r],
                  "input": [(r["input_mb"], r["input_mb"]) for r in runs]}
        out += panel(MARGIN + 20, y0, f"{workload}: time", times, "seconds")
        out += panel(PANEL_W + 3 * MARGIN + 20, y0, f"{workload}: peak memory", memory, "MB")
    out.append("</svg>")
    os.makedirs(os.path.dirname(os.path.abspath(svg_path)), exist_ok=True)
    with open(svg_path, "w") as f:
        f.write("\n".join(out) + "\n")
    print(table(results))
    if floor_bounds is not None or peer_bounds is not None or check or check_memory or check_cores:
        found = floor_breaches(results, *floor_bounds, known_below) if floor_bounds else []
        found += peer_breaches(results, *peer_bounds) if peer_bounds else []
        found += memory_breaches(results) if check_memory else []
        found += core_breaches(results) if check_cores else []
        if check:
            found += breaches(results)
        for line in found:
            print("breach: " + line, file=sys.stderr)
        sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
