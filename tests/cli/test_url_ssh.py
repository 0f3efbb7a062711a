"""URL input over sftp and scp against a loopback SSH server: the host key
must be listed in the known-hosts file, and scp copies are exact although
every block transfers the file again from its start."""
import os
import unittest

from zvtest import TmpDirCase, run, write_file, read_file, pattern
from standin_proc import Standin, SUPPORT

SIZE = 3 * 65536 + 999


class SshTest(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.src = os.path.join(self.root, "disk.img")
        write_file(self.src, pattern(SIZE, seed=5))
        self.home = self.path("home")
        os.makedirs(os.path.join(self.home, ".ssh"))
        pub = self.path("host.pub")
        self.srv = Standin("ssh_standin.py", self.root, "u", "s5hpass", "--pub", pub, "--log", self.path("ssh.log"))
        self.addCleanup(self.srv.stop)
        with open(pub) as f:
            self.known_line = "[127.0.0.1]:%d %s" % (self.srv.port, f.read())

    def copy(self, scheme, out, *extra, env=None):
        e = {"HOME": self.home, "LSAN_OPTIONS": "suppressions=" + os.path.join(SUPPORT, "lsan_libssh2.supp")}
        e.update(env or {})
        return run("if=%s://u:s5hpass@127.0.0.1:%d/disk.img" % (scheme, self.srv.port), "of=" + out, "bs=64k",
                   *extra, env=e, timeout=120)

    def test_unknown_host_key_refused(self):
        write_file(os.path.join(self.home, ".ssh", "known_hosts"), b"")
        for scheme in ("sftp", "scp"):
            with self.subTest(scheme):
                out = self.path(scheme + ".img")
                write_file(out, b"untouched")
                r = self.copy(scheme, out)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"SSL peer certificate or SSH remote key was not OK", r.stdout + r.stderr)
                self.assertEqual(read_file(out), b"untouched")

    def test_copies_with_listed_key(self):
        conf = self.path("conf")
        os.mkdir(conf)
        listed = self.path("listed_hosts")
        write_file(listed, self.known_line.encode())
        write_file(os.path.join(conf, "zv_client.ini"), ("[conf]\nssh_known_hosts=%s\n" % listed).encode())
        default = os.path.join(self.home, ".ssh", "known_hosts")
        cases = [
            ("sftp", "default file", {}),
            ("scp", "default file", {}),
            ("sftp", "ssh_known_hosts", {"ZV_ENV_CONF_DIR": conf}),
        ]
        for scheme, where, env in cases:
            with self.subTest(scheme=scheme, where=where):
                write_file(default, self.known_line.encode() if where == "default file" else b"")
                out = self.path("%s-%s.img" % (scheme, where.replace(" ", "_")))
                r = self.copy(scheme, out, env=env)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(read_file(out), read_file(self.src))

    def test_scp_warns_once_per_open(self):
        write_file(os.path.join(self.home, ".ssh", "known_hosts"), self.known_line.encode())
        out = self.path("w.img")
        r = self.copy("scp", out, "level=dbg", env={"ZV_SH_DBG": "1"})
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(read_file(out), read_file(self.src))
        self.assertEqual((r.stdout + r.stderr).count(b"use sftp:// for large files"), 1)
        self.assertNotIn(b"s5hpass", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
