#!/usr/bin/env python3
"""What thousands of idle connections cost a running server: ping latency and resident memory.

  bench/idle_connections.py measure [--binary build/release/korvala] [--count 5000]
      starts a server, then measures ping latency (p50/p99 of 1,000 pings over one keep-alive
      connection) and the server's RSS with no idle connection, and again with --count open.
  bench/idle_connections.py hold --port P --pid PID [--count 5000] [--out FILE]
      against a server someone else started (a load client's, say): opens the idle connections,
      measures the same while they are open and the load runs, writes the figures to FILE as JSON
      and holds the connections until the server ends.

The idle connections send nothing; the server closes them after its idle bound (120 s), so a
measurement must fit in that window.
"""

import argparse
import http.client
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def ping_latencies(port, n=1000, gap=0.0):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    out = []
    for _ in range(n):
        t = time.perf_counter()
        c.request("GET", "/api/v1/ping")
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000.0)
        if r.status != 200:
            raise RuntimeError("ping answered %d" % r.status)
        if gap:
            time.sleep(gap)
    c.close()
    out.sort()
    return {"p50_ms": round(out[len(out) // 2], 3), "p99_ms": round(out[int(len(out) * 0.99)], 3),
            "max_ms": round(out[-1], 3)}


def open_idle(port, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        socks.append(s)
    return socks


def wait_for_ping(port, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/api/v1/ping")
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def measure(args):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    data = tempfile.mkdtemp(prefix="korvala-idle-bench-", dir="/var/tmp")
    p = subprocess.Popen([args.binary, "run", "--api-token=t", "--data-directory=" + data, "--http-enabled",
                          "--https-enabled=false", "--http-port=%d" % port], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        if not wait_for_ping(port):
            sys.exit("the server did not start")
        ping_latencies(port, 200)  # warm up
        rows = [dict(idle=0, rss_mb=round(rss_mb(p.pid), 1), files=open_files(p.pid), **ping_latencies(port))]
        t = time.time()
        socks = open_idle(port, args.count)
        opened = time.time() - t
        time.sleep(1)
        rows.append(dict(idle=len(socks), rss_mb=round(rss_mb(p.pid), 1), files=open_files(p.pid),
                         **ping_latencies(port)))
        print("| idle connections | ping p50 ms | ping p99 ms | ping max ms | server RSS MB | server open files |")
        print("|---|---|---|---|---|---|")
        for r in rows:
            print("| %(idle)d | %(p50_ms).3f | %(p99_ms).3f | %(max_ms).3f | %(rss_mb).1f | %(files)d |" % r)
        print("(%d connections opened in %.2f s)" % (len(socks), opened))
        for s in socks:
            s.close()
    finally:
        p.send_signal(2)
        p.wait()
        subprocess.run(["rm", "-rf", data])


def hold(args):
    if not wait_for_ping(args.port):
        sys.exit("no server")
    socks = open_idle(args.port, args.count)
    time.sleep(1)
    figures = dict(idle=len(socks), **ping_latencies(args.port, 1000, 0.005))
    figures["rss_mb"] = round(rss_mb(args.pid), 1)
    figures["files"] = open_files(args.pid)
    with open(args.out, "w") as f:
        json.dump(figures, f)
    while os.path.exists("/proc/%d" % args.pid):
        time.sleep(0.5)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    m = sub.add_parser("measure")
    m.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "release", "korvala"))
    m.add_argument("--count", type=int, default=5000)
    h = sub.add_parser("hold")
    h.add_argument("--port", type=int, required=True)
    h.add_argument("--pid", type=int, required=True)
    h.add_argument("--count", type=int, default=5000)
    h.add_argument("--out", default="/dev/stdout")
    args = ap.parse_args()
    measure(args) if args.mode == "measure" else hold(args)


if __name__ == "__main__":
    main()
