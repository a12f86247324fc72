#!/usr/bin/env python3
"""Times a tools/call over a running `tavrin-tools mcp` against the same job run from the command
line, interleaved pair by pair as pairs.py does, and the latency of tools/list against ping.

  mcp_server_pairs.py TOOL ARCHIVE EXPECTED_FILE PAIRS

A: one tools/call of res-list ARCHIVE, from writing the request line to reading its answer.
B: `TOOL res-list ARCHIVE` started with posix_spawn and waited for, standard output to /dev/null.
Both texts are checked against EXPECTED_FILE first. Never fails on time. BENCH_PAIRS and BENCH_RT
work as in pairs.py.
"""
import gc
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairs  # noqa: E402


class Server:
    def __init__(self, tool):
        self.proc = subprocess.Popen([tool, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        answer = self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                             "clientInfo": {"name": "bench", "version": "0"}})
        if answer.get("result", {}).get("serverInfo", {}).get("name") != "tavrin-tools":
            sys.exit(f"initialize answered: {answer}")
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"the server closed its output during {method}")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    tool, archive, expected_path = sys.argv[1:4]
    count = int(os.environ.get("BENCH_PAIRS") or sys.argv[4])
    with open(expected_path, "rb") as f:
        expected = f.read().decode()
    server = Server(tool)
    call = {"name": "res-list", "arguments": {"archive": archive}}
    answer = server.request("tools/call", call)
    text = answer["result"]["content"][0]["text"]
    if answer["result"].get("isError") or text != expected:
        sys.exit(f"the tools/call answered: {answer}")
    direct = subprocess.run([tool, "res-list", archive], stdout=subprocess.PIPE, check=True)
    if direct.stdout.decode() != expected:
        sys.exit(f"res-list printed: {direct.stdout!r}")
    print("output checked: the tools/call text and the command line's output are as expected")

    devnull = os.open(os.devnull, os.O_WRONLY)
    argv = [tool, "res-list", archive]

    def over_mcp():
        start = time.perf_counter_ns()
        server.request("tools/call", call)
        return (time.perf_counter_ns() - start) / 1e9

    def from_command_line():
        start = time.perf_counter_ns()
        pid = os.posix_spawn(tool, argv, dict(os.environ),
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, _ = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("res-list failed while being timed")
        return (time.perf_counter_ns() - start) / 1e9

    def timed(method):
        start = time.perf_counter_ns()
        server.request(method)
        return (time.perf_counter_ns() - start) / 1e9

    scheduling = "normal scheduling"
    if os.environ.get("BENCH_RT") == "1":
        # As in pairs.py: real-time priority, inherited by the server and its children, takes
        # the wait for a CPU out of short runs on a loaded machine.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
            os.sched_setscheduler(server.proc.pid, os.SCHED_FIFO, os.sched_param(10))
            scheduling = "SCHED_FIFO"
        except PermissionError:
            scheduling = "normal scheduling (SCHED_FIFO refused)"
    load_before = pairs.load()
    gc.disable()
    for _ in range(max(2, count // 20)):
        over_mcp()
        from_command_line()
    walls_a, walls_b, ratios = [], [], []
    for _ in range(count):
        a = over_mcp()
        b = from_command_line()
        walls_a.append(a)
        walls_b.append(b)
        ratios.append(a / b)
    lists, pings = [], []
    for _ in range(count):
        lists.append(timed("tools/list"))
        pings.append(timed("ping"))
    load_after = pairs.load()
    server.close()

    low, high = pairs.quartiles(ratios)
    print("== tools/call res-list (tiny archive) over a running server / the same job from the"
          " command line")
    print(f"   A tools/call: median {statistics.median(walls_a) * 1000:.3f} ms;"
          f" B res-list: median {statistics.median(walls_b) * 1000:.3f} ms; {count} pairs")
    print(f"   ratio A/B, median of per-pair ratios: {statistics.median(ratios):.3f}"
          f"  (IQR {low:.3f}-{high:.3f}, min-max {min(ratios):.3f}-{max(ratios):.3f})"
          f"  target <= 1.2")
    print(f"== tools/list latency: median {statistics.median(lists) * 1000:.3f} ms"
          f" (ping: median {statistics.median(pings) * 1000:.3f} ms); {count} of each")
    print(f"   load average before {load_before}, after {load_after}; {os.cpu_count()} CPUs;"
          f" {scheduling}")


if __name__ == "__main__":
    main()
