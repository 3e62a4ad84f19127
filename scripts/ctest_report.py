#!/usr/bin/env python3
"""What the test command reads from CTest, through CTest's documented
outputs only: the test list (ctest --show-only=json-v1) and the JUnit
report of a run (ctest --output-junit FILE).

  ctest_report.py selection PRESET [FILTER...]  the number of tests the filter
                                                selects, then their labels
  ctest_report.py unbuilt PRESET                the test programs whose cases
                                                are not listed yet (not built)
  ctest_report.py skipped FILE...               each skipped test and its reason
  ctest_report.py lines REGEX FILE...           the output lines of any test that match
  ctest_report.py names REGEX FILE...           the names of the tests that ran, matching

A missing report (the run did not get that far) reads as empty.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

# GoogleTest's discovery shows a program not yet built as one test of this
# name (cmake/test_labels.cmake).
kUnbuilt = "_NOT_BUILT"


def Tests(preset, filters):
    run = subprocess.run(["ctest", "--preset", preset, "-N", "--show-only=json-v1", *filters],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)["tests"]


def Property(test, name):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return []


def Cases(files):
    for name in files:
        if os.path.exists(name):
            yield from ElementTree.parse(name).getroot().iter("testcase")


def Reason(output):
    """GoogleTest prints "<file>:<line>: Skipped" and then the reason."""
    lines = (output or "").splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for more in lines[i + 1:]:
                if more.startswith("[  SKIPPED ]") or not more.strip():
                    break
                reason.append(more.strip())
            return " ".join(reason) or "(no reason given)"
    return "(no reason given)"


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if what == "selection":
        tests = Tests(args[0], args[1:])
        labels = sorted({label for t in tests for label in Property(t, "LABELS")})
        print(len(tests), *labels)
    elif what == "unbuilt":
        for t in Tests(args[0], []):
            if t["name"].endswith(kUnbuilt):
                print(t["name"][:-len(kUnbuilt)])
    elif what == "skipped":
        for case in Cases(args):
            if case.find("skipped") is not None and case.get("status") == "notrun":
                print(f"{case.get('name')}: {Reason(case.findtext('system-out'))}")
    elif what == "lines":
        pattern = re.compile(args[0])
        for case in Cases(args[1:]):
            for line in (case.findtext("system-out") or "").splitlines():
                if pattern.search(line):
                    print(line)
    elif what == "names":
        pattern = re.compile(args[0])
        for case in Cases(args[1:]):
            if case.get("status") == "run" and pattern.search(case.get("name")):
                print(case.get("name"))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
