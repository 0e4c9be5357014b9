"""Generated router profiles for the end-to-end tests that need a large router."""
import json

KINDS = ("counter", "counter", "counter", "policer", "hierarchical-policer", "type4")


def large_router(filters=200, counters=15, latency_ms=40, growing=True):
    """A router of filters x counters: mixed kinds, every sixth filter enhanced (remote only),
    counts that grow with the clock when `growing` (on one half, so a lost half shows)."""
    fl = []
    for i in range(filters):
        enhanced = i % 6 == 5
        cs = []
        for j in range(counters):
            kind = KINDS[j % len(KINDS)]
            rate = {"pps": 1 + j, "bps": 64 * (1 + j)} if growing else {}
            pair = dict({"packets": 1000 * (i + 1) + j, "bytes": 64000 * (i + 1) + j}, **rate)
            if kind == "counter":
                halves = {"local": dict(pair), "remote": dict(pair)}
            elif kind == "policer":
                halves = {"local": {"out_of_spec": dict(pair), "offered": dict(pair),
                                    "transmitted": dict(pair)},
                          "remote": {"out_of_spec": dict(pair)}}
            elif kind == "hierarchical-policer":
                halves = {"remote": {"aggregate": dict(pair), "premium": dict(pair)},
                          "local": {"aggregate": dict(pair)}}
            else:
                halves = {"local": {"first": dict(pair), "second": dict(pair)},
                          "remote": {"second": dict(pair)}}
            cs.append(dict({"name": "c%02d-%s" % (j, kind[:3]), "type": kind}, **halves))
        fl.append({"name": "f%03d-%s" % (i, "enh" if enhanced else "in"), "index": 100 + i,
                   "enhanced": enhanced, "counters": cs})
    return {"platform": {"model": 1000, "enhanced_policer_configured": True}, "engine": {"latency_ms": latency_ms, "page_objects": 16},
            "filters": fl}


def write_router(path, **kw):
    prof = large_router(**kw)
    with open(path, "w") as f:
        json.dump(prof, f, indent=1)
    return prof
