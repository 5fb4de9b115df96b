#!/usr/bin/env python3
"""A file sent from one vsession to the other through the local relay, each
figure beside references measured in the same run on the same loopback:
raw session bytes through the same relay hop (the goal: at least 0.7 times
it) and, for scale, one core's `gzip -6` of the file. The receiver's CPU
time is printed beside `gzip -dc`'s of the same file (goal: at most).

    transfer_relay.py [VSESSION [TRANSFER_PACKAGE]]
      (default: build/release/common/vsession and its transfer.plugin)

VELMORA_TRANSFER_BENCH_MIB sets the file size (default 128).
"""
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "common", "tests"))
import bench_hosts  # noqa: E402

VSESSION, PACKAGE = bench_hosts.setup(ROOT, "plugins/transfer/transfer.plugin", os.path.join(HERE, "..", "tests"))
import transfer_e2e  # noqa: E402
import transports  # noqa: E402

MIB = int(os.environ.get("VELMORA_TRANSFER_BENCH_MIB", "128"))


class Bench(transfer_e2e.Transfer):
    def runTest(self):
        pass


def cpu_seconds(pid):
    """User and system time of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def child_seconds(command):
    """CPU seconds of a shell command run to its end."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["sh", "-c", command], check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def wall_seconds(command):
    start = time.monotonic()
    subprocess.run(["sh", "-c", command], check=True)
    return time.monotonic() - start


def make_files(folder):
    n = MIB << 20
    random_path = os.path.join(folder, "random.bin")
    with open(random_path, "wb") as f:
        f.write(os.urandom(n))
    text_path = os.path.join(folder, "text.txt")
    with open(text_path, "w") as f:
        written, i = 0, 0
        while written < n:
            line = "line %d of a log file that compresses as text does\n" % i
            f.write(line)
            written += len(line)
            i += 1
        f.truncate(n)
    return [random_path, text_path]


def main():
    for need in (VSESSION, PACKAGE):
        if not os.path.exists(need):
            print("transfer_relay: no %s (build vsession and transfer_package first)" % need, file=sys.stderr)
            return 1
    b = Bench()
    b.setUp()
    status = 0
    try:
        desk, client = b.meet()
        os.makedirs(os.path.join(desk.home, "Desktop"))
        # Raw bytes through a relay of the fixture's own settings, the same
        # program on the same loopback.
        other = transports.Relay()
        try:
            raw = transports.throughput(other)
        finally:
            other.stop()
        print("%-24s %10s %10s %10s %8s %8s" % (
            "what", "ours MB/s", "relay MB/s", "gzip MB/s", "x relay", "x gzip"))
        for count, path in enumerate(make_files(client.home), 1):
            size = os.path.getsize(path)
            gzip = size / wall_seconds("gzip -6 -c '%s' > '%s.gz'" % (path, path)) / 1e6
            gunzip_cpu = child_seconds("gzip -dc '%s.gz' > /dev/null" % path)
            cpu_before = cpu_seconds(desk.proc.pid)
            start = time.monotonic()
            b.invoke(client, "file_transfer.send", [path])
            runs = b.done(desk, "recv", count, timeout=3600)
            seconds = time.monotonic() - start
            receiver_cpu = cpu_seconds(desk.proc.pid) - cpu_before
            if any("code" in r for r in runs):
                print("transfer_relay: %s failed: %s" % (path, runs), file=sys.stderr)
                status = 1
            ours = size / seconds / 1e6
            # A user's alternative is the bytes as they are through the same
            # relay; gzip only says whether compressing them would pay.
            print("%-24s %10.0f %10.0f %10.0f %8.2f %8.2f  (goal x relay >= 0.70)" % (
                "send_" + os.path.basename(path), ours, raw, gzip, ours / raw, ours / gzip))
            print("%-24s %10.2f s %9.2f s (gzip -dc CPU) %6.2f  (goal <= 1.00)" % (
                "  receiver CPU", receiver_cpu, gunzip_cpu, receiver_cpu / gunzip_cpu))
            os.unlink(os.path.join(desk.home, "Desktop", os.path.basename(path)))
        for p in (desk, client):
            p.finish()
    finally:
        b.tearDown()
        b.doCleanups()
    return status


if __name__ == "__main__":
    sys.exit(main())
