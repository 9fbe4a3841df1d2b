#!/usr/bin/env python3
"""Deterministic generator of large chainjoin inputs.

    python3 bench/gen.py WORKLOAD OUTPUT

WORKLOAD is one of:
  enrol   Enrol 1,000,000 x 3, Offer 50,000 x 3 with (course, term) mostly
          unique, Shift 3 x 2; query Enrol,Offer,Shift (overlap 2, then a
          cross product): about 3,000,000 result rows.
  chain5  five tables of 300,000 x 3, each adjacent pair sharing one column,
          every left row matching one right row: 300,000 result rows.
  fanout  two tables of 3,000 x 3 whose keys are mostly two heavy values:
          about 5,900,000 result rows.
The same workload always gives the same bytes.
"""
import sys


class SplitMix:
    """A small 64-bit generator whose sequence never changes."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


def block(header, rows):
    return header + "\n" + "".join(row + "\n" for row in rows)


def enrol(rng):
    courses = 25000
    terms = ["fall", "spring"]
    offers = [f"c{c},{t},r{rng.below(900)}" for c in range(courses) for t in terms]
    for i in range(0, len(offers), 100):  # About 1% of the keys appear twice.
        offers[i] = offers[i + 1].rsplit(",", 1)[0] + f",r{rng.below(900)}"
    rng.shuffle(offers)
    students = [f"s{i},c{rng.below(courses)},{terms[rng.below(2)]}" for i in range(1000000)]
    shifts = ["am,4", "pm,3", "ev,2"]
    return ("result(Enrol,Offer,Shift)\n\n"
            + block("Enrol(student text, course text, term text)", students) + "\n"
            + block("Offer(course text, term text, room text)", offers) + "\n"
            + block("Shift(slot text, hours int)", shifts))


def chain5(rng):
    rows = 300000
    blocks = []
    for t in range(1, 6):
        keys = list(range(rows))
        rng.shuffle(keys)
        body = [f"{keys[r]},v{t}x{rng.below(1000000)},{rng.below(rows)}" for r in range(rows)]
        blocks.append(block(f"T{t}(k{t - 1} int, v{t} text, k{t} int)", body))
    return "result(T1,T2,T3,T4,T5)\n\n" + "\n".join(blocks)


def fanout(rng):
    def keys():
        k = ["h0"] * 2400 + ["h1"] * 400 + [f"u{i}" for i in range(200)]
        rng.shuffle(k)
        return k
    left = [f"a{i},p{rng.below(10000)},{k}" for i, k in enumerate(keys())]
    right = [f"{k},b{i},w{rng.below(10000)}" for i, k in enumerate(keys())]
    return ("result(A,B)\n\n"
            + block("A(id text, pad text, k text)", left) + "\n"
            + block("B(k text, v text, w text)", right))


WORKLOADS = {"enrol": enrol, "chain5": chain5, "fanout": fanout}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in WORKLOADS:
        sys.exit(__doc__)
    text = WORKLOADS[sys.argv[1]](SplitMix(20261216))
    with open(sys.argv[2], "w", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    main()
