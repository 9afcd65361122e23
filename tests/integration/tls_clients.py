#!/usr/bin/env python3
"""TLS clients the HTTPS tests need that curl and openssl s_client are not: slow ones
and many idle ones, with Python's ssl module.

    tls_clients.py silent PORT            seconds until the server closes a connection that sends nothing
    tls_clients.py trickle PORT           the same for one that sends its ClientHello a byte at a time
    tls_clients.py idle PORT N CAFILE GO SECONDS
                                          opens N connections, N/2 of them after a full handshake
                                          (verified with CAFILE), the rest sending nothing; prints
                                          "open N", waits for the file GO to exist, then prints
                                          "closed M": how many the server closed within SECONDS
Prints one line: the figure asked for.
"""
import os
import select
import socket
import ssl
import sys
import time


def client_hello():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def closed_after(sock, limit, trickle=b""):
    """Seconds until the server ends the connection (EOF or reset), sending `trickle` a
    byte every 0.2 s meanwhile."""
    t0 = time.monotonic()
    sent = 0
    sock.setblocking(False)
    while time.monotonic() - t0 < limit:
        r, _, _ = select.select([sock], [], [], 0.2)
        if r:
            try:
                if not sock.recv(4096):
                    return time.monotonic() - t0
            except (ConnectionResetError, BrokenPipeError):
                return time.monotonic() - t0
        elif sent < len(trickle):
            try:
                sock.send(trickle[sent:sent + 1])
            except (ConnectionResetError, BrokenPipeError):
                return time.monotonic() - t0
            sent += 1
    return -1.0


def main():
    kind, port = sys.argv[1], int(sys.argv[2])
    if kind in ("silent", "trickle"):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        print("%.2f" % closed_after(s, 30, client_hello() if kind == "trickle" else b""), flush=True)
        return
    n, cafile, go, limit = int(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6])
    ctx = ssl.create_default_context(cafile=cafile)
    socks = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if i % 2 == 0:
            s = ctx.wrap_socket(s, server_hostname="localhost")
        socks.append(s)
    print("open %d" % len(socks), flush=True)
    while not os.path.exists(go):
        time.sleep(0.05)
    end = time.monotonic() + limit
    closed = 0
    for s in socks:
        # A handshaken one reads its session ticket first, then the end.
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            if not s.recv(1):
                closed += 1
        except TimeoutError:
            pass
        except (ConnectionResetError, ssl.SSLError, OSError):
            closed += 1
        s.close()
    print("closed %d" % closed, flush=True)


if __name__ == "__main__":
    main()
