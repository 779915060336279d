#!/usr/bin/env python3
"""A serial line at a real rate between two pseudo-terminals, for the bench.

A pseudo-terminal carries bytes at once whatever rate it is set to, so a figure taken on one says
nothing of the time the bytes take on a real line. This relay makes a new pseudo-terminal for the master
and joins it to a tty (the simulator's link): every byte, either way, is passed on 10 bit times after the
one before it on that side (8N1 at BAUD), never sooner than it came.

usage: paced_line.py BAUD TTY [--other HEX MS]
    prints the master's path on a line of its own, then relays until killed. --other puts another unit's
    frame (HEX, its checksum included) on the master's side every MS milliseconds, as a unit answering
    another master on the same bus: whole, between the frames the far side sends, never inside one.
"""
import os
import select
import sys
import time
import tty


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def main():
    byte_time = 10.0 / int(sys.argv[1])
    far = open_raw(sys.argv[2])
    other = None
    if len(sys.argv) == 6 and sys.argv[3] == "--other":
        other = (bytes.fromhex(sys.argv[4]), float(sys.argv[5]) / 1000)
    next_other = time.monotonic()
    # The far side writes a frame at once; bytes from it within this time of the last are the same frame.
    far_quiet = 0.002
    far_last = 0.0
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    print(os.ttyname(slave), flush=True)

    # Per direction: bytes waiting to be passed on, and when the line is free for the next one.
    ends = {master: far, far: master}
    waiting = {master: bytearray(), far: bytearray()}
    free_at = {master: 0.0, far: 0.0}
    while True:
        now = time.monotonic()
        timeout = None
        for source, queue in waiting.items():
            if queue:
                due = max(free_at[source] + byte_time - now, 0.0)
                timeout = due if timeout is None else min(timeout, due)
        if other is not None:
            due = max(next_other - now, 0.0)
            timeout = due if timeout is None else min(timeout, due)
        readable, _, _ = select.select([master, far], [], [], timeout)
        for source in readable:
            try:
                data = os.read(source, 4096)
            except (BlockingIOError, OSError):
                data = b""
            if data:
                if not waiting[source]:
                    free_at[source] = max(free_at[source], time.monotonic())
                waiting[source] += data
                if source == far:
                    far_last = time.monotonic()
        now = time.monotonic()
        if other is not None and now >= next_other and now - far_last >= far_quiet:
            if not waiting[far]:
                free_at[far] = max(free_at[far], now)
            waiting[far] += other[0]
            next_other += other[1]
        for source, queue in waiting.items():
            # Every byte whose slot on the line has passed goes out now.
            while queue and free_at[source] + byte_time <= now:
                free_at[source] += byte_time
                try:
                    os.write(ends[source], bytes(queue[:1]))
                except OSError:
                    pass
                del queue[:1]


if __name__ == "__main__":
    main()
