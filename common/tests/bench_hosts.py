"""Where a benchmark of two vsession hosts finds its programs: the ones given
on its command line, else the release tree's vsession and plug-in package.
The two-host tests it builds on read them from the command line, so they
are put there; the relay's fixture and benchmark and the tests' folder go on
the import path."""
import os
import sys


def setup(root, package, tests):
    """(vsession, package) for a benchmark in root's tree; package is the
    plug-in's path in the release tree, tests the folder of its tests."""
    build = os.path.join(root, "build", "release")
    vsession = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "common", "vsession")
    package = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, package)
    sys.argv[1:] = [vsession, root, package]
    for folder in (os.path.join(root, "relay"), os.path.join(root, "relay", "bench"), tests):
        sys.path.insert(0, folder)
    return vsession, package
