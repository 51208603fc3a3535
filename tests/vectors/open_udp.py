#!/usr/bin/env python3
"""Opens what our UDP codecs produced, with python3-cryptography, so a test
can check that an independent implementation reads our bytes.

  open_udp.py MODE KEYHEX DATAHEX [MODE KEYHEX DATAHEX ...]

One output line per triple: for "seal" the plaintext in hex; for "frame"
client-id direction kind session-id payload-hex ("-" for an empty field);
"invalid" when authentication fails. Exits 3 when the module is missing.
"""
import sys

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(3)


def open_one(mode, key, data):
    try:
        if mode == "seal":
            return AESGCM(key).decrypt(data[:12], data[12:], None).hex()
        body = AESGCM(key).decrypt(data[41:53], data[53:], data[:53])
    except InvalidTag:
        return "invalid"
    if data[:4] != b"QVX7":
        return "invalid"
    sid = body[2:2 + body[1]].decode()
    payload = body[2 + body[1]:]
    return f"{data[4:40].decode()} {data[40]} {body[0]} {sid or '-'} {payload.hex() or '-'}"


def main():
    args = sys.argv[1:]
    for i in range(0, len(args) - 2, 3):
        print(open_one(args[i], bytes.fromhex(args[i + 1]), bytes.fromhex(args[i + 2])))


if __name__ == "__main__":
    main()
