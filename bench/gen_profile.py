#!/usr/bin/env python3
"""Router profile of a given size for benchmarks.

  gen_profile.py COUNTERS [--per-filter N] [--latency-ms MS] [--short] [-o FILE]

Filters "bench-NNNNNN" with indices 1, 2, ... hold N plain counters "c-NNNN" each (20 by
default; the last filter takes the rest). The full form gives every counter both halves, the local one with its rates
(about 146 bytes a counter); --short gives names and types alone (counts 0, about 36 bytes).
Counts differ per counter, so that a reader sees which row it got.
"""
import argparse
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("counters", type=int)
    ap.add_argument("--per-filter", type=int, default=20)
    ap.add_argument("--latency-ms", type=int, default=5)
    ap.add_argument("--short", action="store_true")
    ap.add_argument("-o", "--output", default="-")
    a = ap.parse_args()
    if a.counters < 1 or a.per_filter < 1:
        ap.error("COUNTERS and --per-filter must be at least 1")
    out = sys.stdout if a.output == "-" else open(a.output, "w")
    w = out.write
    w('{"platform": {"model": 1000},\n "engine": {"latency_ms": %d},\n "filters": [\n'
      % a.latency_ms)
    nfilters = (a.counters + a.per_filter - 1) // a.per_filter
    left = a.counters
    for f in range(nfilters):
        n = min(a.per_filter, left)
        left -= n
        w('{"name": "bench-%06d", "index": %d, "counters": [\n' % (f, f + 1))
        rows = []
        for c in range(n):
            k = f * a.per_filter + c
            if a.short:
                rows.append('{"name":"c-%04d","type":"counter"}' % c)
            else:
                rows.append('{"name":"c-%04d","type":"counter",'
                            '"local":{"packets":%d,"bytes":%d,"pps":10,"bps":640},'
                            '"remote":{"packets":%d,"bytes":%d}}'
                            % (c, k, k * 64, k // 2, k * 32))
        w(",\n".join(rows))
        w("]}%s\n" % ("," if f + 1 < nfilters else ""))
    w("]}\n")
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
