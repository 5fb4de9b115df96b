"""Waits for a program's own word that it is ready, read from its output."""
import threading


def wait_ready(proc, marker, log_path):
    """Copies proc's text output into log_path until a line holds marker
    (True), or until the output ends without one (False); after the marker
    a thread goes on copying the rest."""
    log = open(log_path, "w")
    for line in proc.stdout:
        log.write(line)
        if marker in line:
            break
    else:
        log.close()
        return False

    def drain():
        for rest in proc.stdout:
            log.write(rest)
        log.close()
    threading.Thread(target=drain, daemon=True).start()
    return True
