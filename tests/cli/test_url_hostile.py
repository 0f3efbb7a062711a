"""URL input from hostile http(s) servers: answers that name another range
than the one asked, contradict themselves or the size, come in an encoding
or from another version of the resource, and redirects to another scheme or
another host."""
import base64
import os
import socket
import unittest

import test_url_http
from zvtest import pattern, run, read_file, write_file
from standin_proc import Standin

HttpCase = test_url_http.HttpCase


def listener(case):
    """A listening socket that is never answered: it only counts
    connections."""
    lis = socket.socket()
    lis.bind(("127.0.0.1", 0))
    lis.listen(8)
    lis.setblocking(False)
    case.addCleanup(lis.close)
    return lis


def connections(lis):
    n = 0
    while True:
        try:
            c, _ = lis.accept()
        except BlockingIOError:
            return n
        c.close()
        n += 1


def hostile_copy(case, name, *args):
    """A copy by 64 KiB blocks from a stand-in started with args, reopened
    once after a failure: the result and the output's bytes."""
    s = Standin("http_range_standin.py", case.src, *args)
    try:
        out = case.path(name + ".img")
        r = run("if=http://127.0.0.1:%d/disk.img" % s.port, "of=" + out, "bs=64k", "retry_open=1",
                "retry_delay_seconds=1", timeout=60)
        return r, read_file(out) if os.path.exists(out) else b""
    finally:
        s.stop()


class HttpLiesTest(HttpCase):
    """Servers that answer a range request with something else than that
    range: every run ends with the source's bytes or with a non-zero status,
    and whatever was written is the source's prefix."""

    HUGE = "answer refused: asked bytes 196608-262143 of 4611686018427387904, answered bytes 196608-200122/"
    CASES = [
        ("shift", "answer refused: asked bytes 65536-131071 of 200123, answered bytes 65024-130559/200123"),
        ("short-range", "answer refused: asked bytes 65536-131071 of 200123, answered bytes 65536-130971/200123"),
        ("multipart", "answer refused: a multipart answer"),
        ("star-range", "answer refused: Content-Range bytes */200123 with a 206"),
        ("long-body", "answer refused: Content-Length 65636 for Content-Range bytes 65536-131071/200123"),
        ("long-chunked", "answer refused: a body longer than its range"),
        ("growing-total", "answer refused: asked bytes 65536-131071 of 200123, answered bytes 65536-131071/2001"),
        ("probe-length", "answer refused: Content-Length 201123 for Content-Range bytes 0-200122/200123"),
        ("huge-total", HUGE),
        ("huge-length", HUGE),
        ("garbage-after", None),  # either outcome is sound
        ("gzip", "answer refused: Content-Encoding gzip"),
    ]

    def test_hostile_servers(self):
        from concurrent.futures import ThreadPoolExecutor
        src = read_file(self.src)
        with ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(lambda c: hostile_copy(self, c[0], "--lie", c[0], "--lie-at", "65536"),
                                    self.CASES))
        for (mode, text), (r, got) in zip(self.CASES, results):
            with self.subTest(mode):
                both = r.stdout + r.stderr
                if r.returncode == 0:
                    self.assertIsNone(text, both[-2000:])
                    self.assertEqual(got, src)
                else:
                    self.assertEqual(got, src[:len(got)])
                    if text:
                        self.assertIn(("url [http://host:port/disk.img] " + text).encode(), both)


class HttpVersionTest(HttpCase):
    """The blocks of one copy come from one version of the resource: the
    ETag (else the Last-Modified) of the first answer is the one every later
    answer, and the answers of a reopen, must name."""

    ETAG = '"v1"'
    DATE = "Fri, 01 Jan 2021 00:00:00 GMT"

    def other(self, *args):
        """A second server with other bytes of the same length."""
        path = self.path("other.img")
        if not os.path.exists(path):
            write_file(path, pattern(test_url_http.SIZE, seed=8))
        s = Standin("http_range_standin.py", path, *args)
        self.addCleanup(s.stop)
        return "http://localhost:%d/other.img" % s.port

    def test_blocks_of_two_versions_are_never_joined(self):
        from concurrent.futures import ThreadPoolExecutor
        replaced = ("--lie", "replaced", "--lie-after", "2")  # from the second block on
        moved = ("--lie", "moved", "--lie-after", "2", "--redirect")
        rows = [
            # name, server arguments, refused
            ("replaced, ETag", replaced + ("--etag", self.ETAG), True),
            ("replaced, Last-Modified", replaced + ("--last-modified", self.DATE), True),
            ("moved to another file", moved + (self.other("--etag", '"w1"'), "--etag", self.ETAG), True),
            ("moved to a server that names no version", moved + (self.other(), "--etag", self.ETAG), True),
            ("one version throughout", ("--etag", self.ETAG, "--last-modified", self.DATE), False),
            # nothing to tell versions by: read as before
            ("replaced, neither named", replaced, False),
        ]
        src = read_file(self.src)
        with ThreadPoolExecutor(len(rows)) as pool:
            results = list(pool.map(lambda i: hostile_copy(self, "v%d" % i, *rows[i][1]), range(len(rows))))
        for (name, _, refused), (r, got) in zip(rows, results):
            with self.subTest(name):
                both = r.stdout + r.stderr
                if refused:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertEqual(got, src[:len(got)])
                    self.assertIn(b"url [http://host:port/disk.img] changed during the copy", both)
                else:
                    self.assertEqual(r.returncode, 0, both[-2000:])
                    self.assertEqual(len(got), len(src))
                    self.assertEqual(got[:65536], src[:65536])
                    self.assertEqual(got == src, name == "one version throughout")


class HttpOpenTextTest(HttpCase):
    """What a failed open says names what the server did."""

    def test_answers_refused_at_open(self):
        rows = [
            (("--lie", "gzip"), b"answer refused: Content-Encoding gzip"),
            (("--lie", "huge-header"), b"answer refused: a header larger than the transfer library takes"),
        ]
        for args, text in rows:
            with self.subTest(args[1]):
                s = self.serve(*args)
                out = self.path("o.img")
                r = run("if=http://127.0.0.1:%d/disk.img" % s.port, "of=" + out, "bs=64k")
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"open [http://host:port/disk.img] error: url [http://host:port/disk.img] " + text,
                              r.stdout + r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_server_that_never_answers(self):
        lis = listener(self)
        r = run("if=http://127.0.0.1:%d/disk.img?connect_timeout=1" % lis.getsockname()[1],
                "of=" + self.path("o.img"), timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"url [http://host:port/disk.img] did not answer: Timeout was reached", r.stdout + r.stderr)


class HttpRedirectTest(HttpCase):
    def test_redirect_to_another_scheme_is_refused(self):
        for scheme in ("ftp", "scp"):
            with self.subTest(scheme):
                lis = listener(self)
                s = self.serve("--redirect", "%s://u:tpw9@127.0.0.1:%d/x.img" % (scheme, lis.getsockname()[1]))
                r = run("if=http://127.0.0.1:%d/disk.img" % s.port, "of=" + self.path("o.img"), "bs=64k")
                self.assertNotEqual(r.returncode, 0)
                both = r.stdout + r.stderr
                self.assertIn(b"redirect of [http://host:port/disk.img] to [%s://user:pwd@host:port/x.img] refused"
                              % scheme.encode(), both)
                self.assertNotIn(b"tpw9", both)
                self.assertEqual(connections(lis), 0)

    def test_credentials_stay_with_their_host(self):
        other_log = self.path("other.log")
        other = Standin("http_range_standin.py", self.src, "--log", other_log)
        self.addCleanup(other.stop)
        s = self.serve("--redirect", "http://localhost:%d/disk.img" % other.port)
        out = self.path("o.img")
        url = "http://zuser:pw5ecret@127.0.0.1:%d/disk.img?cookie=cook1e5ecret" % s.port
        r = run("if=" + url, "of=" + out, "bs=64k")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(read_file(out), read_file(self.src))
        first = self.access_log()
        self.assertIn("Authorization: Basic " + base64.b64encode(b"zuser:pw5ecret").decode(), first)
        self.assertIn("Cookie: cook1e5ecret", first)
        with open(other_log) as f:
            moved = f.read()
        self.assertIn("GET /disk.img", moved)
        self.assertNotIn("Authorization", moved)
        self.assertNotIn("cook1e5ecret", moved)


class HttpsRedirectTest(test_url_http.HttpsCase):
    def test_redirect_from_http_to_https(self):
        # the TLS handshake after the redirect has the connect time-out, and
        # the peer is checked against the configured CA as for an https URL
        tls = Standin("http_range_standin.py", self.src, "--tls", self.cert, self.key)
        self.addCleanup(tls.stop)
        s = self.serve("--redirect", "https://localhost:%d/disk.img" % tls.port)
        for name, ca, ok in (("configured CA", self.ca, True), ("no CA", "", False)):
            with self.subTest(name):
                out = self.path("r.img")
                r = run("if=http://127.0.0.1:%d/disk.img" % s.port, "of=" + out, "bs=64k", env={"ZV_CA_FILE": ca})
                if ok:
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertEqual(read_file(out), read_file(self.src))
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(b"SSL peer certificate or SSH remote key was not OK", r.stdout + r.stderr)

    def test_redirect_to_http_is_refused(self):
        lis = listener(self)
        s = self.serve("--tls", self.cert, self.key, "--redirect",
                       "http://127.0.0.1:%d/disk.img" % lis.getsockname()[1])
        for _ in range(3):  # a handshake past the probe's time limit on a loaded machine: again
            r = run("if=https://localhost:%d/disk.img" % s.port, "of=" + self.path("o.img"), "bs=64k",
                    env={"ZV_CA_FILE": self.ca})
            if b"Unknown file size" not in r.stdout + r.stderr:
                break
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"redirect of [https://host:port/disk.img] to [http://host:port/disk.img] refused",
                      r.stdout + r.stderr)
        self.assertEqual(connections(lis), 0)


if __name__ == "__main__":
    unittest.main()
