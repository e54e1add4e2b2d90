#!/usr/bin/python3
"""Checks Ed25519 signatures made by our encoders with an implementation that shares no code with them.

Each input line is: <expect ok|bad> <what> <public key hex> <fields...>, where <what> is
  control <recipient hex> <hello nonce hex> <record hex>   record = envelope, body, 64-byte signature
  parent  <token hex>                                       the 176-byte parent token
  audio   <stream id hex> <datagram hex>                    the audio datagram, signature last
The signed message is rebuilt here from the raw bytes. Prints one line per disagreement and a summary;
exits 1 when any verdict differs from the expectation.
"""
import sys

from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

CONTROL_LABEL = b"umwobixib/rssxbqy/5\0"
PARENT_LABEL = b"quillmere/parent/1\0"
AUDIO_LABEL = b"quillmere/audio/1\0"


def signed_message(what, key, fields):
    if what == "control":
        recipient, nonce, record = (bytes.fromhex(f) for f in fields)
        assert len(recipient) == 32 and len(nonce) == 16
        return CONTROL_LABEL + recipient + nonce + record[:-64], record[-64:]
    if what == "parent":
        (token,) = (bytes.fromhex(f) for f in fields)
        assert len(token) == 176
        # The token must name the key that signed it as its streamer.
        if token[:32] != key:
            raise BadSignatureError("token names another streamer")
        return PARENT_LABEL + token[:112], token[112:]
    if what == "audio":
        stream_id, datagram = (bytes.fromhex(f) for f in fields)
        assert len(stream_id) == 8 and datagram[0] == 1
        return AUDIO_LABEL + stream_id + datagram[:-64], datagram[-64:]
    raise ValueError("unknown vector kind " + what)


def main(path):
    checked = disagreements = 0
    with open(path, encoding="ascii") as vectors:
        for number, line in enumerate(vectors, 1):
            if not line.strip():
                continue
            expect, what, key_hex, *fields = line.split()
            key = bytes.fromhex(key_hex)
            try:
                message, signature = signed_message(what, key, fields)
                VerifyKey(key).verify(message, signature)
                verdict = "ok"
            except BadSignatureError:
                verdict = "bad"
            checked += 1
            if verdict != expect:
                disagreements += 1
                print(f"line {number}: {what} expected {expect}, independent verifier says {verdict}")
    print(f"{checked} checked, {disagreements} disagreements")
    return 1 if disagreements or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
