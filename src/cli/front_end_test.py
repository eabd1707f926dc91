#!/usr/bin/env python3
"""The split between ostcli and the service program, seen from outside.

ostcli runs the words that never call the service by itself and hands the
command groups over to ostcli-service, found beside it or in ../lib/ostcli.
These tests copy ostcli into a temporary tree with or without the service
program and check that:
  - the offline words answer exactly as in the build tree when the service
    program is missing, so they never start it;
  - a group's word then fails with one clear line and exit 1, and a program
    of that name in the current folder or on PATH is never run instead;
  - the installed layout (bin/ostcli, lib/ostcli/ostcli-service) works;
  - ostcli links none of the libraries of the RPC runtime, TLS or YAML.

    front_end_test.py --ostcli build/src/cli/ostcli --service build/src/cli/ostcli-service
Standard library only; readelf (binutils) for the last check.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

OSTCLI = None
SERVICE = None

PROFILE = {"active": "p", "profiles": {"p": {
    "endpoint": "127.0.0.1:9", "project": "pr", "collection": "co",
    "key": "k", "secret": "s", "token": ""}}}
GROUP_USAGE = ("\nusage: ostcli schema <stats|add|get|detect|generate-pipelines> "
               "[options...]\n\n\n")


class FrontEndTest(unittest.TestCase):

    def setUp(self):
        # Real path: ostcli names the folders as /proc/self/exe gives them.
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="ostcli-front-end-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".config", "ostrel"), mode=0o700)
        with open(os.path.join(self.home, ".config", "ostrel", "config"), "w") as f:
            json.dump(PROFILE, f)
        os.chmod(os.path.join(self.home, ".config", "ostrel", "config"), 0o600)

    def tree(self, service_dir=None):
        """A copy of ostcli in <tmp>/tree/bin, with the service program in
        tree/<service_dir> when given; the copied ostcli's path."""
        root = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(root, "bin"))
        ostcli = os.path.join(root, "bin", "ostcli")
        shutil.copy2(OSTCLI, ostcli)
        if service_dir is not None:
            os.makedirs(os.path.join(root, service_dir), exist_ok=True)
            os.symlink(SERVICE, os.path.join(root, service_dir, "ostcli-service"))
        return ostcli

    def run_ostcli(self, binary, *args, cwd=None, path=None):
        env = {"HOME": self.home, "PATH": path or os.environ.get("PATH", "/usr/bin:/bin")}
        # The settings of an instrumented build (scripts/sanitize.sh) still apply.
        env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")})
        return subprocess.run([binary, *args], env=env, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def test_offline_words_without_the_service_program(self):
        alone = self.tree()
        cases = [
            ["version"],
            ["config", "get"],
            ["config", "list"],
            ["config"],
            ["auth"],
            [],
            ["no-such-word"],
            ["init", "-h"],
        ]
        for args in cases:
            with self.subTest(args=args):
                want = self.run_ostcli(OSTCLI, *args)
                got = self.run_ostcli(alone, *args)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (want.returncode, want.stdout, want.stderr))

    def test_group_words_without_the_service_program(self):
        alone = self.tree()
        bin_dir = os.path.dirname(alone)
        want = (b"could not start the service commands: ostcli-service is neither beside %s nor in %s\n"
                % (alone.encode(), os.path.join(os.path.dirname(bin_dir), "lib", "ostcli").encode()))
        # A program of that name where the user stands or on PATH is not ours.
        decoy_dir = os.path.join(self.tmp, "decoy")
        os.makedirs(decoy_dir)
        marker = os.path.join(self.tmp, "decoy-ran")
        decoy = os.path.join(decoy_dir, "ostcli-service")
        with open(decoy, "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % marker)
        os.chmod(decoy, 0o755)
        for args in (["schema"], ["record", "count"], ["pipeline", "list"], ["interaction"], ["csv"]):
            with self.subTest(args=args):
                r = self.run_ostcli(alone, *args, cwd=decoy_dir, path=decoy_dir + ":/usr/bin:/bin")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", want))
        self.assertFalse(os.path.exists(marker))

    def test_service_program_that_cannot_run(self):
        alone = self.tree()
        service = os.path.join(os.path.dirname(alone), "ostcli-service")
        with open(service, "w") as f:
            f.write("not a program\n")
        os.chmod(service, 0o644)
        r = self.run_ostcli(alone, "schema")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", b"could not start the service commands: exec %s: permission denied\n"
                          % service.encode()))

    def test_installed_layout(self):
        installed = self.tree(service_dir=os.path.join("lib", "ostcli"))
        for binary in (installed, OSTCLI):
            with self.subTest(binary=binary):
                r = self.run_ostcli(binary, "schema")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, GROUP_USAGE.encode(), b""))

    def test_no_service_libraries(self):
        if shutil.which("readelf") is None:
            self.skipTest("readelf is not installed")
        dynamic = subprocess.run(["readelf", "-d", OSTCLI], capture_output=True, text=True, check=True).stdout
        needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        for lib in needed:
            for heavy in ("libssl", "libcrypto", "libyaml-cpp", "libz.", "libgrpc", "libprotobuf", "libabsl"):
                self.assertFalse(lib.startswith(heavy), "ostcli needs %s" % lib)
        # Linked in statically, the runtime would show by its texts.
        with open(OSTCLI, "rb") as f:
            data = f.read()
        for text in (b"grpc-status", b"ostrel.engine.v2", b"google.protobuf", b"yaml-cpp"):
            self.assertNotIn(text, data)


def main():
    global OSTCLI, SERVICE
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostcli", required=True)
    parser.add_argument("--service", required=True)
    args, rest = parser.parse_known_args()
    OSTCLI, SERVICE = os.path.abspath(args.ostcli), os.path.abspath(args.service)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
