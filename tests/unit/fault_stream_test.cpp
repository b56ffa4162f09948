// A stream that fails after N bytes (a full disk without a full disk), cut at every stage of the
// file: the header, the first packets, the middle, the close. The writer logs the failure once
// with the path, frees everything, and what reached the stream before the fault stays readable:
// the inspector reads the chunks that were written whole and names what is missing.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "AviWriter.h"
#include "VoreInspect.h"
#include "avi_writer_test_util.h"
#include "support/FaultStream.h"
#include "support/LogCapture.h"

namespace {

constexpr int kFrames = 20;
constexpr int kFrameBytes = 5000;

std::vector<uint8_t> Frame(int i) { return std::vector<uint8_t>(kFrameBytes, uint8_t(0x40 + i)); }

// The whole session on `file`; the log lines it produced.
std::vector<std::wstring> WriteSession(const std::shared_ptr<MemoryFile>& file) {
    LogCapture log;
    {
        CAviWriter w;
        EXPECT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(file), L"/full/cut.avi",
                                              VideoWithPcm("XVID").get()));
        const std::vector<uint8_t> audio(400, 0x22);
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> frame = Frame(i);
            std::vector<uint8_t> copy = frame;
            EXPECT_EQ(w.WriteVideoPacket(copy.data(), kFrameBytes, 1), 0);
            EXPECT_EQ(w.WriteAudioPacket(audio.data(), 400, nullptr), 0);
        }
        w.CloseMediaFile();
    }
    EXPECT_TRUE(file->closed);
    return log.Lines();
}

bool HasProblem(const vore_inspect::Report& r, const std::string& start) {
    for (const std::string& p : r.problems)
        if (p.compare(0, start.size(), start) == 0) return true;
    return false;
}

TEST(FaultStream, WhatWasWrittenBeforeTheFaultStaysReadableAndTheGapIsNamed) {
    auto whole = std::make_shared<MemoryFile>();
    ASSERT_TRUE(WriteSession(whole).empty());
    const int64_t wholeSize = int64_t(whole->data.size());
    vore_inspect::CheckOptions strict;
    strict.strict = true;
    ASSERT_TRUE(vore_inspect::CheckMemory(whole->data.data(), whole->data.size(), strict).ok);

    struct Case {
        const char* stage;
        int64_t failAfter;
    } cases[] = {
        {"in the header", 4000},  {"behind the header", 9000},     {"after a few packets", 30000},
        {"in the middle", 60000}, {"late in the packets", 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        ASSERT_LT(c.failAfter, wholeSize);
        auto file = std::make_shared<MemoryFile>();
        file->failAfter = c.failAfter;
        const std::vector<std::wstring> lines = WriteSession(file);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], L"Write AVI file[/full/cut.avi] failed with error[" +
                                std::to_wstring(ENOSPC) + L"].");
        EXPECT_LE(file->accepted, c.failAfter);

        const vore_inspect::Report r =
            vore_inspect::CheckMemory(file->data.data(), file->data.size(), true);
        EXPECT_FALSE(r.ok);
        // The RIFF size was never set: named, and the rest is read up to the cut.
        EXPECT_TRUE(HasProblem(r, "unfinished at 0x0: RIFF 'AVI '")) << vore_inspect::Summary(r);
        EXPECT_EQ(r.riffSegments, 1u);
        EXPECT_TRUE(HasProblem(r, "idx1 at ")) << vore_inspect::Summary(r);  // no legacy index

        // Every video chunk that lies whole before the cut holds its frame, in order.
        TempDir dir;
        const std::string path = dir.File("cut.avi");
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(file->data.data(), 1, file->data.size(), out);
        fclose(out);
        std::vector<std::vector<uint8_t>> chunks;
        if (c.failAfter > 9000) {
            ASSERT_TRUE(vore_inspect::ReadStreamChunks(path, 0, chunks));
            // 5000-byte frames and 408-byte audio chunks behind the 8850 bytes of header: all but
            // the chunk that the cut runs through are whole.
            const size_t fit = size_t((file->data.size() - 8850) / (5008 + 408));
            EXPECT_GE(chunks.size(), fit > 0 ? fit - 1 : 0);
            for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i], Frame(int(i))) << i;
            ASSERT_FALSE(chunks.empty());
            EXPECT_TRUE(HasProblem(r, "frame count at ")) << vore_inspect::Summary(r);
            EXPECT_TRUE(HasProblem(r, "length at ")) << vore_inspect::Summary(r);
        }
    }
}

// A fault during the close: the indexes and patches that did not reach the stream are named;
// the data chunks are all there.
TEST(FaultStream, AFaultDuringTheCloseKeepsEveryDataChunk) {
    auto whole = std::make_shared<MemoryFile>();
    WriteSession(whole);
    // The stream's budget counts every byte written, rewrites included; the close writes about
    // 1100 (two standard indexes, idx1, the patches), so these cuts all fall into it.
    const int64_t total = whole->accepted;
    for (int64_t failAfter : {total - 16, total - 200, total - 900}) {
        SCOPED_TRACE(failAfter);
        auto file = std::make_shared<MemoryFile>();
        file->failAfter = failAfter;
        const std::vector<std::wstring> lines = WriteSession(file);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], L"Write AVI file[/full/cut.avi] failed with error[" +
                                std::to_wstring(ENOSPC) + L"].");
        const vore_inspect::Report r =
            vore_inspect::CheckMemory(file->data.data(), file->data.size(), true);
        EXPECT_FALSE(r.ok);
        ASSERT_EQ(r.streams.size(), 2u) << vore_inspect::Summary(r);
        EXPECT_EQ(r.streams[0].chunks, uint32_t(kFrames)) << vore_inspect::Summary(r);
        EXPECT_EQ(r.streams[1].chunks, uint32_t(kFrames)) << vore_inspect::Summary(r);
    }
}

// What a killed host can lose: the bytes still in the writer's buffer, never more than the buffer
// holds. The header is on the stream as soon as the file is created, and a payload larger than
// the room left reaches the stream with its packet (all but its pad byte).
TEST(OutputBuffer, AKilledHostLosesAtMostTheBuffer) {
    auto file = std::make_shared<MemoryFile>();
    CAviWriter w;
    ASSERT_TRUE(
        w.CreateMediaFileOnStream(OpenMemoryStream(file), nullptr, VideoParam("XVID").get()));
    // Behind the header the stream only grows: its size is what reached it.
    auto onStream = [&file] { return int64_t(file->data.size()); };
    int64_t position = 4620;  // the header up to the first movi list
    EXPECT_EQ(onStream(), position);
    const size_t sizes[] = {200, 5001, kOutputBufferSize / 2 + 1, 1,  kOutputBufferSize + 3,
                            77,  0,    kOutputBufferSize - 8,     300};
    std::vector<uint8_t> frame;
    for (int round = 0; round < 3; ++round) {
        for (size_t size : sizes) {
            SCOPED_TRACE(size);
            const int64_t room = int64_t(kOutputBufferSize) - (position - onStream());
            frame.assign(size, uint8_t(size));
            ASSERT_EQ(w.WriteVideoPacket(frame.data(), int32_t(size), 1), 0);
            position += 8 + int64_t(size) + int64_t(size & 1);
            EXPECT_LE(onStream(), position);
            EXPECT_GE(onStream(), position - int64_t(kOutputBufferSize));
            if (int64_t(size) + 8 > room) {
                EXPECT_GE(onStream(), position - 1);
            }
        }
    }
    w.CloseMediaFile();
    EXPECT_TRUE(file->closed);
}

}  // namespace
