#!/usr/bin/env python3
"""Loopback HTTP server for the web benchmarks.

  web_bench_server.py PORT accounts [N]     /account-limits answers an N-account JSON object
                                            (20 by default) at once
  web_bench_server.py PORT github           every /repos/... answer waits 1 s, then a pull/issue
                                            object
  web_bench_server.py PORT github-now CERT KEY
                                            the same answers at once, over TLS with the given
                                            certificate chain and key
"""
import http.server
import json
import socketserver
import ssl
import sys
import time

PORT, MODE = int(sys.argv[1]), sys.argv[2]
ACCOUNT_COUNT = int(sys.argv[3]) if MODE == "accounts" and len(sys.argv) > 3 else 20
ACCOUNTS = json.dumps({"accounts": [
    {"email": f"acc{i}@example.com", "status": "ok" if i % 3 else "blocked",
     "invalidReason": "quota", "verifyUrl": f"https://verify.example/{i}" if i % 5 == 0 else None}
    for i in range(ACCOUNT_COUNT)]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if MODE in ("github", "github-now") and self.path.startswith("/repos/"):
            if MODE == "github":
                time.sleep(1.0)
            body = json.dumps({"html_url": "https://example/" + self.path, "title": "t",
                               "state": "open", "merged": False}).encode()
        elif MODE == "accounts" and self.path == "/account-limits":
            body = ACCOUNTS
        else:
            body = b"not found"
        status = b"200 OK" if body != b"not found" else b"404 Not Found"
        # One write for head and body: separate small writes meet Nagle and delayed ACKs and add
        # tens of milliseconds that have nothing to do with the client.
        self.wfile.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n"
                         b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", PORT), Handler)
if MODE == "github-now":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
