#!/usr/bin/python3
"""A small HTTPS server for the tests, on 127.0.0.1.

Prints "READY <port>" once it listens and runs until it gets SIGTERM or its stdin closes.

--routes names a JSON file, read again for every request, that maps a path to its answer:
  {"status": 200, "file": "/abs/path"}          the file's bytes
  {"status": 200, "body": "text"}               the text's UTF-8 bytes
  {"status": 302, "location": "https://..."}    a redirect
  {"status": 200, "drip": N, "chunk": C, "interval": S}
                                                N bytes of 'd', C bytes every S seconds
  {"status": 200, "size": N}                    N bytes of 'x', sent as fast as possible
Any other path answers 404. With "length": false the body is sent without Content-Length
(the connection closes at its end). With "encoding": NAME the answer carries
"Content-Encoding: NAME" whatever the request asked for, as a server that compresses regardless
does; for "gzip" the body is compressed too.

--log names a file that receives one line per request, appended before the answer is sent:
method, path, then each header's name and its value's bytes in hex, in the order they came,
all separated by tabs.

--tls selects the protocol: "modern" (TLS 1.2 and later) or "1.1" (TLS 1.1 only).
"""
import argparse
import gzip
import warnings
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        fields = [self.command, self.path]
        for k, v in self.headers.items():
            fields += [k, v.encode("latin-1", "replace").hex()]
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write("\t".join(fields) + "\n")

    def route(self):
        try:
            with open(self.server.routes_path) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        return routes.get(self.path.split("?", 1)[0])

    def do_GET(self):
        self.record()
        r = self.route()
        if r is None:
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        status = r.get("status", 200)
        with_length = r.get("length", True)
        if "file" in r:
            with open(r["file"], "rb") as f:
                body = f.read()
            total = len(body)
        elif "body" in r:
            body = r["body"].encode("utf-8")
            total = len(body)
        elif "drip" in r:
            body = None
            total = r["drip"]
        elif "size" in r:
            body = None
            total = r["size"]
        else:
            body = b""
            total = 0
        encoding = r.get("encoding")
        if encoding == "gzip" and body is not None:
            body = gzip.compress(body)
            total = len(body)
        self.send_response(status)
        if encoding is not None:
            self.send_header("Content-Encoding", encoding)
        if "location" in r:
            self.send_header("Location", r["location"])
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            if body is not None:
                self.wfile.write(body)
            elif "drip" in r:
                chunk = max(1, r.get("chunk", 1))
                sent = 0
                while sent < total:
                    n = min(chunk, total - sent)
                    self.wfile.write(b"d" * n)
                    self.wfile.flush()
                    sent += n
                    time.sleep(r.get("interval", 0.1))
            else:
                block = b"x" * 65536
                sent = 0
                while sent < total:
                    n = min(len(block), total - sent)
                    self.wfile.write(block[:n])
                    sent += n
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up the handshake or the transfer is no server error


def main():
    warnings.simplefilter("ignore", DeprecationWarning)
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--tls", default="modern", choices=["modern", "1.1"])
    args = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.tls == "1.1":
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)

    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=True)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.routes_path = args.routes
    server.log_path = args.log
    server.log_lock = threading.Lock()
    open(args.log, "a").close()

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        sys.stdin.buffer.read()
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    sys.stdout.flush()
    os._exit(0)  # the stdin watcher is still reading; no orderly interpreter shutdown around it


if __name__ == "__main__":
    main()
