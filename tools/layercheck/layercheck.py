#!/usr/bin/env python3
"""The layer check: reads layers.txt at the top of the tree and every quoted #include under src/,
tools/ and bench/, and reports each include that reaches a higher layer or another component, each
folder the table does not place, and a README Layout table that is not the one the table gives.

    layercheck.py [--root DIR]                 check; exit 1 with one line per offence
    layercheck.py [--root DIR] --readme        print the README Layout table
    layercheck.py [--root DIR] --write-readme  write that table into README.md

The table's syntax is described in its own header comment.
"""

import argparse
import difflib
import fnmatch
import os
import re
import sys

TABLE = "layers.txt"
README = "README.md"
TREES = ("src", "tools", "bench", "tests")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".cxx", ".inc", ".ipp")
# A folder holds code when it has one of these; such a folder must have a row.
CODE_SUFFIXES = SOURCE_SUFFIXES + (".proto",)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
GLOB_CHARS = set("*?[")
# The layer cell of test support, which the tests of every layer use.
TEST_LAYER = "test"
# Files that are tests: they may include test support whatever their layer.
TEST_FILES = ("*_test.*", "*_test_util.*")


class Row:
    def __init__(self, line, path, layer, component, text, test=False):
        self.line = line
        self.path = path
        self.layer = layer  # None: not C++ (listed in the README, not scanned)
        # Test support: included by tests only; its own files include its layer (1 unless the row
        # says test:N) or a lower one, and only tests of that layer or a higher one include it.
        self.test = test
        self.component = component
        self.text = text
        if path.endswith("/**"):
            self.kind, self.folder, self.glob = "tree", path[:-3], None
        elif GLOB_CHARS & set(os.path.basename(path)):
            self.kind, self.folder, self.glob = "files", os.path.dirname(path), os.path.basename(path)
        else:
            self.kind, self.folder, self.glob = "folder", path, None

    def shown(self):
        return self.folder + "/" if self.kind == "tree" else self.path


class Allow:
    def __init__(self, line, where, include):
        self.line = line
        self.where = where
        self.include = include
        self.used = False


class Table:
    def __init__(self, rows, allows, errors):
        self.rows = rows
        self.allows = allows
        self.errors = errors

    def places(self, folder):
        """Whether some row covers the folder or files in it."""
        return any(r.folder == folder or (r.kind == "tree" and folder.startswith(r.folder + "/"))
                   for r in self.rows)

    def row_of(self, path):
        """The row that places a file (a path from the top of the tree), or None."""
        folder, name = os.path.dirname(path), os.path.basename(path)
        for r in self.rows:
            if r.kind == "files" and r.folder == folder and fnmatch.fnmatchcase(name, r.glob):
                return r
        for r in self.rows:
            if r.kind == "folder" and r.folder == folder:
                return r
        best = None
        for r in self.rows:
            if r.kind == "tree" and (folder == r.folder or folder.startswith(r.folder + "/")):
                if best is None or len(r.folder) > len(best.folder):
                    best = r
        return best


def read_table(text):
    rows, allows, errors = [], [], []
    seen = {}
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        cells = [c.strip() for c in line.split("|")]
        where = f"{TABLE}:{n}"
        if cells[0] == "allow":
            if len(cells) < 4 or not cells[1] or not cells[2] or not cells[3]:
                errors.append(f"{where}: an allow line is: allow | file or folder | include | why")
                continue
            allows.append(Allow(n, cells[1], cells[2]))
            continue
        if len(cells) != 4:
            errors.append(f"{where}: a row is: folder | layer | component | what it holds")
            continue
        path, layer_text, component, text_cell = cells
        test = layer_text == TEST_LAYER or layer_text.startswith(TEST_LAYER + ":")
        number = layer_text[len(TEST_LAYER) + 1:] if test else layer_text
        if layer_text == "-":
            layer = None
        elif layer_text == TEST_LAYER:
            layer = 1
        elif number in "1234567" and len(number) == 1:
            layer = int(number)
        else:
            errors.append(f"{where}: layer {layer_text!r} is not 1..7, {TEST_LAYER}, "
                          f"{TEST_LAYER}:1..7 or -")
            continue
        if layer is not None and path.split("/", 1)[0] not in TREES:
            errors.append(f"{where}: {path} is not under {', '.join(TREES)}")
        if component and layer != 6:
            errors.append(f"{where}: only layer 6 has components ({path} is layer {layer_text})")
        if path in seen:
            errors.append(f"{where}: {path} already has a row (line {seen[path]})")
        seen[path] = n
        if not text_cell:
            errors.append(f"{where}: {path} says nothing about what it holds")
        elif text_cell == '"':
            if not rows:
                errors.append(f"{where}: the first row cannot join the row above")
            elif rows[-1].layer != layer or rows[-1].test != test:
                errors.append(f"{where}: {path} joins the row above but has another layer")
        rows.append(Row(n, path, layer, component, text_cell, test))
    return Table(rows, allows, errors)


def resolve(root, includer, include):
    """The path from the top of the tree of the file an include names, or None when it names a
    header of another library. Quoted includes look beside the includer first, then in src/; a
    header found in neither (nor below tools/) is generated when src/ has a folder of that name built by CMake."""
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), include))
    if os.path.isfile(os.path.join(root, beside)):
        return beside
    in_src = os.path.normpath(os.path.join("src", include))
    if not in_src.startswith("src/"):
        return None
    if os.path.isfile(os.path.join(root, in_src)):
        return in_src
    # Libraries of tools/ (the gateway simulator) are included by their path below tools/.
    in_tools = os.path.normpath(os.path.join("tools", include))
    if in_tools.startswith("tools/") and os.path.isfile(os.path.join(root, in_tools)):
        return in_tools
    if os.path.isfile(os.path.join(root, os.path.dirname(in_src), "CMakeLists.txt")):
        return in_src
    return None


def walk(root):
    """Every folder under the scanned trees that holds code, with its source files."""
    for tree in TREES:
        for folder, dirs, files in os.walk(os.path.join(root, tree)):
            dirs.sort()
            rel = os.path.relpath(folder, root)
            code = [f for f in files if f.endswith(CODE_SUFFIXES) or f == "CMakeLists.txt"]
            if code:
                yield rel, sorted(os.path.join(rel, f) for f in files if f.endswith(SOURCE_SUFFIXES))


def show_layer(row):
    if row.test:
        return TEST_LAYER if row.layer == 1 else f"{TEST_LAYER}:{row.layer}"
    return "-" if row.layer is None else str(row.layer)


def is_test(source):
    name = os.path.basename(source)
    return any(fnmatch.fnmatchcase(name, p) for p in TEST_FILES)


def check_includes(root, table):
    offences = []
    for folder, sources in walk(root):
        if not table.places(folder):
            offences.append(f"{folder}: folder is not in {TABLE}")
            continue
        for source in sources:
            mine = table.row_of(source)
            if mine is None:
                offences.append(f"{source}: file is not in {TABLE}")
                continue
            if mine.layer is None:
                continue
            with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for n, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                include = m.group(1)
                target = resolve(root, source, include)
                if target is None:
                    continue
                theirs = table.row_of(target)
                fault = None
                if theirs is None:
                    fault = f"{os.path.dirname(target)} is not in {TABLE}"
                elif theirs is mine:
                    continue
                elif theirs.test and not (mine.test or is_test(source)):
                    fault = f"{theirs.path} is test support, for tests only"
                elif theirs.layer is None or theirs.layer > mine.layer:
                    fault = (f"{theirs.path} is layer {show_layer(theirs)}, "
                             f"{mine.path} layer {show_layer(mine)}")
                elif mine.component and theirs.component and mine.component != theirs.component:
                    fault = (f"{theirs.path} belongs to component {theirs.component}, "
                             f"{mine.path} to {mine.component}")
                if fault is None:
                    continue
                allowed = [a for a in table.allows
                           if a.include == include and a.where in (source, folder)]
                for a in allowed:
                    a.used = True
                if not allowed:
                    offences.append(f'{source}:{n}: #include "{include}": {fault}')
    return offences


def check_rows(root, table):
    offences = []
    for r in table.rows:
        path = r.path if r.layer is None else r.folder
        if not os.path.exists(os.path.join(root, path)):
            offences.append(f"{TABLE}:{r.line}: {path} does not exist")
    for a in table.allows:
        if not a.used:
            offences.append(f'{TABLE}:{a.line}: "{a.include}" from {a.where} is allowed but not '
                            "included any more")
    return offences


def readme_table(table):
    groups = []
    for r in table.rows:
        if r.text == '"' and groups:
            groups[-1].append(r)
        else:
            groups.append([r])
    out = ["| layer | folder | what it holds |", "|---|---|---|"]
    for g in groups:
        folders = ", ".join(f"`{r.shown()}`" for r in g)
        out.append(f"| {show_layer(g[0])} | {folders} | {g[0].text} |")
    return out


def readme_span(lines):
    """The first and one-past-last line of the table under "## Layout", or None."""
    try:
        start = lines.index("## Layout")
    except ValueError:
        return None
    i = start + 1
    while i < len(lines) and not lines[i].startswith("|"):
        if lines[i].startswith("## "):
            return None
        i += 1
    j = i
    while j < len(lines) and lines[j].startswith("|"):
        j += 1
    return (i, j) if j > i else None


def check_readme(root, table):
    with open(os.path.join(root, README), encoding="utf-8") as f:
        lines = f.read().splitlines()
    span = readme_span(lines)
    if span is None:
        return [f"{README}: no table under \"## Layout\""]
    have, want = lines[span[0]:span[1]], readme_table(table)
    if have == want:
        return []
    diff = difflib.unified_diff(have, want, f"{README} (now)", f"{README} (from {TABLE})",
                                lineterm="", n=0)
    return [f"{README}:{span[0] + 1}: the Layout table is not the one {TABLE} gives; "
            "run tools/layercheck/layercheck.py --write-readme"] + ["  " + d for d in diff]


def write_readme(root, table):
    path = os.path.join(root, README)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    span = readme_span(lines)
    if span is None:
        raise SystemExit(f"{README}: no table under \"## Layout\"")
    lines[span[0]:span[1]] = readme_table(table)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def load(root):
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        return read_table(f.read())


def check(root):
    table = load(root)
    if table.errors:
        return table.errors
    return check_includes(root, table) + check_rows(root, table) + check_readme(root, table)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--readme", action="store_true", help="print the README Layout table")
    mode.add_argument("--write-readme", action="store_true", help="write it into README.md")
    args = p.parse_args(argv)
    root = os.path.abspath(args.root)
    if args.readme or args.write_readme:
        table = load(root)
        if table.errors:
            print("\n".join(table.errors), file=sys.stderr)
            return 1
        if args.readme:
            print("\n".join(readme_table(table)))
        else:
            write_readme(root, table)
        return 0
    offences = check(root)
    if offences:
        print("\n".join(offences))
        print(f"layercheck: {len([o for o in offences if not o.startswith('  ')])} offence(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
