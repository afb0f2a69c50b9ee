#!/usr/bin/env python3
"""Drives the API page in headless Chromium over the DevTools protocol (standard library only).

usage: swagger_browser.py <page url> <token>

Loads the page, waits for the operations to render, authorizes with the token through the page's
"Authorize" dialog, then runs "Try it out" / "Execute" on GET /group and prints, as one JSON line,
the operations shown and the status the page received. Exit status: 0 done, 1 a step failed,
77 Chromium is missing or cannot start (the caller skips).
"""
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def fail(code, message):
    print(message, file=sys.stderr)
    sys.exit(code)


class WebSocket:
    """Just enough of RFC 6455 for the DevTools protocol: text frames, client-side masking."""

    def __init__(self, url, timeout):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        if not m:
            raise ValueError("not a ws:// address: " + url)
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {m.group(3)} HTTP/1.1\r\nHost: {m.group(1)}:{m.group(2)}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError("handshake refused: " + head.decode(errors="replace"))

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("connection closed")
            data += chunk
        return data

    def send(self, text):
        payload = text.encode()
        header = bytearray([0x81])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        self.sock.sendall(bytes(header) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self._exact(8), "big")
            mask = self._exact(4) if b1 & 0x80 else None
            data = self._exact(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("closed by the browser")
            if opcode in (0x9, 0xA):  # ping / pong: the browser does not expect an answer here
                continue
            message += data
            if b0 & 0x80:
                return message.decode()


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def wait_event(self, method, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if json.loads(self.ws.receive()).get("method") == method:
                return
        raise RuntimeError("no " + method)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise RuntimeError(d.get("exception", {}).get("description") or d.get("text"))
        return r["result"].get("value")


# Runs in the page: every step waits for what it needs, so slow machines only take longer.
STEPS = r"""
async (TOKEN) => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  async function waitFor(fn, what, ms = 30000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const v = fn();
      if (v) return v;
      await sleep(100);
    }
    throw new Error('timed out waiting for ' + what);
  }
  // React listens to its own input events: set the value the way a user's typing does.
  function type(el, value) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  }
  const blocks = await waitFor(() => {
    const b = document.querySelectorAll('.opblock');
    return b.length ? [...b] : null;
  }, 'the operations');
  const operations = blocks.map(b =>
      b.querySelector('.opblock-summary-method').textContent + ' ' +
      b.querySelector('.opblock-summary-path').getAttribute('data-path'));

  (await waitFor(() => document.querySelector('.auth-wrapper .authorize'), 'the Authorize button')).click();
  const input = await waitFor(() => document.querySelector('.modal-ux .auth-container input'), 'the token field');
  type(input, TOKEN);
  document.querySelector('.modal-ux .auth-btn-wrapper .authorize').click();
  await waitFor(() => [...document.querySelectorAll('.modal-ux .auth-btn-wrapper button')]
                          .some(b => b.textContent.trim() === 'Logout'), 'the authorization');
  document.querySelector('.modal-ux .close-modal').click();

  const op = blocks.find(b => b.classList.contains('opblock-get') &&
      b.querySelector('.opblock-summary-path').getAttribute('data-path') === '/group');
  if (!op) throw new Error('no GET /group operation: ' + operations.join(', '));
  (op.querySelector('.opblock-summary-control') || op.querySelector('.opblock-summary')).click();
  (await waitFor(() => op.querySelector('.try-out__btn'), 'Try it out')).click();
  (await waitFor(() => op.querySelector('.btn.execute'), 'Execute')).click();
  const status = await waitFor(() => {
    const c = op.querySelector('.live-responses-table tbody .response-col_status');
    return c && c.textContent.trim();
  }, 'the answer');
  const curl = op.querySelector('.curl-command') ? op.querySelector('.curl-command').textContent : '';
  const body = op.querySelector('.live-responses-table tbody .response-col_description pre');
  return JSON.stringify({operations, status, authorized: /Authorization: Bearer /.test(curl),
                         body: body ? body.textContent.slice(0, 500) : '',
                         models: !!document.querySelector('section.models')});
}
"""


def main():
    if len(sys.argv) != 3:
        fail(1, __doc__)
    url, token = sys.argv[1], sys.argv[2]
    browser = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        fail(SKIP, "Chromium is not installed (Debian package chromium; scripts/deps.sh installs it)")
    profile = tempfile.mkdtemp(prefix="ds-chromium-")
    proc = subprocess.Popen(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
         "--disable-extensions", "--disable-background-networking", "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        endpoint, seen = None, []
        deadline = time.time() + 60
        while time.time() < deadline and endpoint is None:
            line = proc.stderr.readline()
            if not line:
                break
            seen.append(line)
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                endpoint = m.group(1)
        if endpoint is None:
            fail(SKIP, "Chromium cannot start:\n" + "".join(seen[-20:]))
        port = re.match(r"ws://[^/]+:(\d+)/", endpoint).group(1)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            targets = [t for t in json.load(r) if t.get("type") == "page"]
        if not targets:
            fail(1, "Chromium shows no page")
        page = Page(WebSocket(targets[0]["webSocketDebuggerUrl"], timeout=90))
        page.call("Page.enable")
        nav = page.call("Page.navigate", url=url)
        if nav.get("errorText"):
            fail(1, f"the page did not load: {nav['errorText']}")
        page.wait_event("Page.loadEventFired", 60)
        print(page.evaluate("(" + STEPS + ")(" + json.dumps(token) + ")"))
    except (RuntimeError, ConnectionError, OSError, ValueError) as e:
        fail(1, f"browser step failed: {e}")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
