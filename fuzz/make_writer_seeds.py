#!/usr/bin/env python3
"""Writes the seed corpora of audio_split, session and multistream (fuzz/corpus/<name>/).

The payloads are cut from short real streams:
  ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 -ac 2 -c:a ac3 -b:a 192k x.ac3
  ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.2 -ac 2 -c:a libmp3lame \
         -b:a 128k -write_xing 0 -id3v2_version 0 x.mp3
  ffmpeg -f lavfi -i testsrc2=size=64x64:rate=5 -frames:v 3 -c:v libx264 \
         -bsf:v filter_units=remove_types=6 -f h264 x.h264
AC-3 frames are found by their sync word and A/52 frame size, MP3 frames by their MPEG-1 Layer III
headers, H.264 access units as make_seeds.py finds them.
Usage: make_writer_seeds.py x.ac3 x.mp3 x.h264 [corpus_dir]"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_seeds import access_units, nal_units  # noqa: E402

# A/52 frame sizes in 16-bit words for frmsizecod 0..37 at 48 kHz.
AC3_WORDS_48K = [64, 64, 80, 80, 96, 96, 112, 112, 128, 128, 160, 160, 192, 192, 224, 224, 256,
                 256, 320, 320, 384, 384, 448, 448, 512, 512, 640, 640, 768, 768, 896, 896, 1024,
                 1024, 1152, 1152, 1280, 1280]
MP3_KBPS = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
MP3_RATES = [44100, 48000, 32000, 0]


def ac3_frames(data):
    frames, at = [], 0
    while at + 5 <= len(data) and data[at:at + 2] == b"\x0b\x77":
        assert data[at + 4] >> 6 == 0, "48 kHz stream expected"
        size = 2 * AC3_WORDS_48K[data[at + 4] & 0x3F]
        frames.append(data[at:at + size])
        at += size
    return frames


def mp3_frames(data):
    frames, at = [], 0
    while at + 4 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xFE) == 0xFA:
        kbps, rate = MP3_KBPS[data[at + 2] >> 4], MP3_RATES[(data[at + 2] >> 2) & 3]
        size = 144000 * kbps // rate + ((data[at + 2] >> 1) & 1)
        frames.append(data[at:at + size])
        at += size
    return frames


def u16(v):
    return struct.pack("<H", v)


def i16(v):
    return struct.pack("<h", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(directory, name, data):
    assert len(data) < 12288, (name, len(data))
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# audio_split: config, channels, rate code, bits, bitRate, [limit], [fail-after], packets.
def split_config(codec, channels, rate_code, bits, bitrate, video=False, limit=None, fail=None):
    b0 = codec | (0x08 if video else 0) | (0x10 if limit is not None else 0) | \
        (0x20 if fail is not None else 0)
    out = bytes([b0, channels & 0xFF, rate_code, bits & 0xFF]) + u32(bitrate)
    if limit is not None:
        out += u16(limit)
    if fail is not None:
        out += u32(fail)
    return out


def split_packet(payload, array_mode=0, n=None, size_codes=()):
    op = array_mode << 5
    out = bytes([op]) + u16(len(payload)) + payload
    if array_mode == 1 or array_mode >= 4:
        out += bytes([n])
    elif array_mode == 2:
        out += u32(n)
    return out + b"".join(u16(c) for c in size_codes)


def split_special(which):
    return bytes([0x04 | (which << 3)])


def split_video(length8, key=True):
    return bytes([0x03 | (0x04 if key else 0), length8]) + \
        bytes((i * 13) & 0xFF for i in range(length8 * 8))


def audio_split_seeds(ac3, mp3, out):
    a, m = ac3_frames(ac3), mp3_frames(mp3)
    write(out, "ac3_whole_frames", split_config(0, 2, 4, 16, 192000) +
          split_packet(a[0] + a[1]) + split_packet(a[2]) + split_packet(a[3] + a[4] + a[5]))
    write(out, "ac3_beside_video_cut_frames", split_config(0, 6, 4, 16, 192000, video=True) +
          split_video(4) + split_packet(a[0][:500]) + split_packet(a[0][500:] + a[1]) +
          split_video(3, key=False) + split_special(0) + split_special(1))
    write(out, "mp3_frame_sizes", split_config(1, 2, 3, 16, 128000) +
          split_packet(m[0] + m[1] + m[2], 4, 3, [len(m[0]), len(m[1]), len(m[2])]) +
          split_packet(m[3] + m[4], 1, 2, [len(m[3]), len(m[4])]))
    write(out, "mp3_sizes_past_packet", split_config(1, 2, 3, 16, 128000) +
          split_packet(m[0] + m[1], 4, 3, [len(m[0]), 0xFF05, len(m[1])]) +
          split_packet(m[2], 4, 2, [0xF001, 5]) +
          split_packet(m[3], 2, 0x7FFFFFFF, [len(m[3])]) +
          split_packet(m[4], 2, -3 & 0xFFFFFFFF) + split_packet(m[5], 0) +
          split_packet(m[6] + m[7], 4, 3, [0, 0xE000, 7]))
    adpcm = bytes((i * 37) & 0xFF for i in range(2048))
    write(out, "apcm_blocks", split_config(2, 2, 3, 4, 0) +
          split_packet(adpcm, 4, 2, [1024, 1024]) + split_packet(adpcm[:700], 3, 1, [0xE000]))
    write(out, "apcm_unsupported_layout", split_config(2, 6, 4, 4, 0) +
          split_packet(adpcm[:512], 3, 1, [512]))
    pcm = bytes((i * 11) & 0xFF for i in range(1920))
    write(out, "pcm_stereo_and_odd", split_config(3, 2, 4, 16, 1536000) + split_packet(pcm) +
          split_packet(pcm[:1001]))
    write(out, "pcm_below_one_byte", split_config(3, 1, 0, 4, 32000) + split_packet(pcm[:333]))
    write(out, "raw_and_other", split_config(4, 2, 4, 8, 0) + split_packet(pcm[:100]))
    write(out, "ac3_small_segments", split_config(0, 2, 4, 16, 192000, limit=100) +
          b"".join(split_packet(f) for f in a[:7]))
    write(out, "mp3_fault_after", split_config(1, 2, 3, 16, 128000, fail=9000) +
          b"".join(split_packet(f, 3, 1, [len(f)]) for f in m[:8]))


# session: container, flags, video codec, width, height, rate code, maxBitRate, audio codec,
# channels, rate, bits, audio bitRate; then calls. Sample rates go in units of 8 Hz (44100 Hz
# arrives as 44096). A call's kind is in its op's low three bits, its flags above them.
def session_config(container, flags, vcodec, width, height, rate, audio, channels, srate, bits):
    return bytes([container, flags, vcodec]) + i16(width) + i16(height) + bytes([rate]) + \
        u32(8000000) + bytes([audio, channels & 0xFF]) + u16(srate // 8) + \
        bytes([bits & 0xFF]) + u32(192000)


def session_more(audio, channels, srate, bits, bitrate, lang):
    return bytes([audio, channels & 0xFF]) + u16(srate // 8) + bytes([bits & 0xFF]) + \
        u32(bitrate) + bytes([lang])


def s_video(payload, key=True, alt=False):
    return bytes([0 | (8 if alt else 0) | (16 if key else 0)]) + u16(len(payload)) + payload


def s_audio(payload, sizes=None):
    if sizes is None:
        return bytes([1 | 8]) + u16(len(payload)) + payload + b"\x00"
    return bytes([1]) + u16(len(payload)) + payload + bytes([len(sizes)]) + \
        b"".join(u16(s) for s in sizes)


def s_sets(first, second):
    return bytes([2]) + i16(len(first)) + i16(len(second)) + first + second


def h264_parts(stream):
    aus = access_units(nal_units(stream))
    sps = next(b for au in aus for _, b in au if (b[0] & 0x1F) == 7)
    pps = next(b for au in aus for _, b in au if (b[0] & 0x1F) == 8)
    annexb = [b"".join(sc + b for sc, b in au) for au in aus]
    samples = [b"".join(struct.pack(">I", len(b)) + b for _, b in au if (b[0] & 0x1F) not in (7, 8))
               for au in aus]
    return sps, pps, annexb, samples


def session_seeds(ac3, mp3, h264, out):
    a, m = ac3_frames(ac3), mp3_frames(mp3)
    sps, pps, annexb, samples = h264_parts(h264)
    write(out, "gavi_havc_length_prefixed_ac3", session_config(1, 0, 1, 64, 64, 0, 0, 2, 48000, 16) +
          s_sets(pps, sps) + s_video(samples[0]) + s_audio(a[0] + a[1]) +
          s_video(samples[1], key=False, alt=True) + s_audio(a[2]) + s_video(samples[2], False))
    write(out, "gavi_havc_start_codes", session_config(1, 2, 1, 64, 64, 1, 0, 2, 48000, 16) +
          s_sets(pps, sps) + b"".join(s_video(p, i == 0) for i, p in enumerate(annexb)))
    write(out, "avi_xvid_mp3", session_config(0, 0, 0, 320, 240, 0, 1, 2, 44100, 16) +
          s_video(bytes(range(200)), True) +
          s_audio(m[0] + m[1] + m[2], [len(m[0]), len(m[1]), len(m[2])]) +
          s_video(bytes(range(77)), False) + bytes([3]) + bytes([4]) + u32(5) + bytes([5]))
    write(out, "divx_pcm_odd_frames", session_config(2, 0, 5, 720, 576, 1, 3, 1, 8000, 8) +
          s_video(bytes(1001), True, alt=True) + s_audio(bytes(range(255)) * 3 + b"\x01"))
    write(out, "avi_565_bad_rates", session_config(0, 2, 3, 720, 576, 4, 0, 2, 48000, 16) +
          s_video(bytes(200), True) + s_video(b"", False))
    write(out, "avi_audio_only_apcm", session_config(0, 1, 0, 0, 0, 2, 2, 2, 8000, 4) +
          s_audio(bytes(1024), [512, 512]) + s_video(bytes(10)))
    # Two and three audio streams (flags bits 2-3: the streams behind the first), packets into
    # each by op bits 4 and up.
    pcm = bytes((i * 11) & 0xFF for i in range(1920))
    write(out, "gavi_havc_ac3_mp3_pcm_streams",
          session_config(1, 2 << 2, 1, 64, 64, 0, 0, 2, 48000, 16) +
          session_more(1, 2, 32000, 16, 128000, 3) + session_more(3, 2, 48000, 16, 0, 0) +
          s_sets(pps, sps) + s_video(samples[0]) + s_audio(a[0]) +
          bytes([1 | 16]) + u16(len(m[0])) + m[0] + bytes([1]) + u16(len(m[0])) +
          bytes([1 | 8 | 32]) + u16(1001) + pcm[:1001] + b"\x00" +
          s_video(samples[1], key=False) + s_audio(a[1]) + bytes([1 | 8 | 32]) + u16(960) +
          pcm[:960] + b"\x00")
    write(out, "avi_audio_only_pcm_mp3_streams",
          session_config(0, 1 | 1 << 2, 0, 0, 0, 0, 3, 1, 8000, 8) +
          session_more(1, 1, 24000, 16, 64000, 2) + s_audio(pcm[:800]) +
          bytes([1 | 16]) + u16(len(m[1])) + m[1] + bytes([1]) + u16(len(m[1])) +
          s_audio(pcm[:333]))
    write(out, "unknown_container", bytes([3]) + b"AVIX" + session_config(0, 0, 0, 1, 1, 0, 0, 2,
                                                                          48000, 16)[1:])


# multistream: calls.
def m_declare(stype, out_index, vcodec=0, acodec=0, flags=0, channels=2, rate=1, bits=16, lang=0):
    return bytes([0, stype, 1, 0, out_index, vcodec, acodec, flags, channels, rate, bits, lang])


def m_init(container, path=0):
    return bytes([1, container, path]) + u32(0) + u32(7)


def m_frame(out_index, payload, sizes=(), key=True):
    return bytes([2 | (8 if key else 0), out_index]) + u16(len(payload)) + payload + \
        bytes([len(sizes)]) + b"".join(u16(s) for s in sizes)


def m_extra(out_index, mode, payload, l1=0, l2=0):
    out = bytes([3, out_index, mode]) + u16(len(payload)) + payload
    if mode == 2:
        out += u32(l1) + u32(l2)
    if mode == 0:
        out += b"\x10"
    return out


def multistream_seeds(ac3, mp3, h264, out):
    a, m = ac3_frames(ac3), mp3_frames(mp3)
    sps, pps, annexb, samples = h264_parts(h264)
    blob = struct.pack("<I", len(sps)) + sps + struct.pack("<I", len(pps)) + pps
    write(out, "gavi_h264_ac3_subpic", bytes([1]) +
          m_declare(2, 0, vcodec=1, flags=6) + m_declare(3, 1, acodec=0, flags=5) +
          m_declare(5, 2, flags=3, lang=3) + m_init(1) + m_extra(0, 1, blob) +
          m_extra(1, 1, blob) + m_frame(0, samples[0]) + m_frame(1, a[0] + a[1]) +
          m_frame(0, samples[1], key=False) + m_frame(2, b"sub") + m_frame(3, b"none") +
          m_init(1) + bytes([4]))
    write(out, "avi_mp3_repeated_indices", bytes([0]) +
          m_declare(4, 0) + m_declare(3, 0, acodec=1, flags=1) + m_declare(2, 1, vcodec=2) +
          m_declare(2, 1, vcodec=2, flags=2) + m_frame(1, bytes(50)) + m_init(0) +
          m_frame(1, bytes(300)) + m_frame(0, m[0] + m[1], [len(m[0]), len(m[1])]) +
          m_extra(1, 2, bytes(16), l1=0x7FFFFFF0, l2=4) + m_extra(1, 3, b"") + m_extra(1, 0, b""))
    write(out, "failed_inits_then_close", bytes([2]) + m_init(0) + m_declare(3, 0, acodec=3) +
          m_init(4) + m_init(3) + m_init(0, 1) + m_init(0, 2) + m_init(0, 3) +
          m_frame(0, bytes(10)) + bytes([4]) + bytes([5]) + m_declare(2, 0, vcodec=3) +
          m_init(2) + m_frame(0, bytes(99)) + m_extra(0, 2, bytes(6), l1=2, l2=0xFFFFFFFF))
    # Several audio streams: each declared with an output index of its own gets a stream of the
    # file, named by its language where it has one; a duplicate index, a late declaration and a
    # ninth audio stream get none, and their frames are dropped.
    pcm = bytes((i * 11) & 0xFF for i in range(400))
    write(out, "gavi_h264_three_audio_languages", bytes([1]) +
          m_declare(2, 0, vcodec=1, flags=6) + m_declare(3, 1, acodec=0, flags=5, lang=3) +
          m_declare(3, 2, acodec=1, flags=5, rate=0, lang=5) +
          m_declare(3, 3, acodec=3, flags=5, lang=0) + m_init(1) + m_extra(0, 1, blob) +
          m_frame(0, samples[0]) + m_frame(1, a[0]) + m_frame(2, m[0], [len(m[0])]) +
          m_frame(3, pcm) + m_frame(0, samples[1], key=False) + m_frame(1, a[1]) +
          m_frame(2, m[1] + m[2], [len(m[1]), len(m[2])]) + m_frame(3, pcm[:333]) + bytes([4]))
    write(out, "avi_two_audio_alone_duplicate_and_late", bytes([0]) +
          m_declare(3, 0, acodec=1, flags=5, rate=0, lang=2) +
          m_declare(3, 1, acodec=3, flags=5, lang=4) + m_declare(3, 1, acodec=0, flags=5) +
          m_init(0) + m_frame(0, m[0], [len(m[0])]) + m_frame(1, pcm) +
          m_declare(3, 2, acodec=3, flags=5, lang=1) + m_frame(2, pcm[:100]) +
          m_frame(1, pcm[:201]) + bytes([4]))
    write(out, "divx_nine_audio_streams", bytes([2]) + m_declare(2, 0, vcodec=3, flags=6) +
          b"".join(m_declare(3, k, acodec=3, flags=5, rate=2, lang=k) for k in range(1, 10)) +
          m_init(2) + m_frame(0, bytes(range(120))) +
          b"".join(m_frame(k, pcm[:40 + k]) for k in range(1, 10)) + bytes([4]))
    write(out, "blob_lengths", bytes([1]) + m_declare(2, 0, vcodec=1, flags=2) + m_init(1) +
          m_extra(0, 2, sps + pps, l1=len(sps), l2=len(pps)) +
          m_extra(0, 2, sps, l1=len(sps), l2=0) + m_extra(0, 2, b"", l1=0xFFFFFFFF, l2=0) +
          m_frame(0, annexb[0]) + m_frame(0, samples[1]))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    corpus = sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(__file__), "corpus")
    ac3, mp3, h264 = (open(p, "rb").read() for p in sys.argv[1:4])
    audio_split_seeds(ac3, mp3, os.path.join(corpus, "audio_split"))
    session_seeds(ac3, mp3, h264, os.path.join(corpus, "session"))
    multistream_seeds(ac3, mp3, h264, os.path.join(corpus, "multistream"))


if __name__ == "__main__":
    main()
