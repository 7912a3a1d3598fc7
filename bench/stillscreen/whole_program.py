#!/usr/bin/env python3
"""A still 1920x1080 screen as the real console agent serves it, beside the X server's idle floor.

Per run: the local control server (`qel-testserver -demo`), a private Xvfb at 1920x1080 with a
few still windows (`qel-demo-windows`), the console agent `qel-agent2` of the demo device on it,
and the operator's engine from the program folder (`dist/ui/qel-client-engine`), signed in, that
opens a screen session through the server's relay; a websocket viewer reads that session as the
UI's screen page does (codecs h264 and jpeg, pictures in rings). Nothing changes on the screen.
After settling, over the measured window: the CPU time of the agent and of every process it
started (its frame-mirror child among them) as a share of one core, from its threads' schedstat
(nanoseconds) and, beside it, from utime + stime of /proc/PID/stat (clock ticks, with children
reaped meanwhile through the agent's cutime + cstime); their RSS, their PSS
(/proc/PID/smaps_rollup, which counts the shared frame bus once) and their resident pages with
each physical page counted once (/proc/PID/pagemap, as root: PSS as a machine would show it where
no other process maps the same libraries); the bytes per second the agent's TCP connections sent
(tcp_info's bytes_sent, read by `ss`) and the messages the viewer got.

The anchor runs beside every agent: `stillscreen_bench --damage-idle DISPLAY`, a process that waits
for the X server's damage events on the root window (with a 250 ms heartbeat, as the frame bus
needs) and does nothing else; its CPU over the same window is the floor. The Xvfb's own CPU is
shown too (what capturing asks of the X server).

  bench/stillscreen/whole_program.py [--build build/release] [--runs 3] [--seconds 15]
      [--settle 10] [--threads] [--memory]

--threads prints each process's threads with their CPU over the window; --memory the PSS of each
process by kind of mapping. Build `qel-testserver qel-agent2 qel-demo-windows qel_dist_ui
stillscreen_bench` first. Pin it like any benchmark: `taskset -c 14,15 bench/stillscreen/...`.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
from screen_open_load import Procs, WSCount, free_port, http_json, pick_displays  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    # The fields after the command name of a /proc stat file (field 3 first).
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def comm(path):
    with open(path) as f:
        return f.read().strip()


def descendants(root):
    # The live processes under root (root included), from the ppid of every /proc entry.
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(stat_fields("/proc/%s/stat" % d)[1])
            except (OSError, IndexError, ValueError):
                continue
            kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_ticks(pid, reaped=False):
    # utime + stime in clock ticks, with the reaped children's cutime + cstime when asked.
    try:
        v = stat_fields("/proc/%d/stat" % pid)
    except OSError:
        return 0
    t = int(v[11]) + int(v[12])
    return t + (int(v[13]) + int(v[14]) if reaped else 0)


def thread_cpu(pid):
    # Per thread: its name and its time on a CPU in ns (schedstat, which a tick does not round).
    out = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                ns = int(f.read().split()[0])
            out[int(t)] = (comm("/proc/%d/task/%s/comm" % (pid, t)), ns)
        except (OSError, ValueError, IndexError):
            pass
    return out


class TreeCPU:
    """The CPU time of a process tree at one moment: per process its utime + stime in ticks (the
    root's reaped children included) and its live threads' time in ns."""

    def __init__(self, root):
        self.pids = descendants(root)
        self.ticks = {p: cpu_ticks(p, reaped=(p == root)) for p in self.pids}
        self.threads = {p: thread_cpu(p) for p in self.pids}

    def ns(self, p):
        return sum(t[1] for t in self.threads.get(p, {}).values())

    @staticmethod
    def used(a, b, p):
        # The seconds that process p spent between a and b: by the ticks of /proc/PID/stat, and
        # by its threads' ns (threads that ended meanwhile are in the first figure only).
        ticks = (b.ticks.get(p, 0) - a.ticks.get(p, 0)) / TICK
        old = a.threads.get(p, {})
        ns = sum(t[1] - old.get(tid, (None, 0))[1] for tid, t in b.threads.get(p, {}).items())
        return ticks, ns / 1e9


def memory_kb(pid):
    # RSS and PSS in kB.
    rss = pss = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def pss_by_kind(pid):
    # PSS in kB by kind of mapping: heap and anonymous, thread stacks (anonymous maps of 8 MiB and
    # a guard page's neighbours are not told apart from heap by the kernel, so [stack] is the
    # main thread's), shared memory, the program, other files (libraries).
    kinds = {}
    exe = os.path.realpath("/proc/%d/exe" % pid)
    name = "anon"
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and not head[0].endswith(":"):
                    path = head[5] if len(head) > 5 else ""
                    if path == "" or path == "[heap]":
                        name = "anon"
                    elif path.startswith("/dev/shm") or path.startswith("/memfd:") or path.startswith("/SYSV"):
                        name = "shm"
                    elif path == exe:
                        name = "program"
                    elif path.startswith("["):
                        name = path
                    else:
                        name = "files"
                elif head[0] == "Pss:":
                    kinds[name] = kinds.get(name, 0) + int(head[1])
    except OSError:
        pass
    return kinds


def pages_once_kb(pids):
    # The resident pages of these processes with each physical page counted once (from
    # /proc/PID/pagemap; needs root for the frame numbers): the memory the tree holds, as PSS
    # would count it on a machine where no other process maps the same libraries. None when
    # the frame numbers cannot be read.
    seen = set()
    for pid in pids:
        try:
            maps = open("/proc/%d/maps" % pid).read().splitlines()
            pm = open("/proc/%d/pagemap" % pid, "rb")
        except OSError:
            continue
        with pm:
            for line in maps:
                lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
                if lo >= 1 << 47:  # [vsyscall]
                    continue
                pm.seek(lo // 4096 * 8)
                data = pm.read((hi - lo) // 4096 * 8)
                for (e,) in struct.iter_unpack("<Q", data):
                    if e >> 63:
                        seen.add(e & ((1 << 55) - 1))
    if 0 in seen:
        return None
    return len(seen) * 4


def bytes_sent(pids):
    # The bytes that the TCP connections of these processes sent, from tcp_info.
    out = subprocess.run(["ss", "-tinpH"], capture_output=True, text=True).stdout
    want = set("pid=%d," % p for p in pids)
    total, mine = 0, False
    for line in out.splitlines():
        if not line.startswith(("\t", " ")):
            mine = any(w in line for w in want)
            continue
        if mine:
            for word in line.split():
                if word.startswith("bytes_sent:"):
                    total += int(word.split(":")[1])
    return total


def wait_line(path, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(path) as f:
            line = f.readline()
        if line.endswith("\n"):
            return line
        time.sleep(0.1)
    raise SystemExit("no line in %s" % path)


def one_run(a, n, b, work):
    procs = Procs()
    log = lambda name: open(os.path.join(work, name), "w")  # noqa: E731
    try:
        srv_out = os.path.join(work, "server.json")
        procs.start([os.path.join(b, "testing/controlserver/qel-testserver"), "-demo"],
                    stdin=subprocess.PIPE, stdout=open(srv_out, "w"), stderr=log("server.log"))
        info = json.loads(wait_line(srv_out, 10))
        demo = info["demo"]
        disp = ":%d" % pick_displays(1, a.display_from)[0]
        xvfb = procs.start(["Xvfb", disp, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                           stdout=subprocess.DEVNULL, stderr=log("xvfb.log"))
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X" + disp[1:]):
                break
            time.sleep(0.05)
        procs.start([os.path.join(b, "testing/demowindows/qel-demo-windows"), disp],
                    stdin=subprocess.PIPE, stderr=log("windows.log"))
        anchor = procs.start([os.path.join(b, "bench/stillscreen/stillscreen_bench"), "--damage-idle", disp],
                             stdin=subprocess.PIPE, stderr=log("anchor.log"))
        env = dict(os.environ, QEL_PLATFORM_ROOT=os.path.join(work, "host"),
                   AGENT_TOKEN=demo["device_token"], DISPLAY=disp)
        agent = procs.start([os.path.join(b, "cmd/agent2/qel-agent2"), "-server", info["http"]], env=env,
                            stdin=subprocess.DEVNULL, stdout=log("agent.log"), stderr=subprocess.STDOUT)
        end = time.monotonic() + 30
        while '"connected":true' not in http_json("GET", info["admin"] + "/devices/" + demo["device_id"])[2]:
            if time.monotonic() > end or agent.poll() is not None:
                raise SystemExit("the agent did not connect (%s)" % work)
            time.sleep(0.2)

        port = free_port()
        procs.start([os.path.join(b, "dist/ui/qel-client-engine"), "-listen", "127.0.0.1:%d" % port],
                    env=dict(os.environ, QEL_PLATFORM_ROOT=os.path.join(work, "operator")),
                    stdin=subprocess.DEVNULL, stdout=log("engine.log"), stderr=subprocess.STDOUT)
        eng = "http://127.0.0.1:%d" % port
        end = time.monotonic() + 10
        while True:
            try:
                st, _, raw = http_json("POST", eng + "/v1/login", {"server": info["http"], "email": demo["email"],
                                                                  "password": demo["password"]})
                break
            except OSError:
                if time.monotonic() > end:
                    raise SystemExit("the engine did not answer (%s)" % work)
                time.sleep(0.1)
        if st != 200:
            raise SystemExit("login: %d %s" % (st, raw))
        st, opened, raw = http_json("POST", eng + "/v1/screen", {"device_id": demo["device_id"],
                                                                 "name": demo["device_name"]}, timeout=60)
        if st != 200:
            raise SystemExit("screen open: %d %s" % (st, raw))
        viewer = WSCount(opened["viewer_ws"] + "&texture=1", a.codecs.split(","))
        viewer.t.start()
        time.sleep(a.settle)
        if viewer.binary == 0:
            raise SystemExit("the viewer got no picture while settling (%s): %s" % (work, viewer.error))

        c0, x0, a0 = TreeCPU(agent.pid), TreeCPU(xvfb.pid), TreeCPU(anchor.pid)
        sent0, got0, types0, texts0 = bytes_sent(c0.pids), viewer.bytes, dict(viewer.types), len(viewer.texts)
        t0 = time.monotonic()
        time.sleep(a.seconds)
        wall = time.monotonic() - t0
        c1, x1, a1 = TreeCPU(agent.pid), TreeCPU(xvfb.pid), TreeCPU(anchor.pid)
        sent1, got1, types1, texts1 = bytes_sent(c1.pids), viewer.bytes, dict(viewer.types), len(viewer.texts)
        tree = c1.pids
        mem = {p: memory_kb(p) for p in tree}
        names = {p: comm("/proc/%d/comm" % p) for p in tree}
        kinds = {p: pss_by_kind(p) for p in tree} if a.memory else {}
        once = pages_once_kb(tree)
        viewer.stop.set()
        viewer.t.join(5)
        procs.list[0].stdin.close()

        per = {p: TreeCPU.used(c0, c1, p) for p in tree}
        ticks = 100 * sum(u[0] for u in per.values()) / wall
        used = 100 * sum(u[1] for u in per.values()) / wall
        floor = 100 * TreeCPU.used(a0, a1, anchor.pid)[1] / wall
        xcpu = 100 * TreeCPU.used(x0, x1, xvfb.pid)[1] / wall
        rss = sum(m[0] for m in mem.values()) / 1024
        pss = sum(m[1] for m in mem.values()) / 1024
        msgs = {k: types1.get(k, 0) - types0.get(k, 0) for k in types1 if types1.get(k, 0) != types0.get(k, 0)}
        once_mb = once / 1024 if once is not None else float("nan")
        print("run %d: agent and %d started processes %5.2f %% of a core (ticks %5.2f %%), RSS %5.1f MB, "
              "PSS %5.1f MB, each page once %5.1f MB, sent %4.0f B/s; X floor (damage idle) %5.3f %%, "
              "Xvfb %5.2f %%; the viewer got %.0f B/s of pictures %s and %.1f texts/s"
              % (n, len(tree) - 1, used, ticks, rss, pss, once_mb, (sent1 - sent0) / wall, floor, xcpu,
                 (got1 - got0) / wall, sorted(msgs.items()), (texts1 - texts0) / wall), flush=True)
        for p in tree:
            print("  %-16s pid %-7d %5.2f %%  RSS %5.1f MB  PSS %5.1f MB  %d threads%s" % (
                names[p], p, 100 * per[p][1] / wall, mem[p][0] / 1024, mem[p][1] / 1024,
                len(c1.threads.get(p, {})),
                ("  " + " ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(kinds[p].items()))) if a.memory else ""))
            if a.threads:
                old = c0.threads.get(p, {})
                for tid, (tname, t) in sorted(c1.threads.get(p, {}).items()):
                    print("    %-16s tid %-7d %6.3f %%" % (tname, tid, 100 * (t - old.get(tid, (tname, 0))[1]) / 1e9 / wall))
        return used, pss, rss, floor, once_mb
    finally:
        procs.end_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--settle", type=float, default=10.0)
    ap.add_argument("--codecs", default="h264,jpeg")
    ap.add_argument("--display-from", type=int, default=240)
    ap.add_argument("--threads", action="store_true")
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    b = os.path.join(top, a.build)
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("still 1920x1080 screen, the real programs of %s: %d runs, %.0f s settling, %.0f s measured, load %s"
          % (a.build, a.runs, a.settle, a.seconds, " ".join(load)), flush=True)
    got = []
    for n in range(1, a.runs + 1):
        work = tempfile.mkdtemp(prefix="qel-still-")
        got.append(one_run(a, n, b, work))
        if a.keep:
            print("  logs in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    cpu = sorted(g[0] for g in got)
    pss = sorted(g[1] for g in got)
    rss = sorted(g[2] for g in got)
    floor = sorted(g[3] for g in got)
    once = sorted(g[4] for g in got)
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("agent %.2f-%.2f %% of a core, PSS %.1f-%.1f MB (each page once %.1f-%.1f), RSS %.1f-%.1f MB; "
          "X floor %.3f-%.3f %%; load %s" % (cpu[0], cpu[-1], pss[0], pss[-1], once[0], once[-1], rss[0],
                                             rss[-1], floor[0], floor[-1], " ".join(load)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
