#!/usr/bin/env python3
"""Loopback HTTPS fixture for the updater's tests.

Serves, on 127.0.0.1 only, one HTTPS listener per certificate given (name=cert.pem:key.pem) and
one plain-http listener that only counts connections ("name@port=..." listens on that port). Each request reads the route table from
ROUTES (JSON: path -> list of responses; the n-th request of a path gets the n-th response, the
last one repeating) and appends one line to LOG. Writes {"name": port, ...} to READY once
listening. Stops by itself after LIFETIME seconds, or when its parent goes away.
"""
import gzip
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

READY, ROUTES, LOG, LIFETIME = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
CERTS = sys.argv[5:]
counts = {}
lock = threading.Lock()


def log(line):
    with lock:
        with open(LOG, "a", encoding="utf-8") as out:
            out.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        log(f"{self.server.name} GET {path} UA={self.headers.get('User-Agent', '')} "
            f"AE={self.headers.get('Accept-Encoding', '')}")
        with open(ROUTES, encoding="utf-8") as source:
            routes = json.load(source)
        with lock:
            n = counts.get(path, 0)
            counts[path] = n + 1
        options = routes.get(path)
        if not options:
            return self.reply(404, b"not found")
        self.respond(options[min(n, len(options) - 1)])

    def reply(self, status, body, headers=None, length=None):
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def respond(self, job):
        status = job.get("status", 200)
        headers = dict(job.get("headers", {}))
        if "location" in job:
            headers["Location"] = job["location"].replace("{plain}", str(PORTS["plain"]))
        if "body_file" in job:
            with open(job["body_file"], "rb") as source:
                body = source.read()
        else:
            body = job.get("body", "").encode("utf-8")
        if job.get("gzip"):
            body = gzip.compress(body, mtime=0)
            headers["Content-Encoding"] = "gzip"
        if "trickle" in job:  # "per_second" bytes (one by default) a second, up to the count given
            self.send_response(status)
            self.send_header("Content-Length", str(job["trickle"]))
            self.end_headers()
            rate = job.get("per_second", 1)
            for sent in range(0, job["trickle"], rate):
                self.wfile.write(b"x" * min(rate, job["trickle"] - sent))
                self.wfile.flush()
                time.sleep(1)
            return
        if job.get("endless"):  # no length, never stops until the client hangs up
            self.send_response(status)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"\0" * 65536
            deadline = time.time() + 60
            while time.time() < deadline:
                self.wfile.write(chunk)
            return
        self.reply(status, body, headers, job.get("content_length"))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def plain_listener(sock):
    while True:
        conn, _ = sock.accept()
        log("plain CONNECT")
        conn.close()


PORTS = {}
servers = []
for job in CERTS:
    name, files = job.split("=", 1)
    name, _, fixed_port = name.partition("@")
    cert, key = files.split(":", 1)
    server = Server(("127.0.0.1", int(fixed_port) if fixed_port else 0), Handler)
    server.name = name
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    PORTS[name] = server.server_address[1]
    servers.append(server)
    threading.Thread(target=server.serve_forever, daemon=True).start()

plain = socket.socket()
plain.bind(("127.0.0.1", 0))
plain.listen(8)
PORTS["plain"] = plain.getsockname()[1]
threading.Thread(target=plain_listener, args=(plain,), daemon=True).start()

with open(READY + ".tmp", "w", encoding="utf-8") as out:
    json.dump(PORTS, out)
os.rename(READY + ".tmp", READY)

parent = os.getppid()
end = time.time() + LIFETIME
while time.time() < end and os.getppid() == parent:
    time.sleep(0.2)
os._exit(0)
