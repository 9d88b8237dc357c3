#!/usr/bin/env python3
"""Load client for the read side of a running server: throughput of long reads and of a backup,
the server's peak memory while several clients read at once, and what a client that stalls does.

  read_load.py URL TOKEN PID [SUBJECT]

URL is the server's base (http://127.0.0.1:3000), PID its process (for the RSS). SUBJECT (default
"/") is read recursively. Every byte is received and the lines are counted. Prints Markdown rows.
"""
import http.client, json, sys, threading, time, urllib.parse

url, token, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
subject = sys.argv[4] if len(sys.argv) > 4 else "/"
u = urllib.parse.urlparse(url)
H = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}


def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class PeakRSS:
    def __init__(self):
        self.peak, self.stop = rss_mb(), False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_mb())
            time.sleep(0.02)

    def done(self):
        self.stop = True
        self.t.join()
        return self.peak


def stream(path, body):
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=300)
    t0 = time.time()
    c.request("POST", path, body=json.dumps(body), headers=H)
    r = c.getresponse()
    assert r.status == 200, r.status
    n = size = 0
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        n += chunk.count(b"\n")
        size += len(chunk)
    c.close()
    return n, size, time.time() - t0


read_body = {"subject": subject, "options": {"recursive": True}}
print(f"| what | events | MB | seconds | events/s | server peak RSS MB |")
print("|---|---|---|---|---|---|")
base = rss_mb()
for name, path, body in (("read-events", "/api/v1/read-events", read_body), ("backup", "/api/v1/backup", {})):
    peak = PeakRSS()
    n, size, dt = stream(path, body)
    print(f"| {name}, one client | {n} | {size / 1e6:.0f} | {dt:.2f} | {n / dt:.0f} | {peak.done():.0f} |")

results = [None] * 8
peak = PeakRSS()
t0 = time.time()
threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, stream("/api/v1/read-events", read_body)))
           for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
dt = time.time() - t0
total = sum(r[0] for r in results)
print(f"| read-events, 8 clients at once | {total} | {sum(r[1] for r in results) / 1e6:.0f} | {dt:.2f} | "
      f"{total / dt:.0f} | {peak.done():.0f} |")

# A client that asks for everything and reads nothing: the server's memory stays bounded and a
# writer gets through once the write deadline (10 s) has ended the stalled answer.
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect((u.hostname, u.port))
b = json.dumps(read_body).encode()
s.sendall(b"POST /api/v1/read-events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
          b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(b)).encode() + b"\r\n\r\n" + b)
time.sleep(0.5)
peak = PeakRSS()
w = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
t0 = time.time()
w.request("POST", "/api/v1/write-events", body=json.dumps(
    {"events": [{"source": "https://bench.example", "subject": "/stall/writer", "type": "io.example.stall-ended",
                 "data": {}}]}), headers=H)
status = w.getresponse().status
waited = time.time() - t0
print(f"\nstalled reader: a write waited {waited:.1f} s (status {status}); server RSS before {base:.0f} MB, "
      f"peak while stalled {peak.done():.0f} MB")
s.close()
