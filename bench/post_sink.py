#!/usr/bin/env python3
"""A report receiver on 127.0.0.1 for benchmarks: every request is read whole and answered
200 with an empty body, then the connection is closed. One request at a time, nothing logged,
so that it costs the agent and the floor alike and as little as possible.

    post_sink.py PORT_FILE

The port is chosen by the system and written to PORT_FILE (whole, by rename) once the server
listens. SIGTERM ends it.
"""

import os
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection, closed after the answer

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_PUT = do_POST


def main():
    port_file = sys.argv[1]
    server = HTTPServer(("127.0.0.1", 0), Sink)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
