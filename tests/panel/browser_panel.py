#!/usr/bin/env python3
"""Drives the manager's page in headless Chromium over the DevTools protocol.

    browser_panel.py --base http://127.0.0.1:PORT --auth HEADER --days D --shots DIR
                     --post-body FILE --out JSON

For a phone (390x844) and a desktop (1280x800): opens /painel/?de=D&ate=D, waits for its
first drawing (and measures when it came), reads back every chart from its SVG (each
bar's and point's series, label and value), hovers over a bar and reads the tip,
checks that nothing is wider than the screen, takes a full-page screenshot into DIR and
reads the CSV of the tables. Then opens /painel/ (today), posts the order batch of
--post-body to postpedido and measures how long the page takes to show the new order
without a reload. Prints the result as JSON (and writes it to --out); exit status 0
when every step held. The DevTools client is the kitchen screens' test's.
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "screens"))
from browser_screen import DevTools, page_socket, start_chromium  # noqa: E402

READ_CHARTS = """(() => {
  const out = {};
  for (const g of document.querySelectorAll('.grafico')) {
    const chart = {units: [...g.querySelectorAll('text.unidade')].map((t) => t.textContent), series: {}};
    for (const e of g.querySelectorAll('[data-valor]')) {
      const s = e.getAttribute('data-serie');
      (chart.series[s] = chart.series[s] || {})[e.getAttribute('data-rotulo')] = Number(e.getAttribute('data-valor'));
      if (e.tagName === 'rect' && Number(e.getAttribute('data-valor')) > 0 && !(Number(e.getAttribute('height')) > 0))
        chart.flat = (chart.flat || 0) + 1;
    }
    out[g.id] = chart;
  }
  return out;
})()"""


def shoot(dt, path):
    size = dt.call("Page.getLayoutMetrics")["cssContentSize"]
    shot = dt.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                   clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    return os.path.getsize(path) > 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--auth", default="")
    ap.add_argument("--days", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--post-body", required=True)
    ap.add_argument("--post-type", default="multipart/form-data; boundary=hh0")
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    os.makedirs(a.shots, exist_ok=True)

    result = {"ok": False, "steps": {}, "views": {}}
    steps = result["steps"]
    profile = tempfile.mkdtemp(prefix="duna-chromium-")
    proc = None
    try:
        proc, port = start_chromium(profile)
        dt = DevTools(page_socket(port))
        dt.call("Network.enable")
        if a.auth:
            dt.call("Network.setExtraHTTPHeaders", headers={"Authorization": a.auth})
        dt.call("Page.enable")
        for name, (w, h, mobile) in {"390x844": (390, 844, True), "1280x800": (1280, 800, False)}.items():
            dt.call("Emulation.setDeviceMetricsOverride", width=w, height=h, deviceScaleFactor=1, mobile=mobile)
            dt.call("Page.navigate", url=f"{a.base}/painel/?de={a.days}&ate={a.days}")
            drawn = dt.wait("window.painelDesenhos >= 1 && window.painelDados().periodo.de === " + json.dumps(a.days), 15)
            steps[f"drawn_{name}"] = bool(drawn)
            if not drawn:
                raise RuntimeError(f"the page did not draw at {name}: " + str(dt.js("document.getElementById('atualizado').textContent")))
            time.sleep(0.3)  # the live feed's first word fetches once more
            view = {"first_draw_ms": round(dt.js("window.painelPrimeiroDesenho"), 1), "charts": dt.js(READ_CHARTS)}
            view["scroll_width"] = dt.js("document.documentElement.scrollWidth")
            steps[f"fits_{name}"] = view["scroll_width"] <= w
            view["csv_pendentes"] = dt.js("window.painelCsv('pendentes')")
            view["csv_telas"] = dt.js("window.painelCsv('telas')")
            view["printer_rows"] = dt.js("[...document.querySelectorAll('#tab-impressoras tbody tr')].map((tr) =>"
                                         " [tr.cells[0].textContent, tr.className, getComputedStyle(tr.cells[0]).color])")
            # The value of a bar on hover.
            rect = dt.js("(() => { const e = [...document.querySelectorAll('#grafico-pedidos rect[data-valor]')]"
                         ".find((r) => Number(r.getAttribute('data-valor')) > 0); if (!e) return null;"
                         " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                         " return [r.x + r.width / 2, r.y + r.height / 2, e.getAttribute('data-serie'),"
                         " e.getAttribute('data-rotulo'), e.getAttribute('data-valor')]; })()")
            if rect:
                dt.call("Input.dispatchMouseEvent", type="mouseMoved", x=rect[0], y=rect[1])
                view["tip"] = dt.wait("!document.getElementById('dica').hidden && document.getElementById('dica').textContent", 3)
                view["tip_of"] = rect[2:]
                dt.call("Input.dispatchMouseEvent", type="mouseMoved", x=1, y=1)
            dt.js("window.scrollTo(0, 0)")
            time.sleep(0.2)
            steps[f"shot_{name}"] = shoot(dt, os.path.join(a.shots, f"painel-{name}.png"))
            result["views"][name] = view

        # Today, live: a new order shows without a reload.
        dt.call("Page.navigate", url=f"{a.base}/painel/")
        steps["today_drawn"] = bool(dt.wait("window.painelDesenhos >= 1", 15))
        steps["live"] = bool(dt.wait("document.getElementById('ao-vivo').classList.contains('ligado')", 10))
        time.sleep(0.5)
        before = dt.js("window.painelDados().pedidos.pedidos")
        navigations = dt.js("performance.getEntriesByType('navigation').length")
        with open(a.post_body, "rb") as f:
            body = f.read()
        headers = {"Content-Type": a.post_type}
        if a.auth:
            headers["Authorization"] = a.auth
        t0 = time.monotonic()
        with urllib.request.urlopen(urllib.request.Request(f"{a.base}/forcavendas/postpedido", data=body, headers=headers),
                                    timeout=60) as r:
            result["post_status"] = r.status
        shown = dt.wait(f"window.painelDados().pedidos.pedidos === {before} + 1", 10, step=0.01)
        result["live_seconds"] = round(time.monotonic() - t0, 3)
        result["orders_before"], result["orders_after"] = before, dt.js("window.painelDados().pedidos.pedidos")
        result["orders_shown"] = dt.js("document.querySelector('#num-pedidos .numero b').textContent")
        steps["live_update"] = bool(shown)
        steps["no_reload"] = dt.js("performance.getEntriesByType('navigation').length") == navigations
        steps["shot_live"] = shoot(dt, os.path.join(a.shots, "painel-hoje-1280x800.png"))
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
