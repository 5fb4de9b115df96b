#!/usr/bin/env python3
"""Independent viewers against the share probe serving the synthetic desktop:
libvncclient's dump must equal the desktop exactly (ZRLE and Raw, and a large
desktop that takes several updates), and TigerVNC's vncviewer, full screen on
an Xvfb of its own, must show it."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

probe, dump = sys.argv[1], sys.argv[2]
tmp = tempfile.mkdtemp(prefix="vexa-probe-")
failures = []


def start_probe(size, *extra):
    ref = os.path.join(tmp, "ref-%s.ppm" % size)
    p = subprocess.Popen([probe, "--synthetic", size, "--dump", ref, "--listen", "127.0.0.1:0"] + list(extra),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    if not line.startswith("listening on "):
        p.kill()
        raise SystemExit("probe did not start: %r" % line)
    return p, int(line.split()[-1]), ref


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    return w, h, parts[3]


def check_dump(size, encodings):
    p, port, ref = start_probe(size)
    out = os.path.join(tmp, "dump.ppm")
    try:
        # libvncclient keeps some of its allocations to the end.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run([dump, "127.0.0.1", str(port), out, encodings], timeout=120, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            failures.append("%s %s: vnc dump failed: %s" % (size, encodings, r.stderr.strip()[-300:]))
            return
        if read_ppm(out) != read_ppm(ref):
            failures.append("%s %s: dump differs from the desktop" % (size, encodings))
    finally:
        stop(p)


check_dump("640x480", "zrle copyrect")
check_dump("320x200", "raw")
check_dump("2600x1800", "zrle")

# TigerVNC's viewer, full screen on its own X server of the desktop's size.
viewer, xvfb, xwd = shutil.which("vncviewer") or shutil.which("xtigervncviewer"), shutil.which("Xvfb"), shutil.which("xwd")
if viewer and xvfb and xwd:
    disp = ":%d" % (70 + os.getpid() % 20)
    x = subprocess.Popen([xvfb, disp, "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p, port, ref = start_probe("640x480")
    v = None
    try:
        time.sleep(1)
        env = dict(os.environ, DISPLAY=disp)
        v = subprocess.Popen([viewer, "-FullScreen", "-PreferredEncoding", "ZRLE", "-AutoSelect=0",
                              "-FullColor", "127.0.0.1::%d" % port], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _, _, want = read_ppm(ref)
        best = None
        deadline = time.time() + 60
        while time.time() < deadline:
            time.sleep(1)
            if v.poll() is not None:
                break
            shot = subprocess.run([xwd, "-root", "-silent", "-display", disp], stdout=subprocess.PIPE).stdout
            # xwd: a header, then 32-bit pixels B, G, R, X for a 24-bit server.
            header = int.from_bytes(shot[0:4], "big")
            ncolors = int.from_bytes(shot[76:80], "big")
            px = shot[header + 12 * ncolors:]
            got = bytes(b for i in range(0, min(len(px), 640 * 480 * 4), 4) for b in (px[i + 2], px[i + 1], px[i]))
            same = sum(1 for i in range(0, len(want), 3) if got[i:i + 3] == want[i:i + 3])
            best = same / (640 * 480)
            if best > 0.99:
                break
        if v.poll() is not None:
            failures.append("vncviewer ended: %s" % v.stderr.read()[-300:])
        elif best is None or best < 0.99:
            failures.append("vncviewer shows %.3f of the desktop" % (best or 0))
    finally:
        if v:
            stop(v)
        stop(p)
        stop(x)
else:
    print("vncviewer, Xvfb or xwd missing: viewer check skipped")

shutil.rmtree(tmp, ignore_errors=True)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
