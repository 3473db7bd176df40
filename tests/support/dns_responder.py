#!/usr/bin/python3
"""A scripted DNS peer for answers no real server gives on purpose.

    dns_responder.py udp MODE     answers DNS over UDP on 127.0.0.1
    dns_responder.py doh MODE     answers DNS-over-HTTP POSTs on 127.0.0.1

It binds port 0, prints "port N" on stdout and serves until it is terminated. Modes:
  udp wrong-id-first   a response with another ID, then the right one (TXT "wrong" / "right")
  udp pointer-loop     an answer whose owner name is a compression pointer to itself
  udp many-txt         70 one-byte TXT answers of the asked name
  udp other-question   a response to a question about another name
  udp silent           reads queries and never answers
  doh status-503       HTTP 503
  doh oversized        a 16,385-byte body
  doh wrong-id         a response with ID 7
  doh txt              a TXT answer "doh" with ID 0
"""
import http.server
import socket
import struct
import sys

from dnslib import DNSRecord, QTYPE, RR, TXT


def reply_for(query, texts):
    r = query.reply()
    for t in texts:
        r.add_answer(RR(query.q.qname, QTYPE.TXT, rdata=TXT(t), ttl=60))
    return r


def udp_answers(mode, data):
    q = DNSRecord.parse(data)
    if mode == "wrong-id-first":
        wrong = reply_for(q, ["wrong"])
        wrong.header.id = q.header.id ^ 0xFFFF
        return [wrong.pack(), reply_for(q, ["right"]).pack()]
    if mode == "many-txt":
        return [reply_for(q, [chr(ord("a") + i % 26) for i in range(70)]).pack()]
    if mode == "other-question":
        other = DNSRecord.question("other.test", "TXT")
        other.header.id = q.header.id
        r = reply_for(other, ["x"])
        return [r.pack()]
    if mode == "pointer-loop":
        head = bytearray(q.reply().pack())
        head[6:8] = struct.pack(">H", 1)  # one answer
        at = len(head)
        owner = struct.pack(">H", 0xC000 | at)  # points at itself
        head += owner + struct.pack(">HHIH", 16, 1, 60, 2) + b"\x01x"
        return [bytes(head)]
    return []


def serve_udp(mode):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print("port", s.getsockname()[1], flush=True)
    while True:
        data, peer = s.recvfrom(4096)
        for answer in udp_answers(mode, data):
            s.sendto(answer, peer)


def serve_doh(mode):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if mode == "status-503":
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            q = DNSRecord.parse(body)
            if mode == "oversized":
                out = b"\0" * 16385
            else:
                r = reply_for(q, ["doh"])
                if mode == "wrong-id":
                    r.header.id = 7
                out = r.pack()
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    (serve_udp if sys.argv[1] == "udp" else serve_doh)(sys.argv[2])
