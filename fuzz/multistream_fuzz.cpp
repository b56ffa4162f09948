// The multi-stream adapter through the slots of the catalogue that GetFileMultiStreamFormats
// returns: arbitrary stream declarations (any type, any indices, records with any codec and
// flags), initialisations with any container and path, frames and extra-data blobs for any
// output index (blobs with any L1/L2, short, null), closes in every state. A frame for an index
// no video or audio stream was declared with must return 0; every file a successful
// initialisation opened must, once closed, pass the inspector's strict check.
//
// Input: calls until the input ends; op (u8), by op % 8:
//   0 declare  type (u8 % 8), program id (int8), input index (int8), output index (u8 % 12), then
//              the record: video codec (u8 % 4: "H264", "havc", "Xvid", "DIVX"), audio codec
//              (u8 % 6: "AC3 ", "MP3 ", "APCM", "PCM ", "raw ", "WMA2"), flags (u8: 1 noVideo,
//              2 noAudio, 4 noSubpic), channels (u8 % 8), rate code (u8 % 4), bitsPerSample
//              (u8 % 33), language (u8: 0 empty, else that many 'x' units, unterminated at 255)
//   1 init     container (u8 % 5: "AVI ", "GAVI", "DIVX", "AVIX", 0), path (u8 % 4: the scratch
//              file, null, a folder that does not exist, the scratch folder itself), unused u64
//   2 frame    output index (u8 % 13), u16 length and the bytes, u8 frame count N (% 8) and N u16
//              sizes (% 2048); the record carries the payload in both layouts' fields
//   3 extra    output index (u8 % 13), blob mode (u8 % 4: null, the bytes as given, a blob with
//              the L1/L2 read next, 1..4 bytes), u16 length and the bytes
//   4 close    closes the context (checking the file) and starts a new one
//   5..7       calls with a null handle
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AviInterfaceMultiStream.h"
#include "Interface/Type/MetaDataInfo.h"
#include "VoreInspect.h"
#include "avi_fuzz_util.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kVideoCodecs[] = {MakeFourCC("H264"), MakeFourCC("havc"), MakeFourCC("Xvid"),
                                 MakeFourCC("DIVX")};
const uint32_t kAudioCodecs[] = {MakeFourCC("AC3 "), MakeFourCC("MP3 "), MakeFourCC("APCM"),
                                 MakeFourCC("PCM "), MakeFourCC("raw "), MakeFourCC("WMA2")};
const uint32_t kContainers[] = {MakeFourCC("AVI "), MakeFourCC("GAVI"), MakeFourCC("DIVX"),
                                MakeFourCC("AVIX"), 0};
const int32_t kRates[] = {44100, 48000, 8000, 22050};

struct Slots {
    CreateMediaFileMultiStreamFn create;
    AddStreamInfoMultiStreamFn addStream;
    InitMediaFileMultiStreamFn init;
    WriteEncodeFrameMultiStreamFn writeFrame;
    CloseMediaFileMultiStreamFn close;
    WriteExtraDataMultiStreamFn writeExtra;
};

template <class Fn>
Fn Slot(const FileFormatDesc& desc, FileFormatSlot slot) {
    return reinterpret_cast<Fn>(const_cast<void*>(desc.slots[slot]));
}

struct Declared {
    int type;
    int outIndex;
};

// One context and what the fuzz target knows about it.
struct Session {
    void* handle = nullptr;
    bool opened = false;  // a successful initialisation created the scratch file
    std::vector<Declared> streams;
};

void CheckClosedFile(const std::string& path) {
    vore_inspect::CheckOptions options;
    options.allProblems = options.strict = true;
    const vore_inspect::Report report = vore_inspect::CheckFile(path, options);
    if (!report.ok) {
        for (const std::string& p : report.problems)
            std::fprintf(stderr, "inspector: %s\n", p.c_str());
    }
    FUZZ_CHECK(report.ok);
    unlink(path.c_str());
}

void Le32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    avifuzz::QuietLog();
    FuzzInput in(data, size);
    const std::string& path = avifuzz::ScratchPath("multistream");
    const std::wstring widePath = avifuzz::Wide(path);
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::wstring wideFolder = avifuzz::Wide(folder);
    const std::wstring missing = avifuzz::Wide(folder + "/no such folder/x.avi");
    unlink(path.c_str());

    const FileFormatDesc* catalogue = GetFileMultiStreamFormats();
    FUZZ_CHECK(catalogue && catalogue->fourcc != 0);
    const FileFormatDesc& desc = catalogue[in.U8() % 3];
    const Slots slots = {Slot<CreateMediaFileMultiStreamFn>(desc, kSlot840),
                         Slot<AddStreamInfoMultiStreamFn>(desc, kSlot848),
                         Slot<InitMediaFileMultiStreamFn>(desc, kSlot856),
                         Slot<WriteEncodeFrameMultiStreamFn>(desc, kSlot864),
                         Slot<CloseMediaFileMultiStreamFn>(desc, kSlot872),
                         Slot<WriteExtraDataMultiStreamFn>(desc, kSlot880)};
    FUZZ_CHECK(desc.slots[kSlot888] == reinterpret_cast<const void*>(uintptr_t{1}));

    std::unique_ptr<EncodeParam> param(new EncodeParam());
    Session s;
    s.handle = slots.create();
    FUZZ_CHECK(s.handle != nullptr);

    while (!in.Empty()) {
        const uint8_t op = in.U8();
        switch (op % 8) {
            case 0: {
                const int type = in.U8() % 8;
                const int programId = int8_t(in.U8()), inIndex = int8_t(in.U8());
                const int outIndex = in.U8() % 12;              // room for a ninth audio stream
                std::memset(param.get(), 0x5A, sizeof *param);  // host bytes the plug-in ignores
                param->videoParam.fourcc = kVideoCodecs[in.U8() % 4];
                param->videoParam.width = 640;
                param->videoParam.height = 360;
                param->videoParam.frameRate = 25.0;
                param->videoParam.bitRate = 4000000;
                param->videoParam.maxBitRate = 8000000;
                AudioEncodeParam& audio = param->audioParam;
                audio.fourcc = kAudioCodecs[in.U8() % 6];
                const uint8_t flags = in.U8();
                param->noVideo = flags & 1;
                param->noAudio = (flags >> 1) & 1;
                param->noSubpic = (flags >> 2) & 1;
                audio.channels = in.U8() % 8;
                audio.sampleRate = kRates[in.U8() % 4];
                audio.bitsPerSample = in.U8() % 33;
                audio.bitRate = 192000;
                const uint8_t language = in.U8();
                const size_t units = sizeof audio.language / sizeof(wchar_t);
                for (size_t i = 0; i < units; ++i) audio.language[i] = i < language ? L'x' : 0;
                for (size_t i = 0; i < sizeof param->subpicParam.language / sizeof(wchar_t); ++i)
                    param->subpicParam.language[i] = language == 255 ? L'y' : 0;
                FUZZ_CHECK(slots.addStream(s.handle, AV_STREAM_TYPE(type), programId, inIndex,
                                           outIndex, *param) == 1);
                s.streams.push_back({type, outIndex});
                break;
            }
            case 1: {
                const uint32_t container = kContainers[in.U8() % 5];
                const uint8_t pathCode = in.U8() % 4;
                const wchar_t* p = pathCode == 0   ? widePath.c_str()
                                   : pathCode == 1 ? nullptr
                                   : pathCode == 2 ? missing.c_str()
                                                   : wideFolder.c_str();
                const unsigned long long unused = uint64_t(in.U32()) << 32 | in.U32();
                const int result = slots.init(s.handle, container, p, unused);
                FUZZ_CHECK(result == 0 || result == 1);
                if (result == 1) {
                    FUZZ_CHECK(!s.opened && pathCode == 0 && container != 0 &&
                               container != MakeFourCC("AVIX"));
                    s.opened = true;
                }
                if (pathCode == 3) {
                    struct stat info;
                    FUZZ_CHECK(stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
                }
                break;
            }
            case 2: {
                const int outIndex = in.U8() % 13;
                ExactBuffer payload(in.Bytes(in.U16()));
                const int32_t length = int32_t(payload.size());
                const int32_t n = in.U8() % 8;
                const int32_t listed = n < length ? n : length;
                std::unique_ptr<int[]> sizes(new int[size_t(listed) + 1]);
                sizes[0] = n;
                for (int32_t i = 1; i <= listed; ++i) sizes[i] = in.U16() % 2048;
                // Both layouts at once, so whichever stream takes the frame reads a valid payload.
                MEDIA_FRAME frame;
                std::memset(&frame, 0xA5, sizeof frame);
                frame.videoBufferSelect = 0;
                frame.videoData = payload.data();
                frame.videoLength = length;
                frame.audioData = payload.data();
                frame.audioLength = length;
                frame.keyFrame = op & 8;
                const int result = slots.writeFrame(s.handle, outIndex, &frame, sizes.get());
                bool routable = false;
                for (const Declared& d : s.streams)
                    routable |= d.outIndex == outIndex && (d.type == 2 || d.type == 3);
                if (!routable || !s.opened) FUZZ_CHECK(result == 0);
                FUZZ_CHECK(result >= 0 && result <= length);
                break;
            }
            case 3: {
                const int outIndex = in.U8() % 13;
                const uint8_t mode = in.U8() % 4;
                Bytes bytes = in.Bytes(in.U16());
                if (mode == 2) {
                    const uint32_t l1 = in.U32(), l2 = in.U32();
                    bytes.resize(bytes.size() + 8, 0);
                    Le32(bytes, 0, l1);
                    const uint64_t second = uint64_t(l1) + 4;
                    if (second + 4 <= bytes.size()) Le32(bytes, size_t(second), l2);
                }
                if (mode == 3) bytes.resize(1 + bytes.size() % 4, 0x67);
                ExactBuffer blob(bytes);
                slots.writeExtra(s.handle, outIndex, mode == 0 ? nullptr : blob.data(),
                                 mode == 0 ? int(in.U8()) : int(blob.size()));
                break;
            }
            case 4: {
                slots.close(s.handle);
                if (s.opened) CheckClosedFile(path);
                s = Session();
                s.handle = slots.create();
                FUZZ_CHECK(s.handle != nullptr);
                break;
            }
            default: {
                MEDIA_FRAME frame;
                std::memset(&frame, 0, sizeof frame);
                FUZZ_CHECK(slots.addStream(nullptr, AV_STREAM_TYPE(2), 0, 0, 0, *param) == 1);
                FUZZ_CHECK(slots.init(nullptr, MakeFourCC("AVI "), widePath.c_str(), 0) == 0);
                FUZZ_CHECK(slots.writeFrame(nullptr, 0, &frame, nullptr) == 0);
                FUZZ_CHECK(slots.writeFrame(s.handle, 0, nullptr, nullptr) == 0);
                slots.writeExtra(nullptr, 0, nullptr, 0);
                slots.close(nullptr);
                break;
            }
        }
    }
    slots.close(s.handle);
    if (s.opened) CheckClosedFile(path);
    unlink(path.c_str());
    return 0;
}
