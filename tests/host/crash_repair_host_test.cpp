// Crash recovery: a real writer process is killed at many points of a file's life (SIGKILL after
// a packet, or a file-size limit whose SIGXFSZ ends it at an exact byte), then
// `vore-inspect --repair` finishes the file. Checked against the complete file and against the
// file the writer makes when the host closes it right behind the last whole chunk:
//   - the inspector's strict check accepts the repaired file;
//   - its packets, stream by stream, are the first packets of the complete file, bit-identical,
//     and every chunk that reached the disk whole is kept;
//   - a cut during the close repairs into the complete file, byte for byte; a cut inside movi
//     into the file closed behind the last whole chunk, byte for byte.
// The writers: the single-stream and the multi-stream slots ("GAVI", H.264 with AC-3), and the
// writer core with a small segment limit for a three-segment file (the limit has no slot). Files
// with one or two more audio streams (MP3, PCM) go through the multi-stream slots and the core.
#ifdef HAVE_VORE_INSPECT

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AviWriter.h"
#include "CustomStream.h"
#include "VoreInspect.h"
#include "support/PluginHost.h"
#include "support/RiffReader.h"

using namespace hostabi;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kVideoOut = 0;
constexpr int kAudioOut = 1;

struct Packet {
    bool video;
    int keyFrame;
    Bytes bytes;
    std::vector<int> sizes = {};  // audio frame-size array (MP3); empty: none passed
    int audio = 0;                // audio: the stream's place among the audio streams, from 0
};

// An audio stream behind the first one: its codec, format and language.
struct AudioTrack {
    uint32_t fourcc;
    int sampleRate, channels, bitRate, bitsPerSample;
    const wchar_t* language;
};

// "GAVI" with "havc" H.264 in 4-byte length prefixes (the repacker puts the parameter sets in
// front of every frame), key frames IDR slices (NAL type 5), the others non-IDR slices (type 1);
// AC-3 frames of 1536 bytes between them, about as often as at 48 kHz beside 25 frames/s.
struct Session {
    uint32_t container = FourCC("GAVI");
    uint32_t video = FourCC("havc");  // 0: no video stream
    uint32_t audio = FourCC("AC3 ");  // 0: no audio stream
    int sampleRate = 48000, channels = 6, audioBitRate = 448000, bitsPerSample = 16;
    Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
    Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    const wchar_t* language = L"";  // of the first audio stream
    std::vector<AudioTrack> moreAudio;
    std::vector<Packet> packets;
    int64_t segmentLimit = 600 * 1024;  // the writer core's, for a three-segment file
    int Streams() const { return (video ? 1 : 0) + (audio ? 1 : 0) + int(moreAudio.size()); }
};

Session MakeSession(int videoFrames, size_t meanFrameBytes) {
    Session s;
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int audio = 0;
    for (int i = 0; i < videoFrames; ++i) {
        const bool key = i % 12 == 0;
        const size_t size =
            meanFrameBytes / 2 + next() % meanFrameBytes + (key ? meanFrameBytes : 0);
        Bytes nal(size);
        for (auto& b : nal) b = static_cast<unsigned char>(next());
        nal[0] = key ? 0x65 : 0x41;
        Bytes packet = {Bytes::value_type(size >> 24), Bytes::value_type(size >> 16),
                        Bytes::value_type(size >> 8), Bytes::value_type(size)};
        packet.insert(packet.end(), nal.begin(), nal.end());
        s.packets.push_back({true, key ? 1 : 0, std::move(packet)});
        while (audio * 4 < (i + 1) * 5) {  // 1.25 AC-3 frames per video frame
            Bytes frame(1536);
            for (auto& b : frame) b = static_cast<unsigned char>(next());
            for (size_t k = 2; k + 1 < frame.size(); ++k) {
                if (frame[k] == 0x0B && frame[k + 1] == 0x77) frame[k + 1] = 0x78;
            }
            frame[0] = 0x0B;
            frame[1] = 0x77;
            s.packets.push_back({false, 0, std::move(frame)});
            ++audio;
        }
    }
    return s;
}

// MakeSession's streams named "eng", with `more` (1 or 2) audio streams behind them: MP3 at 320
// kbit/s, 32 kHz, named "fre" (a frame of 1440 or 1441 bytes a packet, 36 ms), 16-bit stereo PCM
// at 48 kHz, named "deu" (20 ms a packet); each about as often as its frames last beside 25
// video frames a second.
Session MakeMultiTrackSession(int videoFrames, size_t meanFrameBytes, int more) {
    const Session base = MakeSession(videoFrames, meanFrameBytes);
    Session s = base;
    s.language = L"eng";
    s.moreAudio = {{FourCC("MP3 "), 32000, 2, 320000, 0, L"fre"},
                   {FourCC("PCM "), 48000, 2, 0, 16, L"deu"}};
    s.moreAudio.resize(size_t(more));
    s.packets.clear();
    uint32_t seed = 99;
    auto noise = [&seed](size_t n) {
        Bytes b(n);
        for (auto& x : b) {
            seed = seed * 1103515245u + 12345u;
            x = static_cast<unsigned char>(seed >> 16);
        }
        return b;
    };
    int video = 0, mp3 = 0, pcm = 0;
    for (const Packet& p : base.packets) {
        s.packets.push_back(p);
        if (!p.video) continue;
        ++video;
        while (more >= 1 && mp3 * 36 < video * 40) {
            const int size = mp3 % 3 ? 1440 : 1441;
            Packet frame{false, 0, noise(size_t(size)), {1, size}, 1};
            s.packets.push_back(std::move(frame));
            ++mp3;
        }
        while (more >= 2 && pcm * 20 < video * 40) {
            s.packets.push_back({false, 0, noise(3840), {}, 2});
            ++pcm;
        }
    }
    return s;
}

// kCoreStream: the writer core on a stream of the test's own over the file, which can end the
// process at any write call of the close (the header patches lie below any file-size limit).
enum class Writer { kSingle, kMulti, kCoreSegments, kCoreStream };

const char* Name(Writer w) {
    switch (w) {
        case Writer::kSingle:
            return "single-stream slots";
        case Writer::kMulti:
            return "multi-stream slots";
        case Writer::kCoreSegments:
            return "writer core, three segments";
        case Writer::kCoreStream:
            return "writer core on a killing stream";
    }
    return "";
}

// How the writing process ends.
struct Ending {
    size_t packets = SIZE_MAX;   // packets written
    bool close = true;           // then CloseMediaFile; else SIGKILL
    int64_t fileSizeLimit = 0;   // RLIMIT_FSIZE, 0: none
    long killAtCloseWrite = -1;  // kCoreStream: SIGKILL at this write call of the close
    // Called behind the packets, before the close or the kill, in the writing process: the
    // writer's file is open there.
    std::function<void()> held = nullptr;
};

// A stream on a file descriptor that ends its process with SIGKILL at its `killAt`-th write call,
// before the bytes of that call reach the file.
struct KillingFd {
    int fd = -1;
    long writes = 0;
    long killAt = -1;
};

long KillingRead(void*, char*, size_t) { return -1; }

long KillingWrite(void* cookie, const char* buffer, size_t size) {
    KillingFd& k = *static_cast<KillingFd*>(cookie);
    if (k.killAt >= 0 && k.writes == k.killAt) kill(getpid(), SIGKILL);
    ++k.writes;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(k.fd, buffer + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return long(done);
}

int64_t KillingSeek(void* cookie, int64_t offset, int whence) {
    return lseek(static_cast<KillingFd*>(cookie)->fd, off_t(offset), whence);
}

int KillingClose(void* cookie) { return close(static_cast<KillingFd*>(cookie)->fd); }

void PutAudio(Record& r, const AudioTrack& a) {
    r.Put32(kAudioFourCC, a.fourcc);
    r.Put32(kAudioSampleRate, uint32_t(a.sampleRate));
    r.Put32(kAudioChannels, uint32_t(a.channels));
    r.Put32(kAudioBitRate, uint32_t(a.bitRate));
    r.Put32(kAudioBitsPerSample, uint32_t(a.bitsPerSample));
    r.PutText(kAudioLanguage, a.language);
}

// The audio streams of a session in order, each in a record of its own.
std::vector<Record> AudioRecords(const Session& s) {
    std::vector<Record> records;
    records.emplace_back(kEncodeParamSize);
    PutAudio(records.back(),
             {s.audio, s.sampleRate, s.channels, s.audioBitRate, s.bitsPerSample, s.language});
    for (const AudioTrack& a : s.moreAudio) {
        records.emplace_back(kEncodeParamSize);
        PutAudio(records.back(), a);
    }
    return records;
}

void PutStreams(Record& r, const Session& s, bool video, bool audio) {
    video = video && s.video;
    audio = audio && s.audio;
    if (video) {
        r.Put32(kVideoFourCC, s.video);
        r.Put32(kVideoWidth, 1280);
        r.Put32(kVideoHeight, 720);
        r.PutDouble(kVideoFrameRate, 25.0);
        r.Put32(kVideoBitRate, 4000000);
        r.Put32(kVideoMaxBitRate, 6000000);
    }
    if (audio) {
        PutAudio(r,
                 {s.audio, s.sampleRate, s.channels, s.audioBitRate, s.bitsPerSample, s.language});
    }
    r.Put32(kNoVideo, video ? 0 : 1);
    r.Put32(kNoAudio, audio ? 0 : 1);
    r.Put32(kNoSubpic, 1);
    r.Put32(kFileFourCC, s.container);
}

const unsigned char* Gavi(const PluginHost& host, const char* catalogue) {
    auto formats = host.Function<GetFileFormatsFn>(catalogue);
    if (!formats) return nullptr;
    for (const unsigned char* d : WalkCatalogue(formats())) {
        if (Read32(d, kDescFourCC) == FourCC("GAVI")) return d;
    }
    return nullptr;
}

// The body of the writing process: returns its exit status (when it is not killed).
int WriteSession(Writer writer, const Session& s, const std::string& path, const Ending& end) {
    PluginHost host(MX_VORE_PLUGIN_PATH);
    if (!host.Loaded()) return 3;
    const std::wstring widePath = avifile::Wide(path);
    Record param(kEncodeParamSize);
    PutStreams(param, s, true, true);
    const size_t count = std::min(end.packets, s.packets.size());
    auto each = [&](const std::function<void(const Packet&, Bytes&)>& write) {
        for (size_t i = 0; i < count; ++i) {
            Bytes payload = s.packets[i].bytes;  // rewritten in place by the repacker
            write(s.packets[i], payload);
        }
        if (end.held) end.held();
        if (!end.close) kill(getpid(), SIGKILL);
    };
    if (writer == Writer::kSingle) {
        const unsigned char* d = Gavi(host, "GetFileFormats");
        if (!d) return 4;
        const SingleStreamSlots slots = SingleStreamSlots::From(d);
        void* handle = slots.create(widePath.c_str(), param.AsEncodeParam());
        if (!handle) return 5;
        Bytes pps = s.pps, sps = s.sps;
        slots.writeXps(handle, pps.data(), int(pps.size()), sps.data(), int(sps.size()));
        each([&](const Packet& p, Bytes& payload) {
            if (p.video) {
                slots.writeVideo(handle,
                                 VideoFrame(payload.data(), payload.size(), p.keyFrame).AsFrame());
            } else {
                slots.writeAudio(handle, AudioFrame(payload.data(), payload.size()).AsFrame(),
                                 nullptr);
            }
        });
        slots.close(handle, nullptr, nullptr);
    } else if (writer == Writer::kMulti) {
        const unsigned char* d = Gavi(host, "GetFileMultiStreamFormats");
        if (!d) return 4;
        const MultiStreamSlots slots = MultiStreamSlots::From(d);
        Record video(kEncodeParamSize), audio(kEncodeParamSize);
        PutStreams(video, s, true, false);
        PutStreams(audio, s, false, true);
        void* context = slots.create();
        if (!context) return 5;
        slots.addStream(context, AV_STREAM_TYPE(kStreamVideo), 1, 0, kVideoOut,
                        *video.AsEncodeParam());
        slots.addStream(context, AV_STREAM_TYPE(kStreamAudio), 1, 1, kAudioOut,
                        *audio.AsEncodeParam());
        for (size_t k = 0; k < s.moreAudio.size(); ++k) {
            Record more(kEncodeParamSize);
            PutStreams(more, s, false, false);
            PutAudio(more, s.moreAudio[k]);
            more.Put32(kNoAudio, 0);
            slots.addStream(context, AV_STREAM_TYPE(kStreamAudio), 1, int(2 + k),
                            kAudioOut + 1 + int(k), *more.AsEncodeParam());
        }
        if (slots.init(context, FourCC("GAVI"), widePath.c_str(), 0) != 1) return 6;
        Bytes blob;
        for (const Bytes* set : {&s.sps, &s.pps}) {
            const uint32_t n = uint32_t(set->size());
            for (int i = 0; i < 4; ++i) blob.push_back(Bytes::value_type(n >> (8 * i)));
            blob.insert(blob.end(), set->begin(), set->end());
        }
        slots.writeExtra(context, kVideoOut, blob.data(), int(blob.size()));
        each([&](const Packet& p, Bytes& payload) {
            const Record frame = p.video ? VideoFrame(payload.data(), payload.size(), p.keyFrame)
                                         : AudioFrame(payload.data(), payload.size());
            std::vector<int> sizes = p.sizes;
            slots.writeFrame(context, p.video ? kVideoOut : kAudioOut + p.audio, frame.AsFrame(),
                             sizes.empty() ? nullptr : sizes.data());
        });
        slots.close(context);
    } else {
        CAviWriter w;
        w.SetSegmentLimitForTesting(s.segmentLimit);
        // Several audio streams through the writer's own entry for them (the one the
        // multi-stream slots use); one through the single-stream record.
        const std::vector<Record> audio = AudioRecords(s);
        std::vector<const AudioEncodeParam*> records;
        for (const Record& r : audio) records.push_back(&r.AsEncodeParam()->audioParam);
        const bool several = !s.moreAudio.empty();
        KillingFd killing;
        if (writer == Writer::kCoreStream) {
            killing.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            FILE* stream = killing.fd < 0 ? nullptr
                                          : OpenCustomStream(&killing, {KillingRead, KillingWrite,
                                                                        KillingSeek, KillingClose});
            if (!stream || !w.CreateMediaFileOnStream(
                               stream, widePath.c_str(), param.AsEncodeParam(),
                               several ? records.data() : nullptr, several ? records.size() : 0)) {
                return 5;
            }
        } else if (several ? !w.CreateMediaFileWithAudio(widePath.c_str(), param.AsEncodeParam(),
                                                         records.data(), records.size())
                           : !w.CreateMediaFile(widePath.c_str(), param.AsEncodeParam())) {
            return 5;
        }
        Bytes pps = s.pps, sps = s.sps;
        w.WriteXPSData(pps.data(), int(pps.size()), sps.data(), int(sps.size()));
        each([&](const Packet& p, Bytes& payload) {
            if (p.video) {
                w.WriteVideoPacket(payload.data(), int32_t(payload.size()), p.keyFrame);
            } else {
                std::vector<int> sizes = p.sizes;
                w.WriteAudioPacketToStream(uint32_t(p.audio), payload.data(),
                                           int32_t(payload.size()),
                                           sizes.empty() ? nullptr : sizes.data());
            }
        });
        if (end.killAtCloseWrite >= 0) killing.killAt = killing.writes + end.killAtCloseWrite;
        w.CloseMediaFile();
    }
    return 0;
}

// Runs `body` in a child process; its wait status.
int InChild(const std::function<int()>& body, int64_t fileSizeLimit) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (fileSizeLimit > 0) {
            signal(SIGXFSZ, SIG_DFL);
            const rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A data chunk of the complete file: its stream and the end of its payload.
struct ChunkPos {
    bool video;
    int stream;  // the number its id carries
    uint64_t payloadEnd;
};

// The complete file's layout, read with the tests' own RIFF reader.
struct Layout {
    uint64_t moviData = 0;  // behind the first movi list type
    uint64_t dataEnd = 0;   // behind the last data chunk of the file
    std::vector<ChunkPos> chunks;
    std::vector<uint64_t> segmentStarts;     // RIFF chunks
    std::vector<RiffReader::Chunk> indexes;  // ix## of every segment and the idx1
};

Layout ReadLayout(const std::string& path) {
    Layout l;
    RiffReader r = RiffReader::FromFile(path);
    for (const RiffReader::Chunk& riff : r.TopLevel()) {
        l.segmentStarts.push_back(riff.offset);
        for (const RiffReader::Chunk& c : r.Children(riff)) {
            if (c.id == "idx1") l.indexes.push_back(c);
            if (c.id != "LIST" || c.listType != "movi") continue;
            if (l.moviData == 0) l.moviData = c.Payload() + 4;
            for (const RiffReader::Chunk& d : r.Children(c)) {
                const bool digits = std::isdigit(static_cast<unsigned char>(d.id[0])) &&
                                    std::isdigit(static_cast<unsigned char>(d.id[1]));
                if (digits && (d.id.compare(2, 2, "dc") == 0 || d.id.compare(2, 2, "wb") == 0)) {
                    l.chunks.push_back({d.id.compare(2, 2, "dc") == 0,
                                        (d.id[0] - '0') * 10 + (d.id[1] - '0'),
                                        d.Payload() + d.size});
                    l.dataEnd = d.End();
                } else {
                    l.indexes.push_back(d);
                }
            }
        }
    }
    return l;
}

std::vector<std::vector<uint8_t>> StreamPackets(const std::string& path, int stream) {
    std::vector<std::vector<uint8_t>> out;
    EXPECT_TRUE(vore_inspect::ReadStreamChunks(path, stream, out)) << path;
    return out;
}

class CrashRepair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(PluginHost(MX_VORE_PLUGIN_PATH).Loaded());
    }

    // Writes with `end` in a child process and returns its wait status.
    int Write(Writer w, const Session& s, const std::string& path, const Ending& end) {
        return InChild([&] { return WriteSession(w, s, path, end); }, end.fileSizeLimit);
    }

    // The complete file of a session, written once.
    std::string Complete(Writer w, const Session& s) {
        std::string& path = m_complete[{int(w), &s}];
        if (path.empty()) {
            path = m_dir.File("complete-" + std::to_string(m_complete.size()) + ".avi");
            EXPECT_EQ(WriteSession(w, s, path, Ending{}), 0);  // no crash: in this process
        }
        return path;
    }

    // The file the host gets when it closes right behind the first `n` packets.
    std::string Reference(Writer w, const Session& s, size_t n) {
        const std::string path = m_dir.File("reference.avi");
        Ending end;
        end.packets = n;
        EXPECT_EQ(WriteSession(w, s, path, end), 0);
        return path;
    }

    // The checks of one crashed file against the complete one. `what` names the case.
    void CheckRepair(Writer w, const Session& s, const std::string& crashed,
                     const std::string& complete, const std::string& what) {
        SCOPED_TRACE(std::string(Name(w)) + ": " + what);
        const Layout full = ReadLayout(complete);
        const uint64_t cut = FileSize(crashed);
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(crashed, "");
        ASSERT_EQ(r.exitCode, 0) << r.message;
        m_lastMessage = r.message;
        vore_inspect::CheckOptions strict;
        strict.allProblems = strict.strict = true;
        if (w == Writer::kCoreSegments || w == Writer::kCoreStream)
            strict.segmentLimit = uint64_t(s.segmentLimit);
        const vore_inspect::Report check = vore_inspect::CheckFile(crashed, strict);
        EXPECT_TRUE(check.ok) << vore_inspect::Summary(check);

        // Every chunk that reached the disk whole, and no other, as the complete file has them.
        std::vector<size_t> kept(size_t(s.Streams()), 0);
        size_t keptAll = 0;
        for (const ChunkPos& c : full.chunks) {
            if (c.payloadEnd > cut) break;
            ++kept.at(size_t(c.stream));
            ++keptAll;
        }
        for (int stream = 0; stream < s.Streams(); ++stream) {
            const auto got = StreamPackets(crashed, stream);
            const auto all = StreamPackets(complete, stream);
            ASSERT_EQ(got.size(), kept[size_t(stream)])
                << "stream " << stream << ", cut at " << cut;
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(got[i] == all[i]) << "stream " << stream << " packet " << i;
            }
        }
        const auto repaired = avifile::ReadFile(crashed);
        if (cut >= full.dataEnd) {
            const long at = avifile::FirstDifference(repaired, avifile::ReadFile(complete));
            EXPECT_EQ(at, -1) << "cut during the close at " << cut
                              << ": differs from the complete file at byte " << at;
        } else {
            // One chunk per packet in these sessions: the first keptAll packets.
            const std::string reference = Reference(w, s, keptAll);
            const long at = avifile::FirstDifference(repaired, avifile::ReadFile(reference));
            EXPECT_EQ(at, -1) << "cut at " << cut << " behind " << keptAll
                              << " chunks: differs from the file closed there at byte " << at;
        }
    }

    // A cut at `bytes` by the file-size limit: the writer dies of SIGXFSZ there.
    // `path`: the file the writer leaves when the file-size limit stops it at byte `bytes`.
    void WriteCut(Writer w, const Session& s, int64_t bytes, const std::string& path,
                  const std::string& what = "") {
        Ending end;
        end.fileSizeLimit = bytes;
        const int status = Write(w, s, path, end);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
            << what << ": the writer was not stopped by the limit (" << status << ")";
        ASSERT_EQ(FileSize(path), uint64_t(bytes)) << what;
    }

    void CutAt(Writer w, const Session& s, int64_t bytes, const std::string& what) {
        const std::string complete = Complete(w, s);
        const std::string crashed = m_dir.File("crashed.avi");
        ASSERT_NO_FATAL_FAILURE(WriteCut(w, s, bytes, crashed, what));
        CheckRepair(w, s, crashed, complete, what + " (byte " + std::to_string(bytes) + ")");
    }

    avifile::TempDir m_dir;
    std::string m_lastMessage;
    std::map<std::pair<int, const Session*>, std::string> m_complete;
};

// Byte positions of a complete file at which a cut tells a different story.
struct Cut {
    const char* what;
    std::function<int64_t(const Layout&, uint64_t size)> at;
};

int64_t ChunkEndAt(const Layout& l, double fraction) {
    return int64_t(l.chunks[size_t(double(l.chunks.size() - 1) * fraction)].payloadEnd);
}

const RiffReader::Chunk* IndexChunk(const Layout& l, const std::string& id, size_t nth = 0) {
    for (const RiffReader::Chunk& c : l.indexes) {
        if (c.id == id && nth-- == 0) return &c;
    }
    return nullptr;
}

const std::vector<Cut>& OneSegmentCuts() {
    static const std::vector<Cut> cuts = {
        {"movi begun, no chunk", [](const Layout& l, uint64_t) { return int64_t(l.moviData); }},
        {"inside the first chunk header",
         [](const Layout& l, uint64_t) { return int64_t(l.moviData) + 5; }},
        {"inside the first chunk",
         [](const Layout& l, uint64_t) { return int64_t(l.moviData) + 100; }},
        {"a fifth into movi, behind a chunk",
         [](const Layout& l, uint64_t) { return ChunkEndAt(l, 0.2); }},
        {"a fifth into movi, inside the next header",
         [](const Layout& l, uint64_t) { return ChunkEndAt(l, 0.2) + 3; }},
        {"half-way, a chunk's payload",
         [](const Layout& l, uint64_t) { return ChunkEndAt(l, 0.5) + 700; }},
        {"four fifths, a header's size field",
         [](const Layout& l, uint64_t) { return ChunkEndAt(l, 0.8) + 6; }},
        {"last chunk's payload", [](const Layout& l, uint64_t) { return int64_t(l.dataEnd) - 9; }},
        {"close: inside ix00",
         [](const Layout& l, uint64_t) { return int64_t(IndexChunk(l, "ix00")->offset) + 41; }},
        {"close: between ix00 and ix01",
         [](const Layout& l, uint64_t) { return int64_t(IndexChunk(l, "ix01")->offset); }},
        {"close: inside ix01",
         [](const Layout& l, uint64_t) { return int64_t(IndexChunk(l, "ix01")->offset) + 30; }},
        {"close: inside the idx1 header",
         [](const Layout& l, uint64_t) { return int64_t(IndexChunk(l, "idx1")->offset) + 6; }},
        {"close: inside the idx1 entries",
         [](const Layout& l, uint64_t) {
             return int64_t(IndexChunk(l, "idx1")->offset) + 8 + 16 * 50 + 7;
         }},
        {"close: the last idx1 byte missing",
         [](const Layout&, uint64_t size) { return int64_t(size) - 1; }},
    };
    return cuts;
}

TEST_F(CrashRepair, FileSizeLimitInsideMoviAndDuringTheCloseBothInterfaces) {
    const Session s = MakeSession(150, 6000);
    for (Writer w : {Writer::kSingle, Writer::kMulti}) {
        const std::string complete = Complete(w, s);
        const Layout l = ReadLayout(complete);
        ASSERT_EQ(l.segmentStarts.size(), 1u);
        for (const Cut& c : OneSegmentCuts()) CutAt(w, s, c.at(l, FileSize(complete)), c.what);
    }
}

TEST_F(CrashRepair, FileSizeLimitAroundSegmentRollOversOfAThreeSegmentFile) {
    const Session s = MakeSession(200, 6000);
    const Writer w = Writer::kCoreSegments;
    const std::string complete = Complete(w, s);
    const Layout l = ReadLayout(complete);
    ASSERT_EQ(l.segmentStarts.size(), 3u);
    const int64_t second = int64_t(l.segmentStarts[1]), third = int64_t(l.segmentStarts[2]);
    const std::vector<std::pair<const char*, int64_t>> cuts = {
        {"first segment, behind a chunk", ChunkEndAt(l, 0.1)},
        {"roll-over: inside the first segment's ix00",
         int64_t(IndexChunk(l, "ix00", 0)->offset) + 50},
        {"roll-over: inside the first segment's ix01",
         int64_t(IndexChunk(l, "ix01", 0)->offset) + 13},
        {"roll-over: the first segment ended, no AVIX yet", second},
        {"roll-over: inside the AVIX header", second + 10},
        {"roll-over: AVIX begun, no chunk", second + 24},
        {"just past the roll-over: the first AVIX chunk cut", second + 24 + 200},
        {"second segment, mid-way", ChunkEndAt(l, 0.5) + 11},
        {"second roll-over: inside the AVIX header", third + 17},
        {"third segment, mid-way", ChunkEndAt(l, 0.9) + 1},
        {"close: inside the last ix00", int64_t(IndexChunk(l, "ix00", 2)->offset) + 60},
        {"close: inside idx1", int64_t(IndexChunk(l, "idx1")->offset) + 1000},
    };
    for (const auto& c : cuts) CutAt(w, s, c.second, c.first);

    // A finished segment whose standard index does not list its chunks (damage no crash of the
    // writer leaves): every chunk is kept all the same, from the chunk headers, and it is said.
    const std::string crashed = m_dir.File("crashed.avi");
    const int64_t limit = ChunkEndAt(l, 0.9);
    ASSERT_NO_FATAL_FAILURE(WriteCut(w, s, limit, crashed));
    Bytes bytes = avifile::ReadFile(crashed);
    const uint64_t firstEntry = IndexChunk(l, "ix00", 0)->offset + 32;
    bytes[firstEntry] ^= 0x40;  // its first entry's offset
    avifile::WriteFile(crashed, bytes);
    const vore_inspect::RepairResult r = vore_inspect::RepairFile(crashed, "");
    EXPECT_EQ(r.exitCode, 0) << r.message;
    EXPECT_NE(r.message.find("segment 1's standard indexes do not list its chunks"),
              std::string::npos)
        << r.message;
    size_t kept[2] = {0, 0};
    for (const ChunkPos& c : l.chunks) {
        if (c.payloadEnd <= uint64_t(limit)) ++kept[c.video ? 0 : 1];
    }
    for (int stream = 0; stream < 2; ++stream) {
        const auto got = StreamPackets(crashed, stream);
        const auto all = StreamPackets(Complete(w, s), stream);
        ASSERT_EQ(got.size(), kept[stream]);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "stream " << stream;
    }
}

// Damage no crash leaves, in a finished segment: the repair keeps the file's own super-index
// entries for it (never one the header does not list), so that its result is a file it finds
// nothing to repair in. The one-entry-short super index keeps a slot that would tile the
// segment again with the index that contradicts the chunk headers.
TEST_F(CrashRepair, DamagedFinishedSegmentRepairsOnceAndForAll) {
    const Session s = MakeSession(200, 6000);
    const Writer w = Writer::kCoreSegments;
    const Layout l = ReadLayout(Complete(w, s));
    ASSERT_EQ(l.segmentStarts.size(), 3u);
    // Stream 1's nEntriesInUse: its strl's indx, behind the header's avih and the video strl.
    const RiffReader header = RiffReader::FromFile(Complete(w, s));
    const RiffReader::Chunk hdrl = header.Child(header.TopLevel().at(0), "LIST", "hdrl");
    std::vector<RiffReader::Chunk> strls;
    for (const RiffReader::Chunk& c : header.Children(hdrl)) {
        if (c.id == "LIST" && c.listType == "strl") strls.push_back(c);
    }
    ASSERT_EQ(strls.size(), 2u);
    const uint64_t audioInUse = header.Child(strls[1], "indx").Payload() + 4;
    ASSERT_EQ(header.U32(audioInUse), 3u);
    // The second segment's first audio chunk.
    uint64_t audioInSecond = 0;
    for (const ChunkPos& c : l.chunks) {
        if (!c.video && c.payloadEnd > l.segmentStarts[1]) {
            audioInSecond = c.payloadEnd;
            break;
        }
    }
    ASSERT_NE(audioInSecond, 0u);
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;
    };
    const Damage damages[] = {
        {"the first segment's ix00: an entry's offset",
         [&](Bytes& b) { b[IndexChunk(l, "ix00", 0)->offset + 32] ^= 0x40; }},
        {"stream 1's super index one entry short", [&](Bytes& b) { b[audioInUse] = 1; }},
        {"stream 1's super index one entry short, and an audio chunk of the second segment "
         "named a video chunk",
         [&](Bytes& b) {
             b[audioInUse] = 1;
             for (uint64_t at = l.segmentStarts[1]; at + 4 <= audioInSecond; ++at) {
                 if (std::memcmp(&b[at], "01wb", 4) == 0) {
                     std::memcpy(&b[at], "00dc", 4);
                     return;
                 }
             }
             FAIL() << "no 01wb in front of byte " << audioInSecond;
         }},
    };
    const std::string crashed = m_dir.File("damaged.avi");
    ASSERT_NO_FATAL_FAILURE(WriteCut(w, s, ChunkEndAt(l, 0.9), crashed));
    const Bytes cut = avifile::ReadFile(crashed);
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes bytes = cut;
        d.apply(bytes);
        avifile::WriteFile(crashed, bytes);
        const vore_inspect::RepairResult first = vore_inspect::RepairFile(crashed, "");
        ASSERT_EQ(first.exitCode, 0) << first.message;
        EXPECT_NE(first.message.find("standard indexes do not list its chunks"), std::string::npos)
            << first.message;
        const vore_inspect::RepairResult again = vore_inspect::RepairFile(crashed, "");
        EXPECT_EQ(again.exitCode, 0) << again.message;
        EXPECT_NE(again.message.find("nothing to repair"), std::string::npos) << again.message;
    }
}

// Files with two and three audio streams (AC-3 beside MP3, and PCM), through the multi-stream
// slots in one segment and the writer core in three: cut inside movi, around the roll-overs and
// inside every index of the close, and killed after a packet.
TEST_F(CrashRepair, MultiTrackFilesCutInsideMoviAndDuringTheClose) {
    // The sessions outlive the loop: complete files are kept by session.
    std::vector<Session> ones, threes;
    for (int more : {1, 2}) {
        ones.push_back(MakeMultiTrackSession(100, 6000, more));
        threes.push_back(MakeMultiTrackSession(150, 6000, more));
        threes.back().segmentLimit = (more == 1 ? 600 : 1100) * 1024;  // about 1.5 MB and 2.6 MB
    }
    for (int more : {1, 2}) {
        SCOPED_TRACE(std::to_string(more + 1) + " audio streams");
        const Session& one = ones[size_t(more - 1)];
        const Writer multi = Writer::kMulti;
        const std::string complete = Complete(multi, one);
        const Layout l = ReadLayout(complete);
        ASSERT_EQ(l.segmentStarts.size(), 1u);
        std::vector<std::pair<std::string, int64_t>> cuts = {
            {"movi begun, no chunk", int64_t(l.moviData)},
            {"a fifth into movi, behind a chunk", ChunkEndAt(l, 0.2)},
            {"half-way, a chunk's payload", ChunkEndAt(l, 0.5) + 700},
            {"four fifths, a header's size field", ChunkEndAt(l, 0.8) + 6},
            {"last chunk's payload", int64_t(l.dataEnd) - 9},
            {"close: inside the idx1 entries", int64_t(IndexChunk(l, "idx1")->offset) + 8 + 807},
            {"close: the last idx1 byte missing", int64_t(FileSize(complete)) - 1},
        };
        for (int n = 0; n <= more + 1; ++n) {
            const std::string id = "ix0" + std::to_string(n);
            ASSERT_NE(IndexChunk(l, id), nullptr) << id;
            cuts.push_back({"close: in front of " + id, int64_t(IndexChunk(l, id)->offset)});
            cuts.push_back({"close: inside " + id, int64_t(IndexChunk(l, id)->offset) + 30});
        }
        for (const auto& c : cuts) CutAt(multi, one, c.second, c.first);

        const Session& three = threes[size_t(more - 1)];
        const Writer core = Writer::kCoreSegments;
        const Layout t = ReadLayout(Complete(core, three));
        ASSERT_EQ(t.segmentStarts.size(), 3u);
        const int64_t second = int64_t(t.segmentStarts[1]);
        const std::string last = "ix0" + std::to_string(more + 1);
        for (const auto& c : std::vector<std::pair<std::string, int64_t>>{
                 {"roll-over: inside the first segment's " + last,
                  int64_t(IndexChunk(t, last, 0)->offset) + 13},
                 {"roll-over: the first segment ended, no AVIX yet", second},
                 {"roll-over: AVIX begun, no chunk", second + 24},
                 {"second segment, mid-way", ChunkEndAt(t, 0.5) + 11},
                 {"third segment, mid-way", ChunkEndAt(t, 0.9) + 1},
                 {"close: inside the last ix01", int64_t(IndexChunk(t, "ix01", 2)->offset) + 20},
                 {"close: inside idx1", int64_t(IndexChunk(t, "idx1")->offset) + 1000},
             }) {
            CutAt(core, three, c.second, c.first);
        }

        for (const auto& k :
             std::vector<std::pair<Writer, const Session*>>{{multi, &one}, {core, &three}}) {
            const std::string crashed = m_dir.File("killed.avi");
            Ending end;
            end.packets = k.second->packets.size() * 3 / 5;
            end.close = false;
            const int status = Write(k.first, *k.second, crashed, end);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            CheckRepair(k.first, *k.second, crashed, Complete(k.first, *k.second),
                        "killed after packet " + std::to_string(end.packets));
        }
    }
}

// SIGKILL between two packets: what the stream buffer held is lost, everything before it kept.
TEST_F(CrashRepair, KilledAfterAPacket) {
    const Session s = MakeSession(150, 6000);
    const std::vector<std::pair<Writer, size_t>> cases = {
        {Writer::kSingle, 1}, {Writer::kSingle, 41},       {Writer::kSingle, 250},
        {Writer::kMulti, 97}, {Writer::kCoreSegments, 60}, {Writer::kCoreSegments, 300},
    };
    for (const auto& c : cases) {
        const Session& session = c.first == Writer::kCoreSegments ? MakeSession(200, 6000) : s;
        const std::string complete = Complete(c.first, session);
        const std::string crashed = m_dir.File("killed.avi");
        Ending end;
        end.packets = c.second;
        end.close = false;
        const int status = Write(c.first, session, crashed, end);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        CheckRepair(c.first, session, crashed, complete,
                    "killed after packet " + std::to_string(c.second));
    }
}

// A writing process that stays between two packets until it is killed: the pid, or -1.
class HeldWriter {
  public:
    HeldWriter(Writer w, const Session& s, const std::string& path, size_t packets) {
        int ready[2];
        if (pipe(ready) != 0) return;
        Ending end;
        end.packets = packets;
        end.close = false;
        end.held = [&] {
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) return;
            for (;;) pause();
        };
        std::fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            _exit(WriteSession(w, s, path, end));
        }
        close(ready[1]);
        char byte = 0;
        if (m_pid > 0 && read(ready[0], &byte, 1) != 1) Kill();  // it ended before the packets
        close(ready[0]);
    }
    ~HeldWriter() { Kill(); }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;
    bool Holding() const { return m_pid > 0; }
    // SIGKILL; the wait status.
    int Kill() {
        int status = -1;
        if (m_pid > 0 && kill(m_pid, SIGKILL) == 0) waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

  private:
    pid_t m_pid = -1;
};

// A file whose writer is alive is left alone: the repair in place, the repair into a copy and a
// copy made over it are refused in one line while the writing process holds the file open, and
// not a byte of it changes; the moment that process is killed, the file is repaired.
TEST_F(CrashRepair, LiveWritersFileRefusedUntilTheWriterDies) {
    const Session s = MakeSession(60, 3000);
    const std::string other = m_dir.File("other.avi");
    for (Writer w : {Writer::kSingle, Writer::kMulti, Writer::kCoreSegments}) {
        SCOPED_TRACE(Name(w));
        const std::string live = m_dir.File("live.avi"), copy = m_dir.File("copy.avi");
        std::remove(copy.c_str());
        // Another crashed file, to be repaired into the live one.
        Ending end;
        end.packets = 30;
        end.close = false;
        const int killed = Write(w, s, other, end);
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;

        HeldWriter writer(w, s, live, s.packets.size() / 2);
        ASSERT_TRUE(writer.Holding());
        const Bytes before = avifile::ReadFile(live);
        ASSERT_GT(before.size(), 0u);
        const utimbuf old = {1000000000, 1000000000};  // any write would set the current time
        ASSERT_EQ(utime(live.c_str(), &old), 0);
        const std::vector<std::pair<std::string, std::string>> refused = {
            {live, ""}, {live, copy}, {other, live}};
        for (const auto& r : refused) {
            const vore_inspect::RepairResult result = vore_inspect::RepairFile(r.first, r.second);
            EXPECT_EQ(result.exitCode, 2) << result.message;
            EXPECT_NE(result.message.find(r.first == live ? "being written" : "has it open"),
                      std::string::npos)
                << result.message;
            EXPECT_EQ(result.message.find('\n'), std::string::npos) << result.message;
        }
        EXPECT_EQ(access(copy.c_str(), F_OK), -1) << "a copy of the live file was made";
        EXPECT_TRUE(vore_inspect::CheckFile(live, {}).beingWritten);
        EXPECT_FALSE(vore_inspect::CheckFile(other, {}).beingWritten);
#ifdef VORE_INSPECT_PATH
        const std::string command =
            std::string(VORE_INSPECT_PATH) + " --repair '" + live + "' 2>&1 >/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        std::string said;
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
        const int status = pipe ? pclose(pipe) : -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("being written"), std::string::npos) << said;
#endif
        struct stat after {};
        ASSERT_EQ(stat(live.c_str(), &after), 0);
        EXPECT_TRUE(avifile::ReadFile(live) == before) << "the live file changed";
        EXPECT_EQ(after.st_mtime, old.modtime) << "the live file was written";

        const int died = writer.Kill();
        ASSERT_TRUE(WIFSIGNALED(died) && WTERMSIG(died) == SIGKILL) << died;
        EXPECT_FALSE(vore_inspect::CheckFile(live, {}).beingWritten);
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(live, "");
        ASSERT_EQ(r.exitCode, 0) << r.message;
        vore_inspect::CheckOptions strict;
        strict.allProblems = strict.strict = true;
        if (w == Writer::kCoreSegments) strict.segmentLimit = uint64_t(s.segmentLimit);
        const vore_inspect::Report check = vore_inspect::CheckFile(live, strict);
        EXPECT_TRUE(check.ok) << vore_inspect::Summary(check);
    }
}

// Within one process too (a host that runs a repair beside its own writer): the lock belongs to
// the writer's open file, not to the process, and a program the host starts while the file is
// open does not keep it held past the close. It never changes a byte: the file written by path,
// locked, is the one written through a stream without a descriptor, which cannot be locked.
TEST_F(CrashRepair, LockHeldWithinTheProcessAndNoByteChanged) {
    const Session s = MakeSession(60, 3000);
    const std::string live = m_dir.File("live.avi");
    FILE* program = nullptr;  // started while the file is open; runs until its input ends
    Ending end;
    end.packets = 40;
    end.held = [&] {
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(live, "");
        EXPECT_EQ(r.exitCode, 2) << r.message;
        EXPECT_NE(r.message.find("being written"), std::string::npos) << r.message;
        program = popen("cat >/dev/null", "w");
    };
    ASSERT_EQ(WriteSession(Writer::kCoreSegments, s, live, end), 0);
    ASSERT_NE(program, nullptr);
    const vore_inspect::RepairResult closed = vore_inspect::RepairFile(live, "");
    pclose(program);
    EXPECT_EQ(closed.exitCode, 0) << closed.message;
    EXPECT_NE(closed.message.find("nothing to repair"), std::string::npos) << closed.message;

    const std::string unlocked = m_dir.File("unlocked.avi");
    end.held = nullptr;
    ASSERT_EQ(WriteSession(Writer::kCoreStream, s, unlocked, end), 0);
    const long at = avifile::FirstDifference(avifile::ReadFile(live), avifile::ReadFile(unlocked));
    EXPECT_EQ(at, -1) << "the locked file differs at byte " << at;
}

// A file replaced while it is being repaired (a writer that starts over under the same name, and
// locks the new file) is not the one the repair read: the repair writes into the file it read or
// into none, never into the one that took its name. The replacement comes while the repair
// holds the lock, reading; the new file must come out as it went in whenever it comes.
TEST_F(CrashRepair, AFileThatTookTheNameDuringTheRepairIsNotWritten) {
    const std::string path = m_dir.File("renamed.avi"), next = m_dir.File("next.avi");
    Ending end;
    end.close = false;
    const int killed = Write(Writer::kCoreSegments, MakeSession(12000, 300), path, end);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    const Bytes crashed = avifile::ReadFile(path);
    ASSERT_GT(crashed.size(), size_t{10} << 20);
    // The repair reads for a few milliseconds (under load, longer): the new file comes at once
    // and after growing delays, so that one lands while it reads.
    for (const int delay : {0, 250, 500, 1000, 2000}) {
        SCOPED_TRACE("replaced " + std::to_string(delay) + " us after the lock was taken");
        avifile::WriteFile(path, crashed);
        avifile::WriteFile(next, crashed);  // a crashed file too: the repair would change it
        std::atomic<bool> done{false};
        std::thread replace([&] {
            // Once the repair holds the file's lock, a moment later: the new file takes the name.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd >= 0 && !done) {
                if (flock(fd, LOCK_SH | LOCK_NB) != 0) break;
                flock(fd, LOCK_UN);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            EXPECT_EQ(std::rename(next.c_str(), path.c_str()), 0);
            if (fd >= 0) close(fd);
        });
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(path, "");
        done = true;
        replace.join();
        EXPECT_TRUE(r.exitCode == 0 || r.message.find("being written") != std::string::npos)
            << r.message;
        EXPECT_TRUE(avifile::ReadFile(path) == crashed)
            << "the file that took the name was written: " << r.message;
    }
}

// Streams of other codecs, written by the writer core: the key flags of the chunks behind the
// last finished segment come from the payloads (MPEG-4 Part 2 VOP and MPEG-2 picture coding
// types, H.264 NAL types in length-prefixed form, every Motion JPEG frame), the audio lengths from
// the chunks (PCM sample frames, one MP3 frame per chunk), "00wb" and "ix00" for audio alone.
struct CodecSession {
    const char* name;
    Session session;
};

Bytes Noise(size_t n, uint32_t& seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<unsigned char>(seed >> 16);
    }
    // No start code inside: the headers in front decide.
    for (size_t i = 0; i + 2 < n; ++i) {
        if (b[i] == 0 && b[i + 1] == 0) b[i + 1] = 0x80;
    }
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `frames` video frames of `codec` (a key frame every `keyEvery`) and, for each, `audioPerFrame`
// audio packets.
Session CodecStreams(uint32_t container, uint32_t video, uint32_t audio, int frames,
                     const std::function<Bytes(int i, bool key, uint32_t& seed)>& frame,
                     const std::function<Packet(int i, uint32_t& seed)>& audioPacket,
                     int audioPerFrame, int keyEvery = 10) {
    Session s;
    s.container = container;
    s.video = video;
    s.audio = audio;
    s.sps.clear();
    s.pps.clear();
    s.segmentLimit = 200 * 1024;
    uint32_t seed = 777;
    for (int i = 0; i < frames; ++i) {
        if (video) {
            const bool key = i % keyEvery == 0;
            s.packets.push_back({true, key ? 1 : 0, frame(i, key, seed)});
        }
        for (int a = 0; a < audioPerFrame && audio; ++a) s.packets.push_back(audioPacket(i, seed));
    }
    return s;
}

std::vector<CodecSession> CodecSessions() {
    auto mp3 = [](int i, uint32_t& seed) {
        const int size = i % 3 ? 1440 : 1441;  // 320 kbit/s at 32 kHz, padded every third
        return Packet{false, 0, Noise(size_t(size), seed), {1, size}};
    };
    auto pcm16 = [](int, uint32_t& seed) { return Packet{false, 0, Noise(3840, seed)}; };
    auto pcm8 = [](int i, uint32_t& seed) {
        return Packet{false, 0, Noise(size_t(801 + i % 7), seed)};
    };
    auto mpeg4 = [](int i, bool key, uint32_t& seed) {
        const Bytes vol = {0, 0, 1, 0x20, 0x08, 0xC8, 0x0D, 0x88};  // headers in front of an I-VOP
        const Bytes vop = {0, 0, 1, 0xB6, uint8_t(key ? 0x10 : 0x50)};
        return Cat({key ? vol : Bytes(), vop, Noise(size_t(900 + (i * 37) % 4000), seed)});
    };
    auto mpeg2 = [](int i, bool key, uint32_t& seed) {
        const Bytes sequence = {0,    0,    1, 0xB3, 0x28, 0x01, 0xE0, 0x33, 0xFF, 0xFF,
                                0xE0, 0x18, 0, 0,    1,    0xB8, 0x00, 0x08, 0x00, 0x00};
        const uint8_t type = key ? 1 : (i % 3 ? 3 : 2);  // I, else P or B
        const Bytes picture = {
            0, 0, 1, 0x00, uint8_t(i >> 2), uint8_t((i & 3) << 6 | type << 3), 0xFF, 0xF8};
        return Cat({key ? sequence : Bytes(), picture, Noise(size_t(700 + (i * 53) % 5000), seed)});
    };
    auto h264Prefixed = [](int i, bool key, uint32_t& seed) {
        const Bytes aud = {0, 0, 0, 2, 0x09, 0xF0};  // an access unit delimiter in front
        const Bytes nal =
            Cat({{uint8_t(key ? 0x65 : 0x41)}, Noise(size_t(600 + (i * 91) % 6000), seed)});
        const uint32_t n = uint32_t(nal.size());
        return Cat({aud, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, nal});
    };
    auto mjpeg = [](int i, bool, uint32_t& seed) {
        return Cat({{0xFF, 0xD8, 0xFF, 0xE0}, Noise(size_t(3001 + (i * 17) % 900), seed)});
    };
    std::vector<CodecSession> sessions;
    Session s = CodecStreams(FourCC("DIVX"), FourCC("DIVX"), FourCC("MP3 "), 120, mpeg4, mp3, 2);
    s.sampleRate = 32000;
    s.channels = 2;
    s.audioBitRate = 320000;
    s.bitsPerSample = 0;
    sessions.push_back({"DIVX MPEG-4 Part 2 with MP3 at 320 kbit/s, 32 kHz", s});
    s = CodecStreams(FourCC("AVI "), FourCC("IMP2"), FourCC("PCM "), 120, mpeg2, pcm16, 1);
    s.sampleRate = 48000;
    s.channels = 2;
    s.bitsPerSample = 16;
    sessions.push_back({"AVI MPEG-2 with 16-bit stereo PCM", s});
    s = CodecStreams(FourCC("AVI "), FourCC("A264"), FourCC("PCM "), 120, h264Prefixed, pcm8, 2);
    s.sampleRate = 8000;
    s.channels = 1;
    s.bitsPerSample = 8;
    sessions.push_back({"AVI H.264 in length prefixes with odd-sized 8-bit PCM", s});
    s = CodecStreams(FourCC("AVI "), FourCC("MJPG"), 0, 150, mjpeg, pcm16, 0, 1);
    sessions.push_back({"AVI Motion JPEG alone", s});
    s = CodecStreams(FourCC("AVI "), 0, FourCC("PCM "), 300, mjpeg, pcm16, 1);
    s.sampleRate = 48000;
    s.channels = 2;
    s.bitsPerSample = 16;
    sessions.push_back({"AVI PCM alone", s});
    return sessions;
}

TEST_F(CrashRepair, OtherCodecsKeyFlagsAndLengthsFromTheChunks) {
    const std::vector<CodecSession> sessions = CodecSessions();
    for (const CodecSession& c : sessions) {
        SCOPED_TRACE(c.name);
        const Writer w = Writer::kCoreSegments;
        const Layout l = ReadLayout(Complete(w, c.session));
        ASSERT_GE(l.segmentStarts.size(), 2u);
        const int64_t last = int64_t(l.segmentStarts.back());
        for (const auto& cut : std::vector<std::pair<const char*, int64_t>>{
                 {"first segment", ChunkEndAt(l, 0.05) + 9},
                 {"last segment, a few chunks in", last + 24 + 5000},
                 {"last segment, near its end", int64_t(l.dataEnd) - 3},
                 {"close: inside idx1", int64_t(IndexChunk(l, "idx1")->offset) + 100},
             }) {
            CutAt(w, c.session, cut.second, cut.first);
        }
    }
}

// The one value the chunks cannot give: the MP3 block alignment is the first packet's average
// frame size when that exceeds 1152 bytes, and packet boundaries are not on disk. The repair takes
// the first chunk for a one-frame packet; a first packet of two frames (1441 and 1501 bytes,
// average 1471) therefore repairs to 1441 where the writer's close would have put 1471 — and
// only there: every other byte is the writer's.
TEST_F(CrashRepair, Mp3BlockAlignmentFromTheFirstChunk) {
    uint32_t seed = 5;
    Session s = CodecStreams(
        FourCC("DIVX"), FourCC("DIVX"), FourCC("MP3 "), 40,
        [](int i, bool key, uint32_t& r) {
            return Cat({{0, 0, 1, 0xB6, uint8_t(key ? 0x10 : 0x50)}, Noise(size_t(900 + i), r)});
        },
        [](int, uint32_t& r) {
            return Packet{false, 0, Noise(1440, r), {1, 1440}};
        },
        1);
    s.sampleRate = 32000;
    s.channels = 2;
    s.audioBitRate = 320000;
    s.bitsPerSample = 0;
    ASSERT_FALSE(s.packets[1].video);
    s.packets[1] = Packet{false, 0, Noise(2942, seed), {2, 1441, 1501}};
    const Writer w = Writer::kCoreSegments;
    const std::string complete = Complete(w, s);
    const Bytes full = avifile::ReadFile(complete);
    RiffReader r(full);
    const RiffReader::Chunk hdrl = r.Child(r.TopLevel()[0], "LIST", "hdrl");
    uint64_t blockAlign = 0;
    for (const RiffReader::Chunk& strl : r.Children(hdrl)) {
        const RiffReader::Chunk strh = r.Child(strl, "strh");
        if (strl.listType == "strl" && r.Tag(strh.Payload()) == "auds") {
            blockAlign = r.Child(strl, "strf").Payload() + 12;
        }
    }
    ASSERT_NE(blockAlign, 0u);
    ASSERT_EQ(r.U16(blockAlign), 1471) << "the writer's own patch";

    // Killed during the close (inside idx1): the complete file but for that field.
    const Layout l = ReadLayout(complete);
    const std::string crashed = m_dir.File("crashed.avi");
    ASSERT_NO_FATAL_FAILURE(WriteCut(w, s, int64_t(IndexChunk(l, "idx1")->offset) + 40, crashed));
    const vore_inspect::RepairResult repaired = vore_inspect::RepairFile(crashed, "");
    ASSERT_EQ(repaired.exitCode, 0) << repaired.message;
    Bytes got = avifile::ReadFile(crashed);
    ASSERT_EQ(got.size(), full.size());
    EXPECT_EQ(RiffReader(got).U16(blockAlign), 1441) << "the first chunk, taken for one frame";
    got[blockAlign] = full[blockAlign];
    got[blockAlign + 1] = full[blockAlign + 1];
    EXPECT_EQ(avifile::FirstDifference(got, full), -1);
    // Repaired once, the value is the file's own: a second repair leaves it.
    EXPECT_NE(vore_inspect::RepairFile(crashed, "").message.find("nothing to repair"),
              std::string::npos);
    // So does a repair into a copy: a complete file whose field is still the one written at
    // creation (1152, where the chunks tell 1441) is copied unchanged, byte for byte as an
    // in-place repair leaves it.
    Bytes unpatched = full;
    unpatched[blockAlign] = 1152 & 0xFF;
    unpatched[blockAlign + 1] = 1152 >> 8;
    const std::string original = m_dir.File("unpatched.avi"), copy = m_dir.File("copy.avi");
    avifile::WriteFile(original, unpatched);
    const vore_inspect::RepairResult copied = vore_inspect::RepairFile(original, copy);
    EXPECT_NE(copied.message.find("nothing to repair; copied unchanged"), std::string::npos)
        << copied.message;
    EXPECT_EQ(avifile::FirstDifference(avifile::ReadFile(copy), unpatched), -1);
}

// Killed at each write call of the close in turn: flushing the last chunks, the standard indexes
// and their super-index entries, the movi size, idx1, the RIFF size, each header patch. Every
// state repairs into the complete file (or, before the last chunks reached it, into the file
// closed behind the last whole one).
TEST_F(CrashRepair, KilledAtEachWriteOfTheClose) {
    // One audio stream, and three (each with its standard index and header patches).
    const Session sessions[] = {MakeSession(60, 3000), MakeMultiTrackSession(60, 3000, 2)};
    for (const Session& s : sessions) {
        SCOPED_TRACE(std::to_string(s.Streams()) + " streams");
        const Writer w = Writer::kCoreStream;
        const std::string complete = Complete(w, s);
        const std::string crashed = m_dir.File("killed.avi");
        long write = 0;
        for (;; ++write) {
            Ending end;
            end.killAtCloseWrite = write;
            const int status = Write(w, s, crashed, end);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;  // the close had no more
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            CheckRepair(w, s, crashed, complete,
                        "killed at write " + std::to_string(write) + " of the close");
            ASSERT_LT(write, 200) << "the close never ended";
        }
        EXPECT_GE(write, 8 + 2 * (s.Streams() - 2)) << "too few writes to reach the patches";
    }
}

// A repair cut short by a file-size limit (SIGXFSZ while it writes behind the last chunk) leaves
// a file that the next repair finishes; so do the states a crash between the close's last steps
// leaves (the RIFF size or the header counts not yet set), which repair into the complete file.
TEST_F(CrashRepair, InterruptedRepairIsFinishedByTheNext) {
    const Session s = MakeSession(150, 6000);
    const Writer w = Writer::kSingle;
    const std::string complete = Complete(w, s);
    const Layout l = ReadLayout(complete);
    const std::string crashed = m_dir.File("crashed.avi");
    ASSERT_NO_FATAL_FAILURE(WriteCut(w, s, ChunkEndAt(l, 0.5) + 700, crashed));
    const int64_t size = int64_t(FileSize(crashed));
    int status =
        InChild([&] { return vore_inspect::RepairFile(crashed, "").exitCode; }, size + 600);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        << "the repair was not cut short (" << status << ")";
    ASSERT_EQ(int64_t(FileSize(crashed)), size + 600);
    // The same limit with SIGXFSZ ignored: the write fails (EFBIG), one line, exit 2.
    status = InChild(
        [&] {
            signal(SIGXFSZ, SIG_IGN);
            const vore_inspect::RepairResult r = vore_inspect::RepairFile(crashed, "");
            const bool oneLine = r.message.find("cannot write") != std::string::npos &&
                                 r.message.find('\n') == std::string::npos;
            return r.exitCode == 2 && oneLine ? 0 : 1;
        },
        size + 300);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a failed write is not one line with exit 2 (" << status << ")";
    CheckRepair(w, s, crashed, complete, "a repair cut short behind the last whole chunk");

    // The close's last steps, undone on a copy of the complete file, in the writer's order.
    const Bytes full = avifile::ReadFile(complete);
    RiffReader r(full);
    const uint64_t avihFrames = 32 + 16;
    const std::vector<RiffReader::Chunk> top = r.TopLevel();
    const RiffReader::Chunk hdrl = r.Child(top[0], "LIST", "hdrl");
    std::vector<uint64_t> lengths;  // strh dwLength of each stream
    for (const RiffReader::Chunk& strl : r.Children(hdrl)) {
        if (strl.listType == "strl") lengths.push_back(r.Child(strl, "strh").Payload() + 32);
    }
    const uint64_t dmlhFrames = r.Child(r.Child(hdrl, "LIST", "odml"), "dmlh").Payload();
    ASSERT_EQ(lengths.size(), 2u);
    const std::vector<std::pair<const char*, std::vector<uint64_t>>> states = {
        {"idx1 written, RIFF size and header counts not",
         {4, avihFrames, lengths[0], dmlhFrames, lengths[1]}},
        {"RIFF size set, no header count", {avihFrames, lengths[0], dmlhFrames, lengths[1]}},
        {"all but the audio length patched", {lengths[1]}},
    };
    for (const auto& state : states) {
        Bytes bytes = full;
        for (uint64_t at : state.second)
            std::fill(bytes.begin() + long(at), bytes.begin() + long(at) + 4, 0);
        avifile::WriteFile(crashed, bytes);
        CheckRepair(w, s, crashed, complete, state.first);
    }
}

// Bytes of an AVI 1.0 file as another writer lays it out: an INFO list, a JUNK chunk, no OpenDML
// super index, idx1 at the end.
Bytes ForeignAvi() {
    Bytes b;
    auto u32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(Bytes::value_type(v >> (8 * i)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    auto begin = [&](const char* id) {
        tag(id);
        u32(0);
        return b.size();
    };
    auto close = [&b](size_t at) {
        const uint32_t n = uint32_t(b.size() - at);
        for (int i = 0; i < 4; ++i) b[at - 4 + size_t(i)] = Bytes::value_type(n >> (8 * i));
    };
    const size_t riff = begin("RIFF");
    tag("AVI ");
    const size_t hdrl = begin("LIST");
    tag("hdrl");
    tag("avih");
    u32(56);
    for (uint32_t v : {40000u, 0u, 0u, 0x10u, 2u, 0u, 1u, 0u, 64u, 48u, 0u, 0u, 0u, 0u}) u32(v);
    const size_t strl = begin("LIST");
    tag("strl");
    tag("strh");
    u32(56);
    tag("vids");
    tag("MJPG");
    for (uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, 2u, 0u, 0u, 0u, 0u, 0u, 0u}) u32(v);
    tag("strf");
    u32(40);
    for (uint32_t v : {40u, 64u, 48u, 0x180001u, FourCC("MJPG"), 0u, 0u, 0u, 0u, 0u}) u32(v);
    close(strl);
    close(hdrl);
    const size_t info = begin("LIST");
    tag("INFO");
    tag("ISFT");
    u32(8);
    tag("othe");
    tag("r\0\0\0");
    close(info);
    tag("JUNK");
    u32(16);
    b.insert(b.end(), 16, 0);
    const size_t movi = begin("LIST");
    tag("movi");
    for (int f = 0; f < 2; ++f) {
        tag("00dc");
        u32(6);
        for (int i = 0; i < 6; ++i) b.push_back(Bytes::value_type(0xD8 + i));
    }
    close(movi);
    tag("idx1");
    u32(32);
    for (uint32_t v : {FourCC("00dc"), 0x10u, 4u, 6u, FourCC("00dc"), 0x10u, 18u, 6u}) u32(v);
    close(riff);
    return b;
}

// Bad input: a clear one-line answer, and the file as it was.
TEST_F(CrashRepair, BadInputGetsAnAnswerAndNoDamage) {
    const Session s = MakeSession(40, 3000);
    const std::string complete = Complete(Writer::kSingle, s);
    const Layout l = ReadLayout(complete);
    const std::string crashed = m_dir.File("header-cut.avi");
    std::string text = "plain text, no RIFF at all\n";
    Bytes wave = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the file to repair
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a complete file", [&] { return complete; }, 0, "nothing to repair"},
        {"cut by the writer's death in its header (at byte 100)",
         [&] {
             Ending end;
             end.fileSizeLimit = 100;
             const int status = Write(Writer::kSingle, s, crashed, end);
             EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
             return crashed;
         },
         2, "inside its header"},
        {"cut inside the movi list's header",
         [&] {
             Bytes b = avifile::ReadFile(complete);
             b.resize(l.moviData - 6);
             avifile::WriteFile(crashed, b);
             return crashed;
         },
         2, "inside its header"},
        {"another writer's AVI",
         [&] {
             avifile::WriteFile(m_dir.File("foreign.avi"), ForeignAvi());
             return m_dir.File("foreign.avi");
         },
         2, "not a file laid out by mx_vore's writer"},
        {"a WAVE file",
         [&] {
             avifile::WriteFile(m_dir.File("x.wav"), wave);
             return m_dir.File("x.wav");
         },
         2, "not a RIFF AVI file"},
        {"a text file",
         [&] {
             avifile::WriteFile(m_dir.File("x.txt"), Bytes(text.begin(), text.end()));
             return m_dir.File("x.txt");
         },
         2, "not a RIFF AVI file"},
        {"a folder", [&] { return m_dir.Path(); }, 2, "not a regular file"},
        {"a missing file", [&] { return m_dir.File("missing.avi"); }, 2, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        struct stat before {};
        stat(path.c_str(), &before);
        const bool file = S_ISREG(before.st_mode);
        const Bytes bytes = file ? avifile::ReadFile(path) : Bytes();
        // An old time stamp: any write would set the current one.
        const utimbuf old = {1000000000, 1000000000};
        if (file) {
            ASSERT_EQ(utime(path.c_str(), &old), 0);
        }
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(path, "");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
        struct stat after {};
        stat(path.c_str(), &after);
        if (file) {
            EXPECT_TRUE(avifile::ReadFile(path) == bytes) << "the file changed";
            EXPECT_EQ(after.st_mtime, old.modtime) << "the file was written";
        }
    }

    // A write error: the copy cannot be made; the file stays as it is.
    const std::string cut = m_dir.File("cut.avi");
    Bytes b = avifile::ReadFile(complete);
    b.resize(size_t(ChunkEndAt(l, 0.5)));
    avifile::WriteFile(cut, b);
    const vore_inspect::RepairResult r =
        vore_inspect::RepairFile(cut, m_dir.File("no/such/dir.avi"));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.message.find("cannot write"), std::string::npos) << r.message;
    EXPECT_TRUE(avifile::ReadFile(cut) == b);
    // Into a copy: the file untouched, the copy finished.
    const vore_inspect::RepairResult copied = vore_inspect::RepairFile(cut, m_dir.File("copy.avi"));
    EXPECT_EQ(copied.exitCode, 0) << copied.message;
    EXPECT_TRUE(avifile::ReadFile(cut) == b);
    vore_inspect::CheckOptions strict;
    strict.strict = true;
    EXPECT_TRUE(vore_inspect::CheckFile(m_dir.File("copy.avi"), strict).ok);
}

#ifdef VORE_INSPECT_PATH
// The command line: the exit status and one line, on standard output when all is well and on
// standard error when not.
TEST_F(CrashRepair, CommandLine) {
    const Session s = MakeSession(40, 3000);
    const std::string complete = Complete(Writer::kSingle, s);
    const std::string cut = m_dir.File("cut.avi");
    Bytes b = avifile::ReadFile(complete);
    b.resize(b.size() / 2);
    avifile::WriteFile(cut, b);
    auto run = [](const std::string& args, const char* streams) {
        const std::string command = std::string(VORE_INSPECT_PATH) + " " + args + " " + streams;
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        const int status = pipe ? pclose(pipe) : -1;
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    auto r = run("--repair '" + cut + "' -o '" + m_dir.File("copy.avi") + "'", "2>/dev/null");
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(lines(r.second), 1) << r.second;
    EXPECT_TRUE(avifile::ReadFile(cut) == b);
    r = run("--check --strict '" + m_dir.File("copy.avi") + "'", "2>&1");
    EXPECT_EQ(r.first, 0) << r.second;
    r = run("--repair '" + cut + "'", "2>/dev/null");
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("repaired"), std::string::npos) << r.second;
    EXPECT_TRUE(avifile::ReadFile(cut) == avifile::ReadFile(m_dir.File("copy.avi")));
    r = run("--repair '" + cut + "'", "2>/dev/null");
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("nothing to repair"), std::string::npos) << r.second;
    b.resize(50);
    avifile::WriteFile(cut, b);
    r = run("--repair '" + cut + "'", "2>&1 >/dev/null");
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(lines(r.second), 1) << r.second;
    r = run("--repair", "2>/dev/null");
    EXPECT_EQ(r.first, 2);
}
#endif

// The real segment limit: a file past 2 GiB in three RIFF segments, written through the
// single-stream slots from reused buffers (one packet at a time, never the whole file in memory).
// Killed inside idx1 it repairs into the complete file; killed in the third segment into the file
// closed behind its last whole chunk. The repair reads chunk headers only: seconds, not a copy.
class CrashRepairLarge : public CrashRepair {
  protected:
    static constexpr int kFrames = 4620;           // 25 frames/s: 185 s
    static constexpr size_t kFrameBytes = 500000;  // about 2.3 GB of video

    // The body of the writing process: the first `packets` packets (all: SIZE_MAX).
    static int WriteLarge(const std::string& path, size_t packets, bool close) {
        PluginHost host(MX_VORE_PLUGIN_PATH);
        const unsigned char* d = host.Loaded() ? Gavi(host, "GetFileFormats") : nullptr;
        if (!d) return 4;
        const SingleStreamSlots slots = SingleStreamSlots::From(d);
        Session streams;
        Record param(kEncodeParamSize);
        PutStreams(param, streams, true, true);
        void* handle = slots.create(avifile::Wide(path).c_str(), param.AsEncodeParam());
        if (!handle) return 5;
        Bytes pps = streams.pps, sps = streams.sps;
        slots.writeXps(handle, pps.data(), int(pps.size()), sps.data(), int(sps.size()));
        Bytes frame(kFrameBytes + 4 + (kFrameBytes & 1)), audio(1536);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13 + 7);
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 29 + 1);
        audio[0] = 0x0B;
        audio[1] = 0x77;
        size_t written = 0;
        int audioPackets = 0;
        for (int i = 0; i < kFrames && written < packets; ++i) {
            const bool key = i % 25 == 0;
            const uint32_t n = uint32_t(kFrameBytes - size_t(i % 2));  // odd and even sizes
            Bytes packet(frame.begin(), frame.begin() + 4 + n);
            packet[0] = uint8_t(n >> 24);
            packet[1] = uint8_t(n >> 16);
            packet[2] = uint8_t(n >> 8);
            packet[3] = uint8_t(n);
            packet[4] = key ? 0x65 : 0x41;
            std::memcpy(packet.data() + 5, &i, sizeof i);
            slots.writeVideo(handle,
                             VideoFrame(packet.data(), packet.size(), key ? 1 : 0).AsFrame());
            ++written;
            while (audioPackets * 4 < (i + 1) * 5 && written < packets) {
                std::memcpy(audio.data() + 2, &audioPackets, sizeof audioPackets);
                slots.writeAudio(handle, AudioFrame(audio.data(), audio.size()).AsFrame(), nullptr);
                ++audioPackets;
                ++written;
            }
        }
        if (!close) kill(getpid(), SIGKILL);
        slots.close(handle, nullptr, nullptr);
        return 0;
    }

    // Whole files compared a block at a time: the first differing offset, or -1.
    static int64_t FirstDifference(const std::string& a, const std::string& b) {
        FILE* fa = std::fopen(a.c_str(), "rb");
        FILE* fb = std::fopen(b.c_str(), "rb");
        int64_t at = fa && fb ? -1 : 0;
        std::vector<unsigned char> ba(1 << 20), bb(1 << 20);
        for (int64_t pos = 0; at < 0;) {
            const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
            const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
            const size_t n = std::min(na, nb);
            for (size_t i = 0; i < n && at < 0; ++i) {
                if (ba[i] != bb[i]) at = pos + int64_t(i);
            }
            if (at < 0 && na != nb) at = pos + int64_t(n);
            if (na == 0 || nb == 0) break;
            pos += int64_t(n);
        }
        if (fa) std::fclose(fa);
        if (fb) std::fclose(fb);
        return at;
    }

    // Repairs `crashed` in place and reports the time it took.
    double TimedRepair(const std::string& crashed, const std::string& what) {
        const auto start = std::chrono::steady_clock::now();
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(crashed, "");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exitCode, 0) << r.message;
        std::printf("repair of %s (%.2f GB): %.2f s\n  %s\n", what.c_str(),
                    double(FileSize(crashed)) / 1e9, seconds, r.message.c_str());
        return seconds;
    }
};

TEST_F(CrashRepairLarge, ThreeSegmentsPast2GiB) {
    constexpr uint64_t kNeeded = uint64_t{6} << 30;  // two files at a time
    auto freeBytes = [](const std::string& dir) -> uint64_t {
        struct statvfs fs;
        return statvfs(dir.c_str(), &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
    };
    std::string base = "/dev/shm";
    if (freeBytes(base) < kNeeded) base = m_dir.Path();
    if (freeBytes(base) < kNeeded) GTEST_SKIP() << "needs 6 GiB free in /dev/shm or TMPDIR";
    char pattern[] = "/dev/shm/crash_repair_large.XXXXXX";
    std::string dir =
        base == "/dev/shm" ? std::string(mkdtemp(pattern) ? pattern : "") : m_dir.Path();
    ASSERT_FALSE(dir.empty());
    const std::string complete = dir + "/complete.avi", crashed = dir + "/crashed.avi";
    auto write = [](const std::string& path, size_t packets, bool close, int64_t limit) {
        return InChild([&] { return WriteLarge(path, packets, close); }, limit);
    };
    int status = write(complete, SIZE_MAX, true, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const Layout l = ReadLayout(complete);
    ASSERT_EQ(l.segmentStarts.size(), 3u);
    ASSERT_GT(FileSize(complete), uint64_t{2} << 30);

    // Killed while writing idx1.
    const int64_t inIdx1 = int64_t(IndexChunk(l, "idx1")->offset) + 8 + 16 * 4000 + 3;
    status = write(crashed, SIZE_MAX, true, inIdx1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    double seconds = TimedRepair(crashed, "a three-segment file killed inside idx1");
    EXPECT_LT(seconds, 20.0);
    EXPECT_EQ(FirstDifference(crashed, complete), -1) << "not the complete file";
    vore_inspect::CheckOptions strict;
    strict.strict = true;
    const vore_inspect::Report check = vore_inspect::CheckFile(crashed, strict);
    EXPECT_TRUE(check.ok) << vore_inspect::Summary(check);

    // Killed in the third segment: the file closed behind the last whole chunk.
    const int64_t inThird = int64_t(l.segmentStarts[2] + l.dataEnd) / 2 + 12345;
    std::remove(crashed.c_str());
    status = write(crashed, SIZE_MAX, true, inThird);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    size_t kept = 0;
    for (const ChunkPos& c : l.chunks) kept += c.payloadEnd <= uint64_t(inThird) ? 1 : 0;
    std::remove(complete.c_str());
    seconds = TimedRepair(crashed, "a three-segment file killed in its third segment");
    EXPECT_LT(seconds, 20.0);
    status = write(complete, kept, true, 0);  // the reference, in the complete file's place
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(FirstDifference(crashed, complete), -1) << "not the file closed behind " << kept;
    std::remove(complete.c_str());
    std::remove(crashed.c_str());
    if (dir != m_dir.Path()) rmdir(dir.c_str());
}

}  // namespace

#endif  // HAVE_VORE_INSPECT
