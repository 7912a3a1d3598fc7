"""Summarises a build of scripts/build-profile: CPU time per phase, the heaviest steps, the longest
chain of dependent steps and the build's length simulated on 2 and 8 cores from the CPU times.

    python3 scripts/build-profile.py DIR [T0 T1 T2]
"""
import collections
import heapq
import os
import re
import subprocess
import sys

d = sys.argv[1]
cpu = {}  # output (relative to DIR) -> CPU seconds of its compile or link
rss = {}
for line in open(os.path.join(d, "cputime.log")):
    parts = line.split(maxsplit=4)
    if len(parts) < 5:
        continue
    try:
        u, s, _w, m = float(parts[0]), float(parts[1]), float(parts[2]), int(parts[3])
    except ValueError:
        continue
    out = parts[4].strip()
    cpu[out] = u + s  # the last build of an output counts
    rss[out] = m

wall = {}  # output -> wall seconds (the ninja log, for steps without a CPU record)
for line in open(os.path.join(d, ".ninja_log")):
    if line.startswith("#"):
        continue
    f = line.rstrip("\n").split("\t")
    if len(f) >= 4:
        wall[f[3]] = (int(f[1]) - int(f[0])) / 1000.0


def kind(out):
    if out.endswith(".gch") or out.endswith(".pch"):
        return "pch"
    if out.endswith(".o"):
        return "compile"
    return "link"


phase = collections.Counter()
count = collections.Counter()
for out, c in cpu.items():
    phase[kind(out)] += c
    count[kind(out)] += 1
other = 0.0
nother = 0
for out, w in wall.items():
    if out not in cpu and not out.endswith(".a"):
        other += w
        nother += 1
archive = sum(w for o, w in wall.items() if o.endswith(".a"))

print(f"== {d}")
if len(sys.argv) >= 5:
    t0, t1, t2 = map(float, sys.argv[2:5])
    print(f"configure wall {t1 - t0:7.1f} s; build wall {t2 - t1:7.1f} s")
for k in ("compile", "pch", "link"):
    if count[k]:
        print(f"{k:8s} {count[k]:4d} steps {phase[k]:8.1f} CPU s  (mean {phase[k] / count[k]:5.2f})")
print(f"archive  {sum(1 for o in wall if o.endswith('.a')):4d} steps {archive:8.1f} wall s")
print(f"other    {nother:4d} steps {other:8.1f} wall s (moc, generators, go)")
total = sum(phase.values()) + other + archive
print(f"total {total:8.1f} s of work")

print("\n-- heaviest compiles (CPU s, peak MiB)")
for out, c in sorted(((o, c) for o, c in cpu.items() if kind(o) != "link"),
                     key=lambda x: -x[1])[:30]:
    print(f"{c:6.1f} {rss[out] // 1024:5d}  {out}")
print("\n-- heaviest links")
for out, c in sorted(((o, c) for o, c in cpu.items() if kind(o) == "link"), key=lambda x: -x[1])[:10]:
    print(f"{c:6.1f} {rss[out] // 1024:5d}  {out}")

# The dependency graph from ninja: each step's outputs and inputs (order-only ones included).
g = subprocess.run(["ninja", "-C", d, "-t", "graph", "all"], capture_output=True, text=True).stdout
label = {}
edges = collections.defaultdict(list)
for line in g.splitlines():
    m = re.match(r'"(0x[0-9a-f]+)" \[label="([^"]*)"', line)
    if m:
        label[m.group(1)] = m.group(2)
        continue
    m = re.match(r'"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"(.*)', line)
    if m:
        edges[m.group(1)].append((m.group(2), m.group(3)))
# Nodes are files, or steps (shape=ellipse) for steps with several inputs or outputs.
step_nodes = set(re.findall(r'"(0x[0-9a-f]+)" \[label="[^"]*", shape=ellipse', g))
deps = collections.defaultdict(set)  # file -> files it waits for
for a, outs in edges.items():
    for b, attr in outs:
        if a in step_nodes or a not in label:
            continue
        if b in step_nodes:
            for c, _ in edges.get(b, []):
                if c in label:
                    deps[label[c]].add(label[a])
        elif b in label:
            deps[label[b]].add(label[a])


def cost(o):
    return cpu.get(o, wall.get(o, 0.0))


memo = {}


def chain(o, depth=0):
    if o in memo:
        return memo[o]
    best, via = 0.0, None
    for i in deps.get(o, ()):
        c, _ = chain(i, depth + 1)
        if c > best:
            best, via = c, i
    memo[o] = (best + cost(o), via)
    return memo[o]


sys.setrecursionlimit(100000)
ends = [o for o in wall]
top = max(ends, key=lambda o: chain(o)[0])
print(f"\n-- longest chain {chain(top)[0]:.1f} s:")
o = top
while o:
    if cost(o) > 0.5:
        print(f"  {cost(o):6.1f}  {o}")
    o = chain(o)[1]


def simulate(n):
    """List scheduling of the steps on n cores with their CPU times, as ninja would run them."""
    steps = [o for o in wall]
    pending = {o: {i for i in deps.get(o, ()) if i in wall} for o in steps}
    users = collections.defaultdict(list)
    for o, ins in pending.items():
        for i in ins:
            users[i].append(o)
    ready = [o for o, ins in pending.items() if not ins]
    running = []
    now = 0.0
    while ready or running:
        while ready and len(running) < n:
            o = ready.pop()
            heapq.heappush(running, (now + cost(o), o))
        now, o = heapq.heappop(running)
        for u in users[o]:
            pending[u].discard(o)
            if not pending[u]:
                ready.append(u)
    return now


for n in (2, 8):
    print(f"simulated on {n} cores: {simulate(n) / 60:5.1f} min")
