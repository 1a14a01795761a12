#!/usr/bin/env python3
"""Tests of scripts/bindgen.py and scripts/apidoc.py, and a check that every
committed binding, and the committed reference docs/script-classes.md, is
what the declarations generate."""

import glob
import os
import subprocess
import sys
import unittest
import zlib
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import apidoc  # noqa: E402
import bindgen  # noqa: E402

NOTIFICATION_HASHES = {
    "addObserver": 610628974, "addInstanceObserver": 2695464635, "removeObserver": 1445961878,
    "removeInstanceObserver": 1477263107, "fire": 1490946511, "fireAfterDelay": 2570507311,
    "addRefInteropReference": 2616155170, "releaseInteropReference": 1397512213,
}

MINIMAL = """class QVX.Test Test
output build/core/_test
method %s bool Test_Native
  string key
"""


class BindgenTest(unittest.TestCase):
    def test_notification_declaration_matches_the_method_table(self):
        with open(os.path.join(ROOT, "core", "notification.api")) as f:
            decl = bindgen.parse(f.read())
        self.assertEqual({m["name"]: m["hash"] for m in decl["methods"]}, NOTIFICATION_HASHES)
        source = bindgen.emit_source(decl)
        for name, value in NOTIFICATION_HASHES.items():
            self.assertIn("case %d: {  // %s" % (bindgen.signed32(value), name), source)

    def test_hash_is_zlib_crc32(self):
        self.assertEqual(bindgen.method_hash("launch"), 2042058741)
        self.assertEqual(bindgen.method_hash("launch"), zlib.crc32(b"launch"))
        self.assertEqual(bindgen.signed32(2695464635), -1599502661)
        self.assertEqual(bindgen.signed32(610628974), 610628974)

    def test_duplicate_and_zero_hashes_are_refused(self):
        twice = MINIMAL % "same" + "method same bool Test_Other\n"
        with self.assertRaisesRegex(bindgen.DeclarationError, "has the hash of"):
            bindgen.parse(twice)
        with mock.patch.object(bindgen, "method_hash", return_value=0):
            with self.assertRaisesRegex(bindgen.DeclarationError, "hashes to 0"):
                bindgen.parse(MINIMAL % "anything")

    def test_malformed_declarations(self):
        cases = {
            "unknown parameter type": MINIMAL.replace("string key", "text key") % "m",
            "unknown return kind": (MINIMAL % "m").replace("bool Test_Native", "list Test_Native"),
            "parameter outside a method": "class QVX.T T\noutput o\n  string key\n",
            "'class' and 'output' are required": "method m bool N\n",
            "given twice": MINIMAL % "m" + "  string key\n",
            "bad class id": MINIMAL.replace("string key", "handle:zz key") % "m",
        }
        for message, text in cases.items():
            with self.subTest(message=message):
                with self.assertRaisesRegex(bindgen.DeclarationError, message):
                    bindgen.parse(text)

    def test_optional_parameters_and_answer_kinds(self):
        text = """class QVX.Test Test
output build/core/_test
method get dict Test_Get context
  int32? limit
  handle:0x1234abcd target
method run custom Test_Run
"""
        source = bindgen.emit_source(bindgen.parse(text))
        # An optional reader's answer is not checked; a required one ends the call.
        self.assertIn('      ApiGen_GetInt32(args, kClassName, "get", "limit", true, &p_limit);', source)
        self.assertIn('if (!ApiGen_GetHandle(args, kClassName, "get", "target", false, 0x1234abcdu, &p_target))'
                      ' return false;', source)
        self.assertIn("core::ScopedHandle hold_target(p_target);", source)
        self.assertIn("if (!Test_Get(context, p_limit, p_target, answer)) Dictionary_ItemSetNull(result, item);",
                      source)
        self.assertIn("return Test_Run(context, args, result);", source)

    def test_committed_bindings_are_up_to_date(self):
        declarations = sorted(glob.glob(os.path.join(ROOT, "*", "*.api")))
        self.assertTrue(declarations)
        run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "bindgen.py"), "--check"] + declarations,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_check_reports_a_stale_output(self):
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            decl = os.path.join(root, "t.api")
            with open(decl, "w") as f:
                f.write(MINIMAL % "m")
            script = os.path.join(ROOT, "scripts", "bindgen.py")
            self.assertEqual(subprocess.run([sys.executable, script, "--check", "--root", root, decl],
                                            capture_output=True).returncode, 1)
            self.assertEqual(subprocess.run([sys.executable, script, "--root", root, decl]).returncode, 0)
            self.assertEqual(subprocess.run([sys.executable, script, "--check", "--root", root, decl]).returncode, 0)


class ReferenceTest(unittest.TestCase):
    DECLARATION = """# QVX.Test (also QVX.T): a class for the tests.
class QVX.Test Test
output build/core/_test
# Starts the work.
method start bool Test_Start context
  int32? limit
method attach bool Test_Attach
  handle:0x4b2c3068 workflow
# Takes "bytes" (text, Base64).
method write custom Test_Write
method name string Test_Name
"""

    def test_comments_arguments_and_answers_make_the_reference(self):
        text = apidoc.render([bindgen.parse(self.DECLARATION)], {0x4b2c3068: "Workflow"})
        self.assertIn("## QVX.Test\n\nA class for the tests. (Also QVX.T)\n", text)
        self.assertIn("| `start` | `limit` (integer, optional). Starts the work. | boolean |", text)
        self.assertIn("| `attach` | `workflow` (instance id of a Workflow) | boolean |", text)
        self.assertIn('| `write` | Takes "bytes" (text, Base64). | as the note says |', text)
        self.assertIn("| `name` | none | text |", text)

    def test_a_custom_method_without_its_note_is_refused(self):
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            decl = os.path.join(root, "t.api")
            with open(decl, "w") as f:
                f.write(self.DECLARATION.replace('# Takes "bytes" (text, Base64).\n', ""))
            run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "apidoc.py"), "--root", root, decl],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 2)
            self.assertIn("custom method 'write'", run.stderr)

    def test_committed_reference_is_up_to_date(self):
        declarations = sorted(glob.glob(os.path.join(ROOT, "*", "*.api")))
        run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "apidoc.py"), "--check"] + declarations,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
