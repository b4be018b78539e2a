#!/usr/bin/env python3
"""scripts/setup against stand-ins of dpkg-query, dpkg-divert, apt-get, id and sudo: what it installs, and that
a kubectl of another package is diverted before kubernetes-client installs, once.

Usage: setup_script.py SCRIPT   (the script is copied beside a packages.txt of its own)
"""
import os
import shutil
import subprocess
import sys
import tempfile

script = os.path.realpath(sys.argv[1])

# Each stand-in answers from the case's settings and writes what it was asked to change to $LOG, with
# "sudo " before it when it runs through sudo.
STANDINS = {
    "dpkg-query": r'''
if [ "$1" = -W ]; then
  for p in $INSTALLED; do [ "$p" = "$3" ] && { printf 'install ok installed'; exit 0; }; done
  echo "dpkg-query: no packages found matching $3" >&2; exit 1
fi
if [ "$1" = -S ] && [ -n "$OWNER" ]; then echo "$OWNER: $2"; exit 0; fi
echo "dpkg-query: no path found matching pattern $2" >&2; exit 1
''',
    "dpkg-divert": r'''
if [ "$1" = --listpackage ]; then [ -z "$DIVERTED" ] || echo "$DIVERTED"; exit 0; fi
echo "${SUDOED:+sudo }dpkg-divert $*" >> "$LOG"
''',
    "apt-get": r'''echo "${SUDOED:+sudo }apt-get $*" >> "$LOG"''',
    "id": r'''[ "$1" = -u ] && echo "$UID_IS"''',
    "sudo": r'''SUDOED=1 exec "$@"''',
}

INSTALL = "apt-get install -y -qq --no-install-recommends kubernetes-client"
DIVERT = "dpkg-divert --package kubernetes-client --divert /usr/bin/kubectl.other --rename --add /usr/bin/kubectl"

CASES = [
    # what, installed packages, owner of /usr/bin/kubectl, package that diverts it, uid, changes, words said
    ("all installed", "cmake kubernetes-client", "kubernetes-client", "", "0", [], []),
    ("kubectl of another package", "cmake", "kubectl", "", "0", [DIVERT, "apt-get update -qq", INSTALL],
     ["moving kubectl's /usr/bin/kubectl to /usr/bin/kubectl.other for kubernetes-client"]),
    ("the same as a user", "cmake", "kubectl", "", "1000",
     ["sudo " + DIVERT, "sudo apt-get update -qq", "sudo " + INSTALL], []),
    ("diverted already", "cmake", "kubectl", "kubernetes-client", "0", ["apt-get update -qq", INSTALL], []),
    ("no kubectl at all", "cmake", "", "", "0", ["apt-get update -qq", INSTALL], []),
    ("another package missing", "kubernetes-client", "kubernetes-client", "", "0",
     ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends cmake"], []),
]

failures = []
with tempfile.TemporaryDirectory() as tmp:
    bin_dir = os.path.join(tmp, "bin")
    os.mkdir(bin_dir)
    for name, body in STANDINS.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body.lstrip("\n"))
        os.chmod(path, 0o755)
    shutil.copy(script, os.path.join(tmp, "setup"))
    with open(os.path.join(tmp, "packages.txt"), "w") as f:
        f.write("# what the tests need\ncmake\n\nkubernetes-client\n")
    log = os.path.join(tmp, "log")
    for what, installed, owner, diverted, uid, changes, said in CASES:
        open(log, "w").close()
        env = {"PATH": bin_dir + ":/usr/bin:/bin", "LOG": log, "INSTALLED": installed, "OWNER": owner,
               "DIVERTED": diverted, "UID_IS": uid}
        run = subprocess.run(["/bin/bash", os.path.join(tmp, "setup")], env=env, capture_output=True, text=True,
                             timeout=60)
        with open(log) as f:
            done = f.read().splitlines()
        if run.returncode != 0:
            failures.append(f"{what}: exit {run.returncode}: {run.stderr}")
        if done != changes:
            failures.append(f"{what}: changed {done}, not {changes}")
        for words in said:
            if words not in run.stdout:
                failures.append(f"{what}: did not say {words!r}: {run.stdout!r}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
