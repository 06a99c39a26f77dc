#!/usr/bin/env python3
"""Checks the house style of every C and C++ file of the repository; exits 1 on any finding.

Three rules, each the same everywhere:
- the layout is the one .clang-format gives (clang-format --dry-run --Werror);
- every if, else, for, while and do has its body in braces;
- every atomic load, store and read-modify-write names its memory order.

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


def repository_files(root):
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
    return sorted(f for f in listed if f.endswith(SOURCE_ENDINGS) and os.path.isfile(os.path.join(root, f)))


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


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # Files named on the command line are taken from the current folder; the repository's own
    # are shown relative to its root.
    files = [os.path.abspath(f) for f in argv[1:]] or [os.path.join(root, f) for f in repository_files(root)]
    findings = clang_format_findings(root, files)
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
