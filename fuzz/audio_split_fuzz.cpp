// Audio packet splitting for every codec ("AC3 ", "MP3 ", "APCM", "PCM ", "raw ", any other
// FourCC) with arbitrary packets and arbitrary frame-size arrays: element 0 and the sizes
// negative, zero, huge or running past the packet, or no array at all. The writer works on an
// in-memory stream; after close the inspector must accept the file, and the audio chunks must be
// exactly what the codec's splitting rule makes of the packets.
//
// Input: a configuration block, then packets until the input ends.
//   byte 0        codec = b % 6 (AC3, MP3, APCM, PCM, raw, the FourCC read next); 0x08 a video
//                 stream beside the audio; 0x10 a small RIFF segment limit; 0x20 a stream that
//                 fails after N bytes
//   then          [FourCC for "other"] channels (int8), rate code (u8; >= 5: a raw int32
//                 follows), bitsPerSample (int8), bitRate (u32), [limit u16], [fail-after u32]
//   each packet   op (u8): with video and op & 3 == 3 a video frame of 8 * u8 bytes (key op & 4);
//                 else audio: op & 4 a special length from (op >> 3) & 3 (0, -1, INT32_MIN, 1),
//                 otherwise a u16 length, then that many payload bytes; (op >> 5) & 7 picks the
//                 frame-size array: 0 none, 1 N = u8, 2 N = raw int32, 3 N = 1, else N = u8 % 16;
//                 the array holds 1 + min(N, length) entries of u16 codes (see SizeFromCode)
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "AviWriter.h"
#include "Interface/Type/MetaDataInfo.h"
#include "VoreInspect.h"
#include "avi_fuzz_util.h"
#include "fuzz_support.h"
#include "support/FaultStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Codec { kAc3, kMp3, kApcm, kPcm, kRaw, kOther };
const uint32_t kCodecFourCC[] = {MakeFourCC("AC3 "), MakeFourCC("MP3 "), MakeFourCC("APCM"),
                                 MakeFourCC("PCM "), MakeFourCC("raw ")};
const int32_t kRates[] = {8000, 11025, 22050, 44100, 48000};

// A frame size from a 16-bit code: mostly sizes that may fit, sometimes the exact rest of the
// packet, negative values, values near INT32_MAX, or any 32-bit value.
int32_t SizeFromCode(FuzzInput& in, int32_t rest) {
    const uint16_t v = in.U16();
    if (v == 0xFFFF) return int32_t(in.U32());
    if (v >= 0xFF00) return -1 - int32_t(v & 0xFF);
    if (v >= 0xF000) return INT32_MAX - int32_t(v & 0xFFF);
    if (v >= 0xE000) return rest;
    return int32_t(v % 4096);
}

// The IMA ADPCM layouts the writer stores (1 or 2 channels at four rates); others lose audio.
bool ApcmSupported(int32_t channels, int32_t rate) {
    return (channels == 1 || channels == 2) &&
           (rate == 8000 || rate == 11025 || rate == 22050 || rate == 44100);
}

void PrintProblems(const vore_inspect::Report& r) {
    for (const std::string& p : r.problems) std::fprintf(stderr, "inspector: %s\n", p.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    avifuzz::QuietLog();
    FuzzInput in(data, size);
    const uint8_t config = in.U8();
    const int codec = config % 6;
    const bool withVideo = (config & 0x08) != 0;
    const bool smallSegments = (config & 0x10) != 0;
    const bool fault = (config & 0x20) != 0;

    std::unique_ptr<EncodeParam> param(new EncodeParam());
    std::memset(param.get(), 0, sizeof *param);
    param->fileFourCC = MakeFourCC("AVI ");
    param->noVideo = withVideo ? 0 : 1;
    param->noSubpic = 1;
    if (withVideo) {
        param->videoParam.fourcc = MakeFourCC("XVID");
        param->videoParam.width = 320;
        param->videoParam.height = 240;
        param->videoParam.frameRate = 25.0;
    }
    AudioEncodeParam& audio = param->audioParam;
    audio.fourcc = codec == kOther ? in.U32() : kCodecFourCC[codec];
    audio.channels = int8_t(in.U8());
    const uint8_t rateCode = in.U8();
    audio.sampleRate = rateCode < 5 ? kRates[rateCode] : int32_t(in.U32());
    audio.bitsPerSample = int8_t(in.U8());
    audio.bitRate = int32_t(in.U32());
    const int64_t segmentLimit = smallSegments ? (int64_t(in.U16()) + 1) * 16 : 0;
    const int64_t failAfter = fault ? int64_t(in.U32() % 300000) : -1;

    // What the file must hold when nothing limits the writer (no fault, default segments).
    const bool exact = !fault && !smallSegments;
    const uint32_t fourcc = audio.fourcc;
    const bool apcmLost =
        fourcc == MakeFourCC("APCM") && !ApcmSupported(audio.channels, audio.sampleRate);
    std::vector<Bytes> expectedAudio;
    uint32_t expectedVideo = 0;

    auto file = std::make_shared<MemoryFile>();
    file->failAfter = failAfter;
    {
        CAviWriter writer;
        if (segmentLimit) writer.SetSegmentLimitForTesting(segmentLimit);
        FUZZ_CHECK(writer.CreateMediaFileOnStream(OpenMemoryStream(file), L"audio_split.avi",
                                                  param.get()));
        while (!in.Empty()) {
            const uint8_t op = in.U8();
            if (withVideo && (op & 3) == 3) {
                ExactBuffer frame(in.Bytes(size_t(in.U8()) * 8));
                FUZZ_CHECK(writer.WriteVideoPacket(frame.data(), int32_t(frame.size()), op & 4) ==
                           0);
                ++expectedVideo;
                continue;
            }
            static const int32_t kSpecial[4] = {0, -1, INT32_MIN, 1};
            const int32_t length = (op & 4) ? kSpecial[(op >> 3) & 3] : int32_t(in.U16());
            Bytes payload = in.Bytes(length > 0 ? size_t(length) : 0);
            for (size_t i = payload.size(); i < size_t(length > 0 ? length : 1); ++i)
                payload.push_back(uint8_t(i * 7 + 1));
            ExactBuffer packet(payload);

            const int arrayMode = (op >> 5) & 7;
            int32_t n = 0;
            if (arrayMode == 1) n = in.U8();
            if (arrayMode == 2) n = int32_t(in.U32());
            if (arrayMode == 3) n = 1;
            if (arrayMode >= 4) n = in.U8() % 16;
            // The writer reads element 0 and at most min(N, length) sizes: a packet of L bytes
            // holds no more than L frames.
            const int32_t listed = n < 1 ? 0 : (length < 1 ? 0 : (n < length ? n : length));
            std::unique_ptr<int32_t[]> sizes(new int32_t[size_t(listed) + 1]);
            sizes[0] = n;
            int32_t sum = 0;
            for (int32_t i = 1; i <= listed; ++i) {
                sizes[i] = SizeFromCode(in, length - sum);
                if (sizes[i] > 0 && sizes[i] <= length - sum) sum += sizes[i];
            }
            const int32_t* array = arrayMode == 0 ? nullptr : sizes.get();

            const int32_t result = writer.WriteAudioPacket(packet.data(), length, array);
            const bool isAc3 = fourcc == MakeFourCC("AC3 ");
            FUZZ_CHECK(isAc3 ? (result >= 0 && result <= (length > 0 ? length : 0)) : result == 0);
            if (length <= 0 || apcmLost) continue;
            if (isAc3) {
                if (exact) FUZZ_CHECK(result == length);
                expectedAudio.push_back(payload);  // compared as one byte run below
            } else if (fourcc == MakeFourCC("PCM ")) {
                expectedAudio.push_back(payload);
            } else if (fourcc == MakeFourCC("MP3 ") || fourcc == MakeFourCC("APCM")) {
                if (!array || n < 1) continue;
                int32_t at = 0;
                for (int32_t i = 1; i <= listed; ++i) {
                    if (sizes[i] < 0 || sizes[i] > length - at) break;  // this and later dropped
                    expectedAudio.emplace_back(payload.begin() + at,
                                               payload.begin() + at + sizes[i]);
                    at += sizes[i];
                }
            }
        }
        writer.CloseMediaFile();
    }
    FUZZ_CHECK(file->closed);

    vore_inspect::CheckOptions options;
    options.allProblems = options.strict = true;
    if (segmentLimit) options.segmentLimit = uint64_t(segmentLimit);
    const vore_inspect::Report report =
        vore_inspect::CheckMemory(file->data.data(), file->data.size(), options);
    if (fault) {
        FUZZ_CHECK(file->accepted <= failAfter);
        return 0;  // a cut file only has to be read without harm
    }
    if (!report.ok) PrintProblems(report);
    FUZZ_CHECK(report.ok);
    if (!exact) return 0;

    const uint32_t audioId = avifuzz::Tag(withVideo ? "01wb" : "00wb");
    std::vector<Bytes> audioChunks;
    uint32_t videoChunks = 0;
    for (avifuzz::DataChunk& c : avifuzz::MoviChunks(file->data)) {
        if (c.id == avifuzz::Tag("00dc")) {
            ++videoChunks;
        } else {
            FUZZ_CHECK(c.id == audioId);
            audioChunks.push_back(std::move(c.payload));
        }
    }
    FUZZ_CHECK(videoChunks == expectedVideo);
    if (fourcc == MakeFourCC("AC3 ")) {
        // Every byte of every packet is stored, in order; where the chunks end is the splitter's.
        Bytes stored, given;
        for (const Bytes& c : audioChunks) stored.insert(stored.end(), c.begin(), c.end());
        for (const Bytes& p : expectedAudio) given.insert(given.end(), p.begin(), p.end());
        FUZZ_CHECK(stored == given);
        FUZZ_CHECK(audioChunks.size() >= expectedAudio.size());
    } else {
        FUZZ_CHECK(audioChunks == expectedAudio);
    }
    return 0;
}
