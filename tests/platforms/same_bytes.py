#!/usr/bin/env python3
"""The same bytes from a cross build, run under its emulator, as from the
native build.

    python3 tests/platforms/same_bytes.py --native build --cross build-arm64 \\
        --emulator "qemu-aarch64-static -L /usr/aarch64-linux-gnu" [--inputs 300]

For the bundled example, the engine tests' targeted inputs, --inputs random
inputs of the engine tests' generator (bytes that are not UTF-8, empty and
long names, quotes, carriage returns, wide tables, long chains) and a few
chains of tens of thousands of rows with skewed keys, which the join shares
among its workers, both builds run chainjoin on 1, 2 and 4 processors (as
many as the machine lets this script use) and chainjoin-sql once: the exit
codes, standard output and standard error, and chainjoin's output file, must
be equal byte for byte. Prints how many inputs and runs were compared and
exits with status 1, naming the input it keeps under the work folder, at
the first that differs.
"""

import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "engines"))
from differential import TARGETED, random_input  # noqa: E402

PROCESSOR_COUNTS = (1, 2, 4)


def skewed_chain(rng):
    """A chain of 3 to 5 tables of 20,000 to 60,000 rows whose keys follow
    a skewed law, so that some rows meet none, most one, a few many; the
    result stays within a few megabytes."""
    tables = rng.randint(3, 5)
    rows = rng.randint(20000, 60000)
    out = [b"result(" + b",".join(b"T%d" % t for t in range(tables)) + b")\n\n"]
    for t in range(tables):
        # The left table's last attribute links it to the right table's first.
        out.append(b"T%d(k%d int, p%d text, k%d int)\n" % (t, t, t, t + 1))
        for r in range(rows):
            key = int(rows * rng.random() ** 3)
            out.append(b"%d,%x,%d\n" % (r if t == 0 else key, r, rng.randrange(rows)))
        out.append(b"\n")
    return b"".join(out)


def inputs(count, rng):
    """(name, bytes) of every input compared."""
    with open(os.path.join(ROOT, "examples", "enrolment.txt"), "rb") as f:
        yield "example", f.read()
    for i, text in enumerate(TARGETED):
        yield f"targeted-{i}", text
    for i in range(count):
        yield f"random-{i}", random_input(rng)
    for i in range(4):
        yield f"skewed-{i}", skewed_chain(rng)


def run(command, processors):
    """Exit code, standard output and standard error of `command` on the
    first `processors` of the processors this script may use."""
    mine = sorted(os.sched_getaffinity(0))
    chosen = set(mine[:processors])
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, chosen))
    return done.returncode, done.stdout, done.stderr


def outcome(prefix, build, program, args, processors, output=None):
    code, out, err = run(prefix + [os.path.join(build, program)] + args, processors)
    written = None
    if output and os.path.exists(output):
        with open(output, "rb") as f:
            written = f.read()
        os.remove(output)
    return code, out, err, written


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native", required=True)
    parser.add_argument("--cross", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--inputs", type=int, default=300)
    parser.add_argument("--seed", type=int, default=41)
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    work = tempfile.mkdtemp(prefix="chainjoin-same-bytes-")
    source, output = os.path.join(work, "in.txt"), os.path.join(work, "out.txt")
    available = len(os.sched_getaffinity(0))
    counts = sorted({min(n, available) for n in PROCESSOR_COUNTS})
    compared = runs = 0
    for name, text in inputs(args.inputs, random.Random(args.seed)):
        with open(source, "wb") as f:
            f.write(text)
        cases = [("chainjoin", [source, output], n, output) for n in counts]
        cases.append(("chainjoin-sql", [source], counts[-1], None))
        for program, program_args, processors, written in cases:
            native = outcome([], args.native, program, program_args, processors, written)
            cross = outcome(emulator, args.cross, program, program_args, processors, written)
            runs += 2
            if native != cross:
                kept = os.path.join(work, name + ".txt")
                shutil.copy(source, kept)
                fields = ["exit code", "standard output", "standard error", "output file"]
                differ = [f for f, a, b in zip(fields, native, cross) if a != b]
                sys.exit(f"{program} on {processors} processors gave other bytes under the "
                         f"emulator for {kept}: {', '.join(differ)}")
        compared += 1
    shutil.rmtree(work)
    print(f"{compared} inputs, {runs} runs on {', '.join(map(str, counts))} processors: "
          "the same bytes from both builds")


if __name__ == "__main__":
    main()
