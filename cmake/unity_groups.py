#!/usr/bin/env python3
"""Splits a library's source files into batches that can share one translation unit.

Usage: unity_groups.py BATCH_SIZE FILE...   Prints one line per file, "<batch number> <file>", or "alone <file>".
       unity_groups.py --check CHOSEN TARGET BATCH_SIZE FILE...   Fails, asking for a new configure, when the
       batches the files call for now differ from those in the file CHOSEN (what the configure chose).

Files of one batch are compiled as one translation unit, so what one file declares at file scope with internal
linkage or no linkage (anonymous-namespace and `static` helpers, const and constexpr variables, type and
namespace aliases, using-declarations, macros) becomes visible to the files after it. Two helpers of one name
then clash at best; at worst one file's call silently finds the other file's helper, or an overload of it. So two
files share a batch only when neither uses, as an unqualified name, anything the other declares that way. A file
with a file-scope `using namespace` (other than a literals namespace) changes every later lookup: it stays alone.

The reading is lexical and errs on the side of keeping files apart: any identifier that is not written after `.`,
`->` or `::` counts as a use.
"""
import re
import sys

TOKEN = re.compile(
    r"""(?P<raw>R"(?P<delim>[^()\\ ]{0,16})\((?:.|\n)*?\)(?P=delim)")"""
    r"""|(?P<str>"(?:\\.|[^"\\\n])*")"""
    r"""|(?P<chr>'(?:\\.|[^'\\\n])+')"""
    r"""|(?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)"""
    r"""|(?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)"""
    r"""|(?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)"""
    r"""|(?P<id>[A-Za-z_]\w*)"""
    r"""|(?P<punct>::|->|\S)""",
    re.MULTILINE,
)
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)")
TYPE_KEYS = {"struct", "class", "union", "enum"}


def tokens(text):
    """Yields (kind, value) for identifiers and punctuation; strings, numbers and comments become a literal."""
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("comment",):
            continue
        if kind == "pp":
            define = DEFINE.match(m.group(0))
            yield ("define", define.group(1) if define else "")
            continue
        if kind in ("raw", "str", "chr", "num"):
            yield ("lit", "")
            continue
        if kind == "delim":
            continue
        yield (kind, m.group(0))


def declared_name(head):
    """The unqualified name a namespace-scope declaration introduces, with whether it stays in this file."""
    words = strip_attributes([v for _, v in head])
    if not words:
        return None, False
    # Template heads: skip `template <...>`.
    while words and words[0] == "template":
        depth, i = 0, 1
        while i < len(words):
            if words[i] == "<":
                depth += 1
            elif words[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        words = words[i + 1:]
    if not words:
        return None, False
    if words[0] == "using":
        if len(words) > 1 and words[1] == "namespace":
            return ("using namespace", "".join(words[2:])), True
        if "=" in words:
            return words[words.index("=") - 1], True
        return words[-1], True  # using a::b::name
    if words[0] == "namespace" and "=" in words:
        return words[words.index("=") - 1], True
    if words[0] in TYPE_KEYS or (words[0] in ("typedef",)):
        if words[0] == "typedef":
            return words[-1], True
        return None, False  # types: a clash between two files is an error, never a silent change
    if "operator" in words:
        return None, False
    # A function or variable: the last identifier before its parameters or initialiser.
    stop, angle = len(words), 0
    for i, w in enumerate(words):
        if w == "<":
            angle += 1
        elif w == ">" and angle:
            angle -= 1
        elif angle == 0 and w in ("(", "=", "[", "{", ";", ":"):
            stop = i
            break
    name_at = None
    for i in range(stop - 1, -1, -1):
        if re.match(r"[A-Za-z_]\w*$", words[i]):
            name_at = i
            break
    if name_at is None or (name_at > 0 and words[name_at - 1] == "::"):
        return None, False  # a qualified definition: a member, or an entity declared elsewhere
    name = words[name_at]
    is_function = stop < len(words) and words[stop] == "("
    internal = "static" in words[:name_at] or (
        not is_function and ("constexpr" in words[:name_at] or "const" in words[:name_at])
        and "extern" not in words[:name_at] and "inline" not in words[:name_at])
    return name, internal


def strip_attributes(words):
    """Drops `[[...]]` attributes, which may stand before a declaration."""
    out, i = [], 0
    while i < len(words):
        if words[i] == "[" and i + 1 < len(words) and words[i + 1] == "[":
            depth = 0
            while i < len(words):
                depth += {"[": 1, "]": -1}.get(words[i], 0)
                i += 1
                if depth == 0:
                    break
            continue
        out.append(words[i])
        i += 1
    return out


def is_namespace_head(words):
    words = strip_attributes(words)
    if words[:1] == ["inline"]:
        words = words[1:]
    return bool(words) and words[0] == "namespace" and "=" not in words, len(words) == 1


def scan(path):
    """Returns (names declared for this file only, unqualified names used, whether it has `using namespace`)."""
    text = open(path, encoding="utf-8", errors="replace").read()
    declared, used, leaks = set(), set(), False
    toks = list(tokens(text))
    scopes = []  # "ns", "anon" or "other" per open brace
    head = []  # the tokens of the current namespace-scope declaration before its first brace
    statement_open = False
    prev = None
    for kind, value in toks:
        if kind == "define":
            if value:
                declared.add(value)
            continue
        if kind == "id" and prev not in (".", "->", "::"):
            used.add(value)
        at_namespace_scope = all(s != "other" for s in scopes)
        if at_namespace_scope:
            if value == "{" and kind == "punct":
                words = [v for _, v in head]
                is_namespace, anonymous = is_namespace_head(words)
                if is_namespace:
                    scopes.append("anon" if anonymous else "ns")
                    head, statement_open = [], False
                elif words[:1] == ["extern"] and len(words) <= 2:
                    scopes.append("ns")
                    head, statement_open = [], False
                else:
                    name, internal = declared_name(head)
                    record(name, internal or "anon" in scopes, declared)
                    if isinstance(name, tuple):
                        leaks = leaks or not name[1].endswith("literals")
                    scopes.append("other")
                    # A function's body ends its declaration; a class body or a braced initialiser goes on
                    # to the `;` after it.
                    words = strip_attributes(words)
                    body_of_function = "(" in words and "=" not in words and not (set(words) & TYPE_KEYS)
                    statement_open = "function" if body_of_function else True
            elif value == "}" and kind == "punct":
                if scopes:
                    scopes.pop()
                head, statement_open = [], False
            elif value == ";" and kind == "punct":
                if not statement_open:
                    name, internal = declared_name(head)
                    record(name, internal or "anon" in scopes, declared)
                    if isinstance(name, tuple):
                        leaks = leaks or not name[1].endswith("literals")
                head, statement_open = [], False
            elif not statement_open:
                head.append((kind, value))
        else:
            if value == "{" and kind == "punct":
                scopes.append("other")
            elif value == "}" and kind == "punct":
                scopes.pop()
                if all(s != "other" for s in scopes) and statement_open == "function":
                    head, statement_open = [], False
        prev = value
    return declared, used, leaks


def record(name, internal, declared):
    if name and not isinstance(name, tuple) and internal:
        declared.add(name)


def main():
    if sys.argv[1] == "--check":
        chosen, target = sys.argv[2], sys.argv[3]
        now = batches_of(int(sys.argv[4]), sys.argv[5:])
        if open(chosen).read() != now:
            print(f"{target}: a file-scope helper was added, renamed or removed since the last configure, so its "
                  f"files' batches must change: run cmake again on this build folder")
            sys.exit(1)
        return
    print(batches_of(int(sys.argv[1]), sys.argv[2:]), end="")


def batches_of(size, files):
    lines = []
    scanned = {f: scan(f) for f in files}
    batches = []  # lists of files
    for f in files:
        declared, used, leaks = scanned[f]
        if leaks:
            lines.append(f"alone {f}")
            continue
        for batch in batches:
            if len(batch) >= size:
                continue
            if all(not (declared & scanned[g][1]) and not (scanned[g][0] & used) for g in batch):
                batch.append(f)
                break
        else:
            batches.append([f])
    for number, batch in enumerate(batches):
        for f in batch:
            lines.append(f"{number} {f}")
    return "".join(line + "\n" for line in lines)


if __name__ == "__main__":
    main()
