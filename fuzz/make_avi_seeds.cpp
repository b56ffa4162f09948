// Writes the seeds of the inspect and repair corpora that hold several audio streams: files the
// writer core wrote (the inspect target checks them at the segment limit of 10000 bytes), and
// for repair the same files whole, cut inside movi and cut inside idx1 (as a crash leaves them),
// and copies of them cut where their second segment begins (as a partial copy leaves them).
// Not a test: run it after a change of the writer's layout and commit what it wrote.
//   make_avi_seeds CORPUS_DIR   (CORPUS_DIR/inspect/ and CORPUS_DIR/repair/ must exist)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AviWriter.h"
#include "avi_fuzz_util.h"
#include "support/SampleAudio.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kSegmentLimit = 10000;  // the inspect target's

// Video "XVID" 64 x 48 (unless `video` is false) and the first `tracks` of SampleAudio, `rounds`
// rounds of a frame and one packet per audio stream, the last audio stream left out of every
// other round. With `lateMp3`, audio alone: SampleAudio's first track, and MP3 at 320 kbit/s,
// 32 kHz (frames of 1440 bytes, two to a packet, the first packet 1440 and 1442: block alignment
// 1441) from round 6 on, so that copies cut before its first chunk or inside its first packet
// are among the cuts the repair target makes.
bool WriteSample(const std::string& path, bool video, int tracks, int rounds,
                 bool lateMp3 = false) {
    EncodeParam param;
    std::memset(&param, 0, sizeof param);
    param.fileFourCC = MakeFourCC("AVI ");
    param.noVideo = video ? 0 : 1;
    param.noSubpic = 1;
    param.videoParam.fourcc = MakeFourCC("XVID");
    param.videoParam.width = 64;
    param.videoParam.height = 48;
    param.videoParam.frameRate = 25.0;
    param.videoParam.maxBitRate = 1000000;
    std::vector<AudioEncodeParam> audio;
    for (int k = 0; k < tracks; ++k) audio.push_back(SampleAudio(k));
    if (lateMp3) {
        audio[1].sampleRate = 32000;
        audio[1].bitRate = 320000;
    }
    std::vector<const AudioEncodeParam*> records;
    for (const AudioEncodeParam& a : audio) records.push_back(&a);
    CAviWriter w;
    w.SetSegmentLimitForTesting(kSegmentLimit);
    const std::wstring wide(path.begin(), path.end());
    if (!w.CreateMediaFileWithAudio(wide.c_str(), &param, records.data(), records.size()))
        return false;
    Bytes bytes(2882);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
    int mp3Sizes[] = {1, 417};
    for (int i = 0; i < rounds; ++i) {
        if (video) w.WriteVideoPacket(bytes.data(), 301 + 40 * (i % 4), i % 5 == 0);
        for (int k = 0; k < tracks; ++k) {
            if (lateMp3 && k == 1) {
                const int sizes[] = {2, 1440, i == 6 ? 1442 : 1440};
                if (i >= 6) w.WriteAudioPacketToStream(1, bytes.data(), sizes[1] + sizes[2], sizes);
                continue;
            }
            if (k == tracks - 1 && k > 0 && i % 2) continue;
            if (audio[size_t(k)].fourcc == MakeFourCC("MP3 ")) {
                w.WriteAudioPacketToStream(uint32_t(k), bytes.data(), 417, mp3Sizes);
            } else {
                w.WriteAudioPacketToStream(uint32_t(k), bytes.data(), k ? 161 : 384, nullptr);
            }
        }
    }
    w.CloseMediaFile();
    return true;
}

bool Save(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The position of the last (or first) occurrence of a chunk id in the file, 0 when none.
size_t Find(const Bytes& file, const char (&id)[5], bool last) {
    size_t found = 0;
    for (size_t at = 12; at + 4 <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, id, 4) != 0) continue;
        found = at;
        if (!last) break;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_avi_seeds CORPUS_DIR\n");
        return 2;
    }
    const std::string corpus = argv[1];
    struct Sample {
        const char* name;
        bool video;
        int tracks;
        int rounds;
        bool lateMp3;
    };
    const Sample samples[] = {{"video_three_audio_three_segments", true, 3, 12, false},
                              {"two_audio_alone", false, 2, 8, false},
                              {"pcm_and_late_320k_mp3", false, 2, 14, true}};
    for (const Sample& s : samples) {
        const std::string inspect = corpus + "/inspect/" + s.name;
        if (!WriteSample(inspect, s.video, s.tracks, s.rounds, s.lateMp3)) {
            std::fprintf(stderr, "make_avi_seeds: cannot write %s\n", inspect.c_str());
            return 1;
        }
        const Bytes file = avifuzz::ReadWholeFile(inspect);
        // Half-way between the first movi list and idx1; five bytes short of the end.
        const size_t idx1 = Find(file, "idx1", true), movi = Find(file, "movi", false);
        const std::string repair = corpus + "/repair/" + s.name;
        if (idx1 <= movi || !Save(repair, file) ||
            !Save(repair + "_cut_in_movi",
                  Bytes(file.begin(), file.begin() + long((movi + idx1) / 2))) ||
            !Save(repair + "_cut_in_idx1", Bytes(file.begin(), file.end() - 5))) {
            std::fprintf(stderr, "make_avi_seeds: cannot write the repair seeds of %s\n", s.name);
            return 1;
        }
        // Copies of the finished file cut where the second segment begins and just behind its
        // AVIX header: the header's super indexes list standard indexes the copy does not hold.
        const size_t avix = Find(file, "AVIX", false);
        if (avix > 8 && (!Save(repair + "_copy_cut_at_segment_2",
                               Bytes(file.begin(), file.begin() + long(avix - 8))) ||
                         !Save(repair + "_copy_cut_behind_avix_header",
                               Bytes(file.begin(), file.begin() + long(avix + 16))))) {
            std::fprintf(stderr, "make_avi_seeds: cannot write the cut copies of %s\n", s.name);
            return 1;
        }
        std::printf("%s: %zu bytes\n", s.name, file.size());
    }
    return 0;
}
