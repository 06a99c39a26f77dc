#!/usr/bin/env python3
"""Tests of scripts/check_style.py: the brace and memory-order rules on small pieces of code, the
"May include:" rule on a small tree of rooms, and the whole check on a scratch file."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check_style.py")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(SCRIPT))
import check_style  # noqa: E402  (found beside the script, above)


def braces(code):
    return [what for _, what in check_style.unbraced_bodies(check_style.blank_out(code))]


def orders(code):
    return [what for _, what in check_style.implicit_memory_orders(check_style.blank_out(code))]


class BraceRule(unittest.TestCase):
    CASES = [
        # code, findings
        ("if (a) b();", ["the body of if is not in braces"]),
        ("if (a) {\n    b();\n}", []),
        ("if (a) {\n} else b();", ["the body of else is not in braces"]),
        ("if (a) {\n} else if (c) {\n}", []),
        ("if (a) {\n} else if (c) d();", ["the body of if is not in braces"]),
        ("for (int i = 0; i < n; ++i) f(i);", ["the body of for is not in braces"]),
        ("for (;;) {\n}", []),
        ("while (f(g(x))) x++;", ["the body of while is not in braces"]),
        ("do x++; while (x < 3);", ["the body of do is not in braces"]),
        ("do {\n    x++;\n} while (x < 3);", []),
        ("if constexpr (k) f();", ["the body of if is not in braces"]),
        ("if constexpr (k) {\n}", []),
        # Words in comments, strings and preprocessor lines are not statements.
        ('// if (a) b();\nconst char* s = "while (x) y;";\n#if X\n', []),
        ("/* for (;;) x; */ int y;", []),
        ('auto r = R"(if (a) b();)";', []),
        ("char c = '('; if (a) {\n}", []),
    ]

    def test_cases(self):
        for code, expected in self.CASES:
            with self.subTest(code=code):
                self.assertEqual(braces(code), expected)


class MemoryOrderRule(unittest.TestCase):
    CASES = [
        ("n.load();", ["load without a memory order"]),
        ("n.load(std::memory_order_acquire);", []),
        ("n.store(1);", ["store without a memory order"]),
        ("n.store(f(1, 2), std::memory_order_release);", []),
        ("n.fetch_add(1);", ["fetch_add without a memory order"]),
        ("n.compare_exchange_strong(e, d, order);", []),
        ("std::atomic<int> n{0};\nvoid f() { n++; }", ["operator on atomic n without a memory order"]),
        ("std::atomic<int> n{0};\nvoid f() { n = 3; }", ["operator on atomic n without a memory order"]),
        ("std::atomic<int> n{0};\nvoid f() { if (n == 3) {\n} }", []),
        ("std::atomic<int> n = 0;", []),
        # The same name as a plain variable elsewhere in the file: not told apart, so not reported.
        ("std::atomic<int> n{0};\nvoid f() { int n = 1; n++; }", []),
    ]

    def test_cases(self):
        for code, expected in self.CASES:
            with self.subTest(code=code):
                self.assertEqual(orders(code), expected)


# A small tree: two rooms with their READMEs, a sub-room, a public folder, a tests folder.
TREE = {
    "include/Api.h": "",
    "include/Other.h": "",
    "lib/README.md": "# lib\n\nMay include: the standard library and `Api.h`,\n`base/`.\n\nNot a grant: `far`.\n",
    "lib/Lib.h": "",
    "lib/inner/Inner.h": "",
    "lib/sub/README.md": "# lib/sub\n\nMay include: nothing of the system.\n",
    "lib/sub/Sub.h": "",
    "base/README.md": "# base\n\nMay include: the platform only.\n",
    "base/Base.h": "",
    "base/deep/Deep.h": "",
    "base/room/README.md": "# base/room\n\nMay include: the platform only.\n",
    "base/room/Room.h": "",
    "far/Far.h": "",
}


def include_findings(source, path="lib/code.cpp", readme=None):
    """What the rule says of one source placed at path in TREE (README lines replaced by readme,
    a dict, where given)."""
    with tempfile.TemporaryDirectory() as root:
        files = dict(TREE, **(readme or {}))
        files[path] = source
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as out:
                out.write(text)
        return [(f, what) for f, _, what in check_style.include_findings(root)]


class MayIncludeRule(unittest.TestCase):
    REFUSED = "which the May include line of lib/README.md does not allow"
    CASES = [
        # source, findings of lib/code.cpp
        ('#include "Lib.h"\n#include "Inner.h"\n#include "inner/Inner.h"\n', []),  # its own room
        ('#include "Api.h"\n', []),  # a header granted by name
        ('#include "Base.h"\n#include "Deep.h"\n', []),  # a folder's room, its subfolders included
        ('#include "Other.h"\n', ['#include "Other.h" is a header of include, ' + REFUSED]),
        ('#include "Sub.h"\n', ['#include "Sub.h" is a header of lib/sub, ' + REFUSED]),  # a room of its own
        ('#include "Room.h"\n', ['#include "Room.h" is a header of base/room, ' + REFUSED]),  # not in base's grant
        ('#include "Far.h"\n', ['#include "Far.h" is a header of far, ' + REFUSED]),
        ('#include "Missing.h"\n', ['#include "Missing.h" names no header of the repository']),
        # Outside libraries, comments and strings are not includes of the repository.
        ('#include <Other.h>\n// #include "Other.h"\nconst char* s = "#include \\"Other.h\\"";\n', []),
        ('  #  include "Other.h"\n', ['#include "Other.h" is a header of include, ' + REFUSED]),
    ]

    def test_cases(self):
        for source, expected in self.CASES:
            with self.subTest(source=source):
                self.assertEqual(include_findings(source), [("lib/code.cpp", what) for what in expected])

    def test_what_the_rule_leaves_alone_and_what_it_says_of_the_readmes(self):
        # A sub-room follows its own line; tests may reach deeper; a file outside every room is free.
        self.assertEqual(include_findings('#include "Lib.h"\n', "lib/sub/code.cpp"),
                         [("lib/sub/code.cpp", '#include "Lib.h" is a header of lib, which the May include line of '
                           "lib/sub/README.md does not allow")])
        self.assertEqual(include_findings('#include "Sub.h"\n', "lib/tests/code_test.cpp"), [])
        self.assertEqual(include_findings('#include "Sub.h"\n', "tools/code.cpp"), [])
        # Only the May include paragraph grants; a word in it that is neither folder nor header,
        # or a header that does not exist, is a finding of the README.
        self.assertEqual(include_findings('#include "Far.h"\n', readme={"lib/README.md": "May include: `far`, `Nope.h`,"
                                                                          " `libtiff`.\n"}),
                         [("lib/README.md", "`Nope.h` names no header of the repository"),
                          ("lib/README.md", "`libtiff` in the May include line is neither a folder nor a header")])
        # A header beside the source is the one the compiler takes, whatever else has its name.
        self.assertEqual(include_findings('#include "Room.h"\n', readme={"lib/Room.h": ""}), [])


class WholeCheck(unittest.TestCase):
    def run_on(self, text):
        """The check on one file in a scratch folder that has the repository's .clang-format."""
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(ROOT, ".clang-format"), folder)
            with open(os.path.join(folder, "piece.cpp"), "w") as piece:
                piece.write(text)
            return subprocess.run([sys.executable, SCRIPT, "piece.cpp"], capture_output=True, text=True, cwd=folder)

    def test_a_file_in_the_house_style_passes(self):
        result = self.run_on("// A file.\nint f(int a)\n{\n    if (a > 0) {\n        return 1;\n    }\n    return 0;\n}\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_layout_braces_and_orders_each_fail_the_check(self):
        result = self.run_on("// A file.\n#include <atomic>\nstd::atomic<int> g{0};\nint f(int a)\n{\n"
                             "    if (a > 0) return g.load();\n    return    0;\n}\n")
        self.assertEqual(result.returncode, 1)
        for what in ("not as clang-format lays it out", "the body of if is not in braces",
                     "load without a memory order"):
            self.assertIn(what, result.stdout)


if __name__ == "__main__":
    unittest.main()
