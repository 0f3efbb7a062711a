"""A path whose scheme no driver serves is refused at open: it is never
taken as a local path, and nothing under the test root is created, changed
or removed."""
import hashlib
import os
import unittest

from zvtest import TmpDirCase, run, strip_ansi, write_file

SCHEMES = ["s3", "smb", "madeup"]
# schemes with a driver of their own: they reach it, never the local path
SERVED = ["zvp", "zvps"]
# read by the URL driver: input only, and never a local path either
URL_SCHEMES = ["http", "https", "ftp", "ftps", "sftp", "scp"]


def snapshot(root):
    """Every entry under root: kind, size, mtime and a digest of the bytes."""
    seen = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            digest = None
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return seen


class UnknownSchemeTest(TmpDirCase):
    def watched_root(self):
        """The test root with a victim file and a source; its snapshot."""
        write_file(self.path("victim"), b"must stay as it is\n" * 100)
        write_file(self.path("src"), b"source data\n" * 100)
        return self.tmp, self.path("victim"), self.path("src"), snapshot(self.tmp)

    def test_every_scheme_on_every_end(self):
        root, victim, src, before = self.watched_root()
        for scheme in SCHEMES:
            # the path part of each URL points into the root: a run that
            # falls back to the local path would touch the victim or create
            # something beside it
            target = "%s://user:secretpw@server%s" % (scheme, victim)
            newdir = "%s://server%s/share/dir/file" % (scheme, root)
            cases = [
                (["if=" + target, "of=" + self.path("out")], target, 2),
                (["if=" + src, "of=" + target], target, 2),
                (["if=" + src, "of=" + newdir], newdir, 2),
                (["of=" + target, "clear_mode=0"], target, 2),
                (["if=" + target, "hash_mode=md5"], target, 2),
            ]
            for args, path, code in cases:
                with self.subTest(scheme=scheme, args=args):
                    r = run(*args, cwd=root)
                    err = strip_ansi(r.stderr).decode(errors="replace")
                    self.assertEqual(r.returncode, code, err[-2000:])
                    self.assertIn("error: no driver for scheme [%s]" % scheme, err)
                    self.assertRegex(err, r"open \[%s://[^\]]*\] error: no driver" % scheme)
                    self.assertNotIn("secretpw", err)
                    self.assertEqual(snapshot(root), before)

    def test_served_schemes_reach_their_driver(self):
        # a refused port on loopback: the driver fails to connect, and the
        # path part is never opened locally
        root, victim, src, before = self.watched_root()
        for scheme in SERVED:
            target = "%s://user:secretpw@127.0.0.1:1%s?connect_timeout=1" % (scheme, victim)
            for args in (["if=" + target, "of=" + self.path("out")], ["if=" + src, "of=" + target],
                         ["of=" + target, "clear_mode=0"], ["if=" + target, "hash_mode=md5"]):
                with self.subTest(scheme=scheme, args=args):
                    r = run(*args, cwd=root)
                    err = strip_ansi(r.stderr).decode(errors="replace")
                    self.assertNotEqual(r.returncode, 0, err[-2000:])
                    self.assertNotIn("no driver for scheme", err)
                    self.assertRegex(err, r"_file=\[%s://[^\]]*\] dtype=\[zvsd\]" % scheme)
                    self.assertNotIn("secretpw", err)
                    self.assertEqual(snapshot(root), before)

    def test_url_schemes_never_fall_back_to_local_paths(self):
        root, victim, src, before = self.watched_root()
        for scheme in URL_SCHEMES:
            # a loopback port where nothing listens
            target = "%s://user:secretpw@127.0.0.1:1%s" % (scheme, victim)
            cases = [
                (["if=" + target, "of=" + self.path("out")], 2, "Couldn't connect to server"),
                (["if=" + src, "of=" + target], 2, "Only read-only operations are supported"),
                (["of=" + target, "clear_mode=0"], 2, "Only read-only operations are supported"),
                (["if=" + target, "hash_mode=md5"], 2, "Couldn't connect to server"),
            ]
            for args, code, text in cases:
                with self.subTest(scheme=scheme, args=args):
                    r = run(*args, cwd=root)
                    err = strip_ansi(r.stderr).decode(errors="replace")
                    self.assertEqual(r.returncode, code, err[-2000:])
                    self.assertIn(text, err)
                    self.assertNotIn("secretpw", err)
                    self.assertEqual(snapshot(root), before)

    def test_local_forms_still_open(self):
        src = self.path("src")
        write_file(src, b"abc" * 1000)
        for out in (self.path("plain"), "file://" + self.path("url")):
            with self.subTest(out=out):
                r = run("if=" + src, "of=" + out)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(self.path("plain"), "rb") as a, open(self.path("url"), "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
