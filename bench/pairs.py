#!/usr/bin/env python3
"""Times two commands against each other on a shared machine, and checks outputs.

  pairs.py expect EXPECTED_FILE COMMAND
      Runs COMMAND once; fails unless its status is 0 and its standard output equals the file.
  pairs.py compare LABEL TARGET PAIRS COMMAND_A COMMAND_B
      Runs A and B interleaved (A, B, A, B, ...) after a few warm-up pairs, standard output to
      /dev/null, and prints the median wall time of each, the median of the per-pair ratios A/B
      with its interquartile range and extremes, the same for CPU time (user + system, from
      wait4), and the load average before and after. TARGET is only printed. Never fails on time.
      The environment variable BENCH_PAIRS, when set, replaces PAIRS; BENCH_RT=1 runs both
      under SCHED_FIFO (as root), which takes the wait for a CPU out of short runs.

The speed of a shared machine changes from one second to the next: batches of A then batches of
B can differ by far more than A and B do. The two commands of a pair run back to back, so the
pair's ratio sees the same machine, and the median of the ratios drops the pairs that did not.

A COMMAND is one argument: shell-like words (split as the shell would, without expansions;
leading NAME=value words set that command's environment only), or @FILE, a file holding the
words separated by NUL bytes, for argument lists too long for one word. The program is looked up
on PATH before anything is timed, and started with posix_spawn (no shell in between).
"""
import difflib
import gc
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time


def parse_command(command_text):
    if command_text.startswith("@"):
        with open(command_text[1:], "rb") as f:
            words = [w.decode() for w in f.read().split(b"\0") if w]
    else:
        words = shlex.split(command_text)
    env = dict(os.environ)
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        key, _, value = words.pop(0).partition("=")
        env[key] = value
    if not words:
        sys.exit(f"empty command: {command_text!r}")
    program = words[0] if "/" in words[0] else shutil.which(words[0])
    if program is None:
        sys.exit(f"{words[0]}: not found on PATH")
    return [program] + words[1:], env


def expect(expected_path, command_text):
    argv, env = parse_command(command_text)
    run = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(expected_path, "rb") as f:
        expected = f.read()
    if run.returncode != 0 or run.stdout != expected:
        diff = difflib.unified_diff(expected.decode(errors="replace").splitlines(True),
                                    run.stdout.decode(errors="replace").splitlines(True),
                                    "expected", "got")
        sys.stderr.write(f"output check failed for: {command_text[:200]}\n  status {run.returncode}\n"
                         + "".join(list(diff)[:60])
                         + f"\n  stderr: {run.stderr[:300]!r}\n")
        sys.exit(1)
    print(f"output checked: {os.path.basename(argv[0])}, {len(expected)} bytes as expected")


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def compare(label, target, pairs, command_a, command_b):
    cmd_a, cmd_b = parse_command(command_a), parse_command(command_b)
    devnull = os.open(os.devnull, os.O_WRONLY)

    def once(cmd):
        argv, env = cmd
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall = (time.perf_counter_ns() - start) / 1e9
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit(f"{argv[0]} exited with {code} while being timed")
        return wall, usage.ru_utime + usage.ru_stime

    scheduling = "normal scheduling"
    if os.environ.get("BENCH_RT") == "1":
        # Most of a short run's wall time on a loaded machine is waiting for a CPU: real-time
        # priority (inherited by the commands) removes that wait from both sides.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
            scheduling = "SCHED_FIFO"
        except PermissionError:
            scheduling = "normal scheduling (SCHED_FIFO refused)"
    load_before = load()
    gc.disable()
    for _ in range(max(2, pairs // 20)):
        once(cmd_a)
        once(cmd_b)
    walls_a, walls_b, ratios, cpu_ratios = [], [], [], []
    for _ in range(pairs):
        wall_a, cpu_a = once(cmd_a)
        wall_b, cpu_b = once(cmd_b)
        walls_a.append(wall_a)
        walls_b.append(wall_b)
        ratios.append(wall_a / wall_b)
        if cpu_a > 0 and cpu_b > 0:
            cpu_ratios.append(cpu_a / cpu_b)
    load_after = load()
    low, high = quartiles(ratios)
    name = lambda cmd: os.path.basename(cmd[0][0])
    print(f"== {label}")
    print(f"   A {name(cmd_a)}: median {statistics.median(walls_a) * 1000:.3f} ms;"
          f" B {name(cmd_b)}: median {statistics.median(walls_b) * 1000:.3f} ms; {pairs} pairs")
    print(f"   ratio A/B, median of per-pair ratios: {statistics.median(ratios):.3f}"
          f"  (IQR {low:.3f}-{high:.3f}, min-max {min(ratios):.3f}-{max(ratios):.3f})"
          f"  target {target}")
    # CPU time is counted in scheduler ticks for short runs: shown only when most pairs had it.
    if len(cpu_ratios) >= max(2, pairs * 3 // 4):
        low, high = quartiles(cpu_ratios)
        print(f"   CPU time ratio (user+system): {statistics.median(cpu_ratios):.3f}"
              f"  (IQR {low:.3f}-{high:.3f})")
    print(f"   load average before {load_before}, after {load_after}; {os.cpu_count()} CPUs;"
          f" {scheduling}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "expect":
        expect(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 7 and sys.argv[1] == "compare":
        pairs = int(os.environ.get("BENCH_PAIRS") or sys.argv[4])
        compare(sys.argv[2], sys.argv[3], pairs, sys.argv[5], sys.argv[6])
    else:
        sys.exit(__doc__)
