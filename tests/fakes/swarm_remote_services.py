#!/usr/bin/env python3
"""What a fleet machine serves on its own loopback, for tests: the agent API on 9477 and the
messenger ports 5233 and 5236. Usage: swarm_remote_services.py DIR

  GET  /api/v1/status   answers {"agent":"remote","uptime":42}
  POST /api/v1/tasks    writes the body to DIR/task.body and its Content-Type to DIR/task.type,
                        answers {"accepted":true,"id":"t-1"}
  messenger PORT        reads one line, writes it to DIR/messenger-PORT.line, answers
                        {"port":PORT,"status":"delivered"}
DIR/ready appears once every listener is bound.
"""
import http.server
import os
import socketserver
import sys
import threading

out_dir = sys.argv[1]


def record(name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)


class Api(http.server.BaseHTTPRequestHandler):
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/v1/status":
            self.reply(b'{"agent":"remote","uptime":42}')
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/api/v1/tasks":
            record("task.body", body)
            record("task.type", self.headers.get("Content-Type", "").encode())
            self.reply(b'{"accepted":true,"id":"t-1"}')
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def messenger(port):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            record("messenger-%d.line" % port, self.rfile.readline())
            self.wfile.write(b'{"port":%d,"status":"delivered"}' % port)

    return socketserver.ThreadingTCPServer(("127.0.0.1", port), Handler)


socketserver.TCPServer.allow_reuse_address = True
servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 9477), Api), messenger(5233), messenger(5236)]
for server in servers:
    threading.Thread(target=server.serve_forever, daemon=True).start()
record("ready", b"")
threading.Event().wait()
