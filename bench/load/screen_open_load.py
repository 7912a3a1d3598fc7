#!/usr/bin/env python3
"""Opens N screen sessions at once through one engine against N real console agents.

Starts the local control server, N console agents (each on its own small Xvfb with its own
platform root), one engine from build/<preset>/dist/ui/, signs in, sends N `POST /v1/screen` at
the same moment and prints, for each open, its status, time and answer, then whether frames flow
on its viewer websocket while the agent's screen changes. Then it sends SIGTERM to the engine and
checks that the engine ended, that the server's sessions are closed and that no shared memory of
the engine is left in /dev/shm. The server's faults (a relay 504 among them) are printed too.

Everything runs on loopback, bounded in time; every process started is ended by its process group.
Standard library only. Exit status 0 when every check held, 1 otherwise.

  bench/load/screen_open_load.py -n 24 [--build build/dev] [--display-from 200] [--screen 320x200]
"""

import argparse
import base64
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

OPEN_LIMIT_S = 180  # the engine's own limit for an open; the client waits a little longer
CYRILLIC = re.compile("[\u0400-\u04FF]")


def log(*a):
    print(*a, flush=True)


def http_json(method, url, body=None, timeout=30.0):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        data = None if body is None else json.dumps(body).encode()
        hdr = {"Content-Type": "application/json"} if data is not None else {}
        c.request(method, u.path + (("?" + u.query) if u.query else ""), data, hdr)
        r = c.getresponse()
        raw = r.read().decode("utf-8", "replace")
        try:
            return r.status, json.loads(raw) if raw.strip() else None, raw
        except ValueError:
            return r.status, None, raw
    finally:
        c.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shm_prefix(root):
    # The engine's shared objects are named after an FNV-1a hash of its platform root.
    h = 14695981039346656037
    for b in str(root).encode():
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "qel.%012x." % (h & 0xFFFFFFFFFFFF)


class Procs:
    """Every process started, each in a process group of its own, ended at the close."""

    def __init__(self):
        self.list = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.list.append(p)
        return p

    def end_all(self):
        for p in self.list:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        for p in self.list:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(5)
        for p in self.list:
            try:  # whatever a group member left behind
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def cpu_s(pid):
    # user + system time of the process, in seconds
    try:
        with open("/proc/%d/stat" % pid) as f:
            v = f.read().rsplit(")", 1)[1].split()
        return (int(v[11]) + int(v[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def pick_displays(n, first):
    out, d = [], first
    while len(out) < n and d < first + 400:
        if not os.path.exists("/tmp/.X11-unix/X%d" % d) and not os.path.exists("/tmp/.X%d-lock" % d):
            out.append(d)
        d += 1
    if len(out) < n:
        raise SystemExit("not enough free X displays from :%d" % first)
    return out


class WSCount:
    """A websocket reader of one viewer: counts binary and text messages until stopped."""

    def __init__(self, url, codecs):
        self.url = url
        self.codecs = codecs
        self.binary = 0
        self.bytes = 0
        self.texts = []
        self.types = {}  # first byte of each binary message: its kind
        self.error = ""
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)

    def run(self):
        u = urllib.parse.urlsplit(self.url)
        try:
            s = socket.create_connection((u.hostname, u.port), timeout=5)
            key = base64.b64encode(os.urandom(16)).decode()
            path = u.path + (("?" + u.query) if u.query else "")
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n" % (path, u.hostname, u.port, key)).encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed during the upgrade")
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 101"):
                raise OSError(head.split(b"\r\n")[0].decode())
            # The page's capabilities, as the UI's viewer sends them: the codecs it decodes.
            caps = json.dumps({"protocol_version": 2, "role": "viewer", "codecs": self.codecs},
                              separators=(",", ":")).encode()
            s.sendall(self._masked(bytes([19]) + len(caps).to_bytes(4, "big") + caps))
            s.settimeout(0.5)
            msg_op, msg_len = None, 0
            while not self.stop.is_set():
                while len(buf) < 2 or len(buf) < self._need(buf):
                    try:
                        chunk = s.recv(1 << 20)
                    except socket.timeout:
                        if self.stop.is_set():
                            return
                        continue
                    if not chunk:
                        raise OSError("viewer closed its websocket")
                    buf += chunk
                fin, op = buf[0] & 0x80, buf[0] & 0x0F
                hl, ln = self._lens(buf)
                payload, buf = buf[hl:hl + ln], buf[hl + ln:]
                if op in (1, 2):
                    msg_op, msg_len = op, 0
                if op in (0, 1, 2):
                    msg_len += ln
                    if op == 1 or msg_op == 1:
                        self.texts.append(payload.decode("utf-8", "replace"))
                    if op == 2 and payload:
                        self.types[payload[0]] = self.types.get(payload[0], 0) + 1
                    if fin:
                        if msg_op == 2:
                            self.binary += 1
                            self.bytes += msg_len
                elif op == 8:
                    raise OSError("viewer sent a close")
            s.close()
        except OSError as e:
            self.error = str(e)

    @staticmethod
    def _masked(payload):
        # One binary frame from the client, masked as a client's frames must be.
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
        return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))

    @staticmethod
    def _lens(b):
        ln = b[1] & 0x7F
        hl = 2
        if ln == 126:
            ln, hl = int.from_bytes(b[2:4], "big"), 4
        elif ln == 127:
            ln, hl = int.from_bytes(b[2:10], "big"), 10
        if b[1] & 0x80:
            hl += 4
        return hl, ln

    def _need(self, b):
        if len(b) < 2:
            return 2
        if (b[1] & 0x7F) == 126 and len(b) < 4:
            return 4
        if (b[1] & 0x7F) == 127 and len(b) < 10:
            return 10
        hl, ln = self._lens(b)
        return hl + ln


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=8, help="sessions (and agents)")
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--display-from", type=int, default=200)
    ap.add_argument("--screen", default="320x200", help="each agent's Xvfb size")
    ap.add_argument("--codecs", default="h264,jpeg", help="the codecs the viewer says it decodes")
    ap.add_argument("--frames-seconds", type=float, default=4.0)
    ap.add_argument("--no-texture", dest="texture", action="store_false",
                    help="read pixels on the websocket instead of the UI's shared-memory rings")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder")
    a = ap.parse_args()
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    b = os.path.join(top, a.build)
    server_exe = os.path.join(b, "testing/controlserver/qel-testserver")
    agent_exe = os.path.join(b, "cmd/agent2/qel-agent2")
    engine_exe = os.path.join(b, "dist/ui/qel-client-engine")
    for x in (server_exe, agent_exe, engine_exe):
        if not os.access(x, os.X_OK):
            raise SystemExit("missing %s (build first)" % x)
    try_dir = tempfile.mkdtemp(prefix="qel-load-")
    procs = Procs()
    ok = True
    agent_roots = []
    try:
        log("run folder %s, n=%d" % (try_dir, a.n))
        srv_out = open(os.path.join(try_dir, "server.json"), "w+")
        srv = procs.start([server_exe], stdin=subprocess.PIPE, stdout=srv_out,
                          stderr=open(os.path.join(try_dir, "server.log"), "w"))
        line = ""
        for _ in range(100):
            srv_out.seek(0)
            line = srv_out.readline()
            if line.endswith("\n"):
                break
            time.sleep(0.1)
        info = json.loads(line)
        server, admin = info["http"], info["admin"]
        http_json("POST", admin + "/accounts", {"email": "op@example.org", "password": "secret1"})
        devices = []
        for i in range(a.n):
            st, d, raw = http_json("POST", admin + "/devices", {"name": "PC-%d" % (i + 1)})
            devices.append(d)

        displays = pick_displays(a.n, a.display_from)
        for i, disp in enumerate(displays):
            procs.start(["Xvfb", ":%d" % disp, "-screen", "0", a.screen + "x24", "-nolisten", "tcp"],
                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(try_dir, "xvfb-%d.log" % i), "w"))
        for disp in displays:
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % disp):
                    break
                time.sleep(0.05)
        for i, disp in enumerate(displays):
            root = os.path.join(try_dir, "host-%d" % i)
            agent_roots.append(root)
            env = dict(os.environ, QEL_PLATFORM_ROOT=root, AGENT_TOKEN=devices[i]["token"],
                       DISPLAY=":%d" % disp)
            procs.start([agent_exe, "-server", server], env=env, stdin=subprocess.DEVNULL,
                        stdout=open(os.path.join(try_dir, "agent-%d.log" % i), "w"), stderr=subprocess.STDOUT)
        t0 = time.monotonic()
        while time.monotonic() - t0 < 60:
            up = sum(1 for d in devices if '"connected":true' in http_json("GET", admin + "/devices/" + d["id"])[2])
            if up == a.n:
                break
            time.sleep(0.5)
        log("agents connected: %d/%d after %.1f s" % (up, a.n, time.monotonic() - t0))
        if up != a.n:
            ok = False

        port = free_port()
        engine_root = os.path.join(try_dir, "operator")
        engine = procs.start([engine_exe, "-listen", "127.0.0.1:%d" % port],
                             env=dict(os.environ, QEL_PLATFORM_ROOT=engine_root),
                             stdin=subprocess.DEVNULL, stdout=open(os.path.join(try_dir, "engine.log"), "w"),
                             stderr=subprocess.STDOUT)
        eng = "http://127.0.0.1:%d" % port
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        st, _, raw = http_json("POST", eng + "/v1/login",
                               {"server": server, "email": "op@example.org", "password": "secret1"})
        log("login %d %s" % (st, raw.strip()))

        results = [None] * a.n
        gate = threading.Barrier(a.n)

        def open_one(i):
            gate.wait()
            t = time.monotonic()
            try:
                st, body, raw = http_json("POST", eng + "/v1/screen", {"device_id": devices[i]["id"]},
                                          timeout=OPEN_LIMIT_S + 20)
            except OSError as e:
                st, body, raw = 0, None, "no answer: %s" % e
            results[i] = (st, time.monotonic() - t, body, raw.strip())

        ts = [threading.Thread(target=open_one, args=(i,)) for i in range(a.n)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        times = sorted(r[1] for r in results)
        for i, (st, dt, body, raw) in enumerate(results):
            ru = bool(CYRILLIC.search(raw)) if st != 200 else True
            log("open %2d: %d in %6.2f s %s" % (i + 1, st, dt, "" if st == 200 else raw[:200]))
            if st != 200 or dt > OPEN_LIMIT_S:
                ok = False
            if st not in (200, 0) and not ru:
                log("  ^ failure text is not Russian")
        n200 = sum(1 for r in results if r[0] == 200)
        log("opens: %d/%d answered 200; time min %.2f median %.2f max %.2f s" %
            (n200, a.n, times[0], times[len(times) // 2], times[-1]))

        # Frames: each viewer websocket read while every agent screen changes colour.
        suffix = "&texture=1" if a.texture else ""  # the UI's viewer asks for rings
        readers = [WSCount(r[2]["viewer_ws"] + suffix, a.codecs.split(",")) if r[0] == 200 else None for r in results]
        for r in readers:
            if r:
                r.t.start()
        agents = [p for p in procs.list if p.args[0] == agent_exe]
        cpu0 = (cpu_s(engine.pid), sum(cpu_s(p.pid) for p in agents), time.monotonic())
        end = time.monotonic() + a.frames_seconds
        k = 0
        while time.monotonic() < end:
            k += 1
            for disp in displays:
                subprocess.run(["xsetroot", "-display", ":%d" % disp, "-solid",
                                "#%02x%02x%02x" % ((k * 40) % 256, (k * 90) % 256, 128)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5)
            time.sleep(0.25)
        wall = time.monotonic() - cpu0[2]
        log("while frames flow: engine %.1f %% of a core, %.0f MB; agents %.1f %% of a core, %.0f MB in all" %
            ((cpu_s(engine.pid) - cpu0[0]) * 100 / wall, rss_mb(engine.pid),
             (sum(cpu_s(p.pid) for p in agents) - cpu0[1]) * 100 / wall, sum(rss_mb(p.pid) for p in agents)))
        for r in readers:
            if r:
                r.stop.set()
        for r in readers:
            if r:
                r.t.join(5)
        flowing = 0
        for i, r in enumerate(readers):
            if not r:
                continue
            if r.binary >= 2:
                flowing += 1
            else:
                ok = False
            log("frames %2d: %d binary messages %s, %.1f MB, %.1f/s%s" %
                (i + 1, r.binary, sorted(r.types.items()), r.bytes / 1e6, r.binary / a.frames_seconds,
                 (" error: " + r.error) if r.error else ""))
        rates = sorted(r.binary / a.frames_seconds for r in readers if r) or [0.0]
        log("frames flow on %d/%d open sessions (changes sent: %d per screen); per session %.1f to %.1f/s" %
            (flowing, n200, k, rates[0], rates[-1]))

        # SIGTERM: the engine closes its sessions and removes its shared memory.
        pre = shm_prefix(engine_root)
        before = len(glob.glob("/dev/shm/" + pre + "*"))
        t = time.monotonic()
        os.killpg(engine.pid, signal.SIGTERM)
        try:
            rc = engine.wait(30)
        except subprocess.TimeoutExpired:
            rc = None
            ok = False
        log("engine SIGTERM: exit %s in %.2f s" % (rc, time.monotonic() - t))
        left = glob.glob("/dev/shm/" + pre + "*")
        log("engine /dev/shm objects: %d before SIGTERM, %d after" % (before, len(left)))
        if left or rc != 0:
            ok = False
        still = 0
        for st, _, body, _ in results:
            if st == 200:
                s = http_json("GET", admin + "/sessions/" + body["session_id"])[1] or {}
                if s.get("status") != "closed":
                    still += 1
        log("server sessions still open after SIGTERM: %d/%d" % (still, n200))
        if still:
            ok = False
        faults = http_json("GET", admin + "/faults")[1]
        faults = faults if isinstance(faults, list) else (faults or {}).get("faults", faults)
        relay504 = [f for f in (faults or []) if "no host came" in json.dumps(f)]
        log("server faults: %d, relay 504: %d" % (len(faults or []), len(relay504)))
        for f in (faults or [])[:10]:
            log("  fault: %s" % json.dumps(f, ensure_ascii=False)[:200])
        if relay504:
            ok = False
        srv.stdin.close()
    finally:
        procs.end_all()
        for root in agent_roots:  # agents' own objects, ended by signal
            for f in glob.glob("/dev/shm/" + shm_prefix(root) + "*"):
                os.unlink(f)
        if a.keep or not ok:
            log("logs kept in %s" % try_dir)
        else:
            shutil.rmtree(try_dir, ignore_errors=True)
    log("RESULT %s" % ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
