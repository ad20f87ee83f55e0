#!/usr/bin/python3
"""Old build against new build of tarvex_engine_benchmark, in one run.

Builds tarvex_engine_benchmark from an old commit (git archive, no worktree)
and from this tree as it is, then runs them in alternating rounds (old, new,
old, new, ...) and prints, per benchmark case, the median time of each build
over its rounds, the old build's spread across its rounds ((max - min) /
median) and whether the new median is within the allowance: no worse than the
old median by more than the larger of 3 % and the old build's spread.

  /usr/bin/python3 bench/compare_builds.py [--old=e822137] [--rounds=5]
      [--jobs=6] [--work=out/compare] [--filter=REGEX] [--table=FILE]

--filter is passed to Google Benchmark (--benchmark_filter). The exit status
is 0 when every case is within its allowance, 1 otherwise, 2 on a failed
build or run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def run(command, **kwargs):
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, check=True, **kwargs)


def extract(source, commit, into):
    """The tree of `commit` (git archive) into `into`."""
    os.makedirs(into, exist_ok=True)
    with tempfile.TemporaryFile() as archive:
        subprocess.run(["git", "-C", source, "archive", "--format=tar", commit], stdout=archive, check=True)
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            tar.extractall(into)


def build(source, build_dir, jobs):
    run(["cmake", "-S", source, "-B", build_dir, "-DTARVEX_WITH_WINDOWS=OFF", "-DTARVEX_TESTS=OFF",
         "-DTARVEX_OUT_DIR=" + os.path.join(build_dir, "out")], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "--target", "tarvex_engine_benchmark", "-j", str(jobs)],
        stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", "tarvex_engine_benchmark")


def one_round(program, work, label, round_index, benchmark_filter):
    """Seconds per iteration of every case of one run."""
    directory = os.path.join(work, "runs", "%s-%d" % (label, round_index))
    os.makedirs(directory, exist_ok=True)
    out = os.path.join(directory, "results.json")
    command = [program, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if benchmark_filter:
        command.append("--benchmark_filter=" + benchmark_filter)
    with open(os.path.join(directory, "console.txt"), "w") as console:
        run(command, cwd=directory, stdout=console, stderr=subprocess.STDOUT)
    with open(out) as f:
        results = json.load(f)
    times = {}
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        times[b["name"]] = b["real_time"] * UNITS[b["time_unit"]]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", default="e822137")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--work", default=None)
    parser.add_argument("--filter", default="")
    parser.add_argument("--table", default="")
    args = parser.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = os.path.abspath(args.work or os.path.join(source, "out", "compare"))
    try:
        old_source = os.path.join(work, "old-source")
        if not os.path.isdir(old_source):
            extract(source, args.old, old_source)
        programs = {"old": build(old_source, os.path.join(work, "old-build"), args.jobs),
                    "new": build(source, os.path.join(work, "new-build"), args.jobs)}
        rounds = {"old": [], "new": []}
        for r in range(max(5, args.rounds)):
            for label in ("old", "new"):
                rounds[label].append(one_round(programs[label], work, label, r, args.filter))
    except subprocess.CalledProcessError as e:
        print("failed: %s" % e, file=sys.stderr)
        return 2

    names = [n for n in rounds["old"][0] if all(n in t for t in rounds["old"] + rounds["new"])]
    lines = ["%-64s %12s %8s %12s %8s %8s  %s" % ("case", "old median", "spread", "new median", "new/old",
                                                  "allowed", "verdict")]
    worse = 0
    for name in names:
        old = [t[name] for t in rounds["old"]]
        new = [t[name] for t in rounds["new"]]
        old_median, new_median = statistics.median(old), statistics.median(new)
        spread = (max(old) - min(old)) / old_median if old_median > 0 else 0.0
        allowed = max(0.03, spread)
        ratio = new_median / old_median if old_median > 0 else float("nan")
        within = ratio <= 1.0 + allowed
        worse += 0 if within else 1
        lines.append("%-64s %12.5g %7.1f%% %12.5g %8.3f %7.1f%%  %s" % (
            name[:64], old_median, 100 * spread, new_median, ratio, 100 * allowed, "ok" if within else "WORSE"))
    lines.append("%d cases, %d rounds of each build (alternating, old first), old %s against this tree; "
                 "%d worse than allowed" % (len(names), len(rounds["old"]), args.old, worse))
    table = "\n".join(lines) + "\n"
    sys.stdout.write(table)
    if args.table:
        with open(args.table, "w") as f:
            f.write(table)
    return 0 if worse == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
