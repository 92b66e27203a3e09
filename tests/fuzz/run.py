"""Builds the libFuzzer targets of tests/fuzz into build-fuzz/ and runs each for a fixed time.

    python3 tests/fuzz/run.py [--seconds N] [--jobs J] [--junit REPORT.xml] [--keep DIR] [target...]

Each target starts from its committed corpus (tests/fuzz/corpus/<target>/, which also holds the
inputs of past crashes, so they are replayed first); what it finds goes to a scratch corpus, or
to DIR/<target> with --keep (bench/fuzz_long.sh). A crash, a leak or a timeout fails the target;
its input is written to build-fuzz/artifacts/. The JUnit report has one case per target.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = REPO / "build-fuzz"
TARGETS = ["form", "json", "article", "template", "xlsx", "html"]
# A page may loop or pad as far as its own numbers say ({{range 100000000}}): templates are our
# own files, so a slow or large render is no fault there. Its target runs in fork mode, which
# lets such inputs pass and stops at crashes only.
TARGET_OPTIONS = {"template": ["-fork=1", "-ignore_timeouts=1", "-ignore_ooms=1"]}
# Debian 12's clang 16: the first whose std::source_location works with libstdc++ 12.
CXX = os.environ.get("BO_FUZZ_CXX", "clang++-16")


def build():
    if not (BUILD / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(HERE), "-B", str(BUILD), "-G", "Ninja",
                        f"-DCMAKE_CXX_COMPILER={CXX}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--", f"-j{os.cpu_count() or 1}"],
                   check=True)


def run_target(name, seconds, keep):
    binary = BUILD / f"{name}_fuzz"
    seeds = HERE / "corpus" / name
    artifacts = BUILD / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    scratch = None
    if keep:
        found = Path(keep) / name
        found.mkdir(parents=True, exist_ok=True)
    else:
        scratch = tempfile.mkdtemp(prefix=f"fuzz-{name}-")
        found = Path(scratch)
    command = [str(binary), f"-max_total_time={seconds}", "-timeout=10", "-rss_limit_mb=2048",
               "-print_final_stats=1", f"-artifact_prefix={artifacts}/{name}-",
               *TARGET_OPTIONS.get(name, []), str(found), str(seeds)]
    started = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="replace",
                              timeout=seconds + 120, stdin=subprocess.DEVNULL)
        status, log = done.returncode, done.stderr
    except subprocess.TimeoutExpired as err:
        status, log = -1, f"{err}\n{err.stderr or ''}"
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    return name, status, log, time.monotonic() - started


def junit(path, results):
    failures = sum(1 for _, status, _, _ in results if status != 0)
    cases = []
    for name, status, log, elapsed in results:
        body = ""
        if status != 0:
            tail = "\n".join(log.splitlines()[-60:])
            body = (f"<failure message={quoteattr(f'{name}_fuzz ended with status {status}')}>"
                    f"{escape(tail)}</failure>")
        cases.append(f'<testcase classname="fuzz" name="{name}" time="{elapsed:.1f}">'
                     f"{body}</testcase>")
    Path(path).write_text(
        '<?xml version="1.0" encoding="utf-8"?>\n<testsuites><testsuite name="fuzz" '
        f'tests="{len(results)}" failures="{failures}">' + "".join(cases) +
        "</testsuite></testsuites>\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--junit")
    parser.add_argument("--keep")
    parser.add_argument("targets", nargs="*", default=TARGETS)
    args = parser.parse_args()
    try:
        build()
    except (subprocess.CalledProcessError, OSError) as err:
        results = [("build", 1, str(err), 0.0)]
        if args.junit:
            junit(args.junit, results)
        print(f"fuzz: build failed: {err}", file=sys.stderr)
        return 1
    with ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = list(pool.map(lambda t: run_target(t, args.seconds, args.keep), args.targets))
    for name, status, log, elapsed in results:
        # The final stats, or in fork mode the last progress line ("#51514: cov: ...").
        runs = next((line.split()[-1] for line in log.splitlines()
                     if line.startswith("stat::number_of_executed_units:")), None)
        runs = runs or next((line[1:].split(":")[0] for line in reversed(log.splitlines())
                             if line.startswith("#") and ": cov:" in line), "?")
        print(f"fuzz: {name}: {'ok' if status == 0 else f'FAILED ({status})'}, "
              f"{runs} runs in {elapsed:.0f}s")
        if status != 0:
            print("\n".join(log.splitlines()[-40:]))
    if args.junit:
        junit(args.junit, results)
    return 0 if all(status == 0 for _, status, _, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
