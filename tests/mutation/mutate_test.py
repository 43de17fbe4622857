#!/usr/bin/env python3
"""Checks of scripts/mutate on a small fixture: which sites it finds, how the list of
equivalent mutants matches them, the sample, and that a file is written back whatever
happens to its mutant."""
import importlib.machinery
import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
loader = importlib.machinery.SourceFileLoader("mutate", str(ROOT / "scripts" / "mutate"))
spec = importlib.util.spec_from_loader("mutate", loader)
mutate = importlib.util.module_from_spec(spec)
loader.exec_module(mutate)

FIXTURE = """#include <stdint.h>
// if (a < b) in a comment
template <typename T> T pick(T a, T b) { return a < b ? a : b; }

int count(char const* s, uint32_t n)
{
  static_cast<void>(s);
  int found = 0;
  if (n > 3 && s[0] != '<')
    found = 1;
  if (auto* p = s)
    ++found;
  log("x < y");
  return found;
}
"""


def sites(text, path="src/x/fixture.cc"):
    return {(m.operator, m.original, m.changed) for m in mutate.SiteFinder(path, text).find()}


class Sites(unittest.TestCase):
    def test_each_operator_finds_its_sites_and_nothing_in_comments_or_strings(self):
        found = sites(FIXTURE)
        expected = {
            ("relational", "if (n > 3 && s[0] != '<')", "if (n >= 3 && s[0] != '<')"),
            ("relational", "if (n > 3 && s[0] != '<')", "if (n > 3 && s[0] == '<')"),
            ("constant", "if (n > 3 && s[0] != '<')", "if (n > 4 && s[0] != '<')"),
            ("constant", "if (n > 3 && s[0] != '<')", "if (n > 2 && s[0] != '<')"),
            ("logical", "if (n > 3 && s[0] != '<')", "if (n > 3 || s[0] != '<')"),
            ("negate", "if (n > 3 && s[0] != '<')", "if (!(n > 3 && s[0] != '<'))"),
            ("delete", "found = 1;", "{}"),
            ("delete", "++found;", "{}"),
            ("delete", 'log("x < y");', "{}"),
            ("negate", "if (auto* p = s)", "if (auto* p = s; !p)"),
            ("return", "return found;", "return {};"),
            ("return", "template <typename T> T pick(T a, T b) { return a < b ? a : b; }",
             "template <typename T> T pick(T a, T b) { return {}; }"),
            ("relational", "template <typename T> T pick(T a, T b) { return a < b ? a : b; }",
             "template <typename T> T pick(T a, T b) { return a <= b ? a : b; }"),
            ("constant", "int found = 0;", "int found = 1;"),
            ("constant", "found = 1;", "found = 2;"),
            ("constant", "found = 1;", "found = 0;"),
            ("constant", "if (n > 3 && s[0] != '<')", "if (n > 3 && s[1] != '<')"),
            ("delete", "static_cast<void>(s);", "{}"),
        }
        self.assertEqual(found, expected)

    def test_constants_keep_their_form(self):
        found = {m.changed for m in mutate.SiteFinder("src/f.cc", "unsigned m = 0xfffu;\n").find()}
        self.assertEqual(found, {"unsigned m = 0x1000u;", "unsigned m = 0xffeu;"})
        found = {m.changed for m in mutate.SiteFinder("src/f.cc", "int k = 0x0A;\n").find()}
        self.assertEqual(found, {"int k = 0x0B;", "int k = 0x09;"})


class Equivalent(unittest.TestCase):
    def mutant(self, line):
        return mutate.Mutant("src/a.cc", line, "relational", 0, 1, "<=", "if (a < b)",
                             "if (a <= b)")

    def test_entries_match_the_same_texts_near_their_line_once(self):
        entries = [mutate.Entry("src/a.cc", 100, "relational", "if (a < b) -> if (a <= b)", "r")]
        self.assertIsNone(mutate.match_equivalent(self.mutant(100 + mutate.LINE_SLACK + 1),
                                                  entries))
        self.assertIs(mutate.match_equivalent(self.mutant(100 - mutate.LINE_SLACK), entries),
                      entries[0])
        self.assertIsNone(mutate.match_equivalent(self.mutant(100), entries),
                          "an entry stands for one mutant")

    def test_the_list_reads_entries_with_their_reasons_and_refuses_a_missing_reason(self):
        with tempfile.TemporaryDirectory() as d:
            good = Path(d) / "good.txt"
            good.write_text("# header\n\nsrc/a.cc:3 return: return x; -> return {};\n"
                            "    the caller ignores it\n")
            [e] = mutate.read_equivalent(good)
            self.assertEqual((e.file, e.line, e.operator, e.text, e.reason),
                             ("src/a.cc", 3, "return", "return x; -> return {};",
                              "the caller ignores it"))
            bad = Path(d) / "bad.txt"
            bad.write_text("src/a.cc:3 return: return x; -> return {};\n")
            with self.assertRaises(SystemExit):
                mutate.read_equivalent(bad)

    def test_entries_without_a_site_are_stale(self):
        entries = [mutate.Entry("src/a.cc", 100, "relational", "if (a < b) -> if (a <= b)", "r"),
                   mutate.Entry("src/a.cc", 100, "relational", "if (c < d) -> if (c <= d)", "r")]
        self.assertEqual(mutate.stale_entries(entries, [self.mutant(90)]), [entries[1]])

    def test_a_run_over_some_files_or_operators_finds_stale_only_what_it_could_match(self):
        stale = mutate.Entry("src/a.cc", 100, "relational", "if (c < d) -> if (c <= d)", "r")
        other_file = mutate.Entry("src/b.cc", 100, "relational", "if (c < d) -> if (c <= d)", "r")
        other_operator = mutate.Entry("src/a.cc", 100, "constant", "x = 1; -> x = 2;", "r")
        entries = [stale, other_file, other_operator]
        self.assertEqual(mutate.stale_entries_of_run(entries, ["src/a.cc"], ["relational"],
                                                     [self.mutant(90)]), [stale])
        self.assertEqual(mutate.stale_entries_of_run(entries, ["src/a.cc", "src/b.cc"],
                                                     ["relational", "constant"],
                                                     [self.mutant(90)]), entries)


class Sample(unittest.TestCase):
    def test_the_sample_is_fixed_by_its_seed_and_reaches_every_folder(self):
        all_sites = [mutate.Mutant(f"src/{folder}/f.cc", i, "constant", i, i + 1, "1")
                     for folder, count in (("big", 90), ("small", 9), ("tiny", 1))
                     for i in range(count)]
        first = mutate.sample_sites(all_sites, 20, 7)
        self.assertEqual(first, mutate.sample_sites(all_sites, 20, 7))
        self.assertNotEqual(first, mutate.sample_sites(all_sites, 20, 8))
        self.assertEqual(len(first), 20)
        self.assertEqual({mutate.folder_of(m.file) for m in first},
                         {"src/big", "src/small", "src/tiny"})


class Verdict(unittest.TestCase):
    def test_a_test_passes_as_ctest_would_judge_it(self):
        refused = "x.cc:1: includes y.h, a higher layer"
        cases = [
            # (what, test, status, output, passes)
            ("status 0", mutate.Test("t", [], ".", (0,)), 0, "", True),
            ("status 1", mutate.Test("t", [], ".", (0,)), 1, "", False),
            ("skip code", mutate.Test("t", [], ".", (0, 77)), 77, "", True),
            ("expected refusal", mutate.Test("t", [], ".", (0,), ("a higher layer",)), 1,
             refused, True),
            ("refusal missing", mutate.Test("t", [], ".", (0,), ("a higher layer",)), 0, "ok",
             False),
            ("fail pattern", mutate.Test("t", [], ".", (0,), (), ("WARNING",)), 0,
             "WARNING: x", False),
            ("will fail", mutate.Test("t", [], ".", (0,), will_fail=True), 1, "", True),
            ("will fail, passed", mutate.Test("t", [], ".", (0,), will_fail=True), 0, "", False),
        ]
        for what, test, status, out, passes in cases:
            self.assertEqual(test.passed(status, out), passes, what)


class Restore(unittest.TestCase):
    def test_the_file_is_written_back_after_each_mutant_and_when_interrupted(self):
        class Runner:
            def __init__(self, stop_at):
                self.calls, self.stop_at = 0, stop_at

            def run(self, cmd, cwd, timeout, env=None, group=None):
                self.calls += 1
                seen.append(path.read_text())
                if self.calls == self.stop_at:
                    raise mutate.Interrupted()
                return 0, ""

        class Args:
            jobs, build_cmd, test_cmd, build_timeout, test_timeout = 1, "true", "true", 9, 9
            workdir = "unused"

        with tempfile.TemporaryDirectory() as d:
            worker = mutate.Worker(0, Runner(stop_at=3), Args())
            worker.copy = Path(d)
            path = Path(d) / "src" / "a.cc"
            path.parent.mkdir()
            path.write_text("int x = 5;\n")
            mutants = [m for m in mutate.SiteFinder("src/a.cc", path.read_text()).find()]
            seen, outcomes = [], []
            with self.assertRaises(mutate.Interrupted):
                worker.run_batch(mutants, lambda m, outcome, *_: outcomes.append(outcome))
            self.assertEqual(seen, ["int x = 6;\n", "int x = 6;\n", "int x = 4;\n"],
                             "built and tested with the first change, then the second")
            self.assertEqual(outcomes, ["survived"])
            self.assertEqual(path.read_text(), "int x = 5;\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
