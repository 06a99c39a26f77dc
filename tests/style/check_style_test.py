#!/usr/bin/env python3
"""Tests of scripts/check_style.py: the brace and memory-order rules on small pieces of code, and
the whole check on a scratch file."""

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
