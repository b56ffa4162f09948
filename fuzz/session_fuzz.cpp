// A whole single-stream session as the host drives it: the input is decoded into
// CreateMediaFile, WriteVideoPacket, WriteAudioPacket, WritezXPSData and CloseMediaFile calls
// made through the slots of the catalogue that GetFileFormats returns, into a file on tmpfs.
// With more audio streams the file is created, and their packets are written, through the
// plug-in's internal entries for them (those of the multi-stream adapter), the rest through the
// slots. After the close the inspector's strict check must accept the file (every chunk, index
// and count consistent, in the writer's own layout) and the file must hold one video chunk per
// video frame the writer took.
//
// Input: a configuration block, then calls until the input ends.
//   container (u8 % 4: "AVI ", "GAVI", "DIVX", the FourCC read next), flags (u8: 1 no video,
//   2 no audio, bits 2-3 the number M of more audio streams), video codec (u8 % 8: "Xvid", "havc",
//   "H264", "565 ", "MJPG", "DIVX", "IMP2", the FourCC read next), width (int16), height (int16),
//   frame-rate code (u8 % 8, see kRates; 7: the double read next), maxBitRate (int32), audio codec
//   (u8 % 6: "AC3 ", "MP3 ", "APCM", "PCM ", "raw ", the FourCC read next), channels (int8), sample
//   rate (u16 * 8 or, code 0, 48000), bitsPerSample (int8), audio bitRate (u32); then M audio
//   streams: codec (u8 % 6, as above), channels (int8), sample rate (u16 * 8, 0: 48000),
//   bitsPerSample (int8), bitRate (u32), language (u8: that many 'y' units). The file's audio
//   streams: the first one unless "no audio", then the M.
//   each call     op (u8), by (op & 7) % 6:
//     0 video     videoBufferSelect = op & 8, key frame = op & 16, u16 length and the bytes; the
//                 payload not selected is a decoy the writer must not read
//     1 audio     u16 length and the bytes, u8 frame count N (% 16), N u16 sizes (% 4096; 0xFFFF
//                 a negative size); with op & 8 no frame-size array; into audio stream
//                 (op >> 4) % (audio streams) (0 also when there is none)
//     2 sets      two int16 lengths, then the bytes of each set whose length is 1..255; op & 8
//                 a null first set, op & 16 a null second set
//     3 nulls     the write functions with a null handle or frame, which must do nothing
//     4 negative  a video frame with a negative length (nothing is written)
//     5 empty     a video frame of length 0 (an empty chunk with its index entries)
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "AviInterface.h"
#include "Interface/Type/MetaDataInfo.h"
#include "VoreInspect.h"
#include "avi_fuzz_util.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kContainers[] = {MakeFourCC("AVI "), MakeFourCC("GAVI"), MakeFourCC("DIVX")};
const uint32_t kVideoCodecs[] = {MakeFourCC("Xvid"), MakeFourCC("havc"), MakeFourCC("H264"),
                                 MakeFourCC("565 "), MakeFourCC("MJPG"), MakeFourCC("DIVX"),
                                 MakeFourCC("IMP2")};
const uint32_t kAudioCodecs[] = {MakeFourCC("AC3 "), MakeFourCC("MP3 "), MakeFourCC("APCM"),
                                 MakeFourCC("PCM "), MakeFourCC("raw ")};
const double kRates[] = {25.0,
                         30000.0 / 1001.0,
                         0.0,
                         -1.0,
                         std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(),
                         1e300};

double ReadDouble(FuzzInput& in) {
    const uint64_t lo = in.U32(), hi = in.U32();
    const uint64_t bits = lo | hi << 32;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// A frame record as the host fills it: the bytes the plug-in does not read hold a pattern.
struct Frame {
    Frame() { std::memset(&record, 0xA5, sizeof record); }
    MEDIA_FRAME record;
};

struct Slots {
    CreateMediaFileFn create;
    WriteAudioPacketFn writeAudio;
    WriteVideoPacketFn writeVideo;
    CloseMediaFileFn close;
    WritezXPSDataFn writeXps;
};

Slots SlotsOf(const FileFormatDesc& desc) {
    return {reinterpret_cast<CreateMediaFileFn>(const_cast<void*>(desc.slots[kSlot832])),
            reinterpret_cast<WriteAudioPacketFn>(const_cast<void*>(desc.slots[kSlot840])),
            reinterpret_cast<WriteVideoPacketFn>(const_cast<void*>(desc.slots[kSlot848])),
            reinterpret_cast<CloseMediaFileFn>(const_cast<void*>(desc.slots[kSlot856])),
            reinterpret_cast<WritezXPSDataFn>(const_cast<void*>(desc.slots[kSlot872]))};
}

signed char NeverCalled(void*, unsigned int, long, long) {
    std::fprintf(stderr, "the close callback was called\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    avifuzz::QuietLog();
    FuzzInput in(data, size);
    const std::string& path = avifuzz::ScratchPath("session");
    unlink(path.c_str());

    std::unique_ptr<EncodeParam> param(new EncodeParam());
    std::memset(param.get(), 0, sizeof *param);
    const uint8_t container = in.U8() % 4;
    param->fileFourCC = container < 3 ? kContainers[container] : in.U32();
    const uint8_t flags = in.U8();
    param->noVideo = flags & 1;
    param->noAudio = (flags >> 1) & 1;
    param->noSubpic = 1;
    VideoEncodeParam& video = param->videoParam;
    const uint8_t videoCodec = in.U8() % 8;
    video.fourcc = videoCodec < 7 ? kVideoCodecs[videoCodec] : in.U32();
    video.width = int16_t(in.U16());
    video.height = int16_t(in.U16());
    const uint8_t rateCode = in.U8() % 8;
    video.frameRate = rateCode < 7 ? kRates[rateCode] : ReadDouble(in);
    video.maxBitRate = int32_t(in.U32());
    auto readAudio = [&in](AudioEncodeParam& audio) {
        const uint8_t audioCodec = in.U8() % 6;
        audio.fourcc = audioCodec < 5 ? kAudioCodecs[audioCodec] : in.U32();
        audio.channels = int8_t(in.U8());
        const uint16_t rate = in.U16();
        audio.sampleRate = rate == 0 ? 48000 : int32_t(rate) * 8;
        audio.bitsPerSample = int8_t(in.U8());
        audio.bitRate = int32_t(in.U32());
    };
    readAudio(param->audioParam);
    std::vector<const AudioEncodeParam*> audioStreams;
    if (!param->noAudio) audioStreams.push_back(&param->audioParam);
    const size_t more = (flags >> 2) & 3;
    std::unique_ptr<AudioEncodeParam[]> moreAudio(new AudioEncodeParam[more]());
    for (size_t k = 0; k < more; ++k) {
        readAudio(moreAudio[k]);
        const size_t units = std::min<size_t>(in.U8(), std::size(moreAudio[k].language) - 1);
        for (size_t i = 0; i < units; ++i) moreAudio[k].language[i] = L'y';
        audioStreams.push_back(&moreAudio[k]);
    }

    // The host's way in: the catalogue, then the slots of the first descriptor (all alike).
    const FileFormatDesc* catalogue = GetFileFormats();
    FUZZ_CHECK(catalogue && catalogue->fourcc != 0);
    const Slots slots = SlotsOf(catalogue[0]);
    const bool known = FindFileFormat(param->fileFourCC) != 0;

    const std::wstring widePath = avifuzz::Wide(path);
    void* handle = more ? CreateMediaFileWithAudio(widePath.c_str(), param.get(),
                                                   audioStreams.data(), audioStreams.size())
                        : slots.create(widePath.c_str(), param.get());
    if (!handle) {
        // Only an unknown container may fail here; it creates nothing.
        FUZZ_CHECK(!known);
        FUZZ_CHECK(access(path.c_str(), F_OK) != 0);
        return 0;
    }
    FUZZ_CHECK(known);

    uint32_t videoFrames = 0;  // frames the writer must store as "00dc" chunks
    Bytes decoy(16, 0xEE);
    while (!in.Empty()) {
        const uint8_t op = in.U8();
        switch ((op & 7) % 6) {  // the bits above are the call's flags
            case 0: {
                ExactBuffer payload(in.Bytes(in.U16()));
                Frame f;
                const bool alt = (op & 8) != 0;
                f.record.videoBufferSelect = alt ? int32_t(op | 1) : 0;
                f.record.videoDataAlt = alt ? payload.data() : decoy.data();
                f.record.videoLengthAlt = alt ? int32_t(payload.size()) : int32_t(decoy.size());
                f.record.videoData = alt ? decoy.data() : payload.data();
                f.record.videoLength = alt ? int32_t(decoy.size()) : int32_t(payload.size());
                f.record.keyFrame = (op & 16) ? int32_t(op) : 0;
                FUZZ_CHECK(slots.writeVideo(handle, &f.record) == 0);
                if (!param->noVideo) ++videoFrames;
                break;
            }
            case 1: {
                ExactBuffer packet(in.Bytes(in.U16()));
                const int32_t n = in.U8() % 16;
                const int32_t length = int32_t(packet.size());
                const int32_t listed = n < length ? n : length;
                std::unique_ptr<int[]> sizes(new int[size_t(listed) + 1]);
                sizes[0] = n;
                for (int32_t i = 1; i <= listed; ++i) {
                    const uint16_t v = in.U16();
                    sizes[i] = v == 0xFFFF ? -int(in.U8()) - 1 : int(v % 4096);
                }
                Frame f;
                f.record.audioData = packet.data();
                f.record.audioLength = length;
                const size_t stream = audioStreams.empty() ? 0 : (op >> 4) % audioStreams.size();
                int* frameSizes = (op & 8) ? nullptr : sizes.get();
                const int result = stream == 0 ? slots.writeAudio(handle, &f.record, frameSizes)
                                               : WriteAudioPacketToStream(handle, uint32_t(stream),
                                                                          &f.record, frameSizes);
                FUZZ_CHECK(result >= 0 && result <= length);
                break;
            }
            case 2: {
                const int firstLength = int16_t(in.U16());
                const int secondLength = int16_t(in.U16());
                auto take = [&in](int length) {
                    Bytes b = in.Bytes(length >= 1 && length <= 255 ? size_t(length) : 1);
                    b.resize(length >= 1 && length <= 255 ? size_t(length) : 1, 0);
                    return b;
                };
                ExactBuffer first(take(firstLength)), second(take(secondLength));
                slots.writeXps(handle, (op & 8) ? nullptr : first.data(), firstLength,
                               (op & 16) ? nullptr : second.data(), secondLength);
                break;
            }
            case 3: {
                Frame f;
                f.record.videoBufferSelect = 0;
                f.record.videoData = decoy.data();
                f.record.videoLength = int32_t(decoy.size());
                FUZZ_CHECK(slots.writeVideo(nullptr, &f.record) == 0);
                FUZZ_CHECK(slots.writeVideo(handle, nullptr) == 0);
                FUZZ_CHECK(slots.writeAudio(nullptr, &f.record, nullptr) == 0);
                FUZZ_CHECK(slots.writeAudio(handle, nullptr, nullptr) == 0);
                slots.writeXps(nullptr, decoy.data(), 4, decoy.data(), 4);
                slots.close(nullptr, &NeverCalled, nullptr);
                break;
            }
            case 4: {
                Frame f;
                f.record.videoBufferSelect = 0;
                f.record.videoData = decoy.data();
                f.record.videoLength = -1 - int32_t(in.U32() & 0x7FFFFFFF);
                FUZZ_CHECK(slots.writeVideo(handle, &f.record) == 0);
                break;
            }
            case 5: {
                Frame f;
                f.record.videoBufferSelect = 0;
                f.record.videoData = (op & 8) ? nullptr : decoy.data();
                f.record.videoLength = 0;
                FUZZ_CHECK(slots.writeVideo(handle, &f.record) == 0);
                if (!param->noVideo) ++videoFrames;
                break;
            }
        }
    }
    slots.close(handle, &NeverCalled, nullptr);

    vore_inspect::CheckOptions options;
    options.allProblems = options.strict = true;
    const vore_inspect::Report report = vore_inspect::CheckFile(path, options);
    if (!report.ok) {
        for (const std::string& p : report.problems)
            std::fprintf(stderr, "inspector: %s\n", p.c_str());
    }
    FUZZ_CHECK(report.ok);
    uint32_t chunks = 0;
    for (const avifuzz::DataChunk& c : avifuzz::MoviChunks(avifuzz::ReadWholeFile(path)))
        chunks += c.id == avifuzz::Tag("00dc");
    FUZZ_CHECK(chunks == videoFrames);
    unlink(path.c_str());
    return 0;
}
