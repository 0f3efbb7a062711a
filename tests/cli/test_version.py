import unittest

from zvtest import run


class VersionTest(unittest.TestCase):
    def test_dash_v_prints_version(self):
        r = run("-v")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"1.7.7.0\n")


if __name__ == "__main__":
    unittest.main()
