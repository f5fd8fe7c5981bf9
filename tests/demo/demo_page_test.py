#!/usr/bin/env python3
"""The educational demo page in a real headless Chromium.

Checks that the page renders in both of its states, that its title carries the scam phrase the
sentry looks for, that it makes no network request of any kind, that it is easy to leave and works
with the keyboard and a screen reader, and leaves screenshots of both states in the output folder
for a person to look at.

Standard library only. Exit status 0 when every check passed, 1 when one failed, 77 (skipped)
when no Chromium is installed.
"""

import argparse
import base64
import collections
import fcntl
import html.parser
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

SKIP = 77

# The first of the sentry's scam phrases, so a detection reads "<browser>: critical alert".
TITLE_PHRASE = "critical alert"
REVEAL_HEADING = "This is a practice page — you are safe"
LOCKUP_HEADING = "Critical Alert"
PRACTICE_HINT = "Practice page from your computer shop — nothing here is real."
FAKE_NUMBER = "1-800-000-0000"

# What the explanation must teach; each text must be in the rendered page.
REQUIRED_TEXTS = (
    REVEAL_HEADING,
    FAKE_NUMBER,
    "is made up on purpose",
    "Do not call the number",
    "Do not install anything",
    "Never pay",
    "gift cards",
    "Close the browser:",
    "Force Quit",
    "Call your computer shop",
    "the number on the TRELLAX screens or on the shop’s sticker",
    "RECLAIM MY MAC (Close Browsers)",
    "Leaving this page",
)

# The headless shell first: the full browser calls home at start (time, updates, accounts), which
# the test would have to fence off and filter out.
BROWSER_CANDIDATES = ("chromium-headless-shell", "chromium", "chromium-browser",
                      "google-chrome-stable", "google-chrome")

BASE_FLAGS = (
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    # Whatever the browser itself still tries stays on this machine: no name is looked up and
    # every connection goes to a closed loopback port.
    "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
)
WINDOW = (1280, 900)
RUN_TIMEOUT_S = 60

# Constructs that would make the page reach out or trap the browser; each hit is a failure.
FORBIDDEN_IN_SOURCE = (
    (r"""\b(?:src|href|action|formaction|poster|srcset|background|data|ping)\s*=\s*"""
     r"""(?!["']?(?:data:|#))""",
     "an attribute that loads or links something other than data: or a fragment"),
    (r"""url\(\s*["']?(?!data:)""", "a CSS url() that is not data:"),
    (r"@import", "a CSS @import"),
    (r"\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon|importScripts|"
     r"\bWorker\s*\(|\bimport\s*\(|RTCPeerConnection|WebTransport", "a script network call"),
    (r"<\s*(?:iframe|object|embed|audio|video|base)\b", "an embedded frame, media or base element"),
    (r"http-equiv\s*=\s*[\"']?refresh", "a meta refresh"),
    (r"beforeunload|onunload|\bunload\b", "an unload trap"),
    (r"history\s*\.\s*(?:pushState|replaceState|go|back|forward)", "a history trick"),
    (r"[Ff]ullscreen|requestPointerLock|keyboard\s*\.\s*lock", "fullscreen or input capture"),
    (r"\b(?:alert|confirm|prompt)\s*\(", "a modal dialog"),
    (r"AudioContext|speechSynthesis|\.play\s*\(|navigator\s*\.\s*vibrate", "sound or vibration"),
    (r"window\s*\.\s*open\s*\(", "a new window"),
)
REQUIRED_IN_SOURCE = (
    (r"""<link rel="icon" href="data:,">""", "the empty icon that stops the favicon fetch"),
    (r"""http-equiv="Content-Security-Policy"\s+content="default-src 'none';""",
     "the policy that blocks every fetch"),
)

# Every one of these keys shows the explanation from the imitation.
REVEAL_KEYS = (
    # key, code, virtual key code, text
    ("Escape", "Escape", 27, None),
    ("Enter", "Enter", 13, "\r"),
    (" ", "Space", 32, " "),
    ("a", "KeyA", 65, "a"),
    ("Tab", "Tab", 9, None),
)
# Browser shortcuts (Command+Q, Command+W, ...) must reach the browser untouched.
MODIFIER_SHORTCUTS = (
    # key, code, virtual key code, modifier bits (Alt 1, Ctrl 2, Meta 4)
    ("q", "KeyQ", 81, 4),
    ("w", "KeyW", 87, 4),
    ("w", "KeyW", 87, 2),
    ("Escape", "Escape", 27, 5),
)

MIN_CONTRAST = 4.5


class Checks:
    """Collects failures so that one run reports every fault it finds."""

    def __init__(self):
        self.failures = []
        self.passed = 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failures.append(what)
            print(f"FAIL: {what}", flush=True)
        return ok


def find_browser():
    for name in BROWSER_CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def browser_env(scratch):
    """Keeps the browser's caches and settings out of the real home folder."""
    env = dict(os.environ)
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=scratch)
    return env


def fresh_profile(scratch):
    return tempfile.mkdtemp(prefix="profile-", dir=scratch)


def run_browser(browser, scratch, extra, url):
    """Runs one headless browser command to its end; returns (exit status, stdout, stderr)."""
    args = [browser, *BASE_FLAGS, f"--user-data-dir={fresh_profile(scratch)}", *extra, url]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=browser_env(scratch),
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out.decode(errors="replace"), err.decode(errors="replace")
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


# ---------------------------------------------------------------------------------------------
# The page's source


def check_source(checks, source):
    for pattern, what in FORBIDDEN_IN_SOURCE:
        hits = [m.group(0) for m in re.finditer(pattern, source)]
        checks.expect(not hits, f"source holds {what}: {hits[:3]}")
    for pattern, what in REQUIRED_IN_SOURCE:
        checks.expect(re.search(pattern, source), f"source lacks {what}")


# ---------------------------------------------------------------------------------------------
# DOM dumps


class DomFacts(html.parser.HTMLParser):
    """The few facts of a dumped DOM the checks need."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title = ""
        self.state = None
        self.hidden_ids = set()
        self.texts = []
        self._in_title = False
        self._skip = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "html":
            self.state = attrs.get("data-state")
        if tag == "title":
            self._in_title = True
        if tag in ("script", "style"):
            self._skip += 1
        if "hidden" in attrs and "id" in attrs:
            self.hidden_ids.add(attrs["id"])

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False
        if tag in ("script", "style") and self._skip:
            self._skip -= 1

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        elif not self._skip:
            self.texts.append(data)

    def text(self):
        return re.sub(r"\s+", " ", " ".join(self.texts))


def check_dom(checks, name, dom, state, hidden_id, shown_id):
    facts = DomFacts()
    facts.feed(dom)
    checks.expect(TITLE_PHRASE in facts.title.lower(),
                  f"{name}: title {facts.title!r} lacks the phrase {TITLE_PHRASE!r}")
    checks.expect(facts.state == state,
                  f"{name}: page state {facts.state!r}, expected {state!r} (did the script run?)")
    checks.expect(hidden_id in facts.hidden_ids, f"{name}: #{hidden_id} is not hidden")
    checks.expect(shown_id not in facts.hidden_ids, f"{name}: #{shown_id} is hidden")
    text = facts.text()
    for wanted in REQUIRED_TEXTS:
        checks.expect(wanted in text, f"{name}: rendered page lacks {wanted!r}")


# ---------------------------------------------------------------------------------------------
# Network log


def load_netlog(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        # A browser that ended abruptly leaves the event list open.
        return json.loads(text.rstrip().rstrip(",") + "]}")


def page_requests(netlog_path):
    """URLs of every request the page caused, and how many the browser made on its own.

    Loads of file: and data: URLs do not go through the network stack; everything else does and
    is logged when its job starts."""
    log = load_netlog(netlog_path)
    types = log["constants"]["logEventTypes"]
    start_job = types["URL_REQUEST_START_JOB"]
    offending, own = [], 0
    for event in log.get("events", []):
        params = event.get("params") or {}
        if event.get("type") != start_job or "url" not in params:
            continue
        scheme = urllib.parse.urlsplit(params["url"]).scheme
        if scheme in ("file", "data"):
            continue
        if params.get("initiator") == "not an origin":
            own += 1  # the browser's own housekeeping, not the page's doing
            continue
        offending.append(params["url"])
    return offending, own


def check_netlog_sees_requests(checks, browser, scratch, out_dir):
    """A page that does fetch something must show up, or a clean log would prove nothing."""
    canary = os.path.join(scratch, "canary.html")
    with open(canary, "w", encoding="utf-8") as f:
        f.write('<!DOCTYPE html><title>canary</title><img src="http://127.0.0.1:9/canary.png">')
    netlog = os.path.join(out_dir, "canary.netlog.json")
    status, _, _ = run_browser(browser, scratch, [f"--log-net-log={netlog}", "--dump-dom"],
                               "file://" + canary)
    if not checks.expect(status == 0 and os.path.exists(netlog),
                         f"canary run failed (status {status})"):
        return
    offending, _ = page_requests(netlog)
    checks.expect(offending == ["http://127.0.0.1:9/canary.png"],
                  f"the net log check does not see a page's request: {offending}")


# ---------------------------------------------------------------------------------------------
# Screenshots


def decode_png(path):
    """Returns (width, height, rows of RGB(A) bytes) of an 8-bit, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"unexpected PNG format depth={depth} colour={colour}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, prev, p = [], bytearray(stride), 0
    for _ in range(height):
        kind, cur = raw[p], bytearray(raw[p + 1:p + 1 + stride])
        p += 1 + stride
        if kind == 1:
            for i in range(bpp, stride):
                cur[i] = (cur[i] + cur[i - bpp]) & 255
        elif kind == 2:
            cur = bytearray((a + b) & 255 for a, b in zip(cur, prev))
        elif kind == 3:
            for i in range(stride):
                left = cur[i - bpp] if i >= bpp else 0
                cur[i] = (cur[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = cur[i - bpp] if i >= bpp else 0
                b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(cur)
        prev = cur
    return width, height, bpp, rows


def colour_shares(rows, bpp):
    """Shares of alarm-red, light and distinct colours over every pixel."""
    red = light = total = 0
    colours = collections.Counter()
    for row in rows:
        for i in range(0, len(row), bpp):
            r, g, b = row[i], row[i + 1], row[i + 2]
            total += 1
            if r >= 120 and g <= 60 and b <= 70:
                red += 1
            if r >= 200 and g >= 200 and b >= 200:
                light += 1
            colours[(r >> 4, g >> 4, b >> 4)] += 1
    return red / total, light / total, len(colours)


# Screenshot cases: (name, URL suffix, file, check of (red share, light share)).
SCREENSHOTS = (
    ("imitation at first sight", "", "demo-lockup.png",
     lambda red, light: red >= 0.30, "at least 30% alarm red"),
    ("explanation", "#reveal", "demo-reveal.png",
     lambda red, light: red <= 0.01 and light >= 0.50, "no alarm red and at least 50% light"),
)


def check_screenshots(checks, browser, scratch, page_url, out_dir):
    for name, suffix, file_name, colours_ok, colours_wanted in SCREENSHOTS:
        png = os.path.join(out_dir, file_name)
        if os.path.exists(png):
            os.remove(png)
        status, _, err = run_browser(
            browser, scratch,
            [f"--window-size={WINDOW[0]},{WINDOW[1]}", f"--screenshot={png}",
             "--hide-scrollbars"], page_url + suffix)
        if not checks.expect(status == 0 and os.path.exists(png),
                             f"{name}: no screenshot (status {status}): {err[-500:]}"):
            continue
        size = os.path.getsize(png)
        checks.expect(size >= 20000, f"{name}: screenshot of only {size} bytes")
        try:
            width, height, bpp, rows = decode_png(png)
        except (ValueError, zlib.error, TypeError) as error:
            checks.expect(False, f"{name}: screenshot does not decode: {error}")
            continue
        checks.expect((width, height) == WINDOW, f"{name}: screenshot is {width}x{height}")
        red, light, distinct = colour_shares(rows, bpp)
        print(f"{name}: {png} ({size} bytes, red {red:.0%}, light {light:.0%}, "
              f"{distinct} colours)", flush=True)
        checks.expect(colours_ok(red, light),
                      f"{name}: red {red:.0%}, light {light:.0%}; wanted {colours_wanted}")
        checks.expect(distinct >= 20, f"{name}: only {distinct} colours, looks blank")


# ---------------------------------------------------------------------------------------------
# A live session through the DevTools pipe: keys, clicks, timers, accessibility


class DevTools:
    """A browser driven over --remote-debugging-pipe (messages are JSON ended by a NUL byte)."""

    def __init__(self, browser, scratch, extra):
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # Above 4, so that placing them at 3 and 4 in the child is always a real copy.
        fds = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
               for fd in (to_browser_r, to_browser_w, from_browser_r, from_browser_w)]
        for fd in (to_browser_r, to_browser_w, from_browser_r, from_browser_w):
            os.close(fd)
        child_in, self.write_fd, self.read_fd, child_out = fds
        self.stderr_path = os.path.join(scratch, "devtools-browser.log")
        args = [browser, *BASE_FLAGS, f"--user-data-dir={fresh_profile(scratch)}",
                f"--window-size={WINDOW[0]},{WINDOW[1]}", "--remote-debugging-pipe", *extra,
                "about:blank"]
        self.pid = os.posix_spawn(browser, args, browser_env(scratch), setpgroup=0,
                                  file_actions=[
                                      (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                                      (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                                      (os.POSIX_SPAWN_OPEN, 2, self.stderr_path,
                                       os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
                                      (os.POSIX_SPAWN_DUP2, child_in, 3),
                                      (os.POSIX_SPAWN_DUP2, child_out, 4)])
        os.close(child_in)
        os.close(child_out)
        self.buffer = b""
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", wait=False)
        except OSError:
            pass
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.1)
        else:
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        # Helpers of the browser (zygote, renderer) share its process group.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.close(self.write_fd)
        os.close(self.read_fd)

    def _pump(self, timeout):
        ready, _, _ = select.select([self.read_fd], [], [], timeout)
        if not ready:
            return
        chunk = os.read(self.read_fd, 1 << 20)
        if not chunk:
            raise RuntimeError("the browser closed the DevTools pipe")
        self.buffer += chunk
        while b"\0" in self.buffer:
            message, self.buffer = self.buffer.split(b"\0", 1)
            message = json.loads(message)
            if "id" in message:
                self.replies[message["id"]] = message
            else:
                self.events.append(message)

    def send(self, method, params=None, wait=True, timeout=20, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.write_fd, json.dumps(message).encode() + b"\0")
        if not wait:
            return None
        deadline = time.monotonic() + timeout
        while self.next_id not in self.replies:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer to {method}")
            self._pump(left)
        reply = self.replies.pop(self.next_id)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def wait_event(self, method, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["method"] == method:
                    self.events.remove(event)
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {method}")
            self._pump(left)

    def drain(self):
        self._pump(0)

    def attach_page(self):
        deadline = time.monotonic() + 20
        while True:
            targets = self.send("Target.getTargets", session=False)["targetInfos"]
            page = next((t for t in targets if t["type"] == "page"), None)
            if page or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if not page:
            raise RuntimeError("the browser opened no page")
        self.session = self.send("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True},
                                 session=False)["sessionId"]

    def js(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"script failed: {expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def key(self, key, code, vk, text=None, modifiers=0):
        down = {"type": "keyDown" if text else "rawKeyDown", "key": key, "code": code,
                "windowsVirtualKeyCode": vk, "modifiers": modifiers}
        if text:
            down["text"] = text
        self.send("Input.dispatchKeyEvent", down)
        self.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code,
                                             "windowsVirtualKeyCode": vk,
                                             "modifiers": modifiers})

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                   "button": "left", "clickCount": 1})

    def ax_nodes(self):
        nodes = self.send("Accessibility.getFullAXTree")["nodes"]
        # Names compared without letter case: a CSS text-transform shows up in them.
        return [((n.get("role") or {}).get("value"),
                 ((n.get("name") or {}).get("value") or "").casefold())
                for n in nodes if not n.get("ignored")]


STATE_JS = "document.documentElement.getAttribute('data-state')"
FOCUS_JS = "(e => e ? (e.id || e.tagName) : '')(document.activeElement)"
SHOW_AGAIN_JS = "document.getElementById('show-again').click()"

# Every visible text of the explanation against its effective background (WCAG formula).
CONTRAST_JS = r"""
(() => {
  const parse = c => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return null;
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1}; };
  const lum = c => { const f = v => { v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
  const background = el => { for (; el; el = el.parentElement) {
      const c = parse(getComputedStyle(el).backgroundColor); if (c && c.a >= 0.99) return c; }
    return {r: 255, g: 255, b: 255, a: 1}; };
  const low = []; let min = 21, seen = 0;
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walk.nextNode(); node; node = walk.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || !el.checkVisibility()) continue;
    const fg = parse(getComputedStyle(el).color), bg = background(el);
    const hi = Math.max(lum(fg), lum(bg)), lo = Math.min(lum(fg), lum(bg));
    const ratio = (hi + 0.05) / (lo + 0.05); seen++;
    min = Math.min(min, ratio);
    if (ratio < %MIN%)
      low.push([node.textContent.trim().slice(0, 40), Math.round(ratio * 100) / 100]);
  }
  return {min, seen, low};
})()
""".replace("%MIN%", str(MIN_CONTRAST))


def check_live_session(checks, browser, scratch, page_url, out_dir):
    netlog = os.path.join(out_dir, "session.netlog.json")
    tools = DevTools(browser, scratch, [f"--log-net-log={netlog}"])
    try:
        tools.attach_page()
        for domain in ("Page", "Runtime", "Log", "Network", "Accessibility"):
            tools.send(f"{domain}.enable")
        history_before = tools.js("history.length")
        tools.send("Page.navigate", {"url": page_url})
        tools.wait_event("Page.loadEventFired")

        checks.expect(tools.js(STATE_JS) == "lockup",
                      "live: the page does not open on the imitation")
        checks.expect(tools.js("history.length") == history_before + 1,
                      "live: the page added history entries while loading")
        checks.expect(tools.js("document.title").lower().find(TITLE_PHRASE) >= 0,
                      "live: document.title lacks the phrase")
        text = tools.js("document.getElementById('lockup').textContent")
        checks.expect(0 <= text.find(PRACTICE_HINT) < text.find(LOCKUP_HEADING),
                      "live: a screen reader does not hear the practice note before the warning")
        nodes = tools.ax_nodes()
        checks.expect(("heading", LOCKUP_HEADING.casefold()) in nodes,
                      "live: the imitation's heading is not exposed")
        checks.expect(("button", "Show the explanation".casefold()) in nodes,
                      "live: the imitation offers no button to the explanation")
        checks.expect(("heading", REVEAL_HEADING.casefold()) not in nodes,
                      "live: the hidden explanation is exposed to a screen reader")
        checks.expect(not any(role in ("alert", "alertdialog") for role, _ in nodes),
                      "live: the imitation shouts through an alert role")

        # Motion stops when the person asked for less of it.
        anim = "getComputedStyle(document.querySelector('.pulse')).animationName"
        checks.expect(tools.js(anim) == "pulse", "live: the warning sign does not pulse")
        tools.send("Emulation.setEmulatedMedia",
                   {"features": [{"name": "prefers-reduced-motion", "value": "reduce"}]})
        checks.expect(tools.js(anim) == "none", "live: reduced motion still animates")
        tools.send("Emulation.setEmulatedMedia", {"features": []})

        # The explanation comes on its own after a few seconds, not at once. (Page time, so that
        # a slow machine cannot fake an early reveal.)
        time.sleep(2)
        state, page_ms = tools.js(f"[{STATE_JS}, performance.now()]")
        if page_ms < 6000:
            checks.expect(state == "lockup", f"live: the imitation vanished after {page_ms:.0f} ms")
        else:
            print(f"live: machine too slow to check the early reveal ({page_ms:.0f} ms)")
        deadline = time.monotonic() + 15
        while tools.js(STATE_JS) != "reveal" and time.monotonic() < deadline:
            time.sleep(0.25)
        checks.expect(tools.js(STATE_JS) == "reveal", "live: no explanation 18 s after loading")

        for key, code, vk, text_in in REVEAL_KEYS:
            tools.js(SHOW_AGAIN_JS)
            checks.expect(tools.js(STATE_JS) == "lockup",
                          f"live: 'show again' before {code} failed")
            tools.key(key, code, vk, text_in)
            checks.expect(tools.js(STATE_JS) == "reveal", f"live: key {code} does not reveal")
            checks.expect(tools.js(FOCUS_JS) == "reveal-title",
                          f"live: after {code} focus is on {tools.js(FOCUS_JS)!r}, not the heading")

        for key, code, vk, modifiers in MODIFIER_SHORTCUTS:
            tools.js(SHOW_AGAIN_JS)
            tools.key(key, code, vk, None, modifiers)
            checks.expect(tools.js(STATE_JS) == "lockup",
                          f"live: shortcut {code} with modifiers {modifiers} was taken by the page")

        tools.click(WINDOW[0] // 2, WINDOW[1] // 2)
        checks.expect(tools.js(STATE_JS) == "reveal", "live: a click does not reveal")

        # Keyboard path through the explanation: heading, then the one control, visibly focused.
        tools.key("Tab", "Tab", 9)
        checks.expect(tools.js(FOCUS_JS) == "show-again",
                      f"live: Tab from the heading lands on {tools.js(FOCUS_JS)!r}")
        outline = tools.js("(() => { const s = getComputedStyle(document.activeElement);"
                           " return [s.outlineStyle, parseFloat(s.outlineWidth)]; })()")
        checks.expect(outline[0] not in ("none", "") and outline[1] >= 3,
                      f"live: the focused button shows no clear focus ring: {outline}")
        tools.key("Enter", "Enter", 13, "\r")
        checks.expect(tools.js(STATE_JS) == "lockup", "live: Enter on 'show again' does nothing")
        tools.key("Escape", "Escape", 27)
        checks.expect(tools.js(STATE_JS) == "reveal", "live: Escape does not reveal")

        nodes = tools.ax_nodes()
        roles = collections.Counter(role for role, _ in nodes)
        checks.expect(("heading", REVEAL_HEADING.casefold()) in nodes,
                      "live: the explanation's heading is not exposed")
        checks.expect(roles["main"] == 1, f"live: {roles['main']} main landmarks exposed")
        checks.expect(roles["contentinfo"] == 1 and roles["banner"] == 1,
                      "live: the explanation lacks its banner or content-info landmark")
        checks.expect(("heading", LOCKUP_HEADING.casefold()) not in nodes,
                      "live: the hidden imitation is still exposed")
        checks.expect(("button", "Show the fake warning again".casefold()) in nodes,
                      "live: the 'show again' button is not exposed")

        contrast = tools.js(CONTRAST_JS)
        checks.expect(contrast["seen"] > 30, f"live: only {contrast['seen']} texts measured")
        checks.expect(not contrast["low"],
                      f"live: texts below contrast {MIN_CONTRAST}: {contrast['low'][:5]}")
        print(f"live: lowest text contrast in the explanation {contrast['min']:.2f}", flush=True)

        # Nothing that keeps a person on the page.
        checks.expect(tools.js("history.length") == history_before + 1,
                      "live: the page added history entries")
        checks.expect(tools.js("window.onbeforeunload") is None, "live: an unload trap is set")
        checks.expect(not tools.js("!!document.fullscreenElement"),
                      "live: the page went fullscreen")

        tools.drain()
        problems, requests = [], []
        page_without_fragment = page_url.split("#")[0]
        for event in tools.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                problems.append(params["exceptionDetails"].get("text"))
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                problems.append(params["entry"]["text"])
            elif method == "Runtime.consoleAPICalled" and params["type"] == "error":
                problems.append(str(params["args"]))
            elif method == "Network.requestWillBeSent":
                requests.append(params["request"]["url"])
        checks.expect(not problems, f"live: script errors or blocked loads: {problems[:5]}")
        stray = [u for u in requests
                 if not u.startswith("data:") and u.split("#")[0] != page_without_fragment]
        checks.expect(requests and not stray,
                      f"live: requests besides the page itself: {stray[:5]} (all: {len(requests)})")
    except (RuntimeError, TimeoutError, OSError) as error:
        checks.expect(False, f"live session broke off: {error}")
    finally:
        tools.close()
    offending, _ = page_requests(netlog)
    checks.expect(not offending, f"live: net log shows requests: {offending[:5]}")


# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--page", required=True)
    parser.add_argument("--out", required=True, help="folder for screenshots and logs")
    options = parser.parse_args()

    browser = find_browser()
    if not browser:
        print("SKIP: no Chromium found (scripts/setup.sh installs chromium-headless-shell)")
        return SKIP
    page = os.path.abspath(options.page)
    out_dir = os.path.abspath(options.out)
    os.makedirs(out_dir, exist_ok=True)
    page_url = "file://" + urllib.parse.quote(page)
    print(f"browser: {browser}\npage: {page_url}\noutput: {out_dir}", flush=True)

    checks = Checks()
    with open(page, encoding="utf-8") as f:
        check_source(checks, f.read())

    with tempfile.TemporaryDirectory(prefix="demo-page-test-") as scratch:
        check_netlog_sees_requests(checks, browser, scratch, out_dir)

        # (name, URL suffix, state, element hidden, element shown)
        for name, suffix, state, hidden_id, shown_id in (
                ("first sight", "", "lockup", "explanation", "lockup"),
                ("#reveal", "#reveal", "reveal", "lockup", "explanation"),
                ("?reveal", "?reveal", "reveal", "lockup", "explanation")):
            slug = state + ("-query" if suffix.startswith("?") else "")
            netlog = os.path.join(out_dir, f"{slug}.netlog.json")
            status, dom, err = run_browser(browser, scratch,
                                           [f"--log-net-log={netlog}", "--dump-dom"],
                                           page_url + suffix)
            if not checks.expect(status == 0 and "<html" in dom,
                                 f"{name}: DOM dump failed (status {status}): {err[-500:]}"):
                continue
            with open(os.path.join(out_dir, f"{slug}.dom.html"), "w", encoding="utf-8") as f:
                f.write(dom)
            check_dom(checks, name, dom, state, hidden_id, shown_id)
            offending, own = page_requests(netlog)
            checks.expect(not offending, f"{name}: the page made requests: {offending[:5]}")
            if own:
                print(f"{name}: ignored {own} requests the browser made on its own", flush=True)

        check_screenshots(checks, browser, scratch, page_url, out_dir)
        check_live_session(checks, browser, scratch, page_url, out_dir)

    print(f"{checks.passed} passed, {len(checks.failures)} failed", flush=True)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
