#!/usr/bin/env python3
"""Test peers for the proxy tunnels, on loopback only.

Starts squid with one authentication scheme (basic, digest, ntlm or none)
and an echo server (plain TCP, or TLS with a throw-away self-signed
certificate), prints "ready <squid port> <echo port> <folder>" and keeps
both running until its stdin closes.

usage: proxy_peers.py <folder> <basic|digest|ntlm|none> <tcp|tls|tls:CERT:KEY> [user password]
("tls:CERT:KEY" serves the given certificate instead of a self-signed one)
"""
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "common", "tests"))
import ready_line  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "relay"))
from tests.relay_fixture import die_with_parent  # noqa: E402

SQUID_HELPERS = "/usr/lib/squid"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def echo_server(tls_folder, cert=None):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert[0], cert[1])
    elif tls_folder:
        key = os.path.join(tls_folder, "echo.key")
        crt = os.path.join(tls_folder, "echo.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", crt, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)

    def serve(conn):
        try:
            if ctx:
                conn = ctx.wrap_socket(conn, server_side=True)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


def write_squid(folder, scheme, user, password, port):
    auth = []
    if scheme == "basic":
        hashed = subprocess.run(["openssl", "passwd", "-1", password], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(os.path.join(folder, "basic.pw"), "w") as f:
            f.write(f"{user}:{hashed}\n")
        auth = [f"auth_param basic program {SQUID_HELPERS}/basic_ncsa_auth {folder}/basic.pw",
                "auth_param basic realm velmora proxy"]
    elif scheme == "digest":
        with open(os.path.join(folder, "digest.pw"), "w") as f:
            f.write(f"{user}:{password}\n")
        auth = [f"auth_param digest program {SQUID_HELPERS}/digest_file_auth {folder}/digest.pw",
                "auth_param digest realm velmora proxy"]
    elif scheme == "ntlm":
        auth = [f"auth_param ntlm program {SQUID_HELPERS}/ntlm_fake_auth"]
    lines = [
        f"http_port 127.0.0.1:{port}",
        f"pid_filename {folder}/squid.pid",
        f"cache_log {folder}/cache.log",
        f"access_log stdio:{folder}/access.log",
        f"coredump_dir {folder}",
        "cache deny all",
        "cache_mem 8 MB",
        "pinger_enable off",
        "shutdown_lifetime 0 seconds",
        "netdb_filename none",
        "request_body_max_size 0",
    ] + auth
    if scheme != "none":
        lines += ["acl authed proxy_auth REQUIRED", "http_access allow authed"]
    else:
        lines += ["http_access allow localhost"]
    lines += ["http_access deny all"]
    conf = os.path.join(folder, "squid.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return conf


def main():
    folder, scheme, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    user = sys.argv[4] if len(sys.argv) > 4 else "alice"
    password = sys.argv[5] if len(sys.argv) > 5 else "secret"
    os.makedirs(folder, exist_ok=True)
    cert = mode.split(":")[1:3] if mode.startswith("tls:") else None
    echo_port = echo_server(folder if mode == "tls" else None, cert)
    # The port is free when picked, but squid binds it later: a connection of
    # a test running beside this one may take it meanwhile (both come from
    # the ephemeral range), so a bind that fails is tried on another.
    for attempt in range(3):
        port = free_port()
        squid = start_squid(folder, write_squid(folder, scheme, user, password, port))
        log = os.path.join(folder, "squid.out")
        if ready_line.wait_ready(squid, "Accepting HTTP Socket connections", log):
            break
        squid.wait()
        with open(log, errors="replace") as f:
            said = f.read()
        if "Address already in use" not in said or attempt == 2:
            sys.stderr.write(said[-2000:])
            print("failed", flush=True)
            return 1
    print(f"ready {port} {echo_port} {folder}", flush=True)
    try:
        sys.stdin.read()
    finally:
        squid.kill()
        squid.wait()
    return 0


def start_squid(folder, conf):
    if os.getuid() == 0:
        # squid drops root to its own user, which must write its logs here.
        p = pwd.getpwnam("proxy")
        for root, dirs, files in os.walk(folder):
            for name in dirs + files:
                os.chown(os.path.join(root, name), p.pw_uid, p.pw_gid)
        os.chown(folder, p.pw_uid, p.pw_gid)
        # ... and reach it through the test's private folder.
        parent = os.path.dirname(os.path.abspath(folder))
        os.chmod(parent, os.stat(parent).st_mode | 0o111)
    # With -d 1 squid copies its log to stderr: ready once it says it accepts.
    return subprocess.Popen([shutil.which("squid") or "/usr/sbin/squid", "-N", "-d", "1", "-f", conf],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            preexec_fn=die_with_parent())


if __name__ == "__main__":
    sys.exit(main())
