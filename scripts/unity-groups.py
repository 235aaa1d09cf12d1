#!/usr/bin/env python3
"""Groups the sources of a library into unity batches whose files cannot see
each other's file-local functions.

A unity batch compiles several source files as one translation unit. Their
anonymous namespaces and static functions then share one scope, and the
headers one file includes become visible to the files after it. Where two
files of a batch hold a helper of the same name (`refuse`, `fail`, ...) with
different parameters, a call can silently resolve to the other file's helper;
where one file's helper shares its name with a function another file of the
batch declares or uses, a call can resolve differently than in the file alone.
So a file joins a batch only when none of the functions it defines locally is
named anywhere in the other files of the batch or in the project headers they
bring in, and the same holds the other way round. Files that define macros or
open a namespace with a using-directive (other than for constants) stay alone:
both would reach into the files after them.

    unity-groups.py write <root> <out.cmake> <library>=<list file>...
        writes the batches as CMake source lists
    unity-groups.py check <root> <groups.cmake> <library>=<list file>...
        fails (exit 1) when a committed batch no longer holds: a file of it
        changed so that it meets another's local names, or it turned unsafe

A list file names the library's candidate sources (absolute paths), one a line.
The batches hold paths relative to <root>, a batch's files separated by |.
"""
import os
import re
import sys

BATCH_SIZE = 8
INCLUDE_ROOTS = ("backend/src", "packages/phonetic_core/src", "desktop/src")
# Namespaces of constants only: a using-directive of one reaches no function.
CONSTANT_NAMESPACES = {"http_status", "std::literals", "std::chrono_literals", "std::string_literals",
                       "std::string_view_literals", "std::literals::chrono_literals"}
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert", "alignof", "noexcept",
            "operator", "catch", "throw", "new", "delete", "alignas", "typeid", "requires", "void", "bool", "char",
            "int", "long", "short", "unsigned", "signed", "float", "double", "auto", "const", "constexpr", "static",
            "inline", "extern", "default", "final", "override", "volatile", "mutable", "thread_local", "namespace"}


def strip(src):
    src = re.sub(r"/\*.*?\*/", " ", src, flags=re.S)
    src = re.sub(r'R"([^(\s]*)\((.*?)\)\1"', '""', src, flags=re.S)
    src = re.sub(r'"(\\.|[^"\\\n])*"', '""', src)
    src = re.sub(r"'(\\.|[^'\\\n])*'", "''", src)
    src = re.sub(r"//[^\n]*", " ", src)
    return src


def top_level(body):
    """The text of `body` outside any braces."""
    out, depth = [], 0
    for ch in body:
        if ch == "{":
            if depth == 0:
                out.append(" ; ")
            depth += 1
        elif ch == "}":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def local_functions(src):
    """Names of the functions a file defines in anonymous namespaces or as static."""
    s = strip(src)
    names = set()
    for m in re.finditer(r"\bnamespace\s*\{", s):
        i, depth = m.end(), 1
        while depth and i < len(s):
            if s[i] == "{":
                depth += 1
            elif s[i] == "}":
                depth -= 1
            i += 1
        flat = top_level(s[m.end():i - 1])
        for f in re.finditer(r"([A-Za-z_]\w*)\s*(?:<[^;(){}]*>)?\s*\(", flat):
            if f.group(1) not in KEYWORDS:
                names.add(f.group(1))
    for f in re.finditer(r"^\s*static\s+[^;{}()=]*?\b([A-Za-z_]\w*)\s*\(", top_level(s), flags=re.M):
        if f.group(1) not in KEYWORDS:
            names.add(f.group(1))
    return names


def using_declarations(src):
    """Names a file brings into its namespaces with using-declarations."""
    flat = top_level_namespaces(strip(src))
    return {m.group(1) for m in re.finditer(r"\busing\s+(?!namespace\b)[\w:]*::(\w+)\s*;", flat)}


def unsafe(src):
    s = strip(src)
    reasons = ["defines " + m.group(1) for m in re.finditer(r"^\s*#\s*define\s+(\w+)", s, flags=re.M)]
    reasons += ["pragma " + m.group(1) for m in re.finditer(r"^\s*#\s*pragma\s+(GCC\s+(?:optimize|target|push_options)\w*)", s, flags=re.M)]
    flat = top_level_namespaces(s)
    for m in re.finditer(r"\busing\s+namespace\s+([\w:]+)\s*;", flat):
        if m.group(1) not in CONSTANT_NAMESPACES:
            reasons.append("using namespace " + m.group(1))
    return reasons


def top_level_namespaces(s):
    """The text outside function and class bodies: namespace braces are kept
    open, every other brace pair is dropped."""
    out, stack, i = [], [], 0
    for m in re.finditer(r"[{}]", s):
        j = m.start()
        if not stack or all(stack):
            out.append(s[i:j])
        if s[j] == "{":
            head = s[max(0, j - 200):j]
            stack.append(bool(re.search(r"\bnamespace(\s+[\w:]+)?\s*$", head)))
        elif stack:
            stack.pop()
        i = j + 1
    if not stack or all(stack):
        out.append(s[i:])
    return " ".join(out)


class Tree:
    def __init__(self, root):
        self.root = root
        self.text_cache, self.token_cache, self.include_cache = {}, {}, {}
        self.function_cache, self.known_cache = {}, {}

    def text(self, path):
        if path not in self.text_cache:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.text_cache[path] = f.read()
        return self.text_cache[path]

    def tokens(self, path):
        if path not in self.token_cache:
            self.token_cache[path] = set(re.findall(r"[A-Za-z_]\w*", strip(self.text(path))))
        return self.token_cache[path]

    def includes(self, path):
        """The project headers `path` brings in, directly or through others."""
        if path in self.include_cache:
            return self.include_cache[path]
        self.include_cache[path] = set()
        found = set()
        for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', self.text(path), flags=re.M):
            for base in [os.path.dirname(path)] + [os.path.join(self.root, r) for r in INCLUDE_ROOTS]:
                candidate = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(candidate):
                    found.add(candidate)
                    found |= self.includes(candidate)
                    break
        self.include_cache[path] = found
        return found

    def functions(self, path):
        """Names `path` declares or defines at namespace scope (class members
        left out): functions, variables and constants, classes, enumerators,
        names brought in by using-declarations; its file-local ones included.
        Aliases are left out: an alias declared twice for the same type is
        allowed, and one for another type fails to compile."""
        if path not in self.function_cache:
            s = strip(self.text(path))
            flat = top_level_namespaces(s)
            flat = re.sub(r"\bnamespace\s+\w+\s*=[^;]*;", ";", flat)
            flat = re.sub(r"\busing\s+\w+\s*=[^;]*;", ";", flat)
            flat = re.sub(r"\busing\s+namespace\s+[\w:]+\s*;", ";", flat)
            names = {m.group(1) for m in re.finditer(r"(?<![\w:.>])([A-Za-z_]\w*)\s*(?:<[^;(){}]*>)?\s*\(", flat)}
            names |= {m.group(1) for m in re.finditer(r"\busing\s+(?!namespace\b)[\w:]*::(\w+)\s*;", flat)}
            names |= {m.group(1) for m in re.finditer(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", flat)}
            # Variables: the name before an initializer, an array bound or the end.
            for statement in flat.split(";"):
                statement = re.sub(r"<[^<>;]*>", " ", statement)
                m = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?:=.*)?$", statement.strip(), flags=re.S)
                if m and len(re.findall(r"[A-Za-z_]\w*", statement.split("=")[0])) >= 2:
                    names.add(m.group(1))
            for m in re.finditer(r"\benum\s+(?!class\b|struct\b)\w*\s*(?::\s*[\w:]+)?\s*\{([^}]*)\}", s):
                names |= set(re.findall(r"(?:^|,)\s*([A-Za-z_]\w*)", m.group(1)))
            names -= KEYWORDS
            self.function_cache[path] = names | local_functions(self.text(path))
        return self.function_cache[path]

    def brought(self, a, b):
        """What `a` brings into a batch that `b` would not see alone: what `a`
        itself declares beyond its headers, and what the project headers it
        includes (and `b` does not) declare."""
        own_headers = self.includes(a)
        declared = set()
        for header in own_headers:
            declared |= self.functions(header)
        # A definition of a function its own header declares brings nothing
        # new; file-local helpers and using-declarations always do, since
        # they live in another scope than the header's declaration.
        names = (self.functions(a) - declared) | local_functions(self.text(a)) | using_declarations(self.text(a))
        for header in own_headers - self.includes(b) - {b}:
            names |= self.functions(header)
        return names

    def known(self, path):
        """The functions visible in `path` alone: its own and its project headers'."""
        if path not in self.known_cache:
            names = set(self.functions(path))
            for header in self.includes(path):
                names |= self.functions(header)
            self.known_cache[path] = names
        return self.known_cache[path]

    def meets(self, a, b):
        """Whether a name that `a` brings into a batch is one `b` knows and
        uses, so that `b` could fail to compile, or resolve a call to another
        function, beside `a`."""
        return bool(self.brought(a, b) & self.known(b) & self.tokens(b))

    def compatible(self, a, b):
        return not self.meets(a, b) and not self.meets(b, a)

def group(tree, sources):
    """First-fit batches of at most BATCH_SIZE mutually compatible files, in
    source order; unsafe files and files that fit nowhere are left out."""
    batches = []
    for path in sources:
        if unsafe(tree.text(path)):
            continue
        for batch in batches:
            if len(batch) < BATCH_SIZE and all(tree.compatible(path, other) for other in batch):
                batch.append(path)
                break
        else:
            batches.append([path])
    return [b for b in batches if len(b) > 1]


def read_lists(args):
    libraries = []
    for arg in args:
        name, _, list_file = arg.partition("=")
        with open(list_file, encoding="utf-8") as f:
            libraries.append((name, [line.strip() for line in f if line.strip()]))
    return libraries


def write(root, out, libraries):
    tree = Tree(root)
    lines = ["# Unity batches of the orchestration libraries, written by",
             "# scripts/unity-groups.py (see cmake/ZavUnityBuild.cmake); the test",
             "# unity_groups checks that they still hold.", ""]
    for name, sources in libraries:
        batches = group(tree, sources)
        lines.append(f"set(ZAV_UNITY_GROUPS_{name}")
        for batch in batches:
            rel = [os.path.relpath(p, root) for p in batch]
            lines.append('    "' + "|".join(rel) + '"')
        lines.append(")")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def parse_groups(path):
    groups, name = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"set\(ZAV_UNITY_GROUPS_(\w+)", line)
            if m:
                name = m.group(1)
                groups[name] = []
            elif name and line.strip().startswith('"'):
                groups[name].append(line.strip().strip('"').split("|"))
    return groups


def check(root, groups_file, libraries):
    tree = Tree(root)
    groups = parse_groups(groups_file)
    failures = []
    for name, sources in libraries:
        candidates = set(sources)
        for batch in groups.get(name, []):
            paths = [os.path.join(root, p) for p in batch]
            for p in paths:
                if not os.path.isfile(p):
                    continue
                if p not in candidates:
                    failures.append(f"{name}: {os.path.relpath(p, root)} is batched but must compile alone "
                                    "(compile settings of its own, or named to stay alone)")
                reasons = unsafe(tree.text(p))
                if reasons:
                    failures.append(f"{name}: {os.path.relpath(p, root)} is batched but {', '.join(reasons)}")
            present = [p for p in paths if os.path.isfile(p)]
            for i, a in enumerate(present):
                for b in present[i + 1:]:
                    if not tree.compatible(a, b):
                        failures.append(f"{name}: {os.path.relpath(a, root)} and {os.path.relpath(b, root)} "
                                        "share a batch but meet each other's local functions")
    for failure in failures:
        print(failure)
    if failures:
        print("Rewrite the batches: python3 scripts/unity-groups.py write (see cmake/ZavUnityBuild.cmake)")
    return 1 if failures else 0


def main(argv):
    if len(argv) < 4 or argv[1] not in ("write", "check"):
        print(__doc__)
        return 2
    root = os.path.abspath(argv[2])
    libraries = read_lists(argv[4:])
    if argv[1] == "write":
        write(root, argv[3], libraries)
        return 0
    return check(root, argv[3], libraries)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
