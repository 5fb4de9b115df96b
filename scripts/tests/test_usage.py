"""Every program a user runs answers --help on stdout with exit 0 without
building or starting anything, and turns a usage error into one line on
stderr with exit 2."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = ['run', 'test', 'bench', 'fuzz', 'gen-keys', 'gen-session-keys']

# (program, arguments, the words its one line must hold)
USAGE_ERRORS = [
    ('run', ['--bogus'], 'unknown option --bogus'),
    ('run', ['--x11'], '--x11 needs a value'),
    ('run', ['--size', '12'], "--size takes WxH, not '12'"),
    ('run', ['--size', '--stay'], '--size needs a value'),
    ('fuzz', ['-q'], 'unknown option -q'),
    ('fuzz', ['-t'], '-t needs a value'),
    ('fuzz', ['-j', 'many'], "-j takes a whole number, not 'many'"),
    ('gen-keys', ['--bogus'], 'unknown option --bogus'),
    ('gen-keys', ['a', 'b'], 'one folder at most'),
    ('gen-session-keys', ['-x'], 'unknown option -x'),
]


def run(program, args, env=None):
    return subprocess.run([os.path.join(ROOT, 'scripts', program)] + args, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL, env=env)


class Usage(unittest.TestCase):
    def test_help_prints_usage_and_starts_nothing(self):
        # Only the shell's basic tools are on the path: a script that went on
        # past its help to install or build would fail.
        tools = tempfile.TemporaryDirectory()
        self.addCleanup(tools.cleanup)
        for tool in ('dirname', 'basename', 'awk', 'sed', 'cat'):
            os.symlink(shutil.which(tool), os.path.join(tools.name, tool))
        env = dict(os.environ, PATH=tools.name)
        for program in SCRIPTS:
            for flag in ('--help', '-h'):
                with self.subTest(program=program, flag=flag):
                    r = subprocess.run(['/bin/bash', os.path.join(ROOT, 'scripts', program), flag],
                                       capture_output=True, text=True, timeout=60, env=env)
                    self.assertEqual((r.returncode, r.stderr), (0, ''))
                    self.assertIn('scripts/' + program, r.stdout)

    def test_usage_errors_are_one_line_and_exit_2(self):
        for program, args, words in USAGE_ERRORS:
            with self.subTest(program=program, args=args):
                r = run(program, args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, '')
                self.assertEqual(r.stderr.count('\n'), 1, r.stderr)
                self.assertIn(words, r.stderr)


if __name__ == '__main__':
    unittest.main()
