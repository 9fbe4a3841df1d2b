#!/usr/bin/env python3
"""Crafted inputs that once made chainjoin's cost grow faster than its input.

    python3 bench/crafted.py [--tool build/chainjoin] [--scale 1]

Each case runs the tool on a small and a larger input of one shape and
checks how the cost grows; the script exits non-zero when a case fails. A
cost in time is the processor seconds the run took (user and system), the
least of several runs taken in turn, so that a busy machine, which delays a
run without making it do more work, moves no check. Each run has two
processors, whatever the machine has: on many, a run of a few milliseconds
spends more processor time handing its work about than doing it, and how
much depends on how its threads happen to be scheduled.

  query-tables   a query naming one table 10,000 and 100,000 times: the
                 extra peak memory per extra query table must stay under 1 KB;
  colliding-keys 40,000 and 80,000 keys that share one value of an unseeded
                 multiply-and-xor hash: twice the keys may take at most 3x the
                 time (linear, with room for noise);
  table-names    25,000 and 50,000 tables whose names share a 1,000-byte
                 prefix, all named by the query: twice the tables may take at
                 most 3x the time;
  dying-rows     chains of 3 and 6 tables of 32,000 and 64,000 rows each in
                 which one level builds every pair of rows, by a cross product
                 or a key that every row shares, and the last level matches
                 none of them, or only a few: twice the rows may take at most
                 3x the time, and where the result has at most two rows a row
                 (the others write millions), 64,000 rows at most 10x the time
                 of a chain of as many tables and rows linked one to one,
                 whose rows all live (building every pair takes hundreds of
                 times that); each in memory, then past memory: after a
                 24 MB table that the query does not name, under a 32 MB
                 address space, through temporary files;
  long-rows      a query alternating two tables of one 20 MB field each
                 (result rows of 80 MB), and one table of a single 200 MB
                 row: the peak memory must stay within 1.5 times the input
                 plus 64 MB;
  more-cores     a query chaining 50,000 tables of one row each, run pinned
                 to one processor, held to two and on all the script may
                 use: the least time from start to end (not processor time)
                 on two may be at most 1.25 times that on one, and on all
                 at most 1.25 times that on two (more processors must never
                 make a run slower; the margin is for the timer's noise).
"""
import argparse
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "data", "crafted")
TEMPORARY = os.path.join(DATA, "tmp")
# The dying-rows inputs are joined through temporary files within this
# address space, after a table of PAD_MB that the query does not name,
# which keeps them from being held.
PAST_MEMORY_MB = 32
PAD_MB = 24
# The processors each run may use: two, or one where the script has one.
PROCESSORS = sorted(os.sched_getaffinity(0))[:2]
MASK = (1 << 64) - 1
MIX = 0xD6E8FEB86659FD93
MIX_INVERSE = pow(MIX, -1, 1 << 64)


def mix(value):
    value ^= value >> 32
    value = value * MIX & MASK
    return value ^ (value >> 32)


def unmix(value):
    value ^= value >> 32
    value = value * MIX_INVERSE & MASK
    return value ^ (value >> 32)


def colliding_keys(count):
    """`count` keys of 16-byte blocks in two forms that leave the unseeded
    hash's state alike: flipping the top bit of one word's mix and of the
    next word's mix cancels out."""
    rng = random.Random(5)
    blocks = []
    while len(blocks) < max(1, (count - 1).bit_length()):
        a, b = rng.getrandbits(64), rng.getrandbits(64)
        words = [a, b, unmix(mix(a) ^ (1 << 63)), unmix(mix(b) ^ (1 << 63))]
        raw = [w.to_bytes(8, "little") for w in words]
        if any(c in r for r in raw for c in b",\n\r"):
            continue
        blocks.append((raw[0] + raw[1], raw[2] + raw[3]))
    return [b"".join(blocks[j][(i >> j) & 1] for j in range(len(blocks))) for i in range(count)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def run_once(tool, path, limit_mb=None, processors=PROCESSORS, wall=False):
    """Processor seconds and peak memory in KB of one run of `tool` on
    `path`, the memory as GNU time sees it: a child forked from this script
    would count the script's own memory too. The processor time is GNU
    time's and its child's, which it waited for; with `wall`, the seconds
    are those from the run's start to its end instead. With `limit_mb` the
    run has that much address space, and its temporary files go to a
    folder that must be empty again after it. The run may use
    `processors` alone."""
    report = path + ".time"
    limit = ["prlimit", f"--as={limit_mb << 20}"] if limit_mb else []
    env = dict(os.environ, TMPDIR=TEMPORARY) if limit_mb else None
    os.makedirs(TEMPORARY, exist_ok=True)
    started = time.monotonic()
    timer = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report] + limit +
                             [tool, path, path + ".out"], stdout=subprocess.DEVNULL, env=env,
                             preexec_fn=lambda: os.sched_setaffinity(0, processors))
    _, status, usage = os.wait4(timer.pid, 0)
    ended = time.monotonic()
    timer.returncode = os.waitstatus_to_exitcode(status)
    if timer.returncode != 0:
        sys.exit(f"failed: {tool} {path}")
    if os.listdir(TEMPORARY):
        sys.exit(f"temporary files left: {tool} {path}")
    with open(report) as f:
        peak = int(f.read().split()[-1])
    os.remove(path + ".out")
    return (ended - started) if wall else usage.ru_utime + usage.ru_stime, peak


def run(tool, paths, runs=5, limit_mb=None):
    """For each of `paths`, the least processor seconds of `runs` runs of
    `tool` on it, and the largest peak memory in KB. The paths take turns,
    so that a load that comes and goes falls on each alike."""
    seconds = [float("inf")] * len(paths)
    peaks = [0] * len(paths)
    for _ in range(runs):
        for i, path in enumerate(paths):
            cost, peak = run_once(tool, path, limit_mb)
            seconds[i] = min(seconds[i], cost)
            peaks[i] = max(peaks[i], peak)
    return list(zip(seconds, peaks))


def run_on_processors(tool, path, processor_sets, runs=5):
    """For each of `processor_sets`, the least seconds from start to end of
    `runs` runs of `tool` on `path` that may use those processors alone,
    the sets taking turns."""
    seconds = [float("inf")] * len(processor_sets)
    for _ in range(runs):
        for i, processors in enumerate(processor_sets):
            seconds[i] = min(seconds[i], run_once(tool, path, processors=processors, wall=True)[0])
    return seconds


def query_tables(count):
    rows = b"".join(b"%d,x\n" % i for i in range(300))
    return b"result(R" + b",R" * (count - 1) + b")\n\nR(a int, b int)\n" + rows


def keys_input(count):
    rows = b"".join(k + b",%d\n" % i for i, k in enumerate(colliding_keys(count)))
    probes = b"".join(b"%d," % i + k + b"\n" for i, k in enumerate(colliding_keys(count)))
    return (b"result(L,K)\n\nL(id int, k text)\n" + probes + b"\nK(k text, v int)\n" + rows)


def names_input(count):
    prefix = b"T" * 1000
    names = [prefix + b"%d" % i for i in range(count)]
    blocks = b"\n".join(name + b"(a int, b int)\n" for name in names)
    return b"result(" + b",".join(reversed(names)) + b")\n\n" + blocks


def dying_rows_input(rows, tables, level, shared, survivors):
    """A chain of `tables` tables of `rows` rows each, linked one to one,
    except that level `level` pairs every row of the level before with
    every row of its own: by a cross product, or by a key that every row
    shares. The last table matches `survivors` of the pairs' keys."""
    numbers = [b"%d" % i for i in range(rows)]
    out = [b"result(" + b",".join(b"T%d" % t for t in range(tables)) + b")\n\n"]
    for t in range(tables):
        first = b"d%d" % t if t == level and not shared else b"c%d" % t
        out.append(b"T%d(%s text, c%d text)\n" % (t, first, t + 1))
        if t == tables - 1:
            keys = numbers[:survivors] + [b"z" + n for n in numbers[survivors:]]
            out.append(b"".join(k + b",v\n" for k in keys))
        elif shared and t == level - 1:
            out.append(b"".join(n + b",x\n" for n in numbers))
        elif shared and t == level:
            out.append(b"".join(b"x," + n + b"\n" for n in numbers))
        else:
            out.append(b"".join(n + b"," + n + b"\n" for n in numbers))
        out.append(b"\n")
    return b"".join(out)


DYING_SHAPES = [(f"{tables}-tables-{'shared' if shared else 'cross'}-at-{level}"
                 + (f"-{survivors}-survive" if survivors else ""), tables, level, shared, survivors)
                for tables, level, shared, survivors in
                [(3, 1, False, 0), (3, 1, True, 0)] +
                [(6, level, shared, 0) for level in (2, 3, 4) for shared in (False, True)] +
                [(6, 2, False, 2), (6, 3, True, 50)]]


def long_rows_inputs(megabytes):
    """Two tables of one `megabytes` field each, joined as A,B,A,B; and one
    table of a single row of ten times that."""
    field = megabytes * 1000000
    alternating = (b"result(A,B,A,B)\n\nA(a text)\n" + b"x" * field + b"\n\nB(b text)\n" +
                   b"y" * field + b"\n")
    single = b"result(A)\n\nA(a text)\n" + b"z" * (10 * field) + b"\n"
    return [("alternating", alternating), ("single", single)]


def living_rows_input(rows, tables):
    """A chain of `tables` tables of `rows` rows each, linked one to one,
    whose rows all live: the control of a dying-rows case."""
    return dying_rows_input(rows, tables, None, False, rows)


def one_row_chain(count):
    """A query chaining `count` tables of one row each, every row meeting
    the next table's."""
    names = [b"Table%d" % t for t in range(count)]
    blocks = b"\n".join(b"%s(column%d int, column%d int)\n%d,%d\n" % (name, t, t + 1, t, t + 1)
                        for t, name in enumerate(names))
    return b"result(" + b",".join(names) + b")\n\n" + blocks


def padded(data, limit_mb):
    """`data` with a table of PAD_MB that its query does not name, after
    its first two lines, where it is to be joined within `limit_mb`."""
    if not limit_mb:
        return data
    cut = data.index(b"\n\n") + 2
    pad = b"Pad(x text)\n" + (b"p" * 99 + b"\n") * (PAD_MB * 10000) + b"\n"
    return data[:cut] + pad + data[cut:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "chainjoin"))
    parser.add_argument("--scale", type=float, default=1.0, help="shrink or grow every case")
    parser.add_argument("--runs", type=int, default=5,
                        help="runs of each input, whose least processor time counts")
    args = parser.parse_args()
    n = lambda value: max(2, int(value * args.scale))
    failed = False

    small, large = n(10000), n(100000)
    paths = [os.path.join(DATA, f"query-tables-{c}.txt") for c in (small, large)]
    for path, count in zip(paths, (small, large)):
        write(path, query_tables(count))
    (_, peak_small), (_, peak_large) = run(args.tool, paths, 1)
    per_table = max(0, peak_large - peak_small) * 1024 / (large - small)
    ok = per_table <= 1024
    failed |= not ok
    print(f"query-tables   {small} -> {large} query tables: {per_table:.0f} bytes of peak memory "
          f"per query table (at most 1024): {'pass' if ok else 'FAIL'}")

    for name, make, sizes in (("colliding-keys", keys_input, (n(40000), n(80000))),
                              ("table-names", names_input, (n(25000), n(50000)))):
        paths = [os.path.join(DATA, f"{name}-{count}.txt") for count in sizes]
        for path, count in zip(paths, sizes):
            write(path, make(count))
        times = [seconds for seconds, _ in run(args.tool, paths, args.runs)]
        ratio = times[1] / times[0]
        ok = ratio <= 3
        failed |= not ok
        print(f"{name:14} {sizes[0]} -> {sizes[1]}: {times[0]:.3f} s -> {times[1]:.3f} s, "
              f"{ratio:.2f}x (at most 3x): {'pass' if ok else 'FAIL'}")
    small, large = n(32000), n(64000)
    for shape, tables, level, shared, survivors in DYING_SHAPES:
        bounded = survivors <= 2
        # In memory, then through temporary files.
        for where, limit_mb in (("", None), (" past memory", PAST_MEMORY_MB)):
            paths = [os.path.join(DATA, f"dying-{shape}-{count}.txt") for count in (small, large)]
            for path, count in zip(paths, (small, large)):
                write(path, padded(dying_rows_input(count, tables, level, shared, survivors),
                                   limit_mb))
            if bounded:
                paths.append(os.path.join(DATA, f"living-{tables}-tables-{large}.txt"))
                write(paths[-1], padded(living_rows_input(large, tables), limit_mb))
            times = [seconds for seconds, _ in run(args.tool, paths, args.runs, limit_mb)]
            for path in paths:
                os.remove(path)
            ratio = times[1] / times[0]
            against = times[1] / times[2] if bounded else 0
            ok = ratio <= 3 and against <= 10
            failed |= not ok
            versus = (f", {against:.2f}x the living chain's {times[2]:.3f} s (at most 10x)"
                      if bounded else "")
            print(f"dying-rows     {shape}{where}, {small} -> {large} rows: {times[0]:.3f} s -> "
                  f"{times[1]:.3f} s, {ratio:.2f}x (at most 3x){versus}: "
                  f"{'pass' if ok else 'FAIL'}")

    for shape, data in long_rows_inputs(max(1, int(20 * args.scale))):
        path = os.path.join(DATA, f"long-rows-{shape}.txt")
        write(path, data)
        peak_mb = run(args.tool, [path], 1)[0][1] / 1024
        limit_mb = 1.5 * len(data) / 2**20 + 64
        os.remove(path)
        ok = peak_mb <= limit_mb
        failed |= not ok
        print(f"long-rows      {shape}, {len(data) / 1e6:.0f} MB: peak {peak_mb:.0f} MB "
              f"(at most {limit_mb:.0f}): {'pass' if ok else 'FAIL'}")

    tables = n(50000)
    path = os.path.join(DATA, f"more-cores-{tables}.txt")
    write(path, one_row_chain(tables))
    every = sorted(os.sched_getaffinity(0))
    one, two, all_ = run_on_processors(args.tool, path, (every[:1], every[:2], every), args.runs)
    os.remove(path)
    ok = two <= 1.25 * one and all_ <= 1.25 * two
    failed |= not ok
    print(f"more-cores     {tables} one-row tables: {one:.3f} s on 1 processor, {two:.3f} s on "
          f"{len(every[:2])}, {all_:.3f} s on {len(every)} (each at most 1.25x the one before): "
          f"{'pass' if ok else 'FAIL'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
