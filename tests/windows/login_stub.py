#!/usr/bin/env python3
"""login_stub.py PORTFILE - a stub service on 127.0.0.1 for the Windows tests: every POST gets a
SOAP reply whose result is the login reply the golden files were written for (under /badsid a
login reply whose session id is not all digits); under /late only after 6 s, under /trickle in ten pieces half a second apart, under /slowhead with its status line
and headers a byte at a time, 100 ms apart (some 10 s). Writes its port to PORTFILE and serves
until killed."""
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

def reply(result):
    return (b'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
            b'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
            b'<ns:response xmlns:ns="urn:korvane"><result>' + result + b'</result></ns:response>'
            b'</SOAP-ENV:Body></SOAP-ENV:Envelope>')


REPLY = reply(b"0000^20240611")
BAD_SESSION = reply(b"0000^12ab")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = BAD_SESSION if self.path.startswith("/badsid") else REPLY
        if self.path.startswith("/late"):
            time.sleep(6)
        if self.path.startswith("/slowhead"):
            head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
                    b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            try:
                for at in range(len(head)):
                    self.wfile.write(head[at:at + 1])
                    self.wfile.flush()
                    time.sleep(0.1)
                self.wfile.write(body)
            except OSError:
                pass
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        pieces = 10 if self.path.startswith("/trickle") else 1
        step = -(-len(body) // pieces)
        try:
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                if pieces > 1:
                    time.sleep(0.5)
        except OSError:
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
