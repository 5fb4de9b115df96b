"""scripts/tracer_faults.py against the logs of a real ctest run."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "tracer_faults.py")
TRACER = ("echo 'Tracer caught signal 11: addr=0x0 pc=0x1 sp=0x2';"
          " echo '==7==LeakSanitizer has encountered a fatal error.'; exit 1")


def ctest_run(top, tests):
    """Runs ctest on a project of (name, shell command) tests in TOP; its log folder."""
    with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.13)\nproject(t NONE)\nenable_testing()\n")
        for name, command in tests:
            f.write('add_test(NAME %s COMMAND sh -c "%s")\n' % (name, command))
    build = os.path.join(top, "build")
    subprocess.run(["cmake", "-S", top, "-B", build], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ctest", "-j3"], cwd=build, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(build, "Testing", "Temporary")


class TracerFaults(unittest.TestCase):
    def test_only_runs_where_every_failure_is_the_tracers(self):
        cases = [
            ("tracer crashes alone", [("a", TRACER), ("b", TRACER), ("ok", "true")], 0),
            ("a real failure beside them", [("a", TRACER), ("b", "echo boom; exit 1")], 1),
            ("nothing failed", [("ok", "true")], 1),
        ]
        for what, tests, code in cases:
            with self.subTest(what):
                top = tempfile.mkdtemp(prefix="tracer-faults-")
                self.addCleanup(shutil.rmtree, top, True)
                folder = ctest_run(top, tests)
                run = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True, text=True)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
