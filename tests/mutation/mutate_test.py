#!/usr/bin/env python3
"""Checks of scripts/mutate on a small fixture: which sites it finds, how the list of
equivalent mutants matches them, the sample, and that a file is written back whatever
happens to its mutant."""
import importlib.machinery
import importlib.util
import io
import shutil
import subprocess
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
static_assert(sizeof(uint32_t) == 4 && 1 < 2, "a check, no site");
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


# A program whose mutants below build only when the tool keeps what they leave unused.
BUILT_FIXTURE = """#include <cstdio>
int use(int v) { return v; }
int pick(int a, int b)
{
  int c = a;
  if (b)
    use(c);
  else
    b = 2;
  return b;
}
int next(int a) { return a + 1; }
unsigned long long twice(unsigned long long v) { return 2 * v; }
int found(unsigned long long v)
{
  if (unsigned long long w = twice(v))
    return static_cast<int>(w);
  return 0;
}
int main()
{
  std::printf("%d %d %d %d", pick(0, 0), pick(0, 1), next(5), found(1));
  return 0;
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

    def test_mutants_that_leave_a_name_unused_build_and_do_what_they_show(self):
        compiler = shutil.which("g++")
        if compiler is None:
            self.skipTest("no g++")
        cases = [
            # (operator, original, what the program prints)
            (None, None, "2 1 6 2"),
            # c is used only there; the else still belongs to its if
            ("delete", "use(c);", "2 1 6 2"),
            # a is used only there
            ("return", "int next(int a) { return a + 1; }", "2 1 0 2"),
            # a declaration of a type of several words
            ("negate", "if (unsigned long long w = twice(v))", "2 1 6 0"),
        ]
        sites = mutate.SiteFinder("src/f.cc", BUILT_FIXTURE).find()
        with tempfile.TemporaryDirectory() as d:
            program = Path(d) / "f"
            for operator, original, printed in cases:
                text = BUILT_FIXTURE
                if operator:
                    [m] = [m for m in sites if m.operator == operator and m.original == original]
                    text = text[:m.start] + m.replacement + text[m.end:]
                built = subprocess.run([compiler, "-x", "c++", "-std=c++17", "-Wall", "-Wextra",
                                        "-Werror", "-o", str(program), "-"],
                                       input=text, capture_output=True, text=True)
                self.assertEqual(built.returncode, 0, f"{operator}: {built.stderr}")
                run = subprocess.run([str(program)], capture_output=True, text=True)
                self.assertEqual(run.stdout, printed, operator)

    def test_constants_keep_their_form(self):
        found = {m.changed for m in mutate.SiteFinder("src/f.cc", "unsigned m = 0xfffu;\n").find()}
        self.assertEqual(found, {"unsigned m = 0x1000u;", "unsigned m = 0xffeu;"})
        found = {m.changed for m in mutate.SiteFinder("src/f.cc", "int k = 0x0A;\n").find()}
        self.assertEqual(found, {"int k = 0x0B;", "int k = 0x09;"})

    def test_numbers_of_the_language_are_no_constants(self):
        text = ("struct P {\n  virtual int f() const = 0;\n  virtual void g() = 0;\n};\n"
                "int log(char const* f, ...) __attribute__((format(printf, 1, 2)));\n"
                "int k = 0;\n")
        found = {m.changed for m in mutate.SiteFinder("src/f.h", text).find()
                 if m.operator == "constant"}
        self.assertEqual(found, {"int k = 1;"})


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

    def test_a_class_covers_every_change_inside_its_group_and_none_outside(self):
        [cls] = self.read_list("class src/* constant: loader_stop\\(.*, (\\d+)\\)\n"
                               "    the callee ignores its last argument\n")

        def mutant(path, original, changed, operator="constant"):
            return mutate.Mutant(path, 7, operator, 0, 1, "", original, changed)

        cases = [
            # (what, mutant, covered)
            ("inside the group", mutant("src/a/b.cc", "loader_stop(x, 5);", "loader_stop(x, 6);"),
             True),
            ("another file, a larger change", mutant("src/c.h", "loader_stop(1, 9);",
                                                     "loader_stop(1, 10);"), True),
            ("outside the group", mutant("src/a.cc", "loader_stop(1, 5);", "loader_stop(2, 5);"),
             False),
            ("outside the files", mutant("tools/a.cc", "loader_stop(x, 5);",
                                         "loader_stop(x, 6);"), False),
            ("another operator", mutant("src/a.cc", "loader_stop(x, 5);", "loader_stop(x, 6);",
                                        "return"), False),
        ]
        for what, m, covered in cases:
            self.assertEqual(mutate.match_equivalent(m, [cls]) is cls, covered, what)
        self.assertIs(mutate.match_equivalent(cases[0][1], [cls]), cls,
                      "a class stands for any number of mutants")

    def test_a_class_without_a_group_or_a_valid_pattern_is_refused(self):
        for pattern in ("loader_stop", "loader_stop(("):
            with self.assertRaises(SystemExit):
                self.read_list(f"class src/* constant: {pattern}\n    r\n")

    def test_a_class_that_covers_no_site_of_its_files_is_stale(self):
        live, stale = self.read_list("class src/* relational: if \\(a (<) b\\)\n    r\n"
                                     "class src/* relational: if \\(c (<) d\\)\n    r\n")
        elsewhere = mutate.Mutant("src/b.cc", 4, "relational", 0, 1, "<=", "if (c < d)",
                                  "if (c <= d)")
        seen, tree = [], ["src/a.cc", "src/b.cc", "tools/a.cc"]

        def sites_of(files):
            seen.append(files)
            return [elsewhere] if "src/b.cc" in files else []

        self.assertEqual(mutate.stale_entries_of_run([live, stale], ["src/a.cc"],
                                                     ["relational"], [self.mutant(90)],
                                                     ["src/a.cc"], sites_of), [stale])
        self.assertEqual(mutate.stale_entries_of_run([live, stale], ["src/a.cc"],
                                                     ["relational"], [self.mutant(90)],
                                                     tree, sites_of), [],
                         "a site in another file of the glob keeps the class")
        self.assertEqual(seen[-1], ["src/b.cc"], "only the files outside the run are read")
        self.assertEqual(mutate.stale_entries_of_run([live, stale], ["tools/a.cc"],
                                                     ["relational"], [], tree, sites_of), [],
                         "a run over no file of the class says nothing of it")

    def read_list(self, text):
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "equivalent.txt"
            path.write_text(text)
            return mutate.read_equivalent(path)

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


class NotBuilt(unittest.TestCase):
    def test_the_first_error_is_the_reason_and_equal_causes_group_together(self):
        copy = "/tmp/vq-mutate/tree0"
        cases = [
            # (what, build output, reason, kind)
            ("unused parameter",
             "[ 10%] Building CXX object x.o\n"
             f"{copy}/src/a.cc: In function 'int f(int)':\n"
             f"{copy}/src/a.cc:12:11: error: unused parameter \u2018code\u2019 "
             "[-Werror=unused-parameter]\n"
             f"{copy}/src/b.cc:3:1: error: expected ';'\n"
             "cc1plus: all warnings being treated as errors\n",
             "src/a.cc:12: unused parameter \u2018code\u2019 [-Werror=unused-parameter]",
             "unused parameter \u2018\u2026\u2019 [-Werror=unused-parameter]"),
            ("static assertion",
             f"{copy}/include/k.h:40:15: error: static assertion failed: size is 4096\n",
             "include/k.h:40: static assertion failed: size is 4096",
             "static assertion failed"),
            ("link", "/usr/bin/ld: a.o: in function `f':\n"
                     "a.cc:(.text+0x5): undefined reference to `g()'\n"
                     "collect2: error: ld returned 1 exit status\n",
             "undefined reference to `g()'", "undefined reference to \u2018\u2026\u2019"),
            ("no message", "gmake: *** [all] Error 2\n", "gmake: *** [all] Error 2",
             "gmake: *** [all] Error 2"),
        ]
        for what, out, reason, kind in cases:
            self.assertEqual(mutate.build_error(out, copy), reason, what)
            self.assertEqual(mutate.error_kind(reason), kind, what)

    def test_the_summary_lists_what_was_not_built_under_its_cause(self):
        def result(line, why):
            m = mutate.Mutant("src/a.cc", line, "delete", 0, 1, "", f"f({line});", "{}")
            return (m, "not built", "", 1.0, why)

        results = [result(3, "src/a.cc:3: \u2018noreturn\u2019 function does return"),
                   result(9, "src/a.cc:9: static assertion failed: x"),
                   result(5, "src/a.cc:5: \u2018noreturn\u2019 function does return")]
        out = io.StringIO()
        mutate.summarise(results, [], 10, 60, out)
        text = out.getvalue()
        self.assertIn("3 mutants run of 10 sites in 1.0 min: 0 killed, 0 survived, "
                      "0 equivalent, 3 not built, 0 timed out", text)
        section = text[text.index("not built, by"):]
        self.assertEqual(section.splitlines()[1:7], [
            "  2 \u2018\u2026\u2019 function does return",
            "      src/a.cc:3 delete: f(3); -> {}",
            "        src/a.cc:3: \u2018noreturn\u2019 function does return",
            "      src/a.cc:5 delete: f(5); -> {}",
            "        src/a.cc:5: \u2018noreturn\u2019 function does return",
            "  1 static assertion failed",
        ])


    def test_a_failed_static_assertion_kills_the_mutant_and_other_errors_do_not_build_it(self):
        class Runner:
            def run(self, cmd, cwd, timeout, env=None, group=None):
                return 1, output

        class Args:
            jobs, build_cmd, test_cmd, build_timeout, test_timeout = 1, "false", "true", 9, 9
            workdir = "unused"

        worker = mutate.Worker(0, Runner(), Args())
        worker.copy = Path("/tmp/vq-mutate/tree0")
        cases = [
            ("/tmp/vq-mutate/tree0/src/a.h:3:1: error: static assertion failed: size\n",
             ("killed", "src/a.h:3: static assertion failed: size", "")),
            ("/tmp/vq-mutate/tree0/src/a.cc:5:7: error: unused variable 'x'\n",
             ("not built", "", "src/a.cc:5: unused variable 'x'")),
        ]
        for output, (outcome, test, why) in cases:
            got = worker.try_mutant()
            self.assertEqual((got[0], got[1], got[3]), (outcome, test, why))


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
