#!/usr/bin/env python3
"""Checks the house style of every C and C++ file of the repository; exits 1 on any finding.

Four rules, each the same everywhere:
- the layout is the one .clang-format gives (clang-format --dry-run --Werror);
- every if, else, for, while and do has its body in braces;
- every atomic load, store and read-modify-write names its memory order;
- a room's sources include only the headers that its README's "May include:" line allows.

The "May include:" rule. A folder whose README.md has a paragraph that starts with "May include:"
is a room: the folder with its subfolders, except those that are rooms of their own and those
named "tests" (tests may reach deeper). In that paragraph, and only there, every word in
backquotes is a grant: a folder of the repository (`src/kernels`, `include/`) allows the headers
of that folder's room; a header (`SharedWait.h`, or a path from the root) allows that header.
Any other word in backquotes is a finding, so that the line stays readable by this check. Words
outside backquotes are prose for the reader (the standard library, libtiff): includes in angle
brackets name outside libraries and are not looked at. A room always may include its own
headers. Every quoted include (#include "X") of a room's source is resolved as the compiler
would find it in this repository: beside the source, else every header of the repository whose
path ends in X; each such header must be allowed. Only direct includes are checked; what a
public header includes in turn is that header's room's business.

Usage: check_style.py [FILE...]   (no files: every tracked .c, .cpp and .h file)
"""
import os
import re
import shutil
import subprocess
import sys

SOURCE_ENDINGS = (".c", ".cpp", ".h")
ATOMIC_CALL = re.compile(
    r"\.(load|store|exchange|fetch_add|fetch_sub|fetch_and|fetch_or|fetch_xor|"
    r"compare_exchange_weak|compare_exchange_strong)\s*\("
)


def repository_files(root, endings=SOURCE_ENDINGS):
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, folders, names in os.walk(root):
            folders[:] = [f for f in folders if not f.startswith((".", "build"))]
            listed += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(f for f in listed if f.endswith(endings) and os.path.isfile(os.path.join(root, f)))


def blank_out(text):
    """The text with comments, string and character literals and preprocessor lines replaced by
    spaces (line breaks kept), so that only code is left to look at."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('"' + "".join(ch if ch == "\n" else " " for ch in text[i + 1:end - 1]) + '"')
            i = end
            continue
        if c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


def line_of(text, index):
    return text.count("\n", 0, index) + 1


def skip_space(code, i):
    while i < len(code) and code[i].isspace():
        i += 1
    return i


def after_parentheses(code, i):
    """The index after the parenthesised group that starts at code[i] == '('; -1 when unbalanced."""
    depth = 0
    while i < len(code):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return -1


def unbraced_bodies(code):
    """Lines of if, else, for, while and do statements whose body is not a braced block."""
    found = []
    for match in re.finditer(r"\b(if|else|for|while|do)\b", code):
        word, i = match.group(1), match.end()
        if word in ("if", "for", "while"):
            i = skip_space(code, i)
            if word == "if" and code.startswith("constexpr", i):
                i = skip_space(code, i + len("constexpr"))
            if i >= len(code) or code[i] != "(":
                continue
            i = after_parentheses(code, i)
            if i < 0:
                continue
            i = skip_space(code, i)
            if word == "while" and i < len(code) and code[i] == ";":
                continue  # the end of a do ... while, whose do is looked at by itself
        else:
            i = skip_space(code, i)
            # "else if": the if is looked at by itself.
            if word == "else" and code.startswith("if", i) and not (code[i + 2 : i + 3].isalnum() or code[i + 2 : i + 3] == "_"):
                continue
        if i < len(code) and code[i] != "{":
            found.append((line_of(code, match.start()), f"the body of {word} is not in braces"))
    return found


PLAIN_TYPES = r"bool|char|short|int|long|unsigned|double|float|auto|std::size_t|size_t|std::u?int\d+_t"
ATOMIC_DECLARATION = re.compile(r"std::atomic(?:_ref)?\s*<[^;{}()]*?>\s+(\w+)\s*[;{=(]")


def implicit_memory_orders(code):
    """Lines of atomic member calls that do not name a memory order, and of the operators (++, --,
    =, +=, ...) on variables this file declares atomic, which always are sequentially consistent.
    Plain reads through the conversion to the value are not seen."""
    found = []
    for name in set(ATOMIC_DECLARATION.findall(code)):
        variable = re.escape(name)
        if re.search(rf"\b(?:{PLAIN_TYPES})\s+[*&]?{variable}\b", code):
            continue  # the name is a plain variable somewhere in the file too: not told apart
        operator = re.compile(
            rf"(?<![\w.>:])(?:(?:\+\+|--)\s*{variable}\b|{variable}\s*(?:\+\+|--|(?:[-+|&^]?=)(?!=)))"
        )
        for match in operator.finditer(code):
            declared = code.rfind("\n", 0, match.start()) + 1
            if ATOMIC_DECLARATION.search(code, declared, match.end() + 1):
                continue  # the declaration's own initialiser
            found.append((line_of(code, match.start()), f"operator on atomic {name} without a memory order"))
    for match in ATOMIC_CALL.finditer(code):
        start = match.end() - 1
        end = after_parentheses(code, start)
        arguments = code[start:end] if end > 0 else code[start:]
        # A memory order, or a parameter that carries one.
        if not re.search(r"memory_order|\border\b", arguments):
            found.append((line_of(code, match.start()), f"{match.group(1)} without a memory order"))
    return found


def clang_format_findings(root, files):
    tool = shutil.which("clang-format")
    if tool is None:
        return [("", 0, "clang-format is not installed (scripts/setup.sh installs it)")]
    found = []
    for start in range(0, len(files), 50):
        batch = files[start : start + 50]
        result = subprocess.run(
            [tool, "--dry-run", "--Werror", "--style=file"] + batch, cwd=root, capture_output=True, text=True
        )
        for text in result.stderr.splitlines():
            where = re.match(r"(.+?):(\d+):\d+: (?:error|warning): code should be clang-formatted", text)
            if where:
                found.append((where.group(1), int(where.group(2)), "not as clang-format lays it out"))
        if result.returncode != 0 and not any(f[0] in batch for f in found):
            found.append((" ".join(batch), 0, "clang-format failed: " + result.stderr.strip()))
    return found


MAY_INCLUDE = re.compile(r"^May include:")
QUOTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def may_include_paragraph(text):
    """(line, text) of the README's "May include:" paragraph (to the next blank line); None without one."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if MAY_INCLUDE.match(line):
            end = i
            while end < len(lines) and lines[end].strip():
                end += 1
            return i + 1, " ".join(lines[i:end])
    return None


def in_tests(path):
    return "tests" in path.split("/")[:-1]


def room_of(path, rooms):
    """The room (folder, "" for the root) a repository path belongs to: the deepest room folder
    above it; None when no room holds it or it lies in a tests folder."""
    if in_tests(path):
        return None
    folder = os.path.dirname(path)
    while True:
        if folder in rooms:
            return folder
        if not folder:
            return None
        folder = os.path.dirname(folder)


def include_findings(root, checked=None):
    """Findings (file, line, what) of the "May include:" rule over the repository at root: for
    the quoted includes of every room's sources (only those in checked, a set of repository
    paths, when given) and for the grants of every room's README."""
    readmes = [f for f in repository_files(root, ("README.md",)) if os.path.basename(f) == "README.md"]
    rooms = {}  # folder -> (README path, line, paragraph)
    for readme in readmes:
        with open(os.path.join(root, readme), encoding="utf-8", errors="replace") as source:
            found = may_include_paragraph(source.read())
        if found:
            rooms[os.path.dirname(readme)] = (readme, found[0], found[1])
    if not rooms:
        return []
    files = repository_files(root)
    headers = [f for f in files if f.endswith(".h")]
    header_rooms = {h: room_of(h, rooms) for h in headers}
    findings = []
    grants = {}  # room -> the headers it may include beyond its own
    for room, (readme, line, paragraph) in rooms.items():
        allowed = set()
        for word in re.findall(r"`([^`]+)`", paragraph):
            path = os.path.normpath(word)
            if word.endswith(".h"):
                named = [h for h in headers if h == path or h.endswith("/" + path)]
                if not named:
                    findings.append((readme, line, f"`{word}` names no header of the repository"))
                allowed.update(named)
            elif os.path.isdir(os.path.join(root, path)):
                # The folder's room: its headers, without those of rooms of their own below it.
                owner = room_of(os.path.join(path, "x"), rooms)
                allowed.update(h for h in headers if h.startswith(path + "/") and header_rooms[h] == owner)
            else:
                findings.append((readme, line, f"`{word}` in the May include line is neither a folder nor a header"))
        grants[room] = allowed
    for path in files:
        room = room_of(path, rooms)
        if room is None or (checked is not None and path not in checked):
            continue
        allowed = grants[room]
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for match in QUOTED_INCLUDE.finditer(text):
            name = os.path.normpath(match.group(1))
            beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
            candidates = [beside] if beside in header_rooms or os.path.isfile(os.path.join(root, beside)) else [
                h for h in headers if h == name or h.endswith("/" + name)]
            line = line_of(text, match.start())
            if not candidates:
                findings.append((path, line, f'#include "{match.group(1)}" names no header of the repository'))
                continue
            refused = [c for c in candidates if c not in allowed and room_of(c, rooms) != room]
            if refused:
                where = ", ".join(sorted({room_of(c, rooms) or os.path.dirname(c) or "." for c in refused}))
                findings.append((path, line, f'#include "{match.group(1)}" is a header of {where}, which the May '
                                 f"include line of {rooms[room][0]} does not allow"))
    return findings


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # Files named on the command line are taken from the current folder; the repository's own
    # are shown relative to its root.
    files = [os.path.abspath(f) for f in argv[1:]] or [os.path.join(root, f) for f in repository_files(root)]
    findings = clang_format_findings(root, files)
    # The May include rule for the files looked at; the READMEs' own lines on a whole-tree run.
    checked = {os.path.relpath(f, root) for f in files if f.startswith(root + os.sep)}
    if checked:
        findings += [(os.path.join(root, f), line, what) for f, line, what in include_findings(root, checked)
                     if f in checked or not argv[1:]]
    for name in files:
        with open(name, encoding="utf-8", errors="replace") as source:
            code = blank_out(source.read())
        findings += [(name, line, what) for line, what in unbraced_bodies(code) + implicit_memory_orders(code)]
    # One line per place: clang-format reports every spot of a line.
    shown = sorted(set(findings))
    for name, line, what in shown:
        print(f"{os.path.relpath(name, root) if name.startswith(root + os.sep) else name}:{line}: {what}")
    if shown:
        print(f"style check: {len(shown)} findings in {len({f[0] for f in shown})} files"
              " (clang-format -i FILE lays a file out)", file=sys.stderr)
        return 1
    print(f"style check: {len(files)} files as the house style has them")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
