#!/usr/bin/env python3
"""Rebuilds the parity table from its rule, apart from the C++ code, and writes its 65,618 bytes to stdout.

Row k - 1 (k = 1..218), column L (0..300 per mille): the fewest parity shards c, searched upward from the
previous column's answer and capped at hi, for which P[more than c of k + c shards lost] <= 1e-4 + 1e-13
when each is lost with probability L / 1000. Python floats are IEEE doubles, and the steps below keep the
order of operations of the rule, so both builds must agree byte for byte.
"""
import math
import sys

THRESHOLD = 1e-4 + 1e-13


def tail(k, c, p):
    n = k + c
    q = 1.0 - p
    r = p / q
    t = math.pow(q, float(n))
    total = 0.0
    for i in range(n):
        t = (float(n - i) / float(i + 1)) * r * t
        if i >= c:
            total += t
    return total


def row(k):
    lo = -(-15 * k // 100)
    hi = -(-30 * k // 100)
    if hi < 3:
        hi = 2
    out = []
    m = lo
    for loss in range(301):
        p = float(loss) / 1000.0
        if m < hi and p > 0:
            c = m
            while True:
                if tail(k, c, p) <= THRESHOLD:
                    break
                c += 1
                if c == hi:
                    break
            m = c
        out.append(m)
    return out


def main():
    table = bytearray()
    for k in range(1, 219):
        table.extend(row(k))
    assert len(table) == 218 * 301
    sys.stdout.buffer.write(bytes(table))


if __name__ == "__main__":
    main()
