#!/usr/bin/env python3
"""An HTTP or HTTPS server on 127.0.0.1 for tests: it answers as a JSON file says and records
every request it receives.

    http_test_server.py --config FILE --port-file FILE --log FILE [--cert PEM --key PEM]

The port is chosen by the system; it is written to --port-file once the server listens (the file
appears whole). The config file is read again for every request, so a test may replace it
(whole, by rename) between requests:

    {"default": ANSWER, "routes": {"/path": ANSWER, ...}}

A route matches the request's path (the query left out; the path of an absolute target too, as
sent to a proxy); without a match the default answers, and without a default a 404. ANSWER:

    status          status code, 200 (302 with "redirect")
    headers         [[name, value], ...] sent in this order
    body_base64     the body
    delay           seconds to wait before answering
    never_answer    read the request, then say nothing until the client goes away
    endless         send the body (or 64 KiB of "x") over and over, never ending
    byte_interval   seconds between single bytes of the body (a slow body)
    cut_after       announce the whole body's length, send this many bytes, close
    redirect        the Location of a redirect
    auth            {"user": U, "password": P}: a 401 unless basic authentication matches

Every request is appended to --log as one JSON line, before it is answered:
    {"method", "target", "headers": [[name, value], ...], "body_base64",
     "body" (when UTF-8 and at most 64 KiB)}

SIGTERM ends the server at once.
"""

import argparse
import base64
import json
import os
import signal
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ENDLESS_CHUNK = b"x" * 65536
KNOWN_KEYS = {"status", "headers", "body_base64", "delay", "never_answer", "endless",
              "byte_interval", "cut_after", "redirect", "auth"}


class ClientGone(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # the record file is the log
        pass

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_GET

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        body = self.read_body()
        self.server.record(self.command, self.path, self.headers.items(), body)
        answer = self.server.answer_for(self.path)
        try:
            self.answer(answer)
        except ClientGone:
            self.close_connection = True

    def write(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (OSError, ValueError) as gone:
            raise ClientGone() from gone

    def answer(self, a):
        unknown = set(a) - KNOWN_KEYS
        if unknown:
            a = {"status": 500, "body_base64": b64("unknown answer keys: %s\n" % sorted(unknown))}
        if a.get("never_answer"):
            self.wait_for_client_to_leave()
            return
        if a.get("delay"):
            time.sleep(float(a["delay"]))
        if a.get("auth") and not self.authorised(a["auth"]):
            a = {"status": 401, "headers": [["WWW-Authenticate", 'Basic realm="test"']],
                 "body_base64": b64("unauthorized\n")}
        headers = [tuple(h) for h in a.get("headers", [])]
        status = int(a.get("status", 200))
        if a.get("redirect"):
            headers.append(("Location", a["redirect"]))
            status = int(a.get("status", 302))
        body = base64.b64decode(a.get("body_base64", ""))
        interval = float(a.get("byte_interval") or 0)
        has_length = any(name.lower() == "content-length" for name, _ in headers)

        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        endless = bool(a.get("endless"))
        if endless:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif not has_length and status >= 200 and status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        cut = a.get("cut_after")
        if cut is not None:
            self.close_connection = True
            body = body[: int(cut)]
        self.end_headers()
        if self.command == "HEAD":
            return
        if endless:
            chunk = body or ENDLESS_CHUNK
            while True:
                self.send_body(chunk, interval)
        self.send_body(body, interval)

    def send_body(self, body, interval):
        if interval <= 0:
            self.write(body)
            return
        for i in range(len(body)):
            self.write(body[i:i + 1])
            time.sleep(interval)

    def authorised(self, auth):
        expected = "Basic " + base64.b64encode(
            (auth.get("user", "") + ":" + auth.get("password", "")).encode()).decode()
        return self.headers.get("Authorization") == expected

    def wait_for_client_to_leave(self):
        self.close_connection = True
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # many clients at once must not wait for SYN retries

    def __init__(self, args):
        super().__init__(("127.0.0.1", 0), Handler)
        self.config_path = args.config
        self.log_fd = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.log_lock = threading.Lock()
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.cert, args.key)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so that a client that
        # never completes it holds up nobody else.
        if self.tls is not None:
            try:
                request.settimeout(10)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away is not the server's problem

    def record(self, method, target, headers, body):
        entry = {"method": method, "target": target, "headers": [[n, v] for n, v in headers],
                 "body_base64": base64.b64encode(body).decode()}
        if len(body) <= 65536:  # readable copy for people looking at the log
            try:
                entry["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                pass
        line = (json.dumps(entry) + "\n").encode()
        with self.log_lock:
            os.write(self.log_fd, line)

    def answer_for(self, target):
        try:
            with open(self.config_path, encoding="utf-8") as f:
                config = json.load(f)
        except (OSError, ValueError) as e:
            return {"status": 500, "body_base64": b64("bad test server config: %s\n" % e)}
        path = urlsplit(target).path or "/"
        routes = config.get("routes", {})
        if path in routes:
            return routes[path]
        if "default" in config:
            return config["default"]
        return {"status": 404, "body_base64": b64("no answer configured for %s\n" % path)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(args)
    port = server.server_address[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
