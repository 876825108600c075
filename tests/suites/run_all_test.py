#!/usr/bin/env python3
# How tests/run-all counts: the junit files a step writes, the rules for a
# step that writes none, the summary line, and its command line.  The
# files of tests/fixtures/junit are real: ctest.xml from `ctest
# --output-junit` over five tests of build/default, gtest.xml from
# `tryflags_test --gtest_output=xml` over five cases run as nobody; both
# with a tryflags that exits 3 when given no argument, and neither strace
# nor shellcheck on PATH (paths made relative to the source directory).
#
#   python3 tests/suites/run_all_test.py [-v]      (CTest: run_all_counts)
import contextlib
import importlib.machinery
import io
import os
import shutil
import subprocess
import tempfile
import types
import unittest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_ALL = os.path.join(TESTS, "run-all")
FIXTURES = os.path.join(TESTS, "fixtures", "junit")

loader = importlib.machinery.SourceFileLoader("run_all", RUN_ALL)
run_all = types.ModuleType(loader.name)
loader.exec_module(run_all)


def fixture(name):
    return os.path.join(FIXTURES, name)


class InABuildTree(unittest.TestCase):
    """Each test in a scratch directory with build/run-all, as run-all
    makes it; run() runs a step there with its output captured."""

    def setUp(self):
        self.old_cwd = os.getcwd()
        self.dir = tempfile.mkdtemp()
        os.chdir(self.dir)
        os.makedirs("build/run-all")

    def tearDown(self):
        os.chdir(self.old_cwd)
        shutil.rmtree(self.dir)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def run_step(self, name, script):
        out = io.TextIOWrapper(io.BytesIO())
        with contextlib.redirect_stdout(out):
            result = run_all.run(name, ["sh", "-c", script])
            out.flush()
            self.shown = out.buffer.getvalue().decode()
        return result


class Junit(InABuildTree):
    def test_ctest_junit(self):
        counts, notes = run_all.count("default", "FAILED", "", [fixture("ctest.xml")])
        self.assertEqual(counts, {
            ("passed", ""): 2,
            ("failed", "in default"): 1,
            ("skipped", "strace is not installed"): 1,  # the line after GoogleTest's "Skipped"
            ("skipped", "shellcheck is not installed"): 1,  # the first line of a test that exited 77
        })
        self.assertEqual(notes, ["5 CTest tests"])

    def test_googletest_xml_of_a_guest(self):
        # As the guest step leaves them: build/guests/GUEST/*.junit.xml.
        part, counts, failed = self.run_step("guests", "mkdir -p build/guests/sid-amd64 && "
                                             f"cp {fixture('gtest.xml')} build/guests/sid-amd64/tryflags.ext4.junit.xml")
        self.assertEqual(counts, {
            ("passed", ""): 2,
            ("skipped", "needs root to run the child as another user"): 1,  # after "FILE:LINE\n"
            ("failed", "in guests: sid-amd64/tryflags.ext4"): 1,
            ("skipped", "strace is not installed"): 1,
        })
        self.assertEqual((part, failed), ("guests FAILED [5 cases]", True))

    # Each case: a testcase element (in CTest's junit, or in GoogleTest's
    # XML, or in plain junit), and what it counts as.
    CASES = [
        ("ctest notrun, gtest_main only", "ctest",
         '<testcase name="t" status="notrun"><system-out>Running main() from gtest_main.cc\n'
         'x.cpp:1: Skipped\n\n[  SKIPPED ] t</system-out></testcase>', ("skipped", "no reason given")),
        ("ctest notrun, no output", "ctest", '<testcase name="t" status="notrun"/>', ("skipped", "no reason given")),
        ("ctest disabled", "ctest", '<testcase name="t" status="disabled"><skipped message="Disabled"/></testcase>',
         ("skipped", "no reason given")),
        ("ctest reason with a quote", "ctest",
         '<testcase name="t" status="notrun"><system-out>\n&lt;x&gt; &amp; &quot;y&quot; are missing\n</system-out>'
         '</testcase>', ("skipped", '<x> & "y" are missing')),
        ("gtest DISABLED_", "gtest", '<testcase name="DISABLED_t" status="notrun" result="suppressed"/>',
         ("skipped", "disabled")),
        ("gtest skip without a message", "gtest",
         '<testcase name="t" status="run" result="skipped"><skipped message="x.cpp:3&#x0A;"/></testcase>',
         ("skipped", "no reason given")),
        ("gtest skip of two lines", "gtest",
         '<testcase name="t" status="run" result="skipped"><skipped message="x.cpp:3&#x0A;one&#x0A;two"/></testcase>',
         ("skipped", "one")),
        ("gtest failed then skipped", "gtest",
         '<testcase name="t" status="run" result="skipped"><failure message="x.cpp:3&#x0A;no"/>'
         '<skipped message="x.cpp:4&#x0A;then"/></testcase>', ("failed", "in s: x")),
        ("gtest suite failure", "gtest",
         '<testcase name="" status="run" result="completed" classname=""><failure message="x"/></testcase>',
         ("failed", "in s: x")),
        ("junit skipped guest", "junit", '<testcase name="sid-s390x"><skipped message="no qemu: x (y)"/></testcase>',
         ("skipped", "no qemu: x (y)")),
        ("junit error", "junit", '<testcase name="t"><error message="e"/></testcase>', ("failed", "in s: x")),
        ("junit passed", "junit", '<testcase name="t"/>', ("passed", "")),
    ]
    ROOTS = {"ctest": "<testsuite>{}</testsuite>", "gtest": "<testsuites><testsuite>{}</testsuite></testsuites>",
             "junit": "<testsuites><testsuite>{}</testsuite></testsuites>"}

    def test_cases(self):
        for what, dialect, case, counted in self.CASES:
            with self.subTest(what):
                self.write("build/s/x.junit.xml", self.ROOTS[dialect].format(case))
                counts, notes = run_all.count("s", "ok", "", ["build/s/x.junit.xml"])
                self.assertEqual(counts, {counted: 1})
                self.assertEqual(notes, ["1 CTest tests" if dialect == "ctest" else "1 cases"])

    def test_unreadable_file_is_a_failure(self):
        self.write("build/s/junit.xml", "<testsuite><testcase name=")
        counts, notes = run_all.count("s", "ok", "", ["build/s/junit.xml"])
        self.assertEqual([kind for kind, _ in counts], ["failed"])
        self.assertTrue(list(counts)[0][1].startswith("in s: build/s/junit.xml cannot be read ("))


class Steps(InABuildTree):
    def test_only_what_the_step_wrote(self):
        # Files of before the step, whether or not it wrote others.
        os.makedirs("build/old")
        shutil.copy(fixture("ctest.xml"), "build/old/junit.xml")
        part, counts, _ = self.run_step("s", "true")
        self.assertEqual((part, counts), ("s ok", {("passed", ""): 1}))
        part, counts, _ = self.run_step(
            "s", f"mkdir -p build/s/a && cp {fixture('ctest.xml')} build/s/a/junit.xml && "
            f"cp {fixture('gtest.xml')} build/s/b.junit.xml && cp {fixture('gtest.xml')} build/s/not-junit.xml")
        self.assertEqual(part, "s FAILED [5 CTest tests and 5 cases]")
        self.assertEqual(sum(counts.values()), 10)
        # A file the step writes again counts again.
        part, counts, _ = self.run_step("s", f"cat {fixture('ctest.xml')} >build/old/junit.xml")
        self.assertEqual(part, "s FAILED [5 CTest tests]")

    # Each step: its script, then its part of the summary line and counts.
    STEPS = [
        ("s", "echo hello", "s ok", {("passed", ""): 1}),
        ("s", "echo SKIP: a; echo SKIP: b; echo SKIP: a", "s ok (skipped: a; b)", {("passed", ""): 1}),
        ("s", "echo why; echo; exit 77", "s skipped (why)", {("skipped", "why"): 1}),
        ("s", "echo SKIP: x; echo last; exit 77", "s skipped (x)", {("skipped", "x"): 1}),
        ("s", "exit 3", "s FAILED", {("failed", "s failed without a failing test or case"): 1}),
        ("s", "kill -9 $$", "s FAILED", {("failed", "s failed without a failing test or case"): 1}),
        ("install", "echo SKIP: not root; exit 77", "install skipped (not root)", {}),
        ("install", "true", "install ok", {}),
        ("install", "exit 1", "install FAILED", {("failed", "install failed without a failing test or case"): 1}),
        ("s", f"mkdir -p build/s && cp {fixture('ctest.xml')} build/s/junit.xml; exit 77",
         "s FAILED [5 CTest tests]", None),
    ]

    def test_steps(self):
        for name, script, part, counts in self.STEPS:
            with self.subTest(script):
                got_part, got_counts, failed = self.run_step(name, script)
                self.assertEqual(got_part, part)
                if counts is not None:
                    self.assertEqual(got_counts, counts)
                self.assertEqual(failed, "FAILED" in part)

    def test_output_shown_and_logged(self):
        self.run_step("s", "echo out; echo err >&2")
        self.assertRegex(self.shown, r"\A=== s\nout\nerr\n=== s: [0-9]+ s\n\Z")
        with open("build/run-all/s.log") as log:
            self.assertEqual(log.read(), "out\nerr\n")

    def test_summary(self):
        ran = [("install skipped (not root)", {}, False),
               ("a FAILED [2 CTest tests]", {("passed", ""): 1, ("failed", "in a"): 1}, True),
               ("b ok (skipped: x)", {("skipped", "y"): 2, ("skipped", "x"): 1, ("failed", "in b: g"): 1}, False),
               ("c skipped (x)", {("skipped", "x"): 1}, False)]
        self.assertEqual(run_all.summary(ran),
                         "run-all: 1 passed, 2 failed (1 in a; 1 in b: g), 4 skipped (2 y; 2 x); steps: install skipped"
                         " (not root), a FAILED [2 CTest tests], b ok (skipped: x), c skipped (x)")
        self.assertEqual(run_all.summary([]), "run-all: 0 passed, 0 failed, 0 skipped; steps: ")


class CommandLine(unittest.TestCase):
    def run_all(self, *args):
        return subprocess.run([RUN_ALL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_list(self):
        r = self.run_all("--list")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual([line.split("\t") for line in lines], [[n, c] for n, c, _ in run_all.STEPS])
        self.assertIn("guests\ttests/steps/guest-run", lines)
        self.assertIn("default\tsuite default", lines)

    def test_help(self):
        r = self.run_all("--help")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for name, _, what in run_all.STEPS:
            self.assertIn(f"\n  {name:<12} {what}\n", r.stdout)

    def test_bad_use(self):
        for args, said in [(["no-such-step"], "run-all: no step named no-such-step\nusage: "),
                           (["--no-install", "-x"], "run-all: unknown option -x\nusage: "),
                           ([""], "run-all: no step named \nusage: ")]:
            with self.subTest(args):
                r = self.run_all(*args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertTrue(r.stderr.startswith(said), r.stderr)


if __name__ == "__main__":
    unittest.main()
