#!/usr/bin/env python3
"""Writes the starting inputs of the fuzz corpus: valid and boundary datagrams
(behind the 8-byte stamp of the request they may answer) and TZif files."""
import os
import struct
import sys

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
FRAC = 1 << 32
T1 = int(3208988800.25 * FRAC)


def reply(size=48, b0=0x24, originate=T1, hold=0, reference=None, dispersion=0):
    t2 = T1 + FRAC
    ref = t2 - 10 * FRAC if reference is None else reference
    p = struct.pack(">BBbbIIIQQQQ", b0, 2, 4, -20, 0, dispersion, 0, ref, originate, t2, t2 + hold)
    return (p + bytes(max(0, size - 48)))[:size]


stamp = struct.pack(">Q", T1)
replies = {
    "valid": stamp + reply(),
    "valid-68": stamp + reply(68),
    "size-47": stamp + reply(47),
    "size-69": stamp + reply(69),
    "size-0": stamp,
    "size-1": stamp + b"\x24",
    "all-ff": stamp + b"\xff" * 48,
    "all-zero": stamp + bytes(48),
    "version-0": stamp + reply(b0=0x04),
    "mode-3": stamp + reply(b0=0x23),
    "forged-originate": stamp + reply(originate=T1 - 1),
    "hold-3600": stamp + reply(hold=3600 * FRAC),
    "dispersion-max": stamp + reply(dispersion=0xFFFFFFFF),
    "originate-zero": stamp + reply(originate=0),
    "stamp-ff": b"\xff" * 8 + reply(originate=(1 << 64) - 1),
}


def tzif(leaps, count=None, t=1, y=1, a=4, body=True):
    n = len(leaps) if count is None else count
    head = b"TZif2" + bytes(15) + struct.pack(">6I", 0, 0, n, t, y, a)
    mid = bytes(5 * t + 6 * y + a) if body else b""
    return head + mid + b"".join(struct.pack(">Ii", x, i + 1) for i, x in enumerate(leaps))


leaps = [78796800 + i * 15778801 for i in range(27)]
tzifs = {
    "valid-27": tzif(leaps),
    "valid-20": tzif(leaps[:20]),
    "count-19": tzif(leaps[:19]),
    "count-60001": tzif(leaps, 60001),
    "count-top-bit": tzif(leaps, 0x8000001B),
    "first-78796801": tzif([78796801] + leaps[1:]),
    "records-short": tzif(leaps)[:-1],
    "header-43": tzif(leaps)[:43],
    "skip-wraps": tzif(leaps, t=0x33333334, y=0, a=0, body=False),
    "skip-huge": tzif(leaps, t=0xFFFFFFFF, y=0xFFFFFFFF, a=0xFFFFFFFF, body=False),
    "empty": b"",
}

for kind, files in (("reply", replies), ("tzif", tzifs)):
    os.makedirs(os.path.join(here, kind), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(here, kind, "seed-" + name), "wb") as f:
            f.write(data)
print("seeds written", file=sys.stderr)
