// The command line of vore-mux: bit rates as people write them, the options that exclude each
// other or are out of range refused with a reason, and a usage text and user's guide that name
// the options the parser takes and the codecs the plan writes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MuxOptions.h"
#include "OutputPlan.h"

namespace {

// `args` is taken by value because argv needs writable characters and the program's name in front.
// The pointers lead into these strings, so they are collected after the insert, which may move
// them, and hold only until the return.
bool Parse(std::vector<std::string> args, MuxOptions& o, std::string& error) {
    args.insert(args.begin(), "vore-mux");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return ParseMuxOptions(int(argv.size()), argv.data(), o, error);
}

// Command lines refused, each with the text its one-line reason must hold.
using Refusal = std::pair<std::vector<std::string>, const char*>;
// N comes from the table itself, so a case can be added without a count to update.
template <size_t N>
void ExpectRefused(const Refusal (&cases)[N]) {
    for (const Refusal& r : cases) {
        // Each case starts from fresh options and an empty reason, so nothing an earlier line set
        // can cause or hide a refusal.
        MuxOptions p;
        std::string why;
        EXPECT_FALSE(Parse(r.first, p, why)) << r.second;
        EXPECT_NE(why.find(r.second), std::string::npos) << why;
    }
}

TEST(MuxOptions, BitRatesInBitsKilobitsAndMegabits) {
    // The suffixes are decimal, in either case for k: "2.5M" is 2.5 x 1000000. 0 is the answer for
    // text that is no rate, so it can't also be a valid one. "5k5" shows that nothing may follow
    // the suffix.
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
    // A bit rate and a CRF are accepted together; only --copy and --transcode exclude each other
    // below.
    ASSERT_TRUE(Parse({"in.mp4", "-o", "out.avi", "--transcode", "--vbitrate", "2M", "--crf", "18",
                       "--abitrate", "128k", "--jobs", "3"},
                      o, error))
        << error;
    EXPECT_EQ(o.jobs, 3);
    EXPECT_TRUE(o.transcode);
    EXPECT_EQ(o.videoBitRate, 2000000);
    EXPECT_EQ(o.crf, 18);
    EXPECT_EQ(o.audioBitRate, 128000);

    // The numbers sit just past the ranges: 52 for --crf, 0 and 257 for --jobs. " 4" and "4x" are
    // there because the C number functions skip leading blanks and stop at the first wrong
    // character, so a parser that ignored the rest would take both as 4. The bare --abitrate ends
    // the line, with no value to read.
    const Refusal refused[] = {
        {{"in.mp4", "-o", "o.avi", "--copy", "--transcode"}, "exclude"},
        {{"in.mp4", "-o", "o.avi", "--crf", "52"}, "--crf"},
        {{"in.mp4", "-o", "o.avi", "--crf", "20x"}, "--crf"},
        {{"in.mp4", "-o", "o.avi", "--vbitrate", "lots"}, "--vbitrate"},
        {{"in.mp4", "-o", "o.avi", "--abitrate"}, "--abitrate needs a value"},
        {{"in.mp4", "-o", "o.avi", "--jobs", "0"}, "--jobs takes"},
        {{"in.mp4", "-o", "o.avi", "--jobs", "257"}, "--jobs takes"},
        {{"in.mp4", "-o", "o.avi", "--jobs", " 4"}, "--jobs takes"},
        {{"in.mp4", "-o", "o.avi", "--jobs", "4x"}, "--jobs takes"},
    };
    ExpectRefused(refused);
}

TEST(MuxOptions, ContainersByNameOrByTheFourCCPrinted) {
    // A FourCC has four characters, so "AVI" is stored with a blank at its end. Both spellings
    // must give the same code, as the padded one is what gets printed.
    const std::pair<const char*, const char*> named[] = {
        {"AVI", "AVI "}, {"AVI ", "AVI "}, {"GAVI", "GAVI"}, {"DIVX", "DIVX"}};
    for (const auto& n : named) {
        MuxOptions o;
        std::string error;
        ASSERT_TRUE(Parse({"in.mp4", "-o", "out.avi", "--container", n.first}, o, error))
            << n.first << ": " << error;
        EXPECT_EQ(o.container, FourCCFromText(n.second)) << n.first;
    }
    // Case counts, and the blank is allowed once and only at the end: "AVI  " has five characters,
    // " AVI" has it in front.
    const Refusal refused[] = {
        {{"in.mp4", "-o", "o.avi", "--container", "avi"}, "--container must be"},
        {{"in.mp4", "-o", "o.avi", "--container", "AVI  "}, "--container must be"},
        {{"in.mp4", "-o", "o.avi", "--container", " AVI"}, "--container must be"},
        {{"in.mp4", "-o", "o.avi", "--container", "MKV"}, "--container must be"},
    };
    ExpectRefused(refused);
}

TEST(MuxOptions, AudioTracksAreNamedInOrderOnce) {
    MuxOptions o;
    std::string error;
    ASSERT_TRUE(
        Parse({"in.mkv", "-o", "out.avi", "--audio-track", "3", "--audio-track", "1"}, o, error))
        << error;
    // The order given is kept, not sorted: 3 comes before 1.
    EXPECT_EQ(o.audioTracks, (std::vector<int>{3, 1}));
    // The flag tells an interface that was asked for from the default value, which hostInterface
    // alone can't show.
    EXPECT_FALSE(o.interfaceGiven);
    MuxOptions single;
    ASSERT_TRUE(Parse({"in.mkv", "-o", "out.avi", "--interface", "single"}, single, error))
        << error;
    EXPECT_TRUE(single.interfaceGiven);
    EXPECT_EQ(single.hostInterface, HostInterface::Single);

    // "-1" is read as the option's value and refused for its range, with the "takes" reason,
    // rather than taken for another option. A track given twice is an error, not dropped silently.
    const Refusal refused[] = {
        {{"in.mkv", "-o", "o.avi", "--audio-track", "2", "--audio-track", "2"}, "given twice"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", "-1"}, "--audio-track takes"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", " 1"}, "--audio-track takes"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", "1a"}, "--audio-track takes"},
        {{"in.mkv", "-o", "o.avi", "--audio-track", "1", "--no-audio"}, "exclude"},
        {{"in.mkv", "-o", "o.avi", "--audio-track"}, "--audio-track needs a value"},
    };
    ExpectRefused(refused);
}

// The options a text names: every "--word" and the short options at the start of a usage line.
std::set<std::string> OptionsIn(const std::string& text) {
    std::set<std::string> names;
    // The first group wants the start or a character that is neither a dash nor part of a word, so
    // "vore-mux" doesn't yield "-m" and "--crf" doesn't yield "-c". The name itself is the second
    // group. The closing \b keeps "-o" from matching the front of a longer word.
    const std::regex option("(^|[^-\\w])(--[a-z][a-z-]*[a-z]|-[a-z])\\b");
    for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i)
        names.insert((*i)[2]);
    return names;
}

// The guide's section on the options: from "## Options" to the next section.
std::string GuideOptionsPart() {
    // A guide that can't be opened leaves the text empty, and the search below then returns ""
    // just as for a missing section. The caller has to check for that.
    std::ifstream in(VORE_MUX_GUIDE);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // The line breaks on both sides tie the match to the whole heading line, so "### Options"
    // doesn't count.
    const size_t from = text.find("\n## Options\n");
    if (from == std::string::npos) return "";
    // The search starts one character on, or it would find the same heading again. The blank after
    // "##" lets deeper "###" headings stay inside the section; without a next one it runs to the
    // end.
    const size_t to = text.find("\n## ", from + 1);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(MuxOptions, EveryOptionTheUsageNamesIsParsed) {
    const std::set<std::string> named = OptionsIn(MuxUsage());
    // A floor on the count: if the pattern stopped matching, the loop would have nothing to run
    // over and the test would pass empty.
    EXPECT_GE(named.size(), 18u);
    for (const std::string& name : named) {
        // With a value or an input after it: whatever the parser says, not that it is unknown.
        MuxOptions o;
        std::string error;
        // The result is ignored on purpose. "1" may be a valid value, a wrong one or a second
        // input, and each of these is fine here.
        Parse({"in.mp4", "-o", "out.avi", name, "1"}, o, error);
        EXPECT_EQ(error.find("unknown option"), std::string::npos) << name << ": " << error;
    }
}

TEST(MuxOptions, UsageAndGuideNameTheSameOptionsAndCodecs) {
    const std::string guide = GuideOptionsPart();
    // Stops the test here, since an empty section would report every option as missing.
    ASSERT_FALSE(guide.empty()) << VORE_MUX_GUIDE << " has no \"## Options\" section";
    std::set<std::string> usage = OptionsIn(MuxUsage());
    std::set<std::string> documented = OptionsIn(guide);
    // Checked in both directions, so an option added to or dropped from only one of the texts is
    // named in the failure.
    for (const std::string& name : usage)
        EXPECT_TRUE(documented.count(name)) << name << " is in the usage, not in the guide";
    for (const std::string& name : documented)
        EXPECT_TRUE(usage.count(name)) << name << " is in the guide, not in the usage";
    // Every FourCC the plan takes, in the usage and in the guide's options.
    std::istringstream fourccs(SupportedVideoFourCCs() + " " + SupportedAudioFourCCs());
    for (std::string f; fourccs >> f;) {
        // The FourCC must stand as a word of its own, not inside a longer one. It goes into the
        // pattern unescaped, so it is read as a regular expression.
        const std::regex word("(^|[^\\w])" + f + "([^\\w]|$)");
        EXPECT_TRUE(std::regex_search(std::string(MuxUsage()), word))
            << f << " is not in the usage";
        EXPECT_TRUE(std::regex_search(guide, word)) << f << " is not in the guide";
    }
}

}  // namespace
