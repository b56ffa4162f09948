// Shared set-up for the CAviWriter tests: parameter records, scratch folders, writing a file and
// reading it back, and access to the writer's internals where the file cannot show them.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "AviWriter.h"
#include "support/RiffReader.h"

struct AviWriterTestAccess {
    // The state of audio stream `audio` (0 the first) and of the video stream.
    static const AviStreamState& Audio(const CAviWriter& w, size_t audio = 0) {
        return w.m_streams.at(w.m_audioFirst + audio);
    }
    static int32_t Ac3FrameSize(const CAviWriter& w) { return Audio(w).ac3FrameSize; }
    static int32_t Mp3BlockAlign(const CAviWriter& w) { return Audio(w).mp3BlockAlign; }
    static bool Mp3BlockAlignSet(const CAviWriter& w) { return Audio(w).mp3BlockAlignSet; }
    static int32_t RiffCount(const CAviWriter& w) { return w.m_riffCount; }
    static uint64_t AudioLength(const CAviWriter& w, size_t audio = 0) {
        return Audio(w, audio).length;
    }
    static void SetCounts(CAviWriter& w, uint64_t videoFrames, uint64_t audioLength) {
        if (w.HasVideo()) w.m_streams[0].length = videoFrames;
        if (w.AudioStreamCount()) w.m_streams[w.m_audioFirst].length = audioLength;
    }
    static uint32_t AudioSegmentLength(const CAviWriter& w, size_t audio = 0) {
        return Audio(w, audio).segmentLength;
    }
    static int64_t MoviStart(const CAviWriter& w) { return w.m_moviStart; }
    static size_t EntriesHeld(const CAviWriter& w) { return w.m_entries.size(); }
    // The A/52 frame size the audio format of `p` sets.
    static int32_t Ac3FrameSizeOf(const EncodeParam* p) {
        AviStreamState s;
        s.audio = p->audioParam;
        CAviWriter::getAc3FrameSize(s);
        return s.ac3FrameSize;
    }
    static int32_t Gcd(int32_t a, int32_t b) { return CAviWriter::ff_gcd(a, b); }
};

// A FourCC from four characters given at run time.
inline uint32_t FourCCOf(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A zeroed record (as a host may leave the bytes it does not set) with the usual container.
inline std::unique_ptr<EncodeParam> MakeParam() {
    auto p = std::make_unique<EncodeParam>();
    std::memset(p.get(), 0, sizeof *p);
    p->fileFourCC = MakeFourCC("AVI ");
    return p;
}

inline std::unique_ptr<EncodeParam> VideoParam(const char (&fourcc)[5], int width = 640,
                                               int height = 480, double rate = 25.0) {
    auto p = MakeParam();
    p->videoParam.fourcc = MakeFourCC(fourcc);
    p->videoParam.width = width;
    p->videoParam.height = height;
    p->videoParam.frameRate = rate;
    p->videoParam.maxBitRate = 8000000;
    p->noAudio = 1;
    return p;
}

inline std::unique_ptr<EncodeParam> AudioParam(const char (&fourcc)[5], int rate, int channels,
                                               int bitRate, int bits) {
    auto p = MakeParam();
    p->noVideo = 1;
    p->audioParam.fourcc = MakeFourCC(fourcc);
    p->audioParam.sampleRate = rate;
    p->audioParam.channels = channels;
    p->audioParam.bitRate = bitRate;
    p->audioParam.bitsPerSample = bits;
    return p;
}

// Video beside 16-bit stereo PCM at 48 kHz.
inline std::unique_ptr<EncodeParam> VideoWithPcm(const char (&fourcc)[5], int width = 640,
                                                 int height = 480, double rate = 25.0) {
    auto p = VideoParam(fourcc, width, height, rate);
    p->noAudio = 0;
    p->audioParam.fourcc = MakeFourCC("PCM ");
    p->audioParam.sampleRate = 48000;
    p->audioParam.channels = 2;
    p->audioParam.bitsPerSample = 16;
    return p;
}

// A scratch folder, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const char* base = nullptr) {
        std::string root = base ? base : (ShmHasRoom() ? "/dev/shm" : "/tmp");
        std::string pattern = root + "/avi_writer_test.XXXXXX";
        m_path = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        if (!m_path.empty()) {
            nftw(
                m_path.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    const std::string& Path() const { return m_path; }
    // tmpfs when it is writable and roomy (a container's /dev/shm may hold only 64 MiB).
    static bool ShmHasRoom() {
        struct statvfs fs;
        return access("/dev/shm", W_OK) == 0 && statvfs("/dev/shm", &fs) == 0 &&
               uint64_t(fs.f_bavail) * fs.f_frsize >= (uint64_t{1} << 30);
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Creates a file with `param`, runs `body` on the open writer, closes it and reads it back.
inline RiffReader WriteAvi(const TempDir& dir, const EncodeParam& param,
                           const std::function<void(CAviWriter&)>& body = nullptr,
                           const std::function<void(CAviWriter&)>& before = nullptr) {
    const std::string path = dir.File("out.avi");
    CAviWriter writer;
    if (before) before(writer);
    EXPECT_TRUE(writer.CreateMediaFile(Wide(path).c_str(), &param));
    if (body) body(writer);
    writer.CloseMediaFile();
    return RiffReader::FromFile(path);
}
