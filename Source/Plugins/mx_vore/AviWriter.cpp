// CAviWriter: construction, file creation and the header (RIFF "AVI ", hdrl with avih, one strl
// per stream, odml, and the opening of the first movi list).
#include "AviWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "H264Repack.h"
#include "HostLog.h"
#include "InterfaceBase/Common/Platform.h"
#include "LanguageName.h"
#include "strconv.h"

namespace {

constexpr int64_t kDefaultSegmentLimit = int64_t{1} << 30;  // roll over past 1 GiB
// idx1 stays below 1 GiB - 64 KiB, so that with a last segment of at most 3 GiB (see the
// per-chunk limit in the packet writer) neither idx1 nor its RIFF chunk passes 4 GiB.
constexpr uint32_t kDefaultIdx1Limit = ((uint32_t{1} << 30) - (uint32_t{1} << 16)) / 16;

constexpr uint32_t kAvihFlagHasIndex = 0x10;
constexpr uint32_t kAvihFlagIsInterleaved = 0x100;
constexpr uint32_t kAvihFlagTrustCkType = 0x800;
constexpr uint32_t kSuggestedBufferSize = 0xA00000;  // 10485760
constexpr uint32_t kAudioOnlySuggestedBufferSize = 1152;
constexpr uint32_t kVideoTimeScale = 1000000;  // video dwScale: dwRate is frames per 10^6 s
// A stream name is a language or a track title: 255 bytes hold any, and keep the header of
// eight audio streams small.
constexpr size_t kMaxStreamNameBytes = 255;

struct FourCCMapping {
    uint32_t given;
    uint32_t written;
};
// Applied first to the host's video FourCC.
const FourCCMapping kVideoFourCCAliases[] = {
    {MakeFourCC("Xvid"), MakeFourCC("XVID")},
    {MakeFourCC("DIVX"), MakeFourCC("DX50")},
};
// resetFccHandler: the FourCC a reader expects for each family.
const FourCCMapping kVideoFourCCHandlers[] = {
    {MakeFourCC("565 "), MakeFourCC("DIB ")}, {MakeFourCC("IMP2"), MakeFourCC("mpg2")},
    {MakeFourCC("A264"), MakeFourCC("H264")}, {MakeFourCC("E264"), MakeFourCC("H264")},
    {MakeFourCC("I264"), MakeFourCC("H264")}, {MakeFourCC("N264"), MakeFourCC("H264")},
    {MakeFourCC("AAVC"), MakeFourCC("H264")}, {MakeFourCC("HAVC"), MakeFourCC("H264")},
    {MakeFourCC("havc"), MakeFourCC("H264")}, {MakeFourCC("DIVX"), MakeFourCC("DX50")},
};

// A double truncated toward zero into [0, 2^32); 0 when it cannot be represented there.
uint32_t TruncateToUnsigned32(double value) {
    if (!(value >= 0.0) || !(value < 4294967296.0)) return 0;
    return static_cast<uint32_t>(value);
}

// The low 32 bits of a double truncated toward zero to 64 bits; 0 when it has no 64-bit value.
uint32_t TruncateToLow32(double value) {
    if (!(value > -9223372036854775808.0) || !(value < 9223372036854775808.0)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// A usable frame rate: finite and positive. Anything else gives 0 in the rate fields.
bool UsableFrameRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

void SerializeBitmapInfo(const BITMAPINFOHEADER& bi, uint8_t (&out)[40]) {
    auto le32 = [&out](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto le16 = [&out](int at, uint16_t v) {
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    le32(0, bi.biSize);
    le32(4, static_cast<uint32_t>(bi.biWidth));
    le32(8, static_cast<uint32_t>(bi.biHeight));
    le16(12, bi.biPlanes);
    le16(14, bi.biBitCount);
    le32(16, bi.biCompression);
    le32(20, bi.biSizeImage);
    le32(24, static_cast<uint32_t>(bi.biXPelsPerMeter));
    le32(28, static_cast<uint32_t>(bi.biYPelsPerMeter));
    le32(32, bi.biClrUsed);
    le32(36, bi.biClrImportant);
}

// A stream name from the host's language field: read no further than the field, in UTF-8; a
// language code becomes the language's name ("fre": "French"), anything else is kept as given,
// cut at a whole character to at most kMaxStreamNameBytes.
template <size_t N>
std::string StreamNameText(const wchar_t (&language)[N]) {
    size_t units = 0;
    while (units < N && language[units] != 0) ++units;
    if (units == 0) return std::string();
    const std::wstring text(language, units);
    char utf8[kUtf8PathBufferSize];
    std::string name = ConvertWideToUTF8(text.c_str(), utf8);
    if (const char* language = LanguageName(name)) return language;
    if (name.size() > kMaxStreamNameBytes) {
        size_t cut = kMaxStreamNameBytes;
        while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

// How long the writer waits for the lock on the file it has just created: only a check or a
// repair that opened the new, empty file in that moment can hold it, and those let go at once.
constexpr int kLockWaitMilliseconds = 1000;

}  // namespace

// The writer's lock on its file, taken before the first byte and held until the stream is closed
// (see LockFile): a repair leaves the file alone meanwhile. Only a regular file behind a
// descriptor can be locked; a host's own stream without one, a pipe or a device is written
// unlocked, as is a file on a file system that keeps no locks: the lock never stops the writing.
void CAviWriter::LockOutput(FILE* stream) {
    const int fd = fileno(stream);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (const int error = LockFile(fd, true, kLockWaitMilliseconds)) {
        HostLog(
            L"AVI file[%s] is written without its lock, error[%d]: a repair cannot tell that "
            L"it is being written.",
            m_path.c_str(), error);
    }
}

CAviWriter::CAviWriter() : m_segmentLimit(kDefaultSegmentLimit), m_idx1Limit(kDefaultIdx1Limit) {}

CAviWriter::~CAviWriter() { CloseOutput(); }

void CAviWriter::SetSegmentLimitForTesting(int64_t bytes) { m_segmentLimit = bytes; }

void CAviWriter::SetIdx1LimitForTesting(uint32_t entries) { m_idx1Limit = entries; }

bool CAviWriter::CreateMediaFile(const wchar_t* path, const EncodeParam* param) {
    const AudioEncodeParam* audio = param ? &param->audioParam : nullptr;
    return CreateMediaFileWithAudio(path, param, &audio, param && !param->noAudio ? 1 : 0);
}

bool CAviWriter::CreateMediaFileWithAudio(const wchar_t* path, const EncodeParam* param,
                                          const AudioEncodeParam* const* audio, size_t audioCount) {
    CloseOutput();  // a second creation starts from a fresh stream; the old file stays as it is
    m_path = path ? path : L"";
    char utf8Path[kUtf8PathBufferSize];
    bool truncated = false;
    ConvertWideToUTF8(path, utf8Path, &truncated);
    // A path cut at the UTF-8 limit names a different file: refuse it rather than replace that.
    FILE* stream = nullptr;
    if (!truncated && param && audioCount <= kMaxAudioStreams) {
        // Replace an existing file, but never delete a directory, device or FIFO: leave those to
        // the open.
        struct stat info;
        if (lstat(utf8Path, &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
            remove(utf8Path);
        }
        stream = fopen(utf8Path, "w+b");
        // The descriptor, and so the file's lock, stays out of the programs the host starts.
        const int fd = stream ? fileno(stream) : -1;
        const int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    if (!stream) {
        HostLog(L"Create AVI file failed with error[%d] and hr[%d].", 1, 0);
        return false;
    }
    return OpenOnStream(stream, param, audio, audioCount);
}

bool CAviWriter::CreateMediaFileOnStream(FILE* stream, const wchar_t* displayPath,
                                         const EncodeParam* param,
                                         const AudioEncodeParam* const* audio, size_t audioCount) {
    CloseOutput();
    m_path = displayPath ? displayPath : L"";
    if (!stream || !param || audioCount > kMaxAudioStreams) {
        if (stream) fclose(stream);
        HostLog(L"Create AVI file failed with error[%d] and hr[%d].", 1, 0);
        return false;
    }
    if (!audio) {
        const AudioEncodeParam* own = &param->audioParam;
        return OpenOnStream(stream, param, &own, param->noAudio ? 0 : 1);
    }
    return OpenOnStream(stream, param, audio, audioCount);
}

bool CAviWriter::OpenOnStream(FILE* stream, const EncodeParam* param,
                              const AudioEncodeParam* const* audio, size_t audioCount) {
    LockOutput(stream);
    try {
        m_repack.reset();
        m_repack = std::make_unique<CH264Repack>(param->fileFourCC, param->videoParam.fourcc);
        ResetFileState(stream);
        BuildStreamTable(param, audio, audioCount);
        OpenOutput(stream);
    } catch (const std::bad_alloc&) {
        m_file = nullptr;
        m_streams.clear();
        fclose(stream);
        HostLog(L"Create AVI file failed with error[%d] and hr[%d].", 1, 0);
        return false;
    }

    WriteFileHeader(param);
    for (AviStreamState& s : m_streams) {
        if (s.video) {
            WriteVideoStreamList(param, s);
        } else {
            WriteAudioStreamList(s);
        }
    }
    WriteOdmlList();
    CloseChunk(m_hdrlStart);
    m_moviStart = start_tag(m_file, "LIST");
    put_tag(m_file, "movi");
    m_position = out_tell(m_file);
    // The header and the opening of movi reach the file now, not with the first full buffer: a
    // file whose writer dies later can then be finished from the chunks that reached it.
    if (out_flush(m_file) != 0) Fail(m_outError);
    StreamOk();  // a failed header write is logged; the host still gets its handle
    return true;
}

void CAviWriter::ResetFileState(FILE* stream) {
    m_file = stream;
    m_failed = m_stopped = m_idx1Full = m_chunkDropped = m_repackFailed = m_framesDropped = false;
    m_saturated = false;
    m_riffStart = m_hdrlStart = m_moviStart = 0;
    m_odmlStart = m_dmlhFramesPos = m_avihFramesPos = 0;
    m_riffCount = 1;
    m_entries.Clear();
    m_segmentFirst = 0;
    m_streams.clear();
    m_audioFirst = 0;
    std::fill(std::begin(m_audioStreamOf), std::end(m_audioStreamOf), kNoStream);
    m_bitmapInfo = BITMAPINFOHEADER{};
}

void CAviWriter::BuildStreamTable(const EncodeParam* param, const AudioEncodeParam* const* audio,
                                  size_t audioCount) {
    m_streams.reserve(1 + audioCount);
    if (!param->noVideo) {
        m_streams.emplace_back();
        m_streams.back().video = true;
        m_audioFirst = 1;
    }
    for (size_t i = 0; i < audioCount; ++i) {
        const AudioEncodeParam& a = *audio[i];
        if (a.fourcc == MakeFourCC("APCM")) {
            // IMA ADPCM is defined for the host's eight block layouts only; for any other the
            // block size of the data is unknown, so the stream is left out rather than
            // mislabelled.
            tWAVEFORMATEX source = {}, probe = {};
            source.nChannels = static_cast<uint16_t>(a.channels);
            source.nSamplesPerSec = static_cast<uint32_t>(a.sampleRate);
            if (a.channels != source.nChannels ||
                a.sampleRate != static_cast<int32_t>(source.nSamplesPerSec) ||
                !MakeWfxOutputEx(&probe, &source)) {
                if (audioCount == 1) {
                    HostLog(
                        L"AVI file[%s]: IMA ADPCM with %d channels at %d Hz is not supported; the "
                        L"file is written without audio.",
                        m_path.c_str(), a.channels, a.sampleRate);
                } else {
                    HostLog(
                        L"AVI file[%s]: IMA ADPCM with %d channels at %d Hz is not supported; "
                        L"audio stream %d is left out.",
                        m_path.c_str(), a.channels, a.sampleRate, static_cast<int>(i + 1));
                }
                continue;
            }
        }
        m_audioStreamOf[i] = static_cast<uint8_t>(m_streams.size());
        m_streams.emplace_back();
        AviStreamState& s = m_streams.back();
        s.audio = a;
    }
    // A stream's language names it in files with several audio streams, where players list the
    // tracks to choose from; a file with one audio stream stays as it has always been.
    if (AudioStreamCount() > 1) {
        for (size_t i = m_audioFirst; i < m_streams.size(); ++i) {
            m_streams[i].name = StreamNameText(m_streams[i].audio.language);
        }
    }
    NumberStreams();
}

void CAviWriter::NumberStreams() {
    for (size_t n = 0; n < m_streams.size(); ++n) {
        AviStreamState& s = m_streams[n];
        s.number = static_cast<uint8_t>(n);
        s.chunkId = StreamChunkId(n, s.video);
        s.indexId = StreamIndexId(n);
    }
}

void CAviWriter::WriteFileHeader(const EncodeParam* param) {
    m_riffStart = start_tag(m_file, "RIFF");
    put_tag(m_file, "AVI ");
    m_hdrlStart = start_tag(m_file, "LIST");
    put_tag(m_file, "hdrl");
    put_tag(m_file, "avih");
    put_le32(m_file, 56);

    uint32_t microSecPerFrame = 0, maxBytesPerSec = 0, flags = 0;
    uint32_t suggestedBufferSize = 0, width = 0, height = 0;
    const bool audio = AudioStreamCount() > 0;
    if (HasVideo()) {
        const VideoEncodeParam& video = param->videoParam;
        if (UsableFrameRate(video.frameRate)) {
            microSecPerFrame = TruncateToUnsigned32(1000000.0 / video.frameRate);
        }
        maxBytesPerSec = static_cast<uint32_t>(video.maxBitRate / 8);
        flags = audio ? kAvihFlagHasIndex | kAvihFlagIsInterleaved : kAvihFlagHasIndex;
        suggestedBufferSize = kSuggestedBufferSize;
        width = static_cast<uint32_t>(video.width);
        height = static_cast<uint32_t>(video.height);
    }
    const uint32_t streams = static_cast<uint32_t>(m_streams.size());
    if (audio) {
        if (!HasVideo()) {
            suggestedBufferSize = kAudioOnlySuggestedBufferSize;
            flags = kAvihFlagHasIndex | kAvihFlagIsInterleaved | kAvihFlagTrustCkType;
        }
    }
    put_le32(m_file, microSecPerFrame);
    put_le32(m_file, maxBytesPerSec);
    put_le32(m_file, 0);  // dwPaddingGranularity
    put_le32(m_file, flags);
    m_avihFramesPos = out_tell(m_file);
    put_le32(m_file, 0);  // dwTotalFrames, patched at close
    put_le32(m_file, 0);  // dwInitialFrames
    put_le32(m_file, streams);
    put_le32(m_file, suggestedBufferSize);
    put_le32(m_file, width);
    put_le32(m_file, height);
    for (int i = 0; i < 4; ++i) put_le32(m_file, 0);  // dwReserved
}

void CAviWriter::resetFccHandler(unsigned int& fcc) {
    for (const FourCCMapping& m : kVideoFourCCHandlers) {
        if (m.given == fcc) {
            fcc = m.written;
            return;
        }
    }
}

void CAviWriter::WriteVideoStreamList(const EncodeParam* param, AviStreamState& stream) {
    const VideoEncodeParam& video = param->videoParam;
    unsigned int fcc = video.fourcc;
    for (const FourCCMapping& m : kVideoFourCCAliases) {
        if (m.given == fcc) {
            fcc = m.written;
            break;
        }
    }
    resetFccHandler(fcc);

    const int64_t strl = start_tag(m_file, "LIST");
    put_tag(m_file, "strl");
    const int64_t strh = start_tag(m_file, "strh");
    put_tag(m_file, "vids");
    put_le32(m_file, fcc);  // fccHandler
    put_le32(m_file, 0);    // dwFlags
    put_le16(m_file, 0);    // wPriority
    put_le16(m_file, 0);    // wLanguage
    put_le32(m_file, 0);    // dwInitialFrames
    put_le32(m_file, kVideoTimeScale);
    const uint32_t rate =
        UsableFrameRate(video.frameRate) ? TruncateToLow32(video.frameRate * 1000000.0) : 0;
    put_le32(m_file, rate);  // dwRate
    put_le32(m_file, 0);     // dwStart
    stream.lengthPos = out_tell(m_file);
    put_le32(m_file, 0);  // dwLength, patched at close
    put_le32(m_file, kSuggestedBufferSize);
    put_le32(m_file, 0);  // dwQuality
    put_le32(m_file, 0);  // dwSampleSize
    put_le32(m_file, 0);  // rcFrame left, top
    put_le16(m_file, static_cast<unsigned>(video.width));
    put_le16(m_file, static_cast<unsigned>(video.height));
    CloseChunk(strh);

    const int64_t strf = start_tag(m_file, "strf");
    SetAviVideoStreamFormat(fcc, param);
    CloseChunk(strf);

    stream.indxStart = start_tag(m_file, "indx");
    WriteEmptySuperIndex(stream.chunkId);
    CloseChunk(stream.indxStart);
    CloseChunk(strl);
}

int32_t CAviWriter::SetAviVideoStreamFormat(unsigned int fcc, const EncodeParam* param) {
    const VideoEncodeParam& video = param->videoParam;
    uint8_t bytes[56] = {};
    size_t size = 40;
    if (fcc == MakeFourCC("DIB ")) {
        // Uncompressed RGB 5-6-5 as 16-bit bit fields; rows padded to 4 bytes.
        BITMAPINFOHEADER bi = {};
        bi.biSize = 40;
        bi.biWidth = video.width;
        bi.biHeight = video.height;
        bi.biPlanes = 1;
        bi.biBitCount = 16;
        bi.biCompression = 3;  // BI_BITFIELDS
        // The field keeps the low 32 bits of row bytes × height. Unsigned 64-bit arithmetic
        // gives exactly those bits for any width and height (the signed product of two extremes
        // would overflow even 64 bits).
        const uint64_t width = static_cast<uint64_t>(int64_t{video.width});
        const uint64_t rowBytes = ((width * 16 + 31) >> 3) & ~uint64_t{3};
        bi.biSizeImage =
            static_cast<uint32_t>(rowBytes * static_cast<uint64_t>(int64_t{video.height}));
        SerializeBitmapInfo(bi, reinterpret_cast<uint8_t(&)[40]>(bytes));
        const uint32_t masks[4] = {0xF800, 0x07E0, 0x001F, 0};  // red, green, blue, alpha
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < 4; ++i) bytes[40 + 4 * m + i] = uint8_t(masks[m] >> (8 * i));
        }
        size = 56;
    } else {
        m_bitmapInfo.biSize = 40;
        m_bitmapInfo.biWidth = video.width;
        m_bitmapInfo.biHeight = video.height;
        m_bitmapInfo.biPlanes = 1;
        m_bitmapInfo.biCompression = fcc;
        if (fcc == MakeFourCC("MJPG")) {
            m_bitmapInfo.biBitCount = 24;
            m_bitmapInfo.biSizeImage = 921600;  // a 640 × 480 picture at 24 bits, at any size
        } else {
            m_bitmapInfo.biBitCount = 12;
            m_bitmapInfo.biSizeImage = 0;
        }
        SerializeBitmapInfo(m_bitmapInfo, reinterpret_cast<uint8_t(&)[40]>(bytes));
    }
    put_block(m_file, bytes, size);
    return 0;
}

void CAviWriter::WriteAudioStreamList(AviStreamState& stream) {
    // Prefill, computed in 64 bits and cut to the field widths.
    const AudioEncodeParam& audio = stream.audio;
    tWAVEFORMATEX& wfx = stream.waveFormat;
    wfx = tWAVEFORMATEX{};
    wfx.wFormatTag = 0;
    wfx.nChannels = static_cast<uint16_t>(audio.channels);
    wfx.nSamplesPerSec = static_cast<uint32_t>(audio.sampleRate);
    wfx.nBlockAlign = static_cast<uint16_t>(int64_t{wfx.nChannels} * audio.bitsPerSample / 8);
    wfx.nAvgBytesPerSec =
        static_cast<uint32_t>(int64_t{wfx.nBlockAlign} * int64_t{audio.sampleRate});
    wfx.wBitsPerSample = static_cast<uint16_t>(audio.bitsPerSample);
    wfx.cbSize = 0;

    AVISTREAMINFO info = {};
    info.fccType = MakeFourCC("auds");
    setAviAudioStreamFormat(&wfx, stream, info);

    const int64_t strl = start_tag(m_file, "LIST");
    put_tag(m_file, "strl");
    const int64_t strh = start_tag(m_file, "strh");
    put_tag(m_file, "auds");
    put_le32(m_file, info.fccHandler);
    put_le32(m_file, 0);  // dwFlags
    put_le16(m_file, 0);  // wPriority
    put_le16(m_file, 0);  // wLanguage
    put_le32(m_file, 0);  // dwInitialFrames
    put_le32(m_file, info.dwScale);
    put_le32(m_file, info.dwRate);
    put_le32(m_file, 0);  // dwStart
    stream.lengthPos = out_tell(m_file);
    put_le32(m_file, 0);  // dwLength, patched at close
    put_le32(m_file, info.dwSuggestedBufferSize);
    put_le32(m_file, 0);  // dwQuality
    put_le32(m_file, info.dwSampleSize);
    put_le32(m_file, 0);  // rcFrame left, top
    put_le16(m_file, 0);  // rcFrame right
    put_le16(m_file, 0);  // rcFrame bottom
    CloseChunk(strh);

    const int64_t strf = start_tag(m_file, "strf");
    stream.blockAlignPos = out_tell(m_file) + 12;
    const size_t extension = wfx.cbSize <= sizeof wfx.extension ? wfx.cbSize : 0;
    uint8_t bytes[18 + sizeof wfx.extension];
    std::memset(bytes, 0, sizeof bytes);
    auto le16 = [&bytes](int at, uint16_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto le32 = [&le16](int at, uint32_t v) {
        le16(at, static_cast<uint16_t>(v));
        le16(at + 2, static_cast<uint16_t>(v >> 16));
    };
    le16(0, wfx.wFormatTag);
    le16(2, wfx.nChannels);
    le32(4, wfx.nSamplesPerSec);
    le32(8, wfx.nAvgBytesPerSec);
    le16(12, wfx.nBlockAlign);
    le16(14, wfx.wBitsPerSample);
    le16(16, static_cast<uint16_t>(extension));
    std::memcpy(bytes + 18, wfx.extension, extension);
    put_block(m_file, bytes, 18 + extension);
    CloseChunk(strf);

    if (!stream.name.empty()) {
        // The stream's name, which readers show for the track: UTF-8 with its NUL, which the
        // size counts; an odd size gets the pad byte.
        const uint32_t size = static_cast<uint32_t>(stream.name.size() + 1);
        put_chunk_header(m_file, MakeFourCC("strn"), size);
        put_block(m_file, stream.name.c_str(), size);
        if (size & 1) put_byte(m_file, 0);
    }

    stream.indxStart = start_tag(m_file, "indx");
    WriteEmptySuperIndex(stream.chunkId);
    CloseChunk(stream.indxStart);
    CloseChunk(strl);
}

void CAviWriter::WriteEmptySuperIndex(uint32_t chunkId) {
    put_le16(m_file, 4);  // wLongsPerEntry
    put_byte(m_file, 0);  // bIndexSubType
    put_byte(m_file, 0);  // bIndexType: AVI_INDEX_OF_INDEXES
    put_le32(m_file, 0);  // nEntriesInUse
    put_le32(m_file, chunkId);
    for (int i = 0; i < 3; ++i) put_le32(m_file, 0);  // dwReserved
    for (int i = 0; i < kSuperIndexEntries * 4; ++i) put_le32(m_file, 0);
}

void CAviWriter::WriteOdmlList() {
    m_odmlStart = start_tag(m_file, "LIST");
    put_tag(m_file, "odml");
    put_tag(m_file, "dmlh");
    put_le32(m_file, 248);
    m_dmlhFramesPos = out_tell(m_file);
    for (int i = 0; i < 62; ++i) put_le32(m_file, 0);  // dwTotalFrames (patched) and the rest
    CloseChunk(m_odmlStart);
}
