#!/usr/bin/env python3
"""Splits the sources of one program or library into units compiled together (cmake/torvane.cmake).

  units.py [--lib | --spaces] <files per unit> <file>...

Prints one unit a line, its files separated by ';'. Files join a unit only when no name one
declares at file scope (types, functions, constants, aliases, macros) is declared by another too
(an alias may be declared by both as the same line), no type, macro or variable of one is a word
of another, and no function of one is called unqualified by another: in one unit, the other
file's call could take it as an overload, or its name stand for another's, and still compile.
A function name that another file uses otherwise (a member, a local) is no clash. A using-declaration
(`using ns::name;`) is no clash with a file that names `name` through the same using-declaration
or through `using namespace ns;`.

--strict: as for library sources, any file-scope name of one that is a word of another clashes.

--spaces (test files with meta-objects of their own): a file joins a unit only when it has every
`using namespace` (other than of literals) of the files before it, which reach it.

--lib (library sources): a member defined out of its class (`Type::name(`) is no file-scope name.
A file that defines or undefines macros or sets pragmas (they would reach the headers and files
after it) or declares meta-objects of its own (moc runs over it) is a unit alone, and a
`using namespace` other than of literals joins only files that have it too.
"""
import re
import sys

DECL = [
    re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)"),
    re.compile(r"^#\s*define\s+(\w+)"),
]
# Aliases may be declared again as they stand: the same line in two files is no clash.
ALIAS = [
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^namespace\s+(\w+)\s*="),
]
USING_DECL = re.compile(r"^using\s+(?:typename\s+)?((?:::)?[\w:]*)::(\w+)\s*;")
# A declaration of a function or variable starting at the first column: its name is the word
# before "(", "=", "{", "[" or ";".
VALUE = re.compile(r"^(?!(?:namespace|using|return|template|typedef|class|struct|union|enum|extern\s+\"C\")\b)[A-Za-z_][\w:<>,\s\*&]*?[\s\*&:](\w+)\s*(?:\(|=|\{|\[|;)")
SKIP = re.compile(r"^(?:TEST|TEST_F|TEST_P|TYPED_TEST|INSTANTIATE_|#|}|//|/\*|\*)")
USING_NS = re.compile(r"^\s*using\s+namespace\s+([\w:]+)\s*;")
# What keeps a library source in a unit of its own.
ALONE = re.compile(r"^#\s*(?:define|undef|pragma(?!\s+once))\b|Q_OBJECT|Q_GADGET|Q_NAMESPACE|\.moc\"", re.M)
LITERALS = re.compile(r"(?:^|::)\w*literals$")
WORD = re.compile(r"[A-Za-z_]\w*")


RAW = re.compile(r'R"([^()\\\s]{0,16})\((?:.|\n)*?\)\1"')
# An unqualified call (or template argument list) of a name: not after ".", "->" or "::".
CALL = re.compile(r"(?<![\w.:>])([A-Za-z_]\w*)\s*[(<]")


def scan(path, lib):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # What a raw string holds (scripts, documents) declares and names nothing.
    text = RAW.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    names, aliases, used, spaces = set(), {}, {}, set()
    # Of the names: types and macros, and those declared as values (functions, variables).
    types, funcs, values = set(), set(), set()
    for line in text.splitlines():
        m = USING_NS.match(line)
        if m:
            spaces.add(m.group(1).lstrip(":"))
            continue
        m = USING_DECL.match(line)
        if m:
            used.setdefault(m.group(2), set()).add(m.group(1).lstrip(":"))
            continue
        alias = [m.group(1) for m in (a.match(line) for a in ALIAS) if m]
        if alias:
            aliases.setdefault(alias[0], set()).add(" ".join(line.split()))
            continue
        for d in DECL:
            m = d.match(line)
            if m:
                names.add(m.group(1))
                types.add(m.group(1))
        if line[:1].isalpha() and not SKIP.match(line):
            m = VALUE.match(line)
            if m and not (lib and line[: m.start(1)].endswith("::")):
                names.add(m.group(1))
                rest = line[m.end(1):].lstrip()
                # "name(" declares a function; a line ending in ");" may also be a variable
                # built with parentheses, and is taken as both.
                if rest.startswith("("):
                    funcs.add(m.group(1))
                if not rest.startswith("(") or line.rstrip().endswith(");"):
                    values.add(m.group(1))
    alone = lib and ALONE.search(text) is not None
    words = set(WORD.findall(text))
    calls = set(CALL.findall(text))
    return names, aliases, (used, spaces), words, alone, (types, funcs, values, calls)


def same_space(a, b, strict, subset=False):
    """Whether the namespaces a (of a using-declaration) are those of b (subset: among them)."""
    if strict:
        return a <= b if subset else a == b

    def match(x, y):
        return x == y or x.endswith("::" + y) or y.endswith("::" + x)

    return all(any(match(x, y) for y in b) for x in a) and (subset or all(any(match(y, x) for x in a) for y in b))


def main():
    args = sys.argv[1:]
    lib = args[:1] == ["--lib"]
    spaces = args[:1] == ["--spaces"]
    if lib or spaces:
        args = args[1:]
    strict = lib or args[:1] == ["--strict"]
    if args[:1] == ["--strict"]:
        args = args[1:]
    size = int(args[0])
    files = args[1:]
    info = {f: scan(f, lib) for f in files}

    def clash(a, b):
        na, aa, ua, wa, alone_a, ka = info[a]
        nb, ab, ub, wb, alone_b, kb = info[b]
        if alone_a or alone_b or na & nb:
            return True
        if strict and (na & wb or nb & wa):
            return True
        for (types, funcs, values, _), (_, _, _, calls), words in ((ka, kb, wb), (kb, ka, wa)):
            if (types | values) & words or funcs & calls:
                return True
        if lib:
            # A using-directive reaches the files after it.
            da = {n for n in ua[1] if not LITERALS.search(n)}
            db = {n for n in ub[1] if not LITERALS.search(n)}
            if da != db:
                return True
        # A name brought in by a using-declaration must mean the same in the other file: the
        # same qualification (one may name the namespace relative to where it stands), or, for a
        # name the other calls unqualified, a namespace it uses. Strict: any use.
        for (used, _), (other, spaces), words, calls in ((ua, ub, wb, kb[3]), (ub, ua, wa, ka[3])):
            for name, quals in used.items():
                if name not in words:
                    continue
                if name in other:
                    if not same_space(other[name], quals, strict):
                        return True
                elif (strict or name in calls) and not same_space(quals, spaces, strict, subset=True):
                    return True
        # An alias clashes unless both files declare it the same way, or the other never names it.
        for x, y, wy in ((aa, ab, wb), (ab, aa, wa)):
            for name, lines in x.items():
                if name in wy and y.get(name) != lines:
                    return True
        return False

    def directives(f):
        return {n for n in info[f][2][1] if not LITERALS.search(n)}

    def reached(f, u):
        return not spaces or all(directives(g) <= directives(f) for g in u)

    if spaces:
        # Files with fewer directives first: those with more may follow them.
        files = sorted(files, key=lambda f: len(directives(f)))
    units = []
    for f in files:
        for u in units:
            if len(u) < size and reached(f, u) and not any(clash(f, g) for g in u):
                u.append(f)
                break
        else:
            units.append([f])
    for u in units:
        print(";".join(u))


main()
