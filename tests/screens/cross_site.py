#!/usr/bin/env python3
"""A kitchen screen's page in headless Chromium against pages of another site.

The browser opens the screen's page with the server's credentials in the address, so
it holds them for the server's origin as a tablet does after its login; the card that
carries --expect must be drawn. Then a page of another origin (served here, on
localhost) sends body-less POSTs to --attack (a no-cors fetch with credentials included,
then a plain form), which a browser sends without asking; then the screen's own page
sends the same fetch to --own. Prints a JSON result; the test checks on the server what
each request did.
"""
import argparse
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_screen import DevTools, card_of, page_socket, start_chromium  # noqa: E402

POST = ("fetch({url}, {{method: 'POST', mode: 'no-cors', credentials: 'include'}})"
        ".then(() => {{ window.posted = 'sent'; }}, (e) => {{ window.posted = 'failed ' + e; }});")


def other_site(target):
    """A server on localhost whose page posts to `target` as soon as it loads: a no-cors
    fetch, then a form (a top-level navigation, which takes the credentials the browser
    holds for the target's site)."""
    form = f"<form id='f' method='POST' action={json.dumps(target)} enctype='text/plain'></form>"
    page = f"<!DOCTYPE html><html><head><title>loading</title></head><body>{form}<script>" \
           f"{POST.format(url=json.dumps(target))}" \
           "const go = () => window.posted ? document.getElementById('f').submit() : setTimeout(go, 20); go();" \
           "</script></body></html>"

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True, help="the screen's page, with user:password@ in it")
    ap.add_argument("--expect", required=True, help="a text of the card that must be drawn")
    ap.add_argument("--attack", required=True, help="what the other site posts to")
    ap.add_argument("--own", required=True, help="what the screen's own page posts to")
    a = ap.parse_args()
    result = {"ok": False, "steps": {}}
    steps = result["steps"]
    profile = tempfile.mkdtemp(prefix="duna-chromium-")
    proc = server = None
    try:
        proc, port = start_chromium(profile)
        dt = DevTools(page_socket(port))
        dt.call("Page.enable")
        dt.call("Page.navigate", url=a.url)
        steps["live"] = bool(dt.wait("document.querySelector('#estado') && "
                                     "document.querySelector('#estado').textContent === 'Ao vivo'", 15))
        card = card_of(a.expect)
        steps["card_drawn"] = bool(dt.wait(f"!!({card})", 5))
        result["card_text"] = dt.js(f"({card}) ? ({card}).innerText : ''")
        page = urllib.parse.urlsplit(a.url)
        own_origin = f"{page.scheme}://{page.hostname}:{page.port}"

        server = other_site(a.attack)
        dt.call("Page.navigate", url=f"http://localhost:{server.server_address[1]}/")
        # The form's answer replaces the other site's page: the server's reply is shown.
        result["attack"] = dt.wait("location.href.startsWith(" + json.dumps(own_origin) +
                                   ") && document.body && document.body.innerText", 10)
        steps["attack_sent"] = bool(result["attack"])

        dt.call("Page.navigate", url=own_origin + page.path)
        steps["back_live"] = bool(dt.wait("document.querySelector('#estado') && "
                                          "document.querySelector('#estado').textContent === 'Ao vivo'", 15))
        dt.js("window.posted = ''; " + POST.format(url=json.dumps(a.own)))
        result["own"] = dt.wait("window.posted", 10)
        steps["own_sent"] = result["own"] == "sent"
        result["ok"] = all(steps.values())
    except Exception as e:  # the result says where it stopped
        result["error"] = f"{type(e).__name__}: {e}"
    finally:
        if server:
            server.shutdown()
        if proc:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(profile, ignore_errors=True)
        print(json.dumps(result, ensure_ascii=False))
    sys.exit(0 if result["ok"] else 1)


if __name__ == "__main__":
    main()
