#!/usr/bin/env python3
"""Writes the starting inputs of the fuzz corpus: valid and boundary datagrams
(behind the 8-byte stamp of the request they may answer), TZif files, NTS
records and fields, and bodies of --nts-state files, made with the builders
of the end-to-end tests."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
import harness as h  # noqa: E402

corpus = os.path.join(here, "corpus")
FRAC = h.FRAC
T1 = h.fixed(3208988800.25)  # the fuzz entry's request, a quarter second before its clock
stamp = struct.pack(">Q", T1)
request = bytes(40) + stamp


def reply(**fields):
    """A reply to the request from a server one second ahead."""
    return h.ntp_reply(request, offset=FRAC, **fields)


replies = {
    "valid": stamp + reply(),
    "valid-68": stamp + reply(size=68),
    "size-47": stamp + reply(size=47),
    "size-69": stamp + reply(size=69),
    "size-0": stamp,
    "size-1": stamp + b"\x24",
    "all-ff": stamp + b"\xff" * 48,
    "all-zero": stamp + bytes(48),
    "version-0": stamp + reply(version=0),
    "mode-3": stamp + reply(mode=3),
    "forged-originate": stamp + reply(originate=T1 - 1),
    "hold-3600": stamp + reply(hold=3600 * FRAC),
    "dispersion-max": stamp + reply(dispersion=0xFFFFFFFF),
    "originate-zero": stamp + reply(originate=0),
    "stamp-ff": b"\xff" * 8 + reply(originate=(1 << 64) - 1),
}

leaps = h.leap_times(27)
tzifs = {
    "valid-27": h.tzif(leaps),
    "valid-20": h.tzif(leaps[:20]),
    "count-19": h.tzif(leaps[:19]),
    "count-60001": h.tzif(leaps, count=60001),
    "count-top-bit": h.tzif(leaps, count=0x8000001B),
    "first-78796801": h.tzif([78796801] + leaps[1:]),
    "records-short": h.tzif(leaps, version=b"\0")[:-1],
    "header-43": h.tzif(leaps, cut=43),
    "skip-wraps": h.tzif(leaps, transitions=0x33333334, types=0, chars=0, body=b""),
    "skip-huge": h.tzif(leaps, transitions=0xFFFFFFFF, types=0xFFFFFFFF, chars=0xFFFFFFFF,
                        body=b""),
    "empty": b"",
}


def ke(critical, kind, body=b""):
    return struct.pack(">HH", (0x8000 if critical else 0) | kind, len(body)) + body


NEXT, AEAD, END = ke(True, 1, b"\0\0"), ke(False, 4, b"\0\x0f"), ke(True, 0)
COOKIE = ke(False, 5, b"c" * 100)
nts_kes = {
    "valid": NEXT + AEAD + COOKIE * 8 + END,
    "valid-server-port": COOKIE + ke(True, 6, b"ntp.example") + ke(True, 7, b"\x01\x7b") + AEAD + NEXT + END,
    "error": ke(True, 2, b"\0\1") + END,
    "warning": NEXT + AEAD + COOKIE + ke(True, 3, b"\0\0") + END,
    "unknown-critical": NEXT + AEAD + COOKIE + ke(True, 0x1234) + END,
    "cookie-1025": NEXT + AEAD + ke(False, 5, b"c" * 1025) + END,
    "short": NEXT[:3],
    "no-end": NEXT + AEAD + COOKIE,
}


def ef(kind, value):
    value += bytes(-len(value) % 4)
    return struct.pack(">HH", kind, 4 + len(value)) + value


def auth(nonce, sealed):
    return ef(0x0404, struct.pack(">HH", len(nonce), len(sealed)) + nonce + bytes(-len(nonce) % 4)
              + sealed)


HEAD = bytes([0x24]) + bytes(47)
UID = ef(0x0104, b"u" * 32)
nts_replies = {
    "valid": HEAD + UID + auth(b"n" * 16, b"t" * 16 + ef(0x0204, b"c" * 100)),
    "empty-nonce": HEAD + UID + auth(b"", b"t" * 16),
    "short-nonce": HEAD + UID + auth(b"n" * 4, b"t" * 16),
    "no-auth": HEAD + UID,
    "field-past-end": HEAD + UID[:20],
    "auth-lengths-past-field": HEAD + UID + ef(0x0404, struct.pack(">HH", 200, 200)),
    "cookies-plain": ef(0x0204, b"c" * 100) + ef(0x0204, b"d" * 8),
}


def state_body(key=b"own.test", family=6, certs=((1, 2), (3, 4)), server_certs=1,
               cookies=(b"c" * 100, b"d" * 1024), version=2, records=(0, b"\0" * 4, 0)):
    """The body of a --nts-state file (its checksum is added by the fuzz
    entry): its length (not in version 1), key, anchors' digest and mark,
    time (microseconds; version 1: seconds), keys, the NTP address, the path's dates, the records of a
    refusal and a RATE (not in version 1), the cookies."""
    out = b"HORALNTS" + bytes([version]) + struct.pack(">H", len(key)) + key + b"a" * 32
    ke_time = 1798156800 if version == 1 else 1798156800 * 1000000
    out += struct.pack(">5Q", 1, 2, 3, 4, 5) + struct.pack(">Q", ke_time)
    address = bytes(15) + b"\x01" if family == 6 else b"\x7f\0\0\x01" + bytes(12)
    out += b"k" * 64 + bytes([family]) + address + struct.pack(">HQ", 123, 0)
    out += bytes([len(certs), server_certs])
    out += b"".join(struct.pack(">QQ", *dates) for dates in certs)
    if version != 1:
        out += struct.pack(">Q", records[0]) + records[1] + struct.pack(">Q", records[2])
    out += bytes([len(cookies)]) + b"".join(struct.pack(">H", len(c)) + c for c in cookies)
    if version != 1:  # the length of the whole entry, its checksum included
        out = out[:9] + struct.pack(">H", len(out) + 2 + 8) + out[9:]
    return out


nts_states = {
    "valid": state_body(),
    "version-1": state_body(version=1),
    "records": state_body(records=(1798156800 * 1000000, b"DENY", 1798156700 * 1000000)),
    "ipv4-no-path": state_body(family=4, certs=(), server_certs=0),
    "no-cookie": state_body(cookies=()),
    "cookie-1025": state_body(cookies=(b"e" * 1025,)),
    "nine-cookies": state_body(cookies=(b"f" * 10,) * 9),
    "server-certs-beyond": state_body(server_certs=3),
    "family-5": state_body(family=5),
}

if __name__ == "__main__":
    for kind, files in (("reply", replies), ("tzif", tzifs), ("nts_ke", nts_kes),
                        ("nts_reply", nts_replies), ("nts_state", nts_states)):
        os.makedirs(os.path.join(corpus, kind), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(corpus, kind, "seed-" + name), "wb") as f:
                f.write(data)
    print("seeds written", file=sys.stderr)
