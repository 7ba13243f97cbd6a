#!/usr/bin/env python3
# The application kit's rooms (docs/ARCHITECTURE.md): lists every include of platform/app that runs
# from a room up to a room above it, and every circle of files (a header and its source counted as
# one); either fails (status 1). A tree with no file to look at fails too (status 2): a wrong path
# would otherwise pass. The tree is the argument, else the kit beside this script.
import os, re, sys
root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "app")
order = ["roster", "message", "loop", "answers", ""]  # bottom to top; "" is the kit's top
files = {}
for d, _, names in os.walk(root):
    for n in names:
        if n.endswith((".h", ".cpp")):
            p = os.path.relpath(os.path.join(d, n), root)
            files[p] = [m for m in re.findall(r'#include "([^"]+)"', open(os.path.join(d, n)).read())]
if not files:
    print(f"no source files under {root}"); sys.exit(2)
def room(p): return p.split("/")[0] if "/" in p else ""
up = 0
for p, incs in sorted(files.items()):
    for i in incs:
        if i in files and order.index(room(i)) > order.index(room(p)):
            print(f"up: {p} -> {i}"); up += 1
# circles among headers+their sources: a file's node is its stem
node = lambda p: os.path.splitext(p)[0]
g = {}
for p, incs in files.items():
    g.setdefault(node(p), set()).update(node(i) for i in incs if i in files and node(i) != node(p))
idx, low, st, on, out, n = {}, {}, [], set(), [], [0]
def sc(v):
    idx[v] = low[v] = n[0]; n[0] += 1; st.append(v); on.add(v)
    for w in g.get(v, ()):
        if w not in idx: sc(w); low[v] = min(low[v], low[w])
        elif w in on: low[v] = min(low[v], idx[w])
    if low[v] == idx[v]:
        c = []
        while True:
            w = st.pop(); on.discard(w); c.append(w)
            if w == v: break
        if len(c) > 1: out.append(c)
for v in list(g):
    if v not in idx: sc(v)
for c in out: print("circle:", " ".join(sorted(c)))
sys.exit(1 if up or out else 0)
