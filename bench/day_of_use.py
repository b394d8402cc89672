#!/usr/bin/env python3
"""A scripted day of use against a running server, for bench/day_of_use.sh.

PERIODS periods of PERIOD_SECONDS each, VISITS release visits in each (by default eight periods of a
minute with 75 visits: a compressed day of eight "hours"). A DJ works through Inbox releases at a
steady pace: lists, release pages with their covers, waveforms and a few stream ranges, keeps (some
undone), discards, edits of kept tracks, deletes of library tracks, the tag queue and the export
status; every 80 visits a label rename starts a retag job. A visit's mix follows the reference
day's (601 keeps, 302 edits and 4 retags in 40 minutes, about ten visits a minute), so VISITS=150
PERIOD_SECONDS=900 plays that day's pace in real time. One event stream stays open all day, and
pictures and waveforms are fetched six at a time, as a browser does.
After each period the server's memory is read from /proc and printed.

Usage: day_of_use.py PORT PID   (environment: PERIODS, PERIOD_SECONDS, VISITS, SEED)
"""

import http.client
import json
import os
import random
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
PERIODS = int(os.environ.get("PERIODS", "8"))
PERIOD_SECONDS = float(os.environ.get("PERIOD_SECONDS", "60"))
VISITS = int(os.environ.get("VISITS", "75"))
RANDOM = random.Random(int(os.environ.get("SEED", "7")))
local = threading.local()
counts = {"requests": 0, "keeps": 0, "undos": 0, "edits": 0, "discards": 0, "deletes": 0, "retags": 0, "errors": 0, "empty inbox": 0}
counts_lock = threading.Lock()


def count(key, n=1):
    with counts_lock:
        counts[key] += n


def request(method, path, body=None, headers=None, read=True):
    """One request on this thread's kept-alive connection; returns (status, body bytes)."""
    for attempt in range(2):
        conn = getattr(local, "conn", None)
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            local.conn = conn
        try:
            h = dict(headers or {})
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                h["Content-Type"] = "application/json"
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            payload = r.read() if read else r.read(1)
            if not read:
                conn.close()
                local.conn = None
            count("requests")
            if r.status >= 500:
                count("errors")
                print(f"  {method} {path}: {r.status} {payload[:200]!r}", file=sys.stderr)
            return r.status, payload
        except (http.client.HTTPException, OSError):
            conn.close()
            local.conn = None
            if attempt == 1:
                raise
    raise RuntimeError("unreachable")


def get_json(path):
    status, payload = request("GET", path)
    return json.loads(payload) if status == 200 else None


def memory():
    fields = {}
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "VmHWM", "Threads"):
                fields[key] = value.split()[0]
    return fields


def report(label):
    m = memory()
    print(
        f"{label:>14}: RSS {int(m['VmRSS']) / 1024:6.1f} MB (anonymous {int(m['RssAnon']) / 1024:6.1f} MB, "
        f"file {int(m['RssFile']) / 1024:5.1f} MB, peak {int(m['VmHWM']) / 1024:6.1f} MB, {m['Threads']} threads)",
        flush=True,
    )


def events_reader(stop):
    """The web client's event stream, open all day."""
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            s.settimeout(1.0)
            while not stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    continue
            s.close()
        except OSError:
            time.sleep(0.5)


pool = ThreadPoolExecutor(max_workers=6)


def track_ids(document):
    """The ids of every track in a document (a list, a release with its groups)."""
    out = []
    if isinstance(document, list):
        for item in document:
            out.extend(track_ids(item))
    elif isinstance(document, dict):
        if "id" in document and "role" in document:
            out.append(document["id"])
        for key in ("tracks", "groups", "items"):
            if key in document:
                out.extend(track_ids(document[key]))
    return out


def fetch_many(paths):
    """Pictures and waveforms as a page asks for them: six at a time."""
    list(pool.map(lambda p: request("GET", p), paths))


def stream_ranges(track_id):
    """A listen: the first bytes, then a seek, as an audio element asks."""
    path = f"/api/tracks/{track_id}/stream"
    request("GET", path, headers={"Range": "bytes=0-65535"})
    request("GET", path, headers={"Range": "bytes=131072-262143"})


class Day:
    def __init__(self):
        self.undoable = []  # undo tokens of recent keeps
        self.kept = []  # library track ids
        self.label_serial = 0
        self.label = None
        self.visits = 0

    def inbox_tracks(self):
        """The Inbox releases, most recent first, and the ids of one release's tracks."""
        releases = get_json("/api/inbox/releases") or []
        if isinstance(releases, dict):
            releases = releases.get("releases", [])
        return releases

    def visit_release(self, release):
        folder, key = release.get("folder"), release.get("key")
        q = f"folder={quote(folder)}&key={quote(key)}"
        ids = track_ids(get_json(f"/api/inbox/release?{q}"))
        fetch_many([f"/api/inbox/cover?{q}", f"/api/inbox/cover?{q}&size=large"] +
                   [f"/api/tracks/{i}/peaks" for i in ids])
        for i in ids[:2]:
            stream_ranges(i)
        return ids

    def keep(self, ids):
        status, payload = request("POST", "/api/inbox/keep", {"ids": ids})
        if status != 200:
            return
        result = json.loads(payload)
        count("keeps", len(result.get("kept", [])))
        self.kept.extend(k["id"] for k in result.get("kept", []))
        self.undoable.append(result["undo_token"])

    def undo_last(self):
        if not self.undoable:
            return
        token = self.undoable.pop()
        status, payload = request("POST", "/api/inbox/undo-keep", {"undo_token": token})
        if status == 200:
            restored = json.loads(payload).get("restored", 0)
            count("undos", restored)

    def edit(self):
        if not self.kept:
            return
        track_id = RANDOM.choice(self.kept)
        patch = {"energy": RANDOM.choice([1, 2, 3, 4, 5]), "genre_code": RANDOM.choice(["DWN", "AMB", "ELC", "ORG"])}
        if self.label and RANDOM.random() < 0.5:
            patch["add_labels"] = [self.label]
        status, _ = request("PATCH", f"/api/tracks/{track_id}", patch)
        if status == 200:
            count("edits")

    def delete_one(self):
        if len(self.kept) < 20:
            return
        track_id = self.kept.pop(RANDOM.randrange(len(self.kept)))
        status, _ = request("DELETE", f"/api/tracks/{track_id}")
        if status == 202:
            count("deletes")

    def discard(self, ids):
        status, _ = request("POST", "/api/inbox/discard", {"ids": ids})
        if status == 200:
            count("discards", len(ids))

    def library_views(self):
        get_json("/api/tracks?role=library&sort=added&limit=200")
        get_json("/api/library/counts")
        get_json("/api/batches")
        get_json("/api/tag-queue")
        get_json("/api/rekordbox")
        ids = track_ids(get_json("/api/tracks?role=library&limit=40"))
        fetch_many([f"/api/tracks/{i}/art" for i in ids[:24]])
        for i in ids[:3]:
            get_json(f"/api/tracks/{i}/detail")
            stream_ranges(i)

    def retag(self):
        if self.label is None:
            self.label_serial += 1
            self.label = f"crate{self.label_serial}"
            request("POST", "/api/taxonomy/labels", {"tag": self.label, "name": "Crate"})
            return
        self.label_serial += 1
        new = f"crate{self.label_serial}"
        status, payload = request("PATCH", f"/api/taxonomy/labels/{self.label}", {"tag": new})
        if status == 200:
            self.label = new
            count("retags")
            job = (json.loads(payload) or {}).get("job") if payload else None
            if isinstance(job, dict) and job.get("id"):
                for _ in range(600):
                    j = get_json(f"/api/jobs/{job['id']}")
                    if not j or j.get("status") != "running":
                        break
                    time.sleep(0.1)

    def period(self):
        """One period's visits, spread evenly over PERIOD_SECONDS."""
        deadline = time.monotonic() + PERIOD_SECONDS
        for step in range(VISITS):
            if self.visits % 80 == 0:
                self.retag()
            releases = self.inbox_tracks()
            if releases:
                ids = self.visit_release(RANDOM.choice(releases[:30]))
                roll = RANDOM.random()
                if ids and roll < 0.75:
                    self.keep(ids[: RANDOM.randint(1, 3)])
                    if RANDOM.random() < 0.17:
                        self.undo_last()
                elif ids and roll < 0.85:
                    self.discard(ids[:1])
            else:
                count("empty inbox")
            if self.visits % 4 != 3:
                self.edit()
            if self.visits % 10 == 0:
                self.library_views()
            if self.visits % 25 == 0:
                self.delete_one()
            self.visits += 1
            # Keep to the period's pace.
            left = deadline - time.monotonic()
            if left > 0:
                time.sleep(left / (VISITS - step))


def main():
    stop = threading.Event()
    reader = threading.Thread(target=events_reader, args=(stop,), daemon=True)
    reader.start()
    day = Day()
    report("start")
    for index in range(PERIODS):
        day.period()
        report(f"period {index + 1}")
    stop.set()
    # Idle for a while: what a quiet server gives back.
    time.sleep(min(PERIOD_SECONDS, 30))
    report("idle after")
    print("load: " + ", ".join(f"{k} {v}" for k, v in counts.items()), flush=True)


if __name__ == "__main__":
    main()
