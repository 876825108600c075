#!/usr/bin/env python3
# How tests/steps/guest-run takes a boot's junit files: a file that cannot
# be read (the empty or cut-off file of a suite that a hung boot stopped)
# is a failed case of the guest, named by its suite and filesystem, and is
# kept where nothing counts it; the readable ones are counted as they say.
#
#   python3 tests/suites/guest_run_test.py [-v]      (CTest: guest_run_junit)
import importlib.machinery
import importlib.util
import os
import shutil
import tempfile
import types
import unittest
from pathlib import Path

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUEST_RUN = os.path.join(TESTS, "steps", "guest-run")
spec = importlib.util.spec_from_file_location(
    "guest_run", GUEST_RUN, loader=importlib.machinery.SourceFileLoader("guest_run", GUEST_RUN))
guest_run = importlib.util.module_from_spec(spec)
spec.loader.exec_module(guest_run)

GOOD = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" name="AllTests">
  <testsuite name="Fs" tests="2" failures="0">
    <testcase name="a" classname="Fs" result="completed"/>
    <testcase name="b" classname="Fs" result="skipped"><skipped message="why"/></testcase>
  </testsuite>
</testsuites>
"""


class Unreadable(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        self.results, self.out = self.dir / "results", self.dir / "out"
        self.results.mkdir()
        self.out.mkdir()

    def test_each_file_is_counted_or_a_failed_case(self):
        texts = {
            "filesystems_test.ext4": GOOD,
            "filesystems_test.xfs": "",  # the boot hung before a byte was written
            "kernel_test": GOOD[:GOOD.index("<testcase name=\"b\"")],  # cut off
        }
        for name, text in texts.items():
            (self.results / f"{name}.junit.xml").write_text(text)
        files, problems = guest_run.move_junit(sorted(self.results.glob("*.junit.xml")), self.out)

        self.assertEqual([f.name for f in files], ["filesystems_test.ext4.junit.xml"])
        self.assertEqual([n for n, _ in problems], ["filesystems_test.xfs", "kernel_test"])
        for _, why in problems:
            self.assertIn("its junit file cannot be read", why)
        self.assertEqual(list(self.results.iterdir()), [], "every file is moved out of the results")
        self.assertEqual(sorted(f.name for f in self.out.iterdir() if f.name.endswith(".junit.xml")),
                         ["filesystems_test.ext4.junit.xml"], "an unreadable file keeps no junit name")
        self.assertTrue((self.out / "filesystems_test.xfs.junit.xml.unreadable").exists())

        # As one() and report() take them: the problems are failed cases.
        guest_run.junit_cases(self.out / "guest.junit.xml",
                              [(f"g {n}", "failed", why) for n, why in problems])
        guest = types.SimpleNamespace(name="g", skipped={}, absent={}, release="r", g={"arch": "a"})
        status, text = guest_run.report(guest, files + [self.out / "guest.junit.xml"], 1)
        self.assertEqual(status, "failed")
        self.assertIn("g (r, a): 1 passed, 2 failed, 1 skipped", text)
        self.assertIn("FAIL: g filesystems_test.xfs: its junit file cannot be read", text)
        self.assertIn("FAIL: g kernel_test: its junit file cannot be read", text)

    def test_readable_files_are_all_kept(self):
        for name in ("a", "b"):
            (self.results / f"{name}.junit.xml").write_text(GOOD)
        files, problems = guest_run.move_junit(sorted(self.results.glob("*.junit.xml")), self.out)
        self.assertEqual(problems, [])
        self.assertEqual([f.parent for f in files], [self.out, self.out])


if __name__ == "__main__":
    unittest.main()
