#!/usr/bin/env python3
"""Writes vectors.txt: AEAD_AES_SIV_CMAC_256 as NTS uses it (one string of
associated data, then the nonce), made by python3-cryptography's AESSIV,
after checking that AESSIV reproduces RFC 5297 appendix A.1 and A.2. The
TLS module's seal and open are checked against the file (tests/unit).

    tests/siv/make_vectors.py          rewrites tests/siv/vectors.txt
    tests/siv/make_vectors.py --check  fails unless the file is what it writes
"""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESSIV

HERE = os.path.dirname(os.path.abspath(__file__))
FILE = os.path.join(HERE, "vectors.txt")

# RFC 5297, appendix A.1 (deterministic, no nonce) and A.2 (two strings of
# associated data and a nonce).
A1 = dict(key="fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
          ad=["101112131415161718191a1b1c1d1e1f2021222324252627"],
          plain="112233445566778899aabbccddee",
          out="85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c")
A2 = dict(key="7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f",
          ad=["00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100",
              "102030405060708090a0",
              "09f911029d74e35bd84156c5635688c0"],
          plain="7468697320697320736f6d6520706c61696e7465787420746f20656e6372797074"
                "207573696e67205349562d414553",
          out="7bdb6e3b432667eb06f4d14bff2fbd0f"
              "cb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3f748ba8af829"
              "ea64ad544a272e9c485b62a3fd5c0d")


def check_rfc():
    for name, v in (("A.1", A1), ("A.2", A2)):
        out = AESSIV(bytes.fromhex(v["key"])).encrypt(bytes.fromhex(v["plain"]),
                                                      [bytes.fromhex(a) for a in v["ad"]])
        if out.hex() != v["out"]:
            raise SystemExit(f"AESSIV does not reproduce RFC 5297 {name}")


def nts_shaped_ad(cookie_len, placeholders):
    """The bytes before an Authenticator: header, Unique Identifier, cookie,
    placeholders, as an NTS request carries them."""
    header = bytes([0x23]) + bytes(39) + struct.pack(">Q", 0xE8F6A1B2_40000000)
    uid = struct.pack(">HH", 0x0104, 36) + bytes(range(32))
    cookie = struct.pack(">HH", 0x0204, 4 + cookie_len) + bytes((7 * i) & 0xFF
                                                                for i in range(cookie_len))
    placeholder = struct.pack(">HH", 0x0304, 4 + cookie_len) + bytes(cookie_len)
    return header + uid + cookie + placeholder * placeholders


def vectors():
    """(key, ad, nonce, plain, sealed) in hex, deterministic."""
    rows = []
    cases = [(0, nts_shaped_ad(100, 0), 1), (1, nts_shaped_ad(100, 7), 15),
             (2, nts_shaped_ad(104, 2), 16), (3, nts_shaped_ad(1024, 0), 17),
             (4, bytes(48), 104 * 2 + 8), (5, b"\x24" + bytes(47), 1040)]
    for i, ad, plain_len in cases:
        key = bytes((i * 31 + k) & 0xFF for k in range(32))
        nonce = bytes((i * 17 + 3 * k + 1) & 0xFF for k in range(16))
        plain = bytes((i + 5 * k) & 0xFF for k in range(plain_len))
        sealed = AESSIV(key).encrypt(plain, [ad, nonce])
        rows.append(" ".join(x.hex() for x in (key, ad, nonce, plain, sealed)))
    return "# key ad nonce plain sealed (tag then ciphertext), hex; made by make_vectors.py\n" + \
        "\n".join(rows) + "\n"


def main():
    check_rfc()
    text = vectors()
    if "--check" in sys.argv:
        with open(FILE) as f:
            if f.read() != text:
                raise SystemExit("tests/siv/vectors.txt is not what make_vectors.py writes")
        print("RFC 5297 A.1 and A.2 reproduced; vectors.txt up to date")
        return
    with open(FILE, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
