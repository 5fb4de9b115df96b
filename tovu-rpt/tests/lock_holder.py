#!/usr/bin/env python3
"""Holds fcntl record locks for the lock-file tests, as an independent peer.

Usage: lock_holder.py PATH...  Locks every PATH (created when missing) with
fcntl.lockf, prints "locked <pid>", then answers commands read from stdin:
  try PATH    -> "busy" when another process holds a lock on PATH, else "free"
              (a lock taken by "try" is released at once)
  exit        -> ends the process (so do EOF and SIGKILL)
"""
import fcntl
import os
import sys

held = []
for path in sys.argv[1:]:
    f = open(path, "a+b")
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    held.append(f)
print("locked", os.getpid(), flush=True)

for line in sys.stdin:
    words = line.split(" ", 1)
    if words[0].strip() == "exit":
        break
    if words[0] == "try":
        path = words[1].rstrip("\n")
        try:
            with open(path, "a+b") as f:
                fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.lockf(f, fcntl.LOCK_UN)
            print("free", flush=True)
        except OSError:
            print("busy", flush=True)
