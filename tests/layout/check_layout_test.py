#!/usr/bin/env python3
"""The layout check on copies of the real src/ with one fault put in each."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layout"


class CheckLayout(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        shutil.copytree(ROOT / "src", self.tmp / "src")
        shutil.copytree(ROOT / "tests" / "app", self.tmp / "tests" / "app")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_check(self):
        done = subprocess.run([sys.executable, CHECK, self.tmp], capture_output=True, text=True)
        return done.returncode, done.stderr

    def append(self, relative, text):
        path = self.tmp / relative
        path.write_text(path.read_text() + text)

    def test_the_tree_as_it_stands_passes(self):
        self.assertEqual(self.run_check(), (0, ""))

    def test_profiles_including_a_main_window_header_fails(self):
        self.append("src/profiles/gateway_config.cpp", '#include "main_window/main_window.hpp"\n')
        code, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn('src/profiles/gateway_config.cpp', err)
        self.assertIn('does not declare USES main_window', err)

    def test_a_declared_cycle_fails(self):
        cmake = self.tmp / "src/profiles/CMakeLists.txt"
        cmake.write_text(cmake.read_text().replace("zentrova_folder(profiles", "zentrova_folder(profiles USES runtime"))
        code, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("cycle: profiles -> runtime -> profiles", err)

    def test_a_unit_test_reaching_past_its_library_fails(self):
        self.append("tests/app/profiles/secret_refs_test.cpp", '#include "runtime/cli_run.hpp"\n')
        code, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("zentrova::profiles does not reach", err)

    def test_an_include_of_a_missing_header_and_an_unknown_use_fail(self):
        self.append("src/tray/tray_menu.cpp", '#include "core/no_such_header.hpp"\n')
        code, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn('"core/no_such_header.hpp", which does not exist', err)

        cmake = self.tmp / "src/notify/CMakeLists.txt"
        cmake.write_text(cmake.read_text().replace("zentrova_folder(notify", "zentrova_folder(notify USES nowhere"))
        code, err = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("USES names 'nowhere'", err)


if __name__ == "__main__":
    unittest.main()
