#!/usr/bin/python3
"""The web origin of a test page: serves the files of DIR on 127.0.0.1.

  origin.py DIR      prints "port N" once it accepts connections

Paths:
  /<file>              the file
  /slow/<ms>/<file>    the file in 8 pieces, <ms> milliseconds apart
  /broken/<file>       Content-Length of the whole file, half the body, close
  /stall/<file>        Content-Length of the whole file, half the body, then
                       nothing until the client goes away
Every request is logged to stdout as "GET <path>".
"""
import http.server
import os
import socketserver
import sys
import time

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        print("GET " + self.path, flush=True)
        parts = self.path.lstrip("/").split("/")
        mode, pause = "plain", 0
        if parts[0] in ("broken", "stall"):
            mode, parts = parts[0], parts[1:]
        elif parts[0] == "slow":
            mode, pause, parts = "slow", int(parts[1]) / 1000.0, parts[2:]
        path = os.path.join(ROOT, *parts)
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "plain":
            self.wfile.write(data)
        elif mode == "slow":
            step = (len(data) + 7) // 8
            for i in range(0, len(data), step):
                time.sleep(pause)
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
        else:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            if mode == "stall":
                try:
                    while not self.rfile.read(1) == b"":
                        pass
                except OSError:
                    pass
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
print("port %d" % srv.server_address[1], flush=True)
srv.serve_forever()
