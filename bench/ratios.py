"""Prints the benchmarks of Google Benchmark JSON files with their ratios.

A benchmark names its yardstick in its label: "vs BM_Other" (optionally "goal <= 1.5"), and the
ratio is its time over the yardstick's: CPU time, or wall time for benchmarks measured in real time
(for those several threads share, CPU time adds up over the threads). Counters a benchmark sets are
printed beside it.
"""
import json
import re
import sys

rows = []
times = {}
for path in sys.argv[1:]:
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        t = b["real_time"] if "/real_time" in b["name"] else b["cpu_time"]
        times[b["name"]] = t * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        rows.append(b)

print(f"{'benchmark':58} {'ns/op':>12} {'ratio':>8}  yardstick / goal / counters")
for b in rows:
    name = b["name"]
    label = b.get("label", "")
    ratio, note = "", ""
    m = re.search(r"vs (\S+)", label)
    if m and m.group(1) in times and times[m.group(1)] > 0:
        r = times[name] / times[m.group(1)]
        ratio = f"{r:.2f}x"
        note = m.group(1)
        g = re.search(r"goal\s*(<=|>=)\s*([0-9.]+)", label)
        if g:
            limit = float(g.group(2))
            met = r <= limit if g.group(1) == "<=" else r >= limit
            note += f"  goal {g.group(1)} {limit}: {'met' if met else 'MISSED'}"
    counters = {k: v for k, v in b.items() if k not in (
        "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
        "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "label",
        "aggregate_name", "error_occurred", "error_message")}
    extra = " ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}" for k, v in counters.items())
    print(f"{name:58} {times[name]:12.1f} {ratio:>8}  {note} {extra}".rstrip())
