"""Life span of the python stand-ins: each ends when its standard input
closes (the launcher holds a pipe on it) or after a hard time cap."""
import os
import sys
import threading


def _watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def limit_life(cap_seconds):
    threading.Thread(target=_watch_stdin, daemon=True).start()
    threading.Timer(cap_seconds, lambda: os._exit(0)).start()
