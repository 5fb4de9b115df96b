#!/usr/bin/env python3
"""Checks that the tree's dependencies go one way: every quoted #include of
a .h/.c/.cpp file and every target_link_libraries edge between our CMake
targets, against the table of layers in scripts/layers.txt.

  scripts/layers.py [--table FILE] [ROOT]

A file belongs to the layer whose folder pattern matches it most closely
(the deepest pattern); a folder no layer names is a fault. A layer may
include itself and what it lists, and what those list in turn. Files under
a tests/, bench/ or fuzz/ folder may also include the layers the table
marks "tests-only" (the shared test kits); nothing else may. Every include
is written from the root. Prints each fault as
"file:line: <layer> may not include <layer> (<header>)" and exits 1 on any.
"""
import fnmatch
import os
import re
import sys

SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
TEST_FOLDERS = {"tests", "bench", "fuzz"}
SKIP = {"build", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Table:
    def __init__(self, path):
        self.patterns = []  # (pattern, layer)
        self.allowed = {}
        self.tests_only = set()
        self.order = []
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                parts = [p.strip() for p in line.split("|")]
                if len(parts) != 3:
                    raise SystemExit(f"{path}:{number}: want 'layer | folders | may include'")
                name, folders, uses = parts
                if name.endswith("*"):
                    name = name[:-1]
                    self.tests_only.add(name)
                self.order.append(name)
                self.allowed[name] = set(uses.split()) - {"-"}
                for folder in folders.split():
                    self.patterns.append((folder.rstrip("/"), name))
        for name, uses in self.allowed.items():
            for use in uses:
                if use not in self.allowed:
                    raise SystemExit(f"{path}: layer {name} lists unknown layer {use}")
        self.reach = {name: self._closure(name) for name in self.allowed}

    def _closure(self, name):
        seen, todo = {name}, [name]
        while todo:
            for use in self.allowed[todo.pop()]:
                if use not in seen:
                    seen.add(use)
                    todo.append(use)
        return seen

    def layer(self, path):
        """The layer of a file (or folder) path from the root, or None."""
        best, best_rank = None, None
        for pattern, name in self.patterns:
            # The deepest pattern wins; among as deep, the one with fewer wildcards.
            rank = (pattern.count("/"), -pattern.count("*"))
            if match(pattern, path) and (best_rank is None or rank > best_rank):
                best, best_rank = name, rank
        return best

    def may(self, user, used, in_tests):
        if used in self.reach[user]:
            return True
        return in_tests and any(used in self.reach[kit] for kit in self.tests_only)


def match(pattern, path):
    """A folder pattern (fnmatch, '*' within one name) matches the files
    under it; a pattern naming a file matches that file."""
    if fnmatch.fnmatchcase(path, pattern):
        return True
    parts = path.split("/")
    for n in range(1, len(parts)):
        if fnmatch.fnmatchcase("/".join(parts[:n]), pattern):
            return True
    return False


def in_tests(path):
    return any(p in TEST_FOLDERS for p in path.split("/")[:-1])


def walk(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        dirs[:] = sorted(d for d in dirs if not (rel == "." and d in SKIP) and not d.startswith("."))
        for f in sorted(files):
            yield ("" if rel == "." else rel + "/") + f


def check_includes(root, table, files, faults):
    tree = set(files)
    for path in files:
        if not path.endswith(SOURCES):
            continue
        user = table.layer(path)
        if user is None:
            continue  # its folder is reported once
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = m.group(1)
                if header not in tree:
                    near = os.path.normpath(os.path.join(os.path.dirname(path), header))
                    if near.replace(os.sep, "/") in tree:
                        faults.append(f"{path}:{number}: not written from the root ({header})")
                    continue  # generated in the build tree, or not ours
                used = table.layer(header)
                if used is None:
                    faults.append(f"{path}:{number}: {header} is in no layer")
                elif not table.may(user, used, in_tests(path)):
                    faults.append(f"{path}:{number}: {user} may not include {used} ({header})")


CALL = re.compile(r"\b(add_library|add_executable|velmora_plugin|velmora_tests|velmora_fuzzers|"
                  r"velmora_benchmarks|target_link_libraries)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "MODULE", "OBJECT",
            "EXCLUDE_FROM_ALL", "SOURCES", "EXPORTS", "IMPORTED", "ALIAS"}


def cmake_files(files):
    return [f for f in files if f.endswith("CMakeLists.txt") or f.endswith(".cmake")]


def owning_dir(path, lists):
    """The folder of the CMakeLists.txt nearest above path (CMAKE_CURRENT_SOURCE_DIR)."""
    folder = os.path.dirname(path)
    while folder and folder + "/CMakeLists.txt" not in lists:
        folder = os.path.dirname(folder)
    return folder


def expand(word, path, lists):
    here = owning_dir(path, lists)
    for var, value in (("${CMAKE_CURRENT_SOURCE_DIR}", here),
                       ("${CMAKE_CURRENT_LIST_DIR}", os.path.dirname(path)),
                       ("${PROJECT_SOURCE_DIR}", ""), ("${VELMORA_SOURCE}", "")):
        word = word.replace(var, value)
    return word.strip("/")


def check_targets(root, table, files, faults):
    lists = set(f for f in files if f.endswith("CMakeLists.txt"))
    by_stem = {}
    for f in files:
        if f.endswith(SOURCES):
            by_stem.setdefault(os.path.splitext(os.path.basename(f))[0], f)
    defined = {}  # target -> (folder path used for its layer)
    edges = []    # (cmake file, line, user target or folder, used targets)
    for path in cmake_files(files):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in CALL.finditer(text):
            number = text.count("\n", 0, m.start()) + 1
            words = m.group(2).split()
            if not words:
                continue
            kind = m.group(1)
            if kind in ("velmora_tests", "velmora_fuzzers", "velmora_benchmarks"):
                folder = expand(words[0], path, lists)
                edges.append((path, number, ("folder", folder + "/x_test.cpp"), words[1:]))
            elif kind == "target_link_libraries":
                edges.append((path, number, ("target", words[0]), words[1:]))
            else:
                name = words[0]
                srcs = [expand(w, path, lists) for w in words[1:] if w not in KEYWORDS]
                srcs = [s for s in srcs if s.endswith(SOURCES) and "$" not in s]
                defined.setdefault(name, srcs[0] if srcs else owning_dir(path, lists) + "/CMakeLists.txt")
                if kind == "velmora_plugin":
                    edges.append((path, number, ("target", name), ["velmora_plugin_client", "tovu"]))

    def target_path(name):
        if name in defined:
            return defined[name]
        stem = name[:-len("_replay")] if name.endswith("_replay") else name
        return by_stem.get(stem)

    for path, number, (what, user), used in edges:
        if what == "target":
            if "$" in user:
                continue
            upath = target_path(user)
        else:
            upath = user
        if upath is None:
            continue
        ulayer = table.layer(upath)
        if ulayer is None:
            faults.append(f"{path}:{number}: target {user} is in no layer")
            continue
        for lib in used:
            if lib in KEYWORDS or lib not in defined:
                continue  # a system library or an imported target
            llayer = table.layer(defined[lib])
            if llayer is None:
                faults.append(f"{path}:{number}: target {lib} is in no layer")
            elif not table.may(ulayer, llayer, in_tests(upath)):
                faults.append(f"{path}:{number}: {ulayer} may not include {llayer} "
                              f"(target {user} links {lib})")


def check_folders(table, files, faults):
    folders = sorted({os.path.dirname(f) for f in files if f.endswith(SOURCES)})
    for folder in folders:
        if table.layer(folder + "/x.cpp") is None:
            faults.append(f"{folder}/: in no layer (add it to the table)")


def main(argv):
    args = list(argv)
    table_path = None
    if "--table" in args:
        i = args.index("--table")
        table_path = args[i + 1]
        del args[i:i + 2]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    table = Table(table_path or os.path.join(root, "scripts", "layers.txt"))
    files = list(walk(root))
    faults = []
    check_folders(table, files, faults)
    check_includes(root, table, files, faults)
    check_targets(root, table, files, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} against the layers of {os.path.relpath(table_path or 'scripts/layers.txt')}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
