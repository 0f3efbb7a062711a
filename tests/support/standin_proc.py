"""Starting the python stand-ins of tests/support from a test: the child runs
under the interpreter of the test itself (Debian's python3 for the CLI
tests, which sees the python3-* packages), its standard input is a pipe held
here, and its first output line is the port it bound."""
import os
import subprocess
import sys

SUPPORT = os.path.dirname(os.path.abspath(__file__))


class Standin:
    def __init__(self, script, *args, timeout=20):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SUPPORT, script), *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError("stand-in %s did not start: %r %s" % (script, line, err))
        self.port = int(line)

    def stop(self):
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def make_test_ca(directory, prefix):
    """A throwaway CA and a localhost server certificate: (ca, cert, key)."""
    out = subprocess.run([sys.executable, os.path.join(SUPPORT, "tls_test_ca.py"), directory, prefix],
                         check=True, capture_output=True, timeout=120).stdout.decode().split()
    return out[0], out[2], out[3]
