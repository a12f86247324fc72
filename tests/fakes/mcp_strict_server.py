#!/usr/bin/env python3
"""A strict MCP stdio server standing in for kesmal-dorune-mcp.

It holds clients to the standard lifecycle: initialize must carry protocolVersion, capabilities
and clientInfo (else it answers with an error and ends the session, exit status 1), and any other
request before notifications/initialized is refused with an error. Before each answer it writes a
logging notification. Tool calls are answered after MCP_STANDIN_DELAY_MS (default 200) and only
while its standard input is still open: like some SDKs, it drops in-flight answers once the
client has closed its input.

Tools: "echo" answers {"name", "arguments"} as its text; "say" answers its argument "text" as its
text; "chatty" writes log lines that are not JSON (and a blank line) on standard output, then
answers as "echo"; "fail" answers a result with isError true; "crash" writes three stderr lines and
exits with status 101 without answering; "garbage" writes a line that is not JSON and never
answers. Every line read is appended to $MCP_STANDIN_LOG.stdin
when MCP_STANDIN_LOG is set, and its arguments go to $MCP_STANDIN_LOG.argv.
"""
import json
import os
import sys
import threading
import time

log = os.environ.get("MCP_STANDIN_LOG")
if log:
    with open(log + ".argv", "w") as f:
        f.write("\n".join(sys.argv) + "\n")

delay = int(os.environ.get("MCP_STANDIN_DELAY_MS", "200")) / 1000.0
out_lock = threading.Lock()
input_closed = threading.Event()
initialized = False
pending = []


def write(message):
    with out_lock:
        sys.stdout.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def answer(request_id, result=None, error=None):
    write({"jsonrpc": "2.0", "method": "notifications/message",
           "params": {"level": "info", "logger": "standin", "data": f"answering {request_id}"}})
    message = {"jsonrpc": "2.0", "id": request_id}
    if error is not None:
        message["error"] = error
    else:
        message["result"] = result
    write(message)


def call_tool(request_id, params):
    time.sleep(delay)
    if input_closed.is_set():
        os._exit(0)
    name = params.get("name")
    arguments = params.get("arguments")
    if name == "crash":
        sys.stderr.write("starting\nopening the index\npanic: db locked\n")
        sys.stderr.flush()
        os._exit(101)
    if name == "garbage":
        with out_lock:
            sys.stdout.write("this is not json\n")
            sys.stdout.flush()
        return
    if name == "say":
        answer(request_id, {"content": [{"type": "text", "text": arguments.get("text", "")}]})
        return
    if name == "chatty":
        with out_lock:
            sys.stdout.write("kesmal: opening index\n\n\x1b[33mwarn\x1b[0m: cache cold\t3 files\n")
            sys.stdout.flush()
    if name == "fail":
        answer(request_id, {"content": [{"type": "text", "text": "index is rebuilding"}],
                            "isError": True})
        return
    text = json.dumps({"name": name, "arguments": arguments}, ensure_ascii=False,
                      separators=(",", ":"), sort_keys=True)
    answer(request_id, {"content": [{"type": "text", "text": text}]})


for raw in sys.stdin:
    if log:
        with open(log + ".stdin", "a") as f:
            f.write(raw)
    message = json.loads(raw)
    method = message.get("method")
    request_id = message.get("id")
    if method == "initialize":
        params = message.get("params") or {}
        client = params.get("clientInfo") or {}
        if not isinstance(params.get("protocolVersion"), str) or \
                not isinstance(params.get("capabilities"), dict) or \
                not isinstance(client.get("name"), str) or \
                not isinstance(client.get("version"), str):
            answer(request_id, error={"code": -32602, "message": "invalid initialize params"})
            sys.stderr.write("session ended: invalid initialize\n")
            sys.exit(1)
        answer(request_id, {"protocolVersion": params["protocolVersion"],
                            "capabilities": {"tools": {}, "logging": {}},
                            "serverInfo": {"name": "kesmal-dorune-mcp", "version": "0.0.0"}})
    elif method == "notifications/initialized":
        initialized = True
    elif request_id is not None and not initialized:
        answer(request_id, error={"code": -32600,
                                  "message": "Received request before initialization was complete"})
    elif method == "tools/call":
        worker = threading.Thread(target=call_tool, args=(request_id, message.get("params") or {}))
        worker.start()
        pending.append(worker)
    elif request_id is not None:
        answer(request_id, error={"code": -32601, "message": "Method not found"})
input_closed.set()
for worker in pending:
    worker.join()
