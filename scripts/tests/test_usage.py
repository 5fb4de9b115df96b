"""Every program a user runs answers --help on stdout with exit 0 without
building or starting anything, turns a usage error into one line on stderr
with exit 2, and a failure to start into one line with exit 1."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = ['deps', 'run', 'test', 'bench', 'fuzz', 'gen-keys', 'gen-session-keys']
RELAY = os.path.join('..', 'relay', 'velmora-relay')

# (program, arguments, exit status, the words its one line must hold)
FAILURES = [
    ('deps', ['--bogus'], 2, 'unknown option --bogus'),
    ('deps', ['--fuzz', 'more'], 2, 'no arguments beside --fuzz'),
    ('run', ['--bogus'], 2, 'unknown option --bogus'),
    ('run', ['--x11'], 2, '--x11 needs a value'),
    ('run', ['--size', '12'], 2, "--size takes WxH, not '12'"),
    ('run', ['--size', '--stay'], 2, '--size needs a value'),
    ('fuzz', ['-q'], 2, 'unknown option -q'),
    ('fuzz', ['-t'], 2, '-t needs a value'),
    ('fuzz', ['-j', 'many'], 2, "-j takes a whole number, not 'many'"),
    ('gen-keys', ['--bogus'], 2, 'unknown option --bogus'),
    ('gen-keys', ['a', 'b'], 2, 'one folder at most'),
    ('gen-session-keys', ['-x'], 2, 'unknown option -x'),
    (RELAY, ['--bogus'], 2, 'unknown option --bogus'),
    (RELAY, ['--port'], 2, '--port needs a value'),
    (RELAY, ['--port', '0', '--settings', '/nonexistent/settings.json'], 1,
     'settings file /nonexistent/settings.json: No such file or directory'),
    (RELAY, ['--port', '0', '--settings', '{settings}'], 1, 'is not JSON'),
    (RELAY, ['--port', '0', '--log-file', '/nonexistent/relay.log'], 1, 'log file /nonexistent/relay.log'),
    (RELAY, ['--port', '{busy}'], 1, 'cannot listen on 127.0.0.1:{busy}'),
]

# The built programs, as ctest names them: (variable, arguments, exit status, words).
BUILT = [
    ('VSESSION', ['desk', '--bogus'], 2, 'unknown option --bogus'),
    ('VSESSION', ['sideways'], 2, 'unknown mode sideways'),
    ('VSESSION', ['desk', '--relay', '127.0.0.1', '--user', 'u'], 2, "--relay takes HOST:PORT, not '127.0.0.1'"),
    ('VSESSION', ['client', '--relay', '127.0.0.1:9', '--code'], 2, '--code needs a value'),
    ('VSESSION', ['client', '--relay', '127.0.0.1:9', '--code', '1', '--exit-on', 'soon'], 2,
     "--exit-on takes connected, waiting or continue, not 'soon'"),
    ('VCONFIG', ['--bogus'], 2, 'unknown option --bogus'),
    ('VCONFIG', ['--conf'], 2, '--conf needs a value'),
    ('VCONFIG', ['--conf', '/nonexistent/configuration.ini'], 1,
     'cannot read /nonexistent/configuration.ini: No such file or directory'),
    ('VEXA_SHARE_PROBE', ['--bogus'], 2, 'unknown option --bogus'),
    ('VEXA_SHARE_PROBE', ['--synthetic', '64x64', '--listen', '127.0.0.1'], 2,
     "--listen takes HOST:PORT, not '127.0.0.1'"),
    ('VEXA_SHARE_PROBE', ['--synthetic', '64x64', '--steps', 'many'], 2, "--steps takes a whole number, not 'many'"),
    ('VEXA_VIEW_PROBE', ['--bogus'], 2, 'unknown option --bogus'),
    ('VEXA_VIEW_PROBE', ['--connect', 'port', '--dump', 'f.png'], 2, "--connect takes a port, not 'port'"),
    ('VSESSION_GUI', ['sideways'], 2, 'unknown mode sideways'),
    ('VSESSION_GUI', ['client', '--relay', '127.0.0.1:9'], 2, 'a client needs --code'),
    ('XVIDEO_CAMDEMO', ['--bogus'], 2, 'unknown option --bogus'),
    ('XVIDEO_CAMDEMO', ['--seconds'], 2, '--seconds needs a value'),
    ('XVIDEO_CAMDEMO', ['--seconds', '0'], 2, '--seconds takes a whole number above 0'),
    ('TESSIK_OFFLINE', [], 2, 'missing mode'),
    ('TESSIK_OFFLINE', ['sideways'], 2, 'unknown mode sideways'),
    ('TESSIK_OFFLINE', ['speex', 'in.wav'], 2, 'wrong arguments for speex'),
]

# Each built program's --help carries its reference: a few of the facts it must hold.
HELP = {
    'VSESSION': ['--on-connect TARGET?KEY=VALUE&...', 'live sessions=N transports=N', 'prompt N PATH JSON',
                 'invoke_process PATH JSON', 'exit status: 0 after an end that was asked for'],
    'VCONFIG': ['VALUE origin=N', "8 the\nsession's features", 'is not there is an error'],
    'VEXA_SHARE_PROBE': [],
    'VEXA_VIEW_PROBE': [],
    'VELMORA': ['--connect-restore FILE', 'Velmora consent', 'qtdialog [text=...', '--upload-error-report',
                'Resources/session_keys/', 'Shift+Control+J'],
    'VSESSION_GUI': ['QT_QPA_PLATFORM=offscreen', 'shutdown ordered|silent|logoff', 'page TEXT'],
    'XVIDEO_CAMDEMO': ['VELMORA_CAMERA_DIR', 'frame ID SEQ MS', 'deviceRemoved ID', 'done ID FRAMES'],
    'TESSIK_OFFLINE': ['TYPE is s16 or float', 'records N bytes B', 'frames N echo_detected E'],
}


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
        r = run(RELAY, ['--help'])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertIn('usage: velmora-relay', r.stdout)

    def test_built_programs_answer_help_and_usage_errors(self):
        for variable in sorted(HELP):
            program = os.environ.get(variable)
            if not program:
                self.skipTest(variable + ' not given')
            for flag in ('--help', '-h'):
                r = subprocess.run([program, flag], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual((r.returncode, r.stderr), (0, ''), program)
                self.assertIn('usage: ' + os.path.basename(program), r.stdout)
                for words in HELP[variable]:
                    self.assertIn(words, r.stdout, program)
        for variable, args, status, words in BUILT:
            with self.subTest(program=variable, args=args):
                r = subprocess.run([os.environ[variable]] + args, capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, '')
                self.assertEqual(r.stderr.count('\n'), 1, r.stderr)
                self.assertIn(words, r.stderr)

    def test_failures_are_one_line_with_their_status(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        settings = os.path.join(work.name, 'settings.json')
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as f:
            f.write('{"users": ')
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(('127.0.0.1', 0))
        busy.listen()
        fill = dict(settings=settings, busy=busy.getsockname()[1])
        env = dict(os.environ, TMPDIR=work.name)
        for program, args, status, words in FAILURES:
            args = [a.format(**fill) for a in args]
            with self.subTest(program=program, args=args):
                r = run(program, args, env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, '')
                self.assertEqual(r.stderr.count('\n'), 1, r.stderr)
                self.assertIn(words.format(**fill), r.stderr)
                self.assertNotIn('Traceback', r.stderr)


if __name__ == '__main__':
    unittest.main()
