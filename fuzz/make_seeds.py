#!/usr/bin/env python3
"""Writes the seed corpora of h264_repack and text_conversion (fuzz/corpus/<name>/).

The H.264 seeds come from a short real stream, made with
  ffmpeg -f lavfi -i testsrc2=size=64x64:rate=5 -frames:v 3 -c:v libx264 \
         -bsf:v filter_units=remove_types=6 -f h264 x.h264
and are split into access units, stored as received (start codes) and as length-prefixed
samples (4-byte big-endian lengths, parameter sets handed over separately).
Usage: make_seeds.py x.h264 [corpus_dir]"""
import os
import re
import struct
import sys


def nal_units(stream):
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", stream)]
    units = []
    for i, s in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(stream)
        body = stream[s + 3:end]
        if i + 1 < len(starts) and body.endswith(b"\x00"):
            body = body[:-1]  # the leading zero of a following 4-byte start code
        sc = b"\x00\x00\x00\x01" if s > 0 and stream[s - 1] == 0 else b"\x00\x00\x01"
        units.append((sc, body))
    return units


def access_units(units):
    aus, cur, seen_vcl = [], [], False
    for sc, body in units:
        vcl = (body[0] & 0x1F) in (1, 5)
        if cur and (seen_vcl and (vcl or (body[0] & 0x1F) in (7, 8, 9))):
            aus.append(cur)
            cur, seen_vcl = [], False
        cur.append((sc, body))
        seen_vcl = seen_vcl or vcl
    if cur:
        aus.append(cur)
    return aus


def packet_op(payload, key):
    return bytes([0x00 | (1 if key else 0)]) + (bytes([0x01]) if key else b"") + \
        struct.pack("<H", len(payload)) + payload


def sets_op(first, second, first_null=False, second_null=False, first_len=None, second_len=None):
    fl = len(first) if first_len is None else first_len
    sl = len(second) if second_len is None else second_len
    op = 0x80 | (1 if first_null else 0) | (2 if second_null else 0)
    out = bytes([op]) + struct.pack("<hh", fl, sl)
    if 1 <= fl <= 255:
        out += first[:fl].ljust(fl, b"\x00")
    else:
        out += b"\x00"
    if 1 <= sl <= 255:
        out += second[:sl].ljust(sl, b"\x00")
    else:
        out += b"\x00"
    return out


def write(directory, name, data):
    assert len(data) < 4096, (name, len(data))
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def h264_seeds(stream, out):
    os.makedirs(out, exist_ok=True)
    aus = access_units(nal_units(stream))
    sps = next(b for au in aus for _, b in au if (b[0] & 0x1F) == 7)
    pps = next(b for au in aus for _, b in au if (b[0] & 0x1F) == 8)
    annexb = [b"".join(sc + b for sc, b in au) for au in aus]
    keys = [any((b[0] & 0x1F) == 5 for _, b in au) for au in aus]
    # Samples as a length-prefixed source holds them: no parameter sets inside.
    samples = [b"".join(struct.pack(">I", len(b)) + b for _, b in au if (b[0] & 0x1F) not in (7, 8))
               for au in aus]
    enabled, disabled_avi = b"\x00", b"\x03"
    # The host hands over (PPS, SPS); the repacker puts the second, SPS, first.
    sets = sets_op(pps, sps)
    write(out, "start_code_stream", enabled + sets + b"".join(
        packet_op(p, k) for p, k in zip(annexb, keys)))
    write(out, "length_prefixed_stream", enabled + sets + b"".join(
        packet_op(p, k) for p, k in zip(samples, keys)))
    write(out, "disabled_avi_length_prefixed", disabled_avi + sets + b"".join(
        packet_op(p, k) for p, k in zip(samples, keys)))
    write(out, "start_code_then_length_prefixed", enabled + packet_op(annexb[0], True) +
          packet_op(samples[1], False) + packet_op(annexb[2], False))
    write(out, "sets_replaced_and_skipped", enabled + sets + packet_op(annexb[0], True) +
          sets_op(pps, sps, second_len=300) + packet_op(annexb[1], True) +
          sets_op(pps, sps, first_null=True, second_null=True) + packet_op(annexb[2], True))
    # Malformed and short packets on a marked stream.
    malformed = [b"\x00\x00", b"\x00\x00\x01",
                 b"\x00\x00\x00\x02\xAA\xBB\x00\x00\x00\x09\xCC\xDD",
                 b"\xFF\xFF\xFF\xFC\x11\x22\x33\x44",
                 b"\x00\x00\x00\x02\xAA\xBB\xFF\xFF\xFF\xFA\x00\x00\x00\x01",
                 b"\x00\x00\x00\x00\x00\x00\x00\x02\xAA\xBB", b""]
    write(out, "short_and_malformed", enabled + sets + b"".join(
        packet_op(p, i % 2 == 0) for i, p in enumerate(malformed)))


def text_seeds(out):
    os.makedirs(out, exist_ok=True)
    def utf32(s):
        return b"".join(struct.pack("<I", ord(c)) for c in s)
    write(out, "fourcc_avi", b"\x88AVI \x00")
    write(out, "utf8_path", b"\xff" + "/tmp/Vidéo €uro 😀.avi".encode("utf-8"))
    write(out, "utf8_illegal", b"\x88" + b"\xC0\x80\xE0\x9F\xBF\xF4\x90\x80\x80\x80\xF5\xED\xA0\x80"
          b"\xF8\x88\x80\x80\x80a\xE2\x82")
    write(out, "utf8_small_target", b"\x02abc\xE2\x82\xAC")
    write(out, "utf32_path", b"\x80" + utf32("/tmp/é€😀.avi") + struct.pack("<II", 0xD800, 0x110000))
    write(out, "utf32_past_limit", b"\x80" + utf32("€" * 700))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "corpus")
    with open(sys.argv[1], "rb") as f:
        h264_seeds(f.read(), os.path.join(corpus, "h264_repack"))
    text_seeds(os.path.join(corpus, "text_conversion"))


if __name__ == "__main__":
    main()
