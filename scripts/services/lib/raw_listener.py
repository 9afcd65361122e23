#!/usr/bin/env python3
"""Test printer: a network ESC/POS thermal printer on 127.0.0.1:PORT (like one on
port 9100).

A connection that begins with a print job keeps what it sends in
OUTDIR/capture-<n>.bin, written under a temporary name and renamed when the
connection ends. A connection that begins with DLE EOT (0x10 0x04 n) is a status
query: each DLE EOT n (n = 1..4) is answered with the status byte of the state that
OUTDIR/status names now (no file: online). The file holds one line:

    STATE [then STATE]

STATE is one of online, near_end, paper_end, cover_open, error, offline, silent
(accepts, reads and never answers), or "bytes B1 B2 B3 B4" (hex, the answers to
DLE EOT 1..4). With "then STATE" the printer turns to that state when the next
print job ends (before it closes that connection), as a printer that runs out of
paper in the middle of a ticket.

Words that change how the printer behaves may follow the state (before "then"):

    one_at_a_time   serves one connection at a time, as many thermal printers do:
                    the others are taken by the system and wait, unanswered, until
                    the printer is done with the one it serves
    print_ms=N      a print job takes N ms to print once its data has arrived: the
                    printer keeps the connection open meanwhile (CUPS is still
                    sending it) and keeps the job when done
    status_ms=N     a status query's first answer comes N ms after its request (a
                    slow printer)
"""
import contextlib
import os
import socket
import sys
import threading
import time

port, outdir = int(sys.argv[1]), sys.argv[2]
status_file = os.path.join(outdir, "status")
counter = [0]
lock = threading.Lock()
serial = threading.Lock()  # held while a one_at_a_time printer serves a connection

# Answers to DLE EOT 1 (printer), 2 (offline cause), 3 (error cause), 4 (paper sensor).
STATES = {
    "online": b"\x12\x12\x12\x12",
    "near_end": b"\x12\x12\x12\x1e",
    "paper_end": b"\x1a\x32\x12\x7e",
    "cover_open": b"\x1a\x16\x12\x12",
    "error": b"\x1a\x52\x1a\x12",
    "offline": b"\x1a\x12\x12\x12",
}


def read_state():
    """(answers or None when silent, the state after the next job or None, the
    behaviour words as a dict)."""
    try:
        with open(status_file) as f:
            words = f.read().split()
    except FileNotFoundError:
        words = []
    after = None
    if "then" in words:
        i = words.index("then")
        words, after = words[:i], " ".join(words[i + 1:])
    modes = {}
    for w in [w for w in words if w == "one_at_a_time" or "=" in w]:
        key, _, value = w.partition("=")
        modes[key] = int(value) if value else True
        words.remove(w)
    if not words or words[0] == "online":
        return STATES["online"], after, modes
    if words[0] == "silent":
        return None, after, modes
    if words[0] == "bytes":
        return bytes(int(w, 16) for w in words[1:5]), after, modes
    return STATES[words[0]], after, modes


def answer_status(conn, data):
    """Answers each DLE EOT n of the connection until the client closes it."""
    slow = True
    while True:
        while len(data) >= 3:
            if data[0] == 0x10 and data[1] == 0x04 and 1 <= data[2] <= 4:
                answers, _, modes = read_state()
                if slow and modes.get("status_ms"):
                    time.sleep(modes["status_ms"] / 1000)
                slow = False
                if answers is not None:
                    conn.sendall(answers[data[2] - 1:data[2]])
                data = data[3:]
            else:
                data = data[1:]
        more = conn.recv(4096)
        if not more:
            return
        data += more


def keep_job(conn, data):
    with lock:
        counter[0] += 1
        n = counter[0]
    tmp = os.path.join(outdir, ".capture-%06d.part" % n)
    with open(tmp, "wb") as f:
        while data:
            f.write(data)
            f.flush()
            data = conn.recv(65536)
    _, _, modes = read_state()
    if modes.get("print_ms"):
        time.sleep(modes["print_ms"] / 1000)
    os.rename(tmp, os.path.join(outdir, "capture-%06d.bin" % n))
    with lock:
        _, after, _ = read_state()
        if after:
            with open(status_file + ".tmp", "w") as f:
                f.write(after + "\n")
            os.rename(status_file + ".tmp", status_file)


def serve(conn):
    _, _, modes = read_state()
    one = serial if modes.get("one_at_a_time") else contextlib.nullcontext()
    with one, conn:
        try:
            data = conn.recv(65536)
            if data[:1] == b"\x10":
                answer_status(conn, data)
            elif data:
                keep_job(conn, data)
        except OSError:
            pass


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
