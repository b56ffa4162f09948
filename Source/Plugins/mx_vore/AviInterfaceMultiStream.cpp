// Multi-stream adapter: streams are declared one by one, folded into one EncodeParam when the file
// is opened, and every later call is routed by output stream index onto the single-stream slots
// of the chosen container. The adapter writes no AVI data itself.
#include "AviInterfaceMultiStream.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "HostLog.h"

using multistream::MultiStreamContext;
using multistream::ParamSet;
using multistream::StreamInfo;

namespace {

// Filled into the leading "mx_%ls" of every line of this module.
const wchar_t kModuleName[] = L"vore";

// Four characters of a FourCC, lowest byte first, ended at the first zero byte like a "%c"
// sequence printed into a five-unit buffer. Each byte becomes the code point of the same value
// (Latin-1), so the text never depends on the process locale: a wide "%c" of a byte above 0x7F
// fails in the C locale.
struct FourCCText {
    explicit FourCCText(uint32_t fourcc) {
        for (int i = 0; i < 4; ++i) units[i] = static_cast<wchar_t>((fourcc >> (8 * i)) & 0xFF);
    }
    const wchar_t* c_str() const { return units; }
    wchar_t units[5] = {};
};

// A host language field for the log: "und" when empty. Read at most up to the end of the field,
// so an unterminated field is never read past.
template <size_t N>
std::wstring LanguageText(const wchar_t (&language)[N]) {
    size_t length = 0;
    while (length < N && language[length] != 0) ++length;
    if (length == 0) return L"und";
    return std::wstring(language, length);
}

int32_t ReadLe32(const unsigned char* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}

template <class Fn>
Fn SlotFunction(const FileFormatDesc* desc, FileFormatSlot slot) {
    return reinterpret_cast<Fn>(const_cast<void*>(desc->slots[slot]));
}

}  // namespace

namespace multistream {

const AudioStreamEntries kWriterAudioStreams = {&CreateMediaFileWithAudio,
                                                &WriteAudioPacketToStream};

size_t AssignAudioStreams(std::vector<StreamInfo>& streams,
                          const AudioEncodeParam* (&files)[kMaxAudioStreams]) {
    size_t count = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        StreamInfo& info = streams[i];
        if (info.streamType != AV_STREAM_TYPE_AUDIO) continue;
        info.fileAudioStream = -1;
        // The routing gives every frame of an index to the first video or audio stream with it.
        bool shadowed = false;
        for (size_t j = 0; j < i && !shadowed; ++j) {
            const StreamInfo& earlier = streams[j];
            shadowed = earlier.outStreamIndex == info.outStreamIndex &&
                       (earlier.streamType == AV_STREAM_TYPE_VIDEO ||
                        earlier.streamType == AV_STREAM_TYPE_AUDIO);
        }
        if (shadowed) {
            HostLog(
                L"mx_%ls: InitMediaFileMultiStream: the AUDIO stream with OutStreamIndex=%d is "
                L"left out: an earlier stream has that output index and takes its frames \n",
                kModuleName, info.outStreamIndex);
            continue;
        }
        if (info.param.noAudio) continue;  // its own record declares no audio
        if (count == kMaxAudioStreams) {
            HostLog(
                L"mx_%ls: InitMediaFileMultiStream: the AUDIO stream with OutStreamIndex=%d is "
                L"left out: a file holds at most %d audio streams \n",
                kModuleName, info.outStreamIndex, static_cast<int>(kMaxAudioStreams));
            continue;
        }
        info.fileAudioStream = static_cast<int32_t>(count);
        files[count++] = &info.param.audioParam;
    }
    return count;
}

void MergeStreams(const std::vector<StreamInfo>& streams, uint32_t fileFourCC,
                  EncodeParam& merged) {
    std::memset(&merged, 0, sizeof merged);
    merged.noVideo = 1;
    merged.noAudio = 1;
    merged.noSubpic = 1;
    for (const StreamInfo& info : streams) {
        switch (info.streamType) {
            case AV_STREAM_TYPE_VIDEO:
                merged.videoParam = info.param.videoParam;
                merged.noVideo = info.param.noVideo;
                break;
            case AV_STREAM_TYPE_AUDIO:
                merged.audioParam = info.param.audioParam;
                merged.noAudio = info.param.noAudio;
                break;
            case AV_STREAM_TYPE_SUBPIC_EXTERNAL:
                merged.subpicParam = info.param.subpicParam;
                merged.noSubpic = info.param.noSubpic;
                break;
            default:  // internal subpictures and unknown types take no part
                break;
        }
    }
    merged.fileFourCC = fileFourCC;
}

// A blob shorter than 5 bytes holds no set. A first set that does not fit leaves no place for the
// second either.
void SplitExtraData(const unsigned char* blob, int length, ParamSet& first, ParamSet& second) {
    first = ParamSet();
    second = ParamSet();
    if (!blob || length < 5) return;
    const int64_t size = length;
    const int64_t firstLength = ReadLe32(blob);
    if (firstLength < 0 || 4 + firstLength > size) return;
    first.data = blob + 4;
    first.length = static_cast<int>(firstLength);
    if (firstLength + 8 >= size) return;
    const int64_t secondLength = ReadLe32(blob + 4 + firstLength);
    if (secondLength < 0 || 8 + firstLength + secondLength > size) return;
    second.data = blob + 8 + firstLength;
    second.length = static_cast<int>(secondLength);
}

}  // namespace multistream

namespace {

void* CreateMediaFileMultiStream() {
    HostLog(L"mx_%ls: CreateMediaFileMultiStream \n", kModuleName);
    auto* context = new (std::nothrow) MultiStreamContext();
    if (!context) {
        // The interface has no failure result here; a null handle is what every other
        // operation treats as "nothing to do".
        HostLog(L"mx_%ls: CreateMediaFileMultiStream failed, out of memory \n", kModuleName);
        return nullptr;
    }
    context->fileFormat = GetFileFormats();
    return context;
}

void LogStreamDeclaration(AV_STREAM_TYPE type, int programId, int inStreamIndex, int outStreamIndex,
                          const EncodeParam& param) {
    const wchar_t* word = nullptr;
    switch (type) {
        case AV_STREAM_TYPE_VIDEO:
            word = L"VIDEO";
            break;
        case AV_STREAM_TYPE_AUDIO:
            word = L"AUDIO";
            break;
        case AV_STREAM_TYPE_SUBPIC_INTERNAL:
            word = L"SUBPIC_Internal";
            break;
        case AV_STREAM_TYPE_SUBPIC_EXTERNAL:
            word = L"SUBPIC_External";
            break;
        default:
            return;  // other types are stored silently
    }
    const std::wstring format = std::wstring(L"mx_%ls:AddStreamInfoMultiStream::streamtype = ") +
                                word + L",programid=%d ,InStreamindex =%d ,OutStreamIndex=%d \n";
    HostLog(format.c_str(), kModuleName, programId, inStreamIndex, outStreamIndex);

    if (type == AV_STREAM_TYPE_VIDEO) {
        const VideoEncodeParam& video = param.videoParam;
        HostLog(
            L"mx_%ls:AddStreamInfoMultiStream::streamfourcc= [%ls],width=%d ,height =%d "
            L",framerate=%0.6f,bitrate=%d \n",
            kModuleName, FourCCText(video.fourcc).c_str(), video.width, video.height,
            video.frameRate, video.bitRate);
    } else if (type == AV_STREAM_TYPE_AUDIO) {
        const AudioEncodeParam& audio = param.audioParam;
        HostLog(
            L"mx_%ls:AddStreamInfoMultiStream::streamfourcc= [%ls], channel=%d ,samplerate =%d "
            L",bitrate=%d ,language=%ls \n",
            kModuleName, FourCCText(audio.fourcc).c_str(), audio.channels, audio.sampleRate,
            audio.bitRate, LanguageText(audio.language).c_str());
    } else {
        const SubpicEncodeParam& subpic = param.subpicParam;
        HostLog(L"mx_%ls:AddStreamInfoMultiStream::streamfourcc = [%ls] , language=%ls \n",
                kModuleName, FourCCText(subpic.fourcc).c_str(),
                LanguageText(subpic.language).c_str());
    }
}

int AddStreamInfoMultiStream(void* handle, AV_STREAM_TYPE type, int programId, int inStreamIndex,
                             int outStreamIndex, const EncodeParam& param) {
    if (!handle) return 1;
    auto* context = static_cast<MultiStreamContext*>(handle);
    try {
        LogStreamDeclaration(type, programId, inStreamIndex, outStreamIndex, param);
        // The element is built in place: a whole copy of the host's record, so the host may
        // reuse it as soon as this returns. Repeated indices and types are accepted.
        context->streams.emplace_back();
        StreamInfo& info = context->streams.back();
        std::memcpy(&info.param, &param, sizeof info.param);
        info.streamType = type;
        info.programId = programId;
        info.inStreamIndex = inStreamIndex;
        info.outStreamIndex = outStreamIndex;
        if (type == AV_STREAM_TYPE_AUDIO && context->writer) {
            // The header, written when the file was opened, has no stream list for it.
            HostLog(
                L"mx_%ls: AddStreamInfoMultiStream: the AUDIO stream with OutStreamIndex=%d is "
                L"left out: it was declared after the file was opened \n",
                kModuleName, outStreamIndex);
        }
    } catch (...) {
        // Not stored: report it through the result rather than claim success.
        HostLog(L"mx_%ls:AddStreamInfoMultiStream failed, out of memory \n", kModuleName);
        return 0;
    }
    return 1;
}

int InitMediaFileMultiStream(void* handle, unsigned int fileFourCC, const wchar_t* path,
                             unsigned long long /*unused*/) {
    const FourCCText fourccText(fileFourCC);
    // The result lines print the path; a null path is printed empty, never handed to the
    // formatter.
    const wchar_t* pathText = path ? path : L"";
    auto fail = [&]() {
        HostLog(L"mx_%ls: InitMediaFileMultiStream Failed,file fourcc =[%ls] ,filename =[%ls]",
                kModuleName, fourccText.c_str(), pathText);
        return 0;
    };
    if (!handle) return fail();
    auto* context = static_cast<MultiStreamContext*>(handle);
    // One file per context: a second initialisation would drop the open writer's handle (its
    // file never finished, its memory never freed), so it is refused and the open file stays.
    if (context->writer) return fail();

    const FileFormatDesc* desc = FindFileFormatDesc(GetFileFormats(), fileFourCC);
    context->fileFormat = desc;
    if (!desc) return fail();
    if (context->streams.empty() || !path) return fail();
    const auto create = SlotFunction<CreateMediaFileFn>(desc, kSlot832);
    if (!create) return fail();

    // The merged record is 72656 bytes: kept off the host thread's stack, and needed only for
    // the duration of the creation call (the writer copies what it keeps).
    std::unique_ptr<EncodeParam> merged(new (std::nothrow) EncodeParam);
    if (!merged) {
        HostLog(L"mx_%ls: InitMediaFileMultiStream out of memory \n", kModuleName);
        return fail();
    }
    multistream::MergeStreams(context->streams, fileFourCC, *merged);
    const AudioEncodeParam* audio[kMaxAudioStreams] = {};
    const size_t audioCount = multistream::AssignAudioStreams(context->streams, audio);
    // The merged record is the file's own where it describes the file's one audio stream (that
    // of the last audio stream declared) or its lack of one: the single-stream slot creates it.
    // Any other set of audio streams goes to the writer as a list.
    const StreamInfo* lastAudio = nullptr;
    for (const StreamInfo& info : context->streams) {
        if (info.streamType == AV_STREAM_TYPE_AUDIO) lastAudio = &info;
    }
    const bool mergedDescribes =
        audioCount == 0 ? merged->noAudio != 0
                        : audioCount == 1 && lastAudio && audio[0] == &lastAudio->param.audioParam;
    if (mergedDescribes) {
        context->writer = create(path, merged.get());
    } else if (context->audioStreams && context->audioStreams->create) {
        context->writer = context->audioStreams->create(path, merged.get(), audio, audioCount);
    }
    if (!context->writer) return fail();
    HostLog(L"mx_%ls: InitMediaFileMultiStream Success,file fourcc =[%ls] ,filename =[%ls]",
            kModuleName, fourccText.c_str(), pathText);
    return 1;
}

int WriteEncodeFrameMultiStream(void* handle, int outStreamIndex, const MEDIA_FRAME* frame,
                                int* frameSizes) {
    auto* context = static_cast<MultiStreamContext*>(handle);
    if (!context || !frame || !context->fileFormat || context->streams.empty()) return 0;
    const FileFormatDesc* desc = context->fileFormat;
    // The first stream with this index whose type has a filled route takes the frame; the
    // others with the index are passed over.
    for (const StreamInfo& info : context->streams) {
        if (info.outStreamIndex != outStreamIndex) continue;
        if (info.streamType == AV_STREAM_TYPE_VIDEO) {
            if (const auto write = SlotFunction<WriteVideoPacketFn>(desc, kSlot848)) {
                return write(context->writer, frame);
            }
        } else if (info.streamType == AV_STREAM_TYPE_AUDIO) {
            // A stream the file has no place for takes its frames, and drops them.
            if (info.fileAudioStream < 0) return 0;
            // The first audio stream is the one of the single-stream interface.
            if (info.fileAudioStream == 0) {
                if (const auto write = SlotFunction<WriteAudioPacketFn>(desc, kSlot840)) {
                    return write(context->writer, frame, frameSizes);
                }
            } else if (context->audioStreams && context->audioStreams->write) {
                return context->audioStreams->write(context->writer,
                                                    static_cast<uint32_t>(info.fileAudioStream),
                                                    frame, frameSizes);
            }
        }
    }
    return 0;
}

void WriteExtraDataMultiStream(void* handle, int outStreamIndex, const unsigned char* blob,
                               int length) {
    HostLog(L"mx_%ls: WriteExtraDataMultiStream,streamidx =[%d] \n", kModuleName, outStreamIndex);
    auto* context = static_cast<MultiStreamContext*>(handle);
    if (!context || !context->fileFormat || context->streams.empty()) return;
    ParamSet first, second;
    multistream::SplitExtraData(blob, length, first, second);
    // Only video extra data has a route: audio would go to slot 864, which is empty in every
    // single-stream descriptor, so an audio stream is passed over.
    for (const StreamInfo& info : context->streams) {
        if (info.outStreamIndex != outStreamIndex || info.streamType != AV_STREAM_TYPE_VIDEO) {
            continue;
        }
        const auto write = SlotFunction<WritezXPSDataFn>(context->fileFormat, kSlot872);
        if (!write) continue;
        // The sets go over swapped: the repacker puts the pair given second in front, so the
        // blob's first set ends up first in the file. The slot only reads the bytes.
        write(context->writer, const_cast<unsigned char*>(second.data), second.length,
              const_cast<unsigned char*>(first.data), first.length);
        return;
    }
}

void CloseMediaFileMultiStream(void* handle) {
    if (auto* context = static_cast<MultiStreamContext*>(handle)) {
        if (context->fileFormat) {
            // Called with a null writer too: the single-stream close then does nothing.
            if (const auto close = SlotFunction<CloseMediaFileFn>(context->fileFormat, kSlot856)) {
                close(context->writer, nullptr, nullptr);
            }
        }
        delete context;
    }
    HostLog(L"mx_%ls: CloseMediaFileMultiStream \n", kModuleName);
}

// Multi-stream codec lists; they differ from the single-stream lists and are read by the host
// only.
const EncoderEntry AviAudioEncsMultiStream[5] = {
    {MakeFourCC("MP3 "), 0},
    {MakeFourCC("PCM "), 1},
    {MakeFourCC("APCM"), 0},
    {MakeFourCC("AC3 "), 0},
    {0, 0},
};
const EncoderEntry AviVideoEncsMultiStream[9] = {
    {MakeFourCC("Xvid"), 0}, {MakeFourCC("mp43"), 0}, {MakeFourCC("H264"), 0},
    {MakeFourCC("VT64"), 0}, {MakeFourCC("VS64"), 0}, {MakeFourCC("IMP2"), 0},
    {MakeFourCC("DIVX"), 0}, {MakeFourCC("CFHD"), 0}, {0, 0},
};
const EncoderEntry AviDivxVideoEncsMultiStream[2] = {
    {MakeFourCC("DIVX"), 0},
    {0, 0},
};

// Multi-stream slot area: 832 empty, then the six operations, and at 888 the integer 1 (a value
// the host reads, not an address).
#define MX_VORE_MULTI_STREAM_SLOTS                                           \
    {                                                                        \
        nullptr, reinterpret_cast<const void*>(&CreateMediaFileMultiStream), \
            reinterpret_cast<const void*>(&AddStreamInfoMultiStream),        \
            reinterpret_cast<const void*>(&InitMediaFileMultiStream),        \
            reinterpret_cast<const void*>(&WriteEncodeFrameMultiStream),     \
            reinterpret_cast<const void*>(&CloseMediaFileMultiStream),       \
            reinterpret_cast<const void*>(&WriteExtraDataMultiStream),       \
            reinterpret_cast<const void*>(uintptr_t{1})                      \
    }

const FileFormatDesc AviFormatArray[4] = {
    {MakeFourCC("AVI "), L".avi", L"AVI", L"Audio Video Interleaved", 0, AviAudioEncsMultiStream,
     AviVideoEncsMultiStream, MX_VORE_MULTI_STREAM_SLOTS},
    {MakeFourCC("GAVI"), L".avi", L"AVI", L"High Definition Audio Video Interleaved", 0,
     AviAudioEncsMultiStream, AviVideoEncsMultiStream, MX_VORE_MULTI_STREAM_SLOTS},
    {MakeFourCC("DIVX"), L".divx", L"Divx", L"Audio Video Interleaved", 0, AviAudioEncsMultiStream,
     AviDivxVideoEncsMultiStream, MX_VORE_MULTI_STREAM_SLOTS},
    {},
};

#undef MX_VORE_MULTI_STREAM_SLOTS

}  // namespace

extern "C" const FileFormatDesc* GetFileMultiStreamFormats() {
    HostLog(L"mx_%ls: GetFileMultiStreamFormats... \n", kModuleName);
    return AviFormatArray;
}
