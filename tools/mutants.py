#!/usr/bin/env python3
"""The mutation gate: each fault in tests/fuzz/mutants/ must be caught.

Each NAME.patch there is one small fault in the bridge, its first line
"Breaks: what it breaks". For each, on a copy of the tree with that patch
alone applied, the gate builds the firmware image twice (for the host tests
and for the fuzz target), runs the host tests and a short fuzz session from
the seeds (fixed seed), and tells which caught it and how soon. A fuzzing
catch counts only when it comes from an input the fuzzer made: a seed or a
past finding that breaks the fault when replayed unchanged is named, does
not count, and is set aside, and the search goes on from the other seeds
for the rest of the time. A fault in the device backend (port/device/, the
start-up file, the linker script, the board hooks) is gated on the shipped
image instead: the device build, then the bridge tests on the register-level
board. It fails,
naming them, if any fault survives both, or if a patch no longer applies or
builds. The tree without a fault goes through the same run first and must
pass it. Faults run side by side, each in its own copy.

  tools/mutants.py [--seconds N] [--jobs N] [--only NAME] [--report FILE] [--fuzz-seed N] [--work DIR]

Needs build/host (make host) and build/fuzz (make fuzz-build).
"""
import argparse
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MUTANTS = ROOT / "tests" / "fuzz" / "mutants"
WORK = ROOT / "build" / "mutants"
TREE = ["CMakeLists.txt", "CMakePresets.json", "Src", "Inc", "port", "cmake", "host", "tests",
        "startup_stm32f411xe.s", "stm32f411xe.ld"]
# What only the shipped image is built from, besides the board hooks.
DEVICE_PATHS = ("port/device/", "startup_stm32f411xe.s", "stm32f411xe.ld", "Src/stm32f4xx_hal_msp.cpp")
FUZZ_DIR = ROOT / "tests" / "fuzz"
# The tree as it is, gated the same way: the tests and the fuzzing must pass
# on it, or a fault they catch proves nothing.
BASELINE = "unmutated"
# The unmutated tree's shipped image on the register-level board: a run of its
# own beside the baseline's, so the gate waits for the longer of the two only.
BASELINE_DEVICE = "unmutated-device"


class GateError(Exception):
    pass


def run(command, cwd, log, timeout=None, env=None):
    with open(log, "ab") as out:
        out.write(("$ " + " ".join(map(str, command)) + "\n").encode())
        out.flush()
        return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout, env=env).returncode


def build_image(tree, preset, log):
    if run(["cmake", "--preset", preset], tree, log) != 0 or \
       run(["cmake", "--build", "--preset", preset, "--target", "vantrel-firmware"], tree, log) != 0:
        raise GateError(f"the {preset} image does not build (see {log})")
    return tree / "build" / preset


def first_failure(text, pattern):
    found = re.search(pattern, text, re.MULTILINE)
    return found.group(1).strip().rstrip(",") if found else None


def device_fault(patch):
    paths = re.findall(r"^\+\+\+ b/(\S+)", patch.read_text(), re.MULTILINE)
    return bool(paths) and all(path.startswith(DEVICE_PATHS) for path in paths)


def run_tests(program, cwd, tree, log_name, extra=(), shards=1):
    """Runs a gtest program, in `shards` processes side by side; returns the
    first failing test, or None."""
    scratch = tree / "tmp"
    scratch.mkdir(exist_ok=True)
    # Runs side by side must not share the tests' scratch files.
    env = dict(os.environ, TEST_TMPDIR=str(scratch), TMPDIR=str(scratch))
    logs, runs = [], []
    for shard in range(shards):
        log = tree / (log_name if shards == 1 else f"{log_name}.{shard}")
        shard_env = dict(env, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(shard)) if shards > 1 else env
        out = open(log, "wb")
        runs.append((subprocess.Popen([str(program), "--gtest_brief=1", *extra], cwd=cwd, stdout=out,
                                      stderr=subprocess.STDOUT, env=shard_env), out))
        logs.append(log)
    failed = None
    for (process, out), log in zip(runs, logs):
        try:
            status = process.wait(timeout=900)
        finally:
            out.close()
        if status != 0 and failed is None:
            text = log.read_text(errors="replace")
            failed = first_failure(text, r"^\[  FAILED  \] (\S+)") or "the test program itself (crashed)"
    return failed


def gate(name, seconds, fuzz_seed=1):
    patch = MUTANTS / f"{name}.patch" if name not in (BASELINE, BASELINE_DEVICE) else None
    breaks = patch.read_text().splitlines()[0].removeprefix("Breaks: ") if patch else "nothing"
    on_device = patch is not None and device_fault(patch)
    tree = WORK / name
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    log = tree / "gate.log"
    for part in TREE:
        source = ROOT / part
        if source.is_dir():
            shutil.copytree(source, tree / part, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, tree / part)
    if patch and run(["git", "apply", "--verbose", str(patch)], tree, log) != 0:
        raise GateError(f"{name}: the patch no longer applies (see {log})")
    # Inside a git work tree, git apply skips a patch with git's own headers
    # that names paths outside the current directory, and says so only here.
    if patch and "Skipped patch" in log.read_text(errors="replace"):
        raise GateError(f"{name}: git apply skipped the patch; it must be a plain diff (see {log})")

    result = {"name": name, "breaks": breaks}
    if on_device or name == BASELINE_DEVICE:
        # The shipped image, built from the tree, beside the register-level
        # board's tests.
        if run(["cmake", "--preset", "device"], tree, log) != 0 or \
           run(["cmake", "--build", "--preset", "device", "--target", "Vantrel"], tree, log) != 0:
            raise GateError(f"the device image does not build (see {log})")
        host_dir = tree / "build" / "host"
        host_dir.mkdir(parents=True, exist_ok=True)
        for built in ("vantrel-register-tests", "vantrel-firmware.so"):
            shutil.copy2(ROOT / "build" / "host" / built, host_dir / built)
        start = time.monotonic()
        failed = run_tests(host_dir / "vantrel-register-tests", host_dir, tree, "register-tests.log",
                           ["--gtest_fail_fast"] if on_device else [], shards=1 if on_device else 4)
        if failed:
            result["register"] = failed
        result["register_seconds"] = time.monotonic() - start
        return result

    host = build_image(tree, "host", log)
    fuzz = build_image(tree, "fuzz", log)
    # The programs load the image that lies beside them; the tests' other
    # images and helpers come along.
    for built in (ROOT / "build" / "host").iterdir():
        if built.is_file() and built.name != "vantrel-firmware.so" and os.access(built, os.X_OK):
            shutil.copy2(built, host / built.name)
    shutil.copy2(ROOT / "build" / "fuzz" / "vantrel-fuzz", fuzz / "vantrel-fuzz")

    start = time.monotonic()
    failed = run_tests(host / "vantrel-tests", host, tree, "tests.log")
    if failed:
        result["tests"] = failed
    result["tests_seconds"] = time.monotonic() - start

    # The seeds, copied: one whose replay breaks the fault is set aside and
    # the search goes on from the others for the rest of the time.
    seeds = tree / "seeds"
    for directory in (FUZZ_DIR / "corpus", FUZZ_DIR / "regressions"):
        shutil.copytree(directory, seeds / directory.name)
    corpus = tree / "corpus"
    corpus.mkdir()
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "quarantine_size_mb=64"))
    start = time.monotonic()
    replayed = []
    for attempt in range(20):
        left = seconds - (time.monotonic() - start)
        if left < 1:
            break
        fuzz_log = tree / f"fuzz-{attempt}.log"
        for old in tree.glob("crash-*"):
            old.unlink()
        command = [str(fuzz / "vantrel-fuzz"), f"-dict={FUZZ_DIR / 'bridge.dict'}", "-max_len=1024",
                   "-entropic_scale_per_exec_time=1", "-timeout=60",
                   "-rss_limit_mb=4096", "-detect_leaks=0", f"-seed={fuzz_seed}", f"-max_total_time={int(left)}",
                   f"-artifact_prefix={tree}/", str(corpus), str(seeds / "corpus"), str(seeds / "regressions")]
        with open(fuzz_log, "wb") as out:
            status = subprocess.run(command, cwd=tree, stdout=out, stderr=subprocess.STDOUT, env=env,
                                    timeout=seconds + 120).returncode
        if status == 0:
            break
        text = fuzz_log.read_text(errors="replace")
        why = (first_failure(text, r"bridge invariant violated: (.*)$") or
               first_failure(text, r"^SUMMARY: (.*)$") or f"exit status {status}")
        # A seed or a past finding that breaks the fault as it stands proves
        # the seed, not the search: such a catch does not count.
        seed = replayed_seed(tree, seeds, text)
        if seed is None:
            result["fuzz"] = why
            result["fuzz_seconds"] = time.monotonic() - start
            break
        replayed.append(f"{seed.parent.name}/{seed.name}: {why}")
        seed.unlink()
    if replayed:
        result["replayed"] = "; ".join(replayed)
    return result


def replayed_seed(tree, seeds, text):
    """The seed whose unchanged replay broke the run, if one did."""
    found = re.search(r"Test unit written to (\S+)", text)
    if not found:
        return None
    artifact = pathlib.Path(found.group(1))
    if not artifact.is_absolute():
        artifact = tree / artifact
    if not artifact.exists():
        return None
    data = artifact.read_bytes()
    for seed in sorted(seeds.glob("*/*")):
        if seed.read_bytes() == data:
            return seed
    return None


def main():
    global WORK
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing per fault (default 60)")
    parser.add_argument("--jobs", type=int, default=min(12, os.cpu_count() or 1))
    parser.add_argument("--only", action="append", help="gate only this fault (repeatable)")
    parser.add_argument("--report", type=pathlib.Path, help="also write the table to this file")
    parser.add_argument("--fuzz-seed", type=int, default=1, help="the fuzzer's random seed (default 1)")
    parser.add_argument("--work", type=pathlib.Path, help=f"where the trees go (default {WORK.relative_to(ROOT)})")
    args = parser.parse_args()
    if args.work:
        WORK = args.work.resolve()

    for program in (ROOT / "build/host/vantrel-tests", ROOT / "build/host/vantrel-register-tests",
                    ROOT / "build/host/vantrel-sim", ROOT / "build/fuzz/vantrel-fuzz"):
        if not program.exists():
            sys.exit(f"mutants: {program.relative_to(ROOT)} is missing; run make host fuzz-build first")
    names = sorted(p.stem for p in MUTANTS.glob("*.patch"))
    if BASELINE in names or BASELINE_DEVICE in names:
        sys.exit(f"mutants: a fault may not be called {BASELINE} or {BASELINE_DEVICE}")
    if args.only:
        unknown = set(args.only) - set(names)
        if unknown:
            sys.exit(f"mutants: no such fault: {', '.join(sorted(unknown))}")
        names = [n for n in names if n in args.only]
    if not names:
        sys.exit(f"mutants: no faults in {MUTANTS.relative_to(ROOT)}")

    results, errors = [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(gate, name, args.seconds, args.fuzz_seed): name
                   for name in [BASELINE, BASELINE_DEVICE] + names}
        for future in concurrent.futures.as_completed(futures):
            try:
                results.append(future.result())
            except (GateError, subprocess.TimeoutExpired) as error:
                errors.append(f"{futures[future]}: {error}")

    for baseline in (r for r in results if r["name"] in (BASELINE, BASELINE_DEVICE)):
        if any(k in baseline for k in ("tests", "fuzz", "replayed", "register")):
            why = baseline.get("tests") or baseline.get("fuzz") or baseline.get("replayed") or baseline.get("register")
            errors.append(f"the tree without a fault fails the gate's own run: {why} "
                          f"(see {WORK.relative_to(ROOT)}/{baseline['name']})")
    results = [r for r in results if r["name"] not in (BASELINE, BASELINE_DEVICE)]
    lines = ["| Fault | Breaks | Host tests | Fuzzing | Shipped image, register-level board |", "|---|---|---|---|---|"]
    survivors = []
    for r in sorted(results, key=lambda r: r["name"]):
        if "register_seconds" in r:
            tests, fuzz = "not run", "not run"
            register = r.get("register", "pass (not caught)")
        else:
            tests = r.get("tests", "pass (not caught)")
            if "fuzz" in r:
                fuzz = f"{r['fuzz_seconds']:.1f} s: {r['fuzz']}"
                if "replayed" in r:
                    fuzz += f" (before that, replaying {r['replayed']}, which does not count)"
            elif "replayed" in r:
                fuzz = f"not caught in {args.seconds} s; replaying {r['replayed']} (does not count)"
            else:
                fuzz = f"not caught in {args.seconds} s"
            register = "not run"
        lines.append(f"| {r['name']} | {r['breaks']} | {tests} | {fuzz} | {register} |")
        if "tests" not in r and "fuzz" not in r and "register" not in r:
            survivors.append(r["name"])
    table = "\n".join(lines) + "\n"
    print(table, end="")
    if args.report:
        args.report.write_text(table)
    for error in errors:
        print(f"mutants: {error}", file=sys.stderr)
    if survivors:
        print(f"mutants: these faults survive the tests and {args.seconds} s of fuzzing: {', '.join(survivors)}",
              file=sys.stderr)
    if errors or survivors:
        sys.exit(1)


if __name__ == "__main__":
    main()
