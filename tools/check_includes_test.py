#!/usr/bin/env python3
"""check-includes over tools/testdata/layers, a tree whose faults are known:
an internal header of another folder, a file that does not exist, a parent's
file from a nested folder, what an "only" line takes away, and the lines that
must pass (own headers, a listed header, a listed folder, a test file, a
system header, backticks outside the May use paragraph). The output must be
layers.expected, line for line, and the exit status 1."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
run = subprocess.run([sys.executable, os.path.join(here, "check-includes"),
                      os.path.join(here, "testdata", "layers")],
                     capture_output=True, text=True)
expected = open(os.path.join(here, "testdata", "layers.expected"), encoding="utf-8").read()
if run.stdout != expected or run.returncode != 1:
    sys.stdout.write(f"exit status {run.returncode} (expected 1)\n--- got\n{run.stdout}{run.stderr}--- expected\n{expected}")
    sys.exit(1)
print("check-includes: the fixture's faults, and only those")
