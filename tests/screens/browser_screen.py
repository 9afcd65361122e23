#!/usr/bin/env python3
"""Drives a kitchen screen's page in headless Chromium over the DevTools protocol.

    browser_screen.py --url PAGE --trigger URL --expect TEXT --shot FILE [--auth HEADER]
                      [--repeat N] [--out JSON] [--spki PIN --cafile CERT]

Opens the page, waits until its live feed is on, sends the trigger (a GET: the request
that puts an item on the screen) and measures how long the item takes to show without
a reload. Then, with the item's card: taps an item (crossed off) and taps it again
(back), taps the card's heading (the card leaves), opens "Recall" and taps the card
there (it comes back). A screenshot of the page with the card is kept in FILE.
With --repeat N, only the first part, N times: "{n}" in the trigger URL and the
expected text takes 1..N, or from --first on ("{n2}": two digits at least); the result lists every time.
Over HTTPS, --spki (base64 of the SHA-256 of the server key's SubjectPublicKeyInfo) is the
one key Chromium trusts and --cafile the certificate the trigger trusts.
Prints the result as JSON (and writes it to --out). Exit status 0 when every step held.
Only the standard library: the WebSocket client is the few lines it needs.
"""
import argparse
import base64
import json
import os
import ssl
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request


class DevTools:
    """One page's DevTools WebSocket: commands in order, events skipped."""

    def __init__(self, ws_url, limit=10):
        rest = ws_url[len("ws://"):]
        hostport, path = rest.split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=limit)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("DevTools closed the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("DevTools refused the WebSocket: " + head.decode(errors="replace"))
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self):
        data = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            data += self._read(n)
            if b0 & 0x80:
                return data

    def call(self, method, **params):
        self.next_id += 1
        msg = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(msg) < 126:
            head += bytes([0x80 | len(msg)])
        elif len(msg) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(msg))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(msg))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(msg)))
        while True:
            reply = json.loads(self._frame())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: " + json.dumps(r["exceptionDetails"])[:500])
        return r["result"].get("value")

    def wait(self, expression, limit, step=0.02):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            value = self.js(expression)
            if value:
                return value
            time.sleep(step)
        return None

    def tap(self, selector_js):
        """A tap at the middle of the element the expression finds (mouse press and release)."""
        rect = self.js(f"(() => {{ const e = {selector_js}; if (!e) return null; e.scrollIntoView({{block: 'center'}});"
                       " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        if not rect:
            return False
        x, y = rect
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)
        return True


def start_chromium(profile, spki="", limit=30):
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if not binary:
        raise RuntimeError("chromium is not installed (scripts/setup installs it)")
    proc = subprocess.Popen([binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--no-default-browser-check", "--disable-extensions", "--remote-debugging-port=0",
                             "--remote-debugging-address=127.0.0.1", f"--user-data-dir={profile}",
                             "--window-size=1280,800"] +
                            ([f"--ignore-certificate-errors-spki-list={spki}"] if spki else []) + ["about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"chromium ended at start with status {proc.returncode}")
        if os.path.exists(port_file):
            lines = open(port_file).read().split()
            if lines:
                return proc, int(lines[0])
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("chromium did not open its DevTools port")


def page_socket(port, limit=10):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
                for t in json.load(r):
                    if t.get("type") == "page" and t.get("webSocketDebuggerUrl"):
                        return t["webSocketDebuggerUrl"]
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("chromium shows no page")


def trigger(url, auth, cafile=""):
    req = urllib.request.Request(url, headers={"Authorization": auth} if auth else {})
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    with urllib.request.urlopen(req, timeout=60, context=context) as r:
        return r.status, r.read().decode()


def card_of(text):
    """The expression that finds the card (section) holding the text."""
    t = json.dumps(text)
    return f"[...document.querySelectorAll('main .cartao')].find((c) => c.innerText.includes({t}))"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--trigger", required=True)
    ap.add_argument("--expect", required=True)
    ap.add_argument("--shot", required=True)
    ap.add_argument("--auth", default="")
    ap.add_argument("--repeat", type=int, default=0)
    ap.add_argument("--first", type=int, default=1, help="the first n of --repeat")
    ap.add_argument("--out", default="")
    ap.add_argument("--spki", default="")
    ap.add_argument("--cafile", default="")
    a = ap.parse_args()

    result = {"ok": False, "steps": {}}
    steps = result["steps"]
    profile = tempfile.mkdtemp(prefix="duna-chromium-")
    proc = None
    try:
        proc, port = start_chromium(profile, a.spki)
        dt = DevTools(page_socket(port))
        dt.call("Network.enable")
        if a.auth:
            dt.call("Network.setExtraHTTPHeaders", headers={"Authorization": a.auth})
        dt.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1, mobile=False)
        dt.call("Page.enable")
        dt.call("Page.navigate", url=a.url)
        steps["live"] = bool(dt.wait("document.querySelector('#estado') && "
                                     "document.querySelector('#estado').textContent === 'Ao vivo'", 15))
        if not steps["live"]:
            raise RuntimeError("the page's live feed did not come on")
        navigations = dt.js("performance.getEntriesByType('navigation').length")

        rounds = range(a.first, a.first + a.repeat) if a.repeat else [None]
        times = []
        for n in rounds:
            def fill(t):
                return t if n is None else t.replace("{n2}", f"{n:02d}").replace("{n}", str(n))
            url, expect = fill(a.trigger), fill(a.expect)
            if dt.js(f"!!({card_of(expect)})"):
                raise RuntimeError(f"{expect!r} was on the page before the request")
            t0 = time.monotonic()
            status, body = trigger(url, a.auth, a.cafile)
            replied = time.monotonic() - t0
            shown = dt.wait(f"!!({card_of(expect)})", 5, step=0.005)
            times.append({"seconds": round(time.monotonic() - t0, 4), "reply_seconds": round(replied, 4),
                          "status": status, "reply": body[:200], "shown": bool(shown)})
            if not shown:
                raise RuntimeError(f"{expect!r} did not show within 5 s of the request")
        result["times"] = times
        steps["no_reload"] = dt.js("performance.getEntriesByType('navigation').length") == navigations and \
            dt.js("performance.getEntriesByType('navigation')[0].type") == "navigate"
        if a.repeat:
            secs = sorted(t["seconds"] for t in times)
            result["median_seconds"] = secs[len(secs) // 2] if len(secs) % 2 else (secs[len(secs) // 2 - 1] + secs[len(secs) // 2]) / 2
            result["ok"] = all(steps.values())
            return
        card = card_of(a.expect)
        result["card_text"] = dt.js(f"({card}).innerText")
        result["late"] = dt.js(f"({card}).classList.contains('atrasado')")

        # An item crossed off, and back.
        item = f"({card}).querySelector('li')"
        dt.tap(item)
        steps["item_crossed"] = bool(dt.wait(f"{item}.classList.contains('pronto')", 3))
        time.sleep(0.3)  # the feed confirms it: still crossed off
        steps["item_crossed_kept"] = bool(dt.js(f"!!({card}) && {item}.classList.contains('pronto')"))
        dt.tap(item)
        steps["item_back"] = bool(dt.wait(f"!{item}.classList.contains('pronto')", 3))
        time.sleep(0.3)

        shot = dt.call("Page.captureScreenshot", format="png")
        with open(a.shot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        steps["screenshot"] = os.path.getsize(a.shot) > 0

        # The heading: the card leaves, and stays gone.
        dt.tap(f"({card}).querySelector('.cabecalho')")
        steps["card_cleared"] = bool(dt.wait(f"!({card})", 3))
        time.sleep(0.6)
        steps["card_stays_cleared"] = bool(dt.js(f"!({card})"))

        # Recall: the card is among the last cleared, and a tap brings it back.
        dt.tap("document.querySelector('#botaoRecall')")
        t = json.dumps(a.expect)
        recent = f"[...document.querySelectorAll('#recall.aberto .recente')].find((c) => c.innerText.includes({t}))"
        steps["recall_lists_it"] = bool(dt.wait(f"!!({recent})", 3))
        dt.tap(recent)
        steps["recall_brings_it_back"] = bool(dt.wait(f"!!({card}) && !document.querySelector('#recall.aberto')", 3))
        time.sleep(0.6)
        steps["back_stays"] = bool(dt.js(f"!!({card})"))
        result["ok"] = all(steps.values())
    except Exception as e:  # the result says where it stopped
        result["error"] = str(e)
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
        text = json.dumps(result, ensure_ascii=False)
        print(text)
        if a.out:
            with open(a.out, "w") as f:
                f.write(text)
    sys.exit(0 if result["ok"] else 1)


if __name__ == "__main__":
    main()
