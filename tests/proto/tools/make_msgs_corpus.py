#!/usr/bin/python3
"""Writes the seed corpora of the message fuzz targets (control_message, viewer_message, datagram,
video_shard, parent_token) into fuzz/proto/corpus/. Run from the repository root with Debian's python3
(python3-nacl makes the keys and signatures)."""
import os
import struct

from nacl.signing import SigningKey

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "fuzz", "proto", "corpus")


def key(n):
    return SigningKey(bytes([n]) * 32)


def pub(n):
    return bytes(key(n).verify_key)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def envelope(version, kind, seq, stream=b"\0" * 8):
    return struct.pack(">BBI", version, kind, seq) + stream


STREAM = bytes(range(1, 9))


def token(streamer=1, parent=2, child=3, expires=10**9):
    body = pub(streamer) + STREAM + pub(parent) + pub(child) + struct.pack(">Q", expires)
    return body + key(streamer).sign(b"quillmere/parent/1\0" + body).signature


def short(text):
    return bytes([len(text)]) + text


# Streamer-to-viewer records: envelope, body, a 64-byte signature.
sig = b"\x5a" * 64
admit = pub(3) + bytes([1, 0x64, 0x28]) + struct.pack(">HHBBH", 1920, 1080, 60, 1, 3)
assign = (token() + short(b"Parent") + short(b"https://relay.example.org/") + b"\x02" +
          b"\x04\x0b\x00\x00\x01\x13\x88" + b"\x06" + b"\x2a" + b"\0" * 14 + b"\x01\x11\x51")
expect = pub(4) + struct.pack(">Q", 2**53) + short(b"Child")
control = {
    "admit": (1, admit), "notice2": (2, b""), "denied": (3, b"\x04"), "flag4": (4, b"\x01"),
    "ended": (5, b"\x02"), "update": (6, b"\x02\x00\x01\x00\x04\x01\x2c"), "assign_parent": (7, assign),
    "expect_child": (8, expect), "child_notice": (9, pub(5) + b"\x01"),
}
for name, (kind, body) in control.items():
    write("control_message", name, envelope(2, kind, 1, STREAM) + body + sig)


# Viewer-to-streamer records.
def hello(version, flags, caps, name):
    body = bytes([version]) + struct.pack(">HHH", 1, 2, 3) + bytes(range(16)) + bytes([flags])
    if version == 2:
        body += struct.pack(">H", caps)
    if flags:
        body += b"\x7e" * 16
    return envelope(version, 65, 0) + body + short(name)


write("viewer_message", "hello_v2", hello(2, 1, 3, b"Viewer name"))
write("viewer_message", "hello_v1", hello(1, 0, 0, b"Old"))
write("viewer_message", "hello_v3", envelope(3, 65, 0) + b"\x03" + b"\0" * 22 + b"\0\0")
write("viewer_message", "notice_b", envelope(2, 66, 1, STREAM))
write("viewer_message", "share", envelope(2, 68, 2, STREAM) + b"\x01" + short(b"https://relay.example.org"))
write("viewer_message", "parent_failed", envelope(2, 69, 3, STREAM) + pub(2) + b"\x03\x09")
write("viewer_message", "child_report", envelope(2, 70, 4, STREAM) + struct.pack(">HIHHHH", 600, 1000, 5, 1, 2, 3))

# Datagrams.
write("datagram", "audio", b"\x01" + struct.pack(">IQH", 7, 20000, 3) + b"abc" + b"de" + sig)
entry = struct.pack(">IQQQI", 1, 5, 10, 11, 1000)
write("datagram", "feedback", b"\x02" + struct.pack(">IIHH", 100000, 9, 2, 2) + entry + entry)
write("datagram", "ping", b"\x03" + struct.pack(">IQ", 1, 2**53))
write("datagram", "pong", b"\x04" + struct.pack(">IQQQ", 1, 2, 3, 3))
write("datagram", "block_request", b"\x06" + struct.pack(">IBB", 9, 3, 217))


# Video shards: frame_id, block, blocks, k, m, index, frame_len, shard_len.
def shard(block, blocks, k, m, index, frame_len, shard_len, payload):
    return struct.pack(">BIBBBBBIH", 5, 1, block, blocks, k, m, index, frame_len, shard_len) + b"\x33" * payload


write("video_shard", "smallest", shard(0, 1, 1, 1, 0, 93, 94, 93))
write("video_shard", "two_shards_last", shard(0, 1, 2, 2, 1, 1085, 544, 541))
write("video_shard", "parity", shard(0, 1, 2, 2, 3, 1085, 544, 544))
write("video_shard", "two_blocks", shard(1, 2, 111, 20, 110, 240000, 1082, 240000 - 221 * 1082))

# Parent tokens.
write("parent_token", "signed", token())
write("parent_token", "same_keys", token(1, 2, 2))
