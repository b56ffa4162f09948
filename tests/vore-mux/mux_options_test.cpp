// The command line of vore-mux: bit rates as people write them, and the options that exclude
// each other or are out of range refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MuxOptions.h"

namespace {

bool Parse(std::vector<std::string> args, MuxOptions& o, std::string& error) {
    args.insert(args.begin(), "vore-mux");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return ParseMuxOptions(int(argv.size()), argv.data(), o, error);
}

TEST(MuxOptions, BitRatesInBitsKilobitsAndMegabits) {
    const std::pair<const char*, int64_t> cases[] = {
        {"192k", 192000}, {"2.5M", 2500000}, {"800000", 800000}, {"1500K", 1500000},
        {"fast", 0},      {"0", 0},          {"5k5", 0},         {"-2M", 0},
        {"", 0},          {"500", 0},  // below 1 kbit/s: a mistake, not a rate
    };
    for (const auto& c : cases) EXPECT_EQ(BitRateFromText(c.first), c.second) << c.first;
}

TEST(MuxOptions, TranscodeOptionsAreParsedAndChecked) {
    MuxOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"in.mp4", "-o", "out.avi", "--transcode", "--vbitrate", "2M", "--crf", "18",
                       "--abitrate", "128k"},
                      o, error))
        << error;
    EXPECT_TRUE(o.transcode);
    EXPECT_EQ(o.videoBitRate, 2000000);
    EXPECT_EQ(o.crf, 18);
    EXPECT_EQ(o.audioBitRate, 128000);

    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"in.mp4", "-o", "o.avi", "--copy", "--transcode"}, "exclude"},
        {{"in.mp4", "-o", "o.avi", "--crf", "52"}, "--crf"},
        {{"in.mp4", "-o", "o.avi", "--crf", "20x"}, "--crf"},
        {{"in.mp4", "-o", "o.avi", "--vbitrate", "lots"}, "--vbitrate"},
        {{"in.mp4", "-o", "o.avi", "--abitrate"}, "--abitrate needs a value"},
    };
    for (const auto& r : refused) {
        MuxOptions p;
        std::string why;
        EXPECT_FALSE(Parse(r.first, p, why)) << r.second;
        EXPECT_NE(why.find(r.second), std::string::npos) << why;
    }
}

TEST(MuxOptions, AudioTracksAreNamedInOrderOnce) {
    MuxOptions o;
    std::string error;
    ASSERT_TRUE(
        Parse({"in.mkv", "-o", "out.avi", "--audio-track", "3", "--audio-track", "1"}, o, error))
        << error;
    EXPECT_EQ(o.audioTracks, (std::vector<int>{3, 1}));
    EXPECT_FALSE(o.interfaceGiven);
    MuxOptions single;
    ASSERT_TRUE(Parse({"in.mkv", "-o", "out.avi", "--interface", "single"}, single, error))
        << error;
    EXPECT_TRUE(single.interfaceGiven);
    EXPECT_EQ(single.hostInterface, HostInterface::Single);

    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"in.mkv", "-o", "o.avi", "--audio-track", "2", "--audio-track", "2"}, "given twice"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", "-1"}, "--audio-track takes"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", " 1"}, "--audio-track takes"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", "1a"}, "--audio-track takes"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", "1", "--no-audio"}, "exclude"},
        {{"in.mkv", "-o", "o.avi", "--audio-track"}, "--audio-track needs a value"},
    };
    for (const auto& r : refused) {
        MuxOptions p;
        std::string why;
        EXPECT_FALSE(Parse(r.first, p, why)) << r.second;
        EXPECT_NE(why.find(r.second), std::string::npos) << why;
    }
}

}  // namespace
