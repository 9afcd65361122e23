#!/usr/bin/env python3
"""Test printer: accepts connections on 127.0.0.1:PORT (like a thermal printer on
port 9100) and keeps what each connection sends in OUTDIR/capture-<n>.bin, written
under a temporary name and renamed when the connection ends."""
import os
import socket
import sys
import threading

port, outdir = int(sys.argv[1]), sys.argv[2]
counter = [0]
lock = threading.Lock()


def serve(conn):
    with lock:
        counter[0] += 1
        n = counter[0]
    tmp = os.path.join(outdir, ".capture-%06d.part" % n)
    with conn, open(tmp, "wb") as f:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            f.write(data)
    os.rename(tmp, os.path.join(outdir, "capture-%06d.bin" % n))


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
