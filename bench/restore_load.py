#!/usr/bin/env python3
"""Backup and restore of a whole store over HTTP/1.1, between two running servers.

  restore_load.py SOURCE_URL TARGET_URL TOKEN [EVENTS]

Fills the source (an empty server) with EVENTS events (default 1,000,000) over 1,000 subjects below
10 parents, 1,000 to a request, takes its backup into memory, restores it into the target (an
empty server) from one streamed request body and reads the target's backup again to compare it.
Prints events per second for the fill, the backup and the restore; it exits 1 if the restored
store's backup differs from the source's.
"""
import http.client, json, sys, threading, time, urllib.parse

source, target, token = sys.argv[1], sys.argv[2], sys.argv[3]
total = int(sys.argv[4]) if len(sys.argv) > 4 else 1_000_000
H = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}


def connect(url):
    u = urllib.parse.urlparse(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=600)


def fill(url, first, count):
    c = connect(url)
    for start in range(first, first + count, 1000):
        events = [{"source": "https://bench.example", "subject": f"/bench/{i % 10}/{i % 1000}",
                   "type": "io.korvala.bench.happened", "data": {"counter": i, "title": "t" * 80}}
                  for i in range(start, min(start + 1000, first + count))]
        c.request("POST", "/api/v1/write-events", body=json.dumps({"events": events}), headers=H)
        r = c.getresponse()
        r.read()
        assert r.status == 200, r.status
    c.close()


def backup(url):
    c = connect(url)
    c.request("POST", "/api/v1/backup", body="{}", headers=H)
    r = c.getresponse()
    assert r.status == 200, r.status
    data = r.read()
    c.close()
    return data


t0 = time.time()
writers = 4
share = total // writers
threads = [threading.Thread(target=fill, args=(source, w * share, share if w < writers - 1 else total - w * share))
           for w in range(writers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
took = time.time() - t0
print(f"| fill, {writers} clients of 1,000 events a request | {total / took:,.0f} events/s | {took:.1f} s |")

t0 = time.time()
data = backup(source)
took = time.time() - t0
lines = data.count(b"\n")
print(f"| backup, {lines:,} lines, {len(data) / 1e6:,.0f} MB | {total / took:,.0f} events/s | {took:.2f} s |")

c = connect(target)
t0 = time.time()
c.request("POST", "/api/v1/restore", body=data, headers={**H, "Content-Type": "application/x-ndjson"})
r = c.getresponse()
answer = r.read()
took = time.time() - t0
assert r.status == 200, (r.status, answer[:300])
c.close()
print(f"| restore from one request body | {total / took:,.0f} events/s | {took:.2f} s |")

if backup(target) != data:
    print("the restored store's backup differs from the source's")
    sys.exit(1)
print("the restored store's backup is byte for byte the source's")
