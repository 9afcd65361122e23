#!/usr/bin/env python3
"""Drives a kitchen screen's page in headless Chromium over the DevTools protocol.

    browser_screen.py --url PAGE [--scenario NAME] [--trigger URL --expect TEXT] [--shot FILE]
                      [--auth HEADER] [--repeat N] [--out JSON] [options of the scenario]

Scenarios (each prints its steps, true when it held):
  touch (the default): opens the page, waits until its live feed is on, sends the
    trigger (a GET: the request that puts an item on the screen) and measures how long
    the item takes to show without a reload (on the page, or named by the cue when it
    is on another page). Then, with the item's card: taps an item
    (crossed off) and taps it again (back), taps the card's heading (the card leaves),
    opens "Recall" and taps the card there (it comes back). A screenshot in --shot.
    With --repeat N, only the first part, N times: "{n}" in the trigger URL and the
    expected text takes 1..N, or from --first on ("{n2}": two digits at least).
  keys: the bump bar's keys on the open cards, no click first: digits, arrows,
    Home/End, a digit twice, Enter and Space bump, R and Backspace bring back, "?" and
    "T" open their panels, Escape closes them; the sound runs after the first key.
    --shot-dir gets the screenshots.
  many (800x480): every card not on the page is named by the cue, the shown ones fit
    whole, every page reached by the page keys; the trigger's new card is announced.
  marks: a cancelled item, a ticket not printed, the thresholds' colours, the expo's
    stations and complete card, and a screen taken out of [TELAS].
  outage: a tap while Firebird is frozen (--freeze/--thaw commands) keeps the card,
    the banner says the database is out; after it returns the page shows what the
    server reads; the server hung (SIGSTOP of --server-pid) is found out and left
    behind; with the server stopped a tap is refused and undone.
Over HTTPS, --spki (base64 of the SHA-256 of the server key's SubjectPublicKeyInfo) is the
one key Chromium trusts and --cafile the certificate the script's own requests trust.
Prints the result as JSON (and writes it to --out). Exit status 0 when every step held.
Only the standard library: the WebSocket client is the few lines it needs.
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import ssl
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

    # key -> (code, Windows virtual key code, text typed)
    KEYS = {"Enter": ("Enter", 13, "\r"), " ": ("Space", 32, " "), "Escape": ("Escape", 27, ""),
            "Backspace": ("Backspace", 8, ""), "ArrowLeft": ("ArrowLeft", 37, ""), "ArrowUp": ("ArrowUp", 38, ""),
            "ArrowRight": ("ArrowRight", 39, ""), "ArrowDown": ("ArrowDown", 40, ""), "Home": ("Home", 36, ""),
            "End": ("End", 35, ""), "PageUp": ("PageUp", 33, ""), "PageDown": ("PageDown", 34, ""),
            "+": ("Equal", 187, "+"), "-": ("Minus", 189, "-"), "?": ("Slash", 191, "?")}

    def key(self, name):
        """A key pressed and released, as a keyboard (a bump bar) sends it."""
        if name in self.KEYS:
            code, vk, text = self.KEYS[name]
        elif len(name) == 1 and name.isdigit():
            code, vk, text = "Digit" + name, 48 + int(name), name
        else:  # a letter
            code, vk, text = "Key" + name.upper(), ord(name.upper()), name
        down = {"type": "keyDown" if text else "rawKeyDown", "key": name, "code": code,
                "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk}
        if text:
            down["text"] = down["unmodifiedText"] = text
        if name in ("+", "?"):
            down["modifiers"] = 8  # shift
        self.call("Input.dispatchKeyEvent", **down)
        self.call("Input.dispatchKeyEvent", type="keyUp", key=name, code=code, windowsVirtualKeyCode=vk,
                  nativeVirtualKeyCode=vk)

    def shot(self, path):
        data = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        with open(path, "wb") as f:
            f.write(data)
        return len(data) > 10000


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


CAFILE = ""  # --cafile: the certificate the script's own requests trust


def open_url(url, auth, limit):
    req = urllib.request.Request(url, headers={"Authorization": auth} if auth else {})
    context = ssl.create_default_context(cafile=CAFILE) if CAFILE else None
    return urllib.request.urlopen(req, timeout=limit, context=context)


def trigger(url, auth):
    with open_url(url, auth, 60) as r:
        return r.status, r.read().decode()


def card_of(text):
    """The expression that finds the card (section) holding the text."""
    t = json.dumps(text)
    return f"[...document.querySelectorAll('main .cartao')].find((c) => c.innerText.includes({t}))"



def server_json(url, auth):
    with open_url(url, auth, 10) as r:
        return json.load(r)


def open_tables(a):
    """The tables with open items, as the server reads them from the database."""
    return sorted({it["cod_mesa"] for it in server_json(a.url + "itens/", a.auth)["itens"]})


# What the page shows, read from its document.
SHOWN = "[...new Set([...document.querySelectorAll('main .cartao .mesa')].map((m) => parseInt(m.textContent.slice(5))))]"
SELECTED = "(document.querySelector('main .cartao.selecionado .mesa') || {textContent: ''}).textContent"
NUMBERED = ("Object.fromEntries([...document.querySelectorAll('main .cartao')].filter((c) => c.querySelector('.numero'))"
            ".map((c) => [c.querySelector('.numero').textContent, c.querySelector('.mesa').textContent]))")


def count_shown(dt, a, steps, n, when=""):
    """The count of open cards in the header and the page's title."""
    steps["count_in_header" + when] = dt.js("document.querySelector('#contagem').textContent") == f"{n} pedidos"
    steps["count_in_title" + when] = dt.js("document.title") == f"({n}) {a.name}"


def heading_of(mesa):
    return f"[...document.querySelectorAll('main .cartao')].find((c) => c.querySelector('.mesa').textContent.startsWith('Mesa {mesa:02d}'))"


def scenario_touch(dt, a, result):
    steps = result["steps"]
    navigations = dt.js("performance.getEntriesByType('navigation').length")
    rounds = range(a.first, a.first + a.repeat) if a.repeat else [None]
    times = []
    for n in rounds:
        def fill(t):
            return t if n is None else t.replace("{n2}", f"{n:02d}").replace("{n}", str(n))
        url, expect = fill(a.trigger), fill(a.expect)
        # On the page, or (on another page) named by the cue.
        table = expect.split()[-1]
        there = f"(!!({card_of(expect)}) || (document.querySelector('#dica .ocultos') || {{textContent: ''}})" \
                f".textContent.split(/[\\s:]+/).includes({json.dumps(table)}))"
        if dt.js(there):
            raise RuntimeError(f"{expect!r} was on the page before the request")
        t0 = time.monotonic()
        status, body = trigger(url, a.auth)
        replied = time.monotonic() - t0
        shown = dt.wait(there, 5, step=0.005)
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
        return
    card = card_of(a.expect)
    result["card_text"] = dt.js(f"({card}).innerText")
    result["late"] = dt.js(f"({card}).classList.contains('atrasado')")

    # An item crossed off, and back.
    item = f"({card}).querySelector('li')"
    dt.tap(item)
    steps["item_crossed"] = bool(dt.wait(f"{item}.classList.contains('pronto')", 3))
    time.sleep(0.3)  # the feed confirms it: still crossed off
    steps["item_crossed_kept"] = bool(dt.js(f"!!({card}) && {item}.classList.contains('pronto') && "
                                            f"!{item}.classList.contains('pendente')"))
    dt.tap(item)
    steps["item_back"] = bool(dt.wait(f"!{item}.classList.contains('pronto')", 3))
    time.sleep(0.3)
    if a.shot:
        steps["screenshot"] = dt.shot(a.shot)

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


def scenario_keys(dt, a, result):
    steps = result["steps"]
    tables = open_tables(a)
    n = len(tables)
    count_shown(dt, a, steps, n)
    steps["sound_button_before_key"] = bool(dt.js("som === null && !document.querySelector('#botaoSom').hidden"))
    numbered = dt.js(NUMBERED)
    result["numbered"] = numbered
    cards = [numbered[str(k)] for k in range(1, n + 1)]

    # Selection, no click first: a digit, the arrows, Home and End.
    moves = []
    for key, want in (("2", 1), ("ArrowRight", 2), ("ArrowDown", 3), ("ArrowLeft", 2), ("ArrowUp", 1), ("End", n - 1),
                      ("Home", 0)):
        dt.key(key)
        got = dt.wait(f"{SELECTED} === {json.dumps(cards[want])} && {SELECTED}", 2)
        moves.append([key, got or dt.js(SELECTED)])
        steps[f"select_{key}"] = got == cards[want]
    result["moves"] = moves
    steps["sound_running_after_key"] = bool(dt.wait("som !== null && som.state === 'running'", 5))
    result["audio_state"] = dt.js("som && som.state")
    steps["sound_button_gone"] = bool(dt.js("document.querySelector('#botaoSom').hidden"))
    if a.shot_dir:
        steps["screenshot_1280x800"] = dt.shot(os.path.join(a.shot_dir, "screen_1280x800.png"))

    # Bumps: the same digit twice, then Enter and Space on the card that took its place.
    gone = lambda table: f"!({heading_of(table)})"  # noqa: E731
    third = int(cards[2][5:])
    dt.key("3")
    steps["digit_selects"] = bool(dt.wait(f"{SELECTED}.startsWith('Mesa {third:02d}')", 2))
    dt.key("3")
    steps["same_digit_bumps"] = bool(dt.wait(gone(third), 3))
    bumped = [third]
    # A third press only selects the card that took its place.
    took = dt.wait(f"{SELECTED}.startsWith('Mesa {third:02d}') ? '' : {SELECTED}", 2)
    dt.key("3")
    time.sleep(0.5)
    steps["third_press_does_not_bump"] = bool(took) and dt.js(SELECTED) == took
    for key, name in (("Enter", "enter"), (" ", "space")):
        selected = dt.wait(SELECTED, 2)
        if not selected:
            raise RuntimeError("nothing selected after a bump")
        table = int(selected[5:])
        dt.key(key)
        steps[f"{name}_bumps"] = bool(dt.wait(gone(table), 3))
        bumped.append(table)
    result["bumped"] = bumped
    time.sleep(0.5)
    steps["bumped_stay_gone"] = all(t not in open_tables(a) for t in bumped) and \
        all(not dt.js(f"!!({heading_of(t)})") for t in bumped)

    # Recall: the last bumped, then the one before.
    recalled = []
    for k, table in (("r", bumped[2]), ("Backspace", bumped[1])):
        dt.key(k)
        steps[f"recall_{k}"] = bool(dt.wait(f"!!({heading_of(table)})", 3))
        recalled.append(table)
    result["recalled"] = recalled
    time.sleep(0.5)
    steps["recall_left_the_first"] = dt.js(f"!({heading_of(bumped[0])})") and bumped[0] not in open_tables(a)

    # Panels: "?" lists every key, "T" the totals; Escape closes each.
    dt.key("?")
    steps["help_opens"] = bool(dt.wait("document.querySelector('#ajuda').classList.contains('aberto')", 2))
    text = dt.js("document.querySelector('#ajuda').innerText")
    missing = [k for k in ("→", "←", "Home", "End", "1 a 9", "Enter", "Espaço", "Page Down", "+", "Page Up", "−", "R",
                           "Backspace", "T", "?", "Esc") if k not in text]
    result["help_missing"] = missing
    steps["help_lists_every_key"] = not missing
    if a.shot_dir:
        steps["screenshot_help"] = dt.shot(os.path.join(a.shot_dir, "screen_help_1280x800.png"))
    dt.key("Escape")
    steps["help_closes"] = bool(dt.wait("!document.querySelector('.painel.aberto')", 2))
    dt.key("t")
    steps["totals_open"] = bool(dt.wait("document.querySelector('#totais').classList.contains('aberto')", 2))
    result["totals"] = dt.js("document.querySelector('#listaTotais').innerText")
    if a.shot_dir:
        steps["screenshot_totals"] = dt.shot(os.path.join(a.shot_dir, "screen_totals_1280x800.png"))
    dt.key("Escape")
    steps["totals_close"] = bool(dt.wait("!document.querySelector('.painel.aberto')", 2))


def scenario_many(dt, a, result):
    steps = result["steps"]
    tables = open_tables(a)
    n = len(tables)
    count_shown(dt, a, steps, n)
    # The cards that stick out of the cards' room: none.
    fit = ("(() => { const m = document.querySelector('main').getBoundingClientRect();"
           " return [...document.querySelectorAll('main .cartao')].filter((c) => { const r = c.getBoundingClientRect();"
           " return r.top < m.top - 1 || r.bottom > m.bottom + 1 || r.left < m.left - 1 || r.right > m.right + 1; })"
           ".map((c) => c.querySelector('.mesa').textContent); })()")
    cue = "document.querySelector('#dica').hidden ? '' : document.querySelector('#dica').innerText"

    def hidden_named():
        """The cards not on this page (or only in part) that the cue does not name."""
        shown = set(dt.js(SHOWN))
        text = dt.js(cue)
        partial = dt.js("paginas.flatMap((p, k) => k === pagina ? [] : p.ids).filter((id) => paginas[pagina].ids.includes(id))"
                        ".map((id) => cartoes.find((c) => c.id === id).mesa)")
        clipped = dt.js("(() => { const o = document.querySelector('#dica .ocultos');"
                        " return !!o && o.scrollHeight > o.clientHeight + 1; })()")
        return [t for t in tables if t not in shown and f"{t:02d}" not in text] + \
            [t for t in partial if f"Mesa {t:02d} continua" not in text] + (["clipped"] if clipped else [])

    result["first_page"] = dt.js(SHOWN)
    result["cue"] = dt.js(cue)
    steps["cue_names_every_hidden_card"] = bool(result["cue"]) and not hidden_named()
    result["sticking_out"] = dt.js(fit)
    steps["shown_cards_fit"] = not result["sticking_out"]
    steps["hours_and_minutes"] = bool(dt.js("[...document.querySelectorAll('main .tempo')]"
                                            ".some((t) => /^\\d+ h \\d\\d$/.test(t.textContent.trim()))"))
    # Long words wrap: nothing of an item is cut off at its right.
    steps["long_words_wrap"] = bool(dt.js("[...document.querySelectorAll('main .nome, main .obs')]"
                                          ".every((e) => e.scrollWidth <= e.clientWidth + 1)"))

    if a.shot_dir:
        steps["screenshot_800x480_before_key"] = dt.shot(os.path.join(a.shot_dir, "screen_800x480_before_key.png"))
    # The first key turns the sound on; a new card is announced by the cue (it lands on
    # another page) and the count.
    dt.key("1")
    steps["sound_running_after_key"] = bool(dt.wait("som !== null && som.state === 'running'", 5))
    played = dt.js("tocados")
    t0 = time.monotonic()
    status, body = trigger(a.trigger, a.auth)
    announced = dt.wait("(document.querySelector('#dica .novos') || {textContent: ''}).textContent === '1 novo'", 5,
                        step=0.005)
    result["new_card_seconds"] = round(time.monotonic() - t0, 4)
    result["trigger_reply"] = body[:200]
    steps["new_card_announced"] = bool(announced)
    steps["new_card_sounded"] = bool(dt.wait(f"tocados === {played + 1}", 2))
    count_shown(dt, a, steps, n + 1, "_after_new_card")
    if a.shot_dir:
        steps["screenshot_800x480"] = dt.shot(os.path.join(a.shot_dir, "screen_800x480.png"))

    # Page keys: every page in turn, each card on one of them, each page's cards whole.
    tables = open_tables(a)
    pages = dt.js("paginas.length")
    long_pieces = f"document.querySelectorAll('main .cartao[data-id]').length && [...document.querySelectorAll('main .cartao')]" \
                  f".filter((c) => c.querySelector('.mesa').textContent.startsWith('Mesa {a.long_table:02d}')).length"
    seen, each_fits, cue_ok = set(dt.js(SHOWN)), True, True
    pieces = dt.js(long_pieces)
    page_texts = [dt.js("document.querySelector('#dica .pagina').textContent")]
    for k in range(1, pages):
        dt.key("PageDown" if k % 2 else "+")
        dt.wait(f"document.querySelector('#dica .pagina').textContent === 'Página {k + 1}/{pages}'", 2)
        page_texts.append(dt.js("document.querySelector('#dica .pagina').textContent"))
        seen |= set(dt.js(SHOWN))
        each_fits = each_fits and not dt.js(fit)
        cue_ok = cue_ok and not hidden_named()
        here = dt.js(long_pieces)
        pieces += here
        if a.shot_dir and here > 1 and "screenshot_long_card" not in steps:
            steps["screenshot_long_card"] = dt.shot(os.path.join(a.shot_dir, "screen_800x480_long_card.png"))
    result["pages"] = page_texts
    steps["page_keys_reach_every_card"] = pages > 1 and sorted(seen) == tables
    steps["every_page_fits"] = each_fits
    steps["every_page_names_the_rest"] = cue_ok
    result["long_card_pieces"] = pieces
    steps["long_card_spans_columns"] = pieces >= 2
    steps["new_card_highlighted"] = bool(dt.js(f"({heading_of(a.new_table)}).classList.contains('novo')"))
    dt.key("-")
    back = dt.wait(f"document.querySelector('#dica .pagina').textContent === 'Página {pages - 1}/{pages}'", 2)
    dt.key("PageUp")
    steps["page_back"] = bool(back) and bool(
        dt.wait(f"document.querySelector('#dica .pagina').textContent === 'Página {max(1, pages - 2)}/{pages}'", 2))


def scenario_outage(dt, a, result):
    steps = result["steps"]
    banner = "document.querySelector('#faixa').hidden ? '' : document.querySelector('#faixa').innerText"
    table = a.tap_table
    card = heading_of(table)
    subprocess.run(a.freeze, shell=True, check=True, timeout=30)
    try:
        dt.tap(f"({card}).querySelector('.cabecalho')")
        steps["pending_at_once"] = bool(dt.wait(f"!!({card}) && ({card}).classList.contains('pendente')", 1))
        time.sleep(1.5)
        steps["kept_while_db_stopped"] = bool(dt.js(f"!!({card})"))
        said = dt.wait(f"({banner}).includes('banco de dados') && ({banner})", 20)
        result["banner_db"] = said
        steps["banner_says_db_is_out"] = bool(said) and " desde " in said
        steps["cards_marked_out_of_date"] = bool(dt.js("document.querySelector('main').classList.contains('desatualizado')"))
        steps["card_still_there"] = bool(dt.js(f"!!({card})"))
        if a.shot_dir:
            steps["screenshot_outage"] = dt.shot(os.path.join(a.shot_dir, "screen_outage_1280x800.png"))
    finally:
        subprocess.run(a.thaw, shell=True, check=True, timeout=30)

    # Back: no mark left, the banner's outage gone, and what is shown is what the server reads.
    end = time.monotonic() + 30
    agreed = False
    while time.monotonic() < end and not agreed:
        shown = sorted(dt.js(SHOWN))
        agreed = not dt.js("document.querySelector('.pendente')") and "banco de dados" not in dt.js(banner) and \
            shown == open_tables(a)
        time.sleep(0.1)
    result["after_db_returns"] = {"shown": sorted(dt.js(SHOWN)), "server": open_tables(a), "banner": dt.js(banner)}
    steps["state_after_db_returns"] = agreed
    result["tapped_card_shown_after"] = bool(dt.js(f"!!({card})"))

    # The server hung (its stream silent, no error): the page finds out by itself, and
    # comes back live once the server runs on.
    os.kill(a.server_pid, signal.SIGSTOP)
    try:
        t0 = time.monotonic()
        said = dt.wait(f"({banner}).includes('Sem conexão com o servidor') && ({banner})", 25)
        result["hung_server_seconds"] = round(time.monotonic() - t0, 2)
        steps["banner_says_hung_server_is_out"] = bool(said)
    finally:
        os.kill(a.server_pid, signal.SIGCONT)
    steps["live_after_server_runs_on"] = bool(dt.wait(
        f"document.querySelector('#estado').textContent === 'Ao vivo' && !({banner})", 25))

    # The server stopped: the banner says so; a tap is refused and the card stays.
    os.kill(a.server_pid, signal.SIGTERM)
    said = dt.wait(f"({banner}).includes('Sem conexão com o servidor') && ({banner})", 15)
    result["banner_server"] = said
    steps["banner_says_server_is_out"] = bool(said)
    other = dt.js(SHOWN)[0]
    dt.tap(f"({heading_of(other)}).querySelector('.cabecalho')")
    refused = dt.wait(f"({banner}).includes('Não gravado: Mesa {other:02d}') && ({banner})", 20)
    result["banner_refused"] = refused
    steps["refused_change_said"] = bool(refused)
    steps["refused_change_restored"] = bool(dt.js(f"!!({heading_of(other)}) && "
                                                  f"!({heading_of(other)}).classList.contains('pendente')"))


def open_page(dt, url):
    dt.call("Page.navigate", url=url)
    time.sleep(0.2)
    live = dt.wait("document.querySelector('#estado') && document.querySelector('#estado').textContent === 'Ao vivo'"
                   " && recebido", 15)
    time.sleep(0.3)  # the first drawing done
    return bool(live)


def scenario_marks(dt, a, result):
    """The station (--url), a station with a failing ticket queue (--ticket-url), the
    expo (--expo-url): the marks each card's items carry; then the ticket's screen taken
    out of [TELAS] (--remove)."""
    steps = result["steps"]
    item_of = lambda table, text: (f"[...({heading_of(table)}).querySelectorAll('li')]"  # noqa: E731
                                   f".find((li) => li.innerText.includes({json.dumps(text)}))")
    card_class = lambda table: f"[...({heading_of(table)}).classList]"  # noqa: E731
    t = a.tables  # cancelled+ready+ticket, complete, warned, late
    cancelled, complete, warned, late = t
    # The station: the cancelled item struck through and said, the ready one crossed
    # off, the thresholds' colours.
    cancelled_item = ("[...document.querySelectorAll('main li.cancelado')].find((li) => "
                      "li.innerText.includes('cancelado'))")
    steps["cancelled_shown"] = bool(dt.wait(f"!!({cancelled_item})", 5))
    result["cancelled_item"] = dt.js(f"({cancelled_item} || {{}}).innerText")
    steps["ready_item_crossed"] = bool(dt.js(f"({heading_of(cancelled)}).querySelectorAll('li.pronto').length === 1"))
    result["classes"] = {str(x): dt.js(card_class(x)) for x in (warned, late)}
    steps["warning_colour"] = "aviso" in result["classes"][str(warned)]
    steps["late_colour"] = "atrasado" in result["classes"][str(late)]
    steps["complete_left_the_station"] = dt.js(f"!({heading_of(complete)})")
    if a.shot_dir:
        steps["screenshot_marks"] = dt.shot(os.path.join(a.shot_dir, "screen_marks_1280x800.png"))

    # The station whose ticket did not come out.
    steps["ticket_page_live"] = open_page(dt, a.ticket_url)
    steps["ticket_not_printed_shown"] = bool(dt.wait(
        "[...document.querySelectorAll('main .marca.ticket')].some((m) => m.textContent === 'ticket não impresso')", 5))

    # The expo: every item with its station, ticked where it is ready; the card whose
    # items are all ready drawn complete; nothing struck through for being ready.
    steps["expo_live"] = open_page(dt, a.expo_url)
    stations = f"[...({heading_of(cancelled)}).querySelectorAll('.marca.estacao')].map((m) => m.textContent)"
    result["expo_stations"] = dt.wait(f"({heading_of(cancelled)}) && {stations}.length >= 3 && {stations}", 5)
    got = result["expo_stations"] or []
    steps["expo_names_each_station"] = any(x.endswith(a.station) for x in got) and any(x.endswith(a.ticket_station) for x in got)
    steps["expo_ticks_ready_items"] = "\u2713 " + a.station in got and a.ticket_station in got
    steps["expo_complete_card"] = "completo" in (dt.js(card_class(complete)) or [])
    steps["expo_ready_not_struck"] = dt.js("document.querySelectorAll('main li.pronto').length") == 0
    if a.shot_dir:
        steps["screenshot_expo"] = dt.shot(os.path.join(a.shot_dir, "screen_expo_1280x800.png"))

    # The screen taken out of [TELAS]: its open page says so.
    steps["ticket_page_again"] = open_page(dt, a.ticket_url)
    subprocess.run(a.remove, shell=True, check=True, timeout=30)
    t0 = time.monotonic()
    steps["removed_screen_said"] = bool(dt.wait("document.querySelector('#vazio') && "
                                                "document.querySelector('#vazio').textContent.startsWith('Tela não encontrada')"
                                                " && document.title === 'Tela não encontrada'", 5))
    result["removed_seconds"] = round(time.monotonic() - t0, 3)

    # The list of screens links each page; a screen that is not configured says so.
    dt.call("Page.navigate", url=a.url.rstrip("/").rsplit("/", 1)[0] + "/")
    links = dt.wait("document.querySelectorAll('#telas a').length && "
                    "[...document.querySelectorAll('#telas a')].map((l) => l.getAttribute('href'))", 5)
    result["screen_links"] = links
    steps["index_links_each_screen"] = bool(links) and a.station + "/" in links and "Expo/" in links and \
        a.ticket_station + "/" not in links
    dt.call("Page.navigate", url=a.ticket_url)
    steps["unknown_screen_said"] = bool(dt.wait("document.title === 'Tela não encontrada' && "
                                                "document.querySelector('#vazio').textContent.includes('[TELAS]')", 5))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True, help="the screen's page, ending in /")
    ap.add_argument("--scenario", default="touch", choices=["touch", "keys", "many", "outage", "marks"])
    ap.add_argument("--name", default="", help="the screen's name as configured")
    ap.add_argument("--size", default="1280x800")
    ap.add_argument("--trigger", default="")
    ap.add_argument("--expect", default="")
    ap.add_argument("--shot", default="")
    ap.add_argument("--shot-dir", default="")
    ap.add_argument("--auth", default="")
    ap.add_argument("--repeat", type=int, default=0)
    ap.add_argument("--first", type=int, default=1, help="the first n of --repeat")
    ap.add_argument("--long-table", type=int, default=0, help="many: the table of the long card")
    ap.add_argument("--new-table", type=int, default=0, help="many: the table the trigger puts on the screen")
    ap.add_argument("--tap-table", type=int, default=0, help="outage: the table whose card is tapped")
    ap.add_argument("--freeze", default="", help="outage: the command that suspends Firebird")
    ap.add_argument("--thaw", default="", help="outage: the command that lets it run on")
    ap.add_argument("--server-pid", type=int, default=0)
    ap.add_argument("--tables", default="", help="marks: the tables cancelled,complete,warned,late")
    ap.add_argument("--station", default="", help="marks: the station of --url")
    ap.add_argument("--ticket-url", default="", help="marks: the page of the station whose ticket fails")
    ap.add_argument("--ticket-station", default="")
    ap.add_argument("--expo-url", default="")
    ap.add_argument("--remove", default="", help="marks: the command that takes the ticket's screen out")
    ap.add_argument("--out", default="")
    ap.add_argument("--spki", default="")
    ap.add_argument("--cafile", default="")
    a = ap.parse_args()
    global CAFILE
    CAFILE = a.cafile
    width, height = (int(x) for x in a.size.split("x"))
    a.tables = [int(x) for x in a.tables.split(",")] if a.tables else []

    result = {"ok": False, "scenario": a.scenario, "steps": {}}
    steps = result["steps"]
    profile = tempfile.mkdtemp(prefix="duna-chromium-")
    proc = None
    try:
        proc, port = start_chromium(profile, a.spki)
        dt = DevTools(page_socket(port))
        dt.call("Network.enable")
        if a.auth:
            dt.call("Network.setExtraHTTPHeaders", headers={"Authorization": a.auth})
        dt.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1, mobile=False)
        dt.call("Page.enable")
        dt.call("Page.navigate", url=a.url)
        steps["live"] = bool(dt.wait("document.querySelector('#estado') && "
                                     "document.querySelector('#estado').textContent === 'Ao vivo'", 15))
        if not steps["live"]:
            raise RuntimeError("the page's live feed did not come on")
        time.sleep(0.3)  # the first drawing done
        {"touch": scenario_touch, "keys": scenario_keys, "many": scenario_many, "outage": scenario_outage,
         "marks": scenario_marks}[a.scenario](dt, a, result)
        result["ok"] = all(steps.values())
    except Exception as e:  # the result says where it stopped
        result["error"] = f"{type(e).__name__}: {e}"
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
