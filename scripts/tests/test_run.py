"""scripts/run with the windows, as a user meets it: on a build that holds
everything it needs it builds nothing, meets desk and client through the
relay and prints its checks, the view and the click passing."""
import os
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('VELMORA_BUILD_DIR', '')


@unittest.skipUnless(BUILD, 'VELMORA_BUILD_DIR names the build')
class RunWindows(unittest.TestCase):
    def test_a_built_tree_is_left_alone(self):
        # What scripts/run does before it runs: configure, then build what it
        # runs. Nothing has changed since the tree was built.
        for step in (['cmake', '-S', ROOT, '-B', BUILD], ['cmake', '--build', BUILD, '--target', 'velmora',
                                                         'desktop_package']):
            done = subprocess.run(step, capture_output=True, text=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        work = [line for line in done.stdout.splitlines()
                if any(w in line for w in ('Linking', 'Packaging', 'Laying out', 'Copying', 'Building'))]
        self.assertEqual(work, [], done.stdout)

    def test_the_windows_meet_and_the_checks_pass(self):
        env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        run = subprocess.run([os.path.join(ROOT, 'scripts', 'run'), '--built', BUILD], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=800)
        said = run.stdout + run.stderr
        print(said)
        checks = [line for line in run.stdout.splitlines() if line.startswith('check ')]
        self.assertEqual([c.split(':')[0] for c in checks], ['check view', 'check click', 'check clipboard'], said)
        self.assertIn("check view: the client's view shows the desk's", run.stdout, said)
        self.assertIn("check click: a click in the client's view pressed a button on the desk", run.stdout, said)
        self.assertIn("check clipboard: text copied on either side pastes on the other", run.stdout, said)
        self.assertEqual(run.returncode, 0, said)


if __name__ == '__main__':
    unittest.main()
