"""scripts/layers.py on small trees against a small table."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "layers.py")
TABLE = """\
base  | base        | -
mid   | mid         | base
top   | top         | mid
kit*  | base/kit.h  | base
"""
SOUND = {
    "base/a.h": "#pragma once\n",
    "base/kit.h": '#include "base/a.h"\n',
    "mid/b.cpp": '#include "base/a.h"\n#include "mid/b.h"\n',
    "mid/b.h": "#pragma once\n",
    "mid/tests/b_test.cpp": '#include "base/kit.h"\n#include "mid/b.h"\n',
    "top/c.cpp": '#include "base/a.h"\n#include <vector>\n#include "generated.moc"\n',
    "CMakeLists.txt": "add_library(b STATIC ${PROJECT_SOURCE_DIR}/mid/b.cpp)\n"
                      "add_library(c STATIC ${PROJECT_SOURCE_DIR}/top/c.cpp)\n"
                      "target_link_libraries(c PUBLIC b)\n",
}


class Layers(unittest.TestCase):
    def run_on(self, changes):
        top = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, top, True)
        files = dict(SOUND, **changes)
        files["layers.txt"] = TABLE
        for path, text in files.items():
            if text is None:
                continue
            os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
            with open(os.path.join(top, path), "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, "--table", os.path.join(top, "layers.txt"), top],
                              capture_output=True, text=True)

    def test_a_tree_along_the_table_passes(self):
        run = self.run_on({})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_each_fault_fails_and_is_named(self):
        cases = [
            ("upward include", {"base/a.h": '#include "mid/b.h"\n'},
             "base/a.h:1: base may not include mid (mid/b.h)"),
            ("test kit outside tests", {"mid/b.cpp": '#include "base/kit.h"\n'},
             "mid/b.cpp:1: mid may not include kit (base/kit.h)"),
            ("include not from the root", {"mid/b.cpp": '#include "b.h"\n'},
             "mid/b.cpp:1: not written from the root (b.h)"),
            ("folder in no layer", {"other/d.cpp": "int d;\n"}, "other/: in no layer"),
            ("upward link", {"CMakeLists.txt": SOUND["CMakeLists.txt"] + "target_link_libraries(b PRIVATE c)\n"},
             "CMakeLists.txt:4: mid may not include top (target b links c)"),
        ]
        for what, changes, fault in cases:
            with self.subTest(what):
                run = self.run_on(changes)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(fault, run.stdout)


if __name__ == "__main__":
    unittest.main()
