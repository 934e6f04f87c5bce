#!/usr/bin/env python3
"""cppcheck and clang-tidy over the firmware (Src/, Inc/), the seam and both
backends (port/), from the compile commands of a configured host build.

  tools/static-analysis.py [--jobs N] BUILD_DIR

Exits 0 when neither finds anything, 1 on any finding, 2 when it cannot run.
The clang-tidy checks are in .clang-tidy, the cppcheck suppressions in
tools/cppcheck-suppressions.txt; every exception there carries its reason.
"""

import argparse
import concurrent.futures
import json
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Headers of Inc/ and port/ are analysed through the sources that include them.
SOURCE_DIRS = ("Src", "port")

# Not enabled: unusedFunction, which cannot see the vector table, the
# simulated board's symbol lookup or the tests, so it would flag every handler.
CPPCHECK_OPTIONS = [
    "--enable=warning,style,performance,portability,information,missingInclude",
    "--inconclusive",
    "--std=c++17",
    "--library=posix",  # the simulated board's dlopen and readlink
    "--error-exitcode=1",
    "--quiet",
    "--suppressions-list=" + str(ROOT / "tools" / "cppcheck-suppressions.txt"),
    "--template={file}:{line}:{column}: {severity}: {message} [{id}]",
]
CLANG_TIDY_OPTIONS = ["--quiet", "--warnings-as-errors=*", "--config-file=" + str(ROOT / ".clang-tidy")]

FINDING = re.compile(r"^\S+:\d+:\d+: (warning|error|style|performance|portability|information): ")
# clang prints these counts even for diagnostics the header filter hides.
NOISE = re.compile(r"^\d+ warnings? (and \d+ errors? )?generated\.$")


def fail(message):
    print(f"static analysis: {message}", file=sys.stderr)
    sys.exit(2)


def tool_version(tool):
    out = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
    match = re.search(r"(\d+\.\d+(\.\d+)?)", out)
    return match.group(1) if match else "?"


def analysed_commands(build):
    database = build / "compile_commands.json"
    if not database.exists():
        fail(f"{database} is missing: configure the host build first (cmake --preset host)")
    commands = {}
    for entry in json.loads(database.read_text()):
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        relative = path.relative_to(ROOT) if ROOT in path.parents else None
        if relative is not None and relative.parts[0] in SOURCE_DIRS:
            commands.setdefault(path, entry)
    # A source without a compile command would silently go unchecked.
    sources = sorted(p.resolve() for d in SOURCE_DIRS for p in (ROOT / d).rglob("*.cpp"))
    missing = [str(p.relative_to(ROOT)) for p in sources if p not in commands]
    if missing:
        fail("no compile command for " + ", ".join(missing))
    return [commands[p] for p in sources]


def run_cppcheck(commands, build):
    project = build / "static-analysis" / "compile_commands.json"
    project.parent.mkdir(parents=True, exist_ok=True)
    project.write_text(json.dumps(commands, indent=1) + "\n")
    result = subprocess.run(["cppcheck", "--project=" + str(project)] + CPPCHECK_OPTIONS,
                            capture_output=True, text=True)
    lines = (result.stdout + result.stderr).splitlines()
    findings = sorted({line for line in lines if FINDING.match(line)})
    if result.returncode != 0 and not findings:
        findings = lines or [f"cppcheck exited with status {result.returncode}"]
    return findings, lines


def run_clang_tidy(build, source):
    result = subprocess.run(["clang-tidy", "-p", str(build)] + CLANG_TIDY_OPTIONS + [source],
                            capture_output=True, text=True)
    lines = [line for line in (result.stdout + result.stderr).splitlines() if not NOISE.match(line)]
    findings = {line for line in lines if FINDING.match(line)}
    if result.returncode != 0 and not findings:
        findings = {f"{source}: clang-tidy exited with status {result.returncode}"}
    return findings, lines if result.returncode != 0 or findings else []


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path, help="configured host build directory")
    parser.add_argument("--jobs", type=int, default=2, help="clang-tidy processes at once (default 2)")
    args = parser.parse_args()
    for tool in ("cppcheck", "clang-tidy"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (Debian packages cppcheck and clang-tidy; make deps installs them)")
    build = args.build.resolve()
    commands = analysed_commands(build)
    sources = [str(pathlib.Path(c["directory"], c["file"]).resolve()) for c in commands]

    started = time.monotonic()
    cppcheck_findings, cppcheck_output = run_cppcheck(commands, build)
    cppcheck_time = time.monotonic() - started
    if cppcheck_findings:
        print("\n".join(cppcheck_output))

    started = time.monotonic()
    tidy_findings = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        # Results in file order, so the same findings always print the same way.
        for findings, output in pool.map(lambda source: run_clang_tidy(build, source), sources):
            tidy_findings |= findings
            if output:
                print("\n".join(output))
    tidy_time = time.monotonic() - started

    print(f"static analysis: {len(sources)} files; "
          f"cppcheck {tool_version('cppcheck')}: {len(cppcheck_findings)} findings in {cppcheck_time:.1f} s; "
          f"clang-tidy {tool_version('clang-tidy')}: {len(tidy_findings)} findings in {tidy_time:.1f} s "
          f"({args.jobs} at once)")
    return 1 if cppcheck_findings or tidy_findings else 0


if __name__ == "__main__":
    sys.exit(main())
