#!/usr/bin/env python3
"""Fails when the client's folders include each other in a cycle.

Each folder under client/src may include the folders below it and never
one above; the folder graph is read from the #include lines, so a new
cycle is caught before it settles in.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "client" / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def folder_graph():
    folders = {p.name for p in ROOT.iterdir() if p.is_dir()}
    edges = {f: {} for f in folders}
    for path in ROOT.rglob("*.[ch]pp"):
        here = path.relative_to(ROOT).parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in folders and target != here:
                edges[here].setdefault(target, str(path.relative_to(ROOT)))
    return edges


def find_cycle(edges):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges[node]):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    edges = folder_graph()
    cycle = find_cycle(edges)
    if not cycle:
        print("check_layers: no include cycle between client folders")
        return 0
    print("check_layers: include cycle: " + " -> ".join(cycle), file=sys.stderr)
    for a, b in zip(cycle, cycle[1:]):
        print(f"  {a} -> {b}: {edges[a][b]}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
