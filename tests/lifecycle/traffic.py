#!/usr/bin/env python3
"""Keeps queries running on every guest socket and counts the failed ones.

    traffic.py STATE_DIR
    traffic.py --ask PATH [METHOD]    one query (hibernation or hostversion):
                                      prints the reply's data, or the error
                                      and exits 1

STATE_DIR/targets names the sockets to ask, one "GUEST PATH" a line; it is
read again whenever it changes, and a guest taken out of it is left alone
once its query in flight is done. STATE_DIR/counts is rewritten every 50 ms:
one "GUEST ANSWERED FAILED LAST_START" line per guest ever asked, where
LAST_START is the CLOCK_MONOTONIC time (seconds) at which the last query
that was answered began, and a closing "active GUEST..." line of the guests
being asked now. A query fails when it cannot connect, when its exchange
breaks off or when the reply is not a success; it waits for an answer as
long as a guest in the socket's backlog would (QUERY_TIMEOUT). Ends when
STATE_DIR/stop appears, or after MAX_SECONDS in any case.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

QUERY_TIMEOUT = 60.0
PAUSE = 0.005
MAX_SECONDS = 1800
# Answered by any configuration: the hibernation flag needs nothing set.
REQUESTS = {
    "hibernation": b'{"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"}\0',
    "hostversion": b'{"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"}\0',
}


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def ask(path, method="hibernation"):
    """The reply's data of one query on the socket at `path`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(QUERY_TIMEOUT)
        conn.connect(path)
        request = REQUESTS[method]
        conn.sendall(struct.pack("=I", len(request)) + request)
        (size,) = struct.unpack("=I", read_exactly(conn, 4))
        reply = json.loads(read_exactly(conn, size).rstrip(b"\0"))
        if reply.get("success") is not True:
            raise ValueError("reply %r" % reply)
        return reply.get("data", {})


class Guest:
    def __init__(self, name):
        self.name = name
        self.answered = 0
        self.failed = 0
        self.last_start = 0.0
        self.last_error = ""
        self.path = None
        self.thread = None


def run_guest(guest, stop):
    while not stop.is_set() and guest.path is not None:
        started = time.monotonic()
        try:
            ask(guest.path)
            guest.answered += 1
            guest.last_start = started
        except (OSError, ValueError) as error:
            guest.failed += 1
            guest.last_error = str(error)
        time.sleep(PAUSE)


def read_targets(path):
    targets = {}
    try:
        with open(path) as file:
            for line in file:
                words = line.split()
                if len(words) == 2:
                    targets[words[0]] = words[1]
    except FileNotFoundError:
        pass
    return targets


def write_counts(path, guests):
    lines = ["%s %d %d %.6f %s" % (g.name, g.answered, g.failed, g.last_start, json.dumps(g.last_error))
             for g in guests.values()]
    active = [g.name for g in guests.values() if g.thread is not None and g.thread.is_alive()]
    lines.append("active " + " ".join(active))
    with open(path + ".new", "w") as file:
        file.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)


def ask_once(path, method):
    try:
        print(json.dumps(ask(path, method), sort_keys=True))
    except (OSError, ValueError) as error:
        print(error)
        sys.exit(1)


def main():
    if sys.argv[1] == "--ask":
        ask_once(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "hibernation")
        return
    state = sys.argv[1]
    stop = threading.Event()
    guests = {}
    deadline = time.monotonic() + MAX_SECONDS
    while not os.path.exists(os.path.join(state, "stop")) and time.monotonic() < deadline:
        targets = read_targets(os.path.join(state, "targets"))
        for name, guest in guests.items():
            if name not in targets:
                guest.path = None
        for name, path in targets.items():
            guest = guests.setdefault(name, Guest(name))
            guest.path = path
            if guest.thread is None or not guest.thread.is_alive():
                guest.thread = threading.Thread(target=run_guest, args=(guest, stop), daemon=True)
                guest.thread.start()
        write_counts(os.path.join(state, "counts"), guests)
        time.sleep(0.05)
    stop.set()
    for guest in guests.values():
        guest.path = None
        if guest.thread is not None:
            guest.thread.join(QUERY_TIMEOUT)
    write_counts(os.path.join(state, "counts"), guests)


if __name__ == "__main__":
    main()
