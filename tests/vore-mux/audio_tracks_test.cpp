// Which audio tracks vore-mux writes and through which interface: every track by default (in
// the order the source offers them), the ones --audio-track names, never more than a file
// holds, and the single-stream interface with the first track only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OutputPlan.h"
#include "Source/Plugins/mx_vore/AviWriter.h"

// The host asks for no more audio streams than the writer keeps.
static_assert(kMaxAudioTracks == kMaxAudioStreams, "vore-mux's track limit is the writer's");

namespace {

// Gathers the return value and four out-parameters of one ChooseAudioTracks call, so a test can
// compare them side by side.
struct Choice {
    bool ok = false;
    std::vector<int> tracks;
    HostInterface ifc = HostInterface::Single;
    std::vector<std::string> notes;
    std::string error;
};

// Each call starts from a fresh Choice, so tracks or notes from one table row can't carry over
// into the next.
Choice Choose(const std::vector<int>& source, const MuxOptions& o) {
    Choice c;
    c.ok = ChooseAudioTracks(source, o, c.tracks, c.ifc, c.notes, c.error);
    return c;
}

// A negative ifc leaves interfaceGiven false, as when the user names no interface; 0 asks for
// Single and anything above for Multi. The input name matters too: the refusal test expects it
// inside the error text.
MuxOptions Options(std::vector<int> named = {}, int ifc = -1) {
    MuxOptions o;
    o.input = "in.mkv";
    o.audioTracks = std::move(named);
    o.interfaceGiven = ifc >= 0;
    if (ifc >= 0) o.hostInterface = ifc == 0 ? HostInterface::Single : HostInterface::Multi;
    return o;
}

// These must agree with the mapping in Options, where only 0 means Single.
constexpr int kSingle = 0, kMulti = 1;

TEST(AudioTracks, ChosenTracksAndInterface) {
    // Deliberately not ascending: with Single the expected track is #2, so a choice that sorted
    // the numbers or took the lowest would fail.
    const std::vector<int> three = {2, 1, 3};  // the default track #2 first
    const struct Case {
        const char* what;
        std::vector<int> source;
        MuxOptions options;
        std::vector<int> tracks;
        HostInterface ifc;
        // A fragment is enough for a match, but null demands that there be no note at all.
        const char* note;  // in the one note, or null for none
    } cases[] = {
        {"every track, multi-stream", three, Options(), three, HostInterface::Multi, nullptr},
        {"one track, single-stream", {1}, Options(), {1}, HostInterface::Single, nullptr},
        {"no audio", {}, Options(), {}, HostInterface::Single, nullptr},
        {"one track through multi", {1}, Options({}, kMulti), {1}, HostInterface::Multi, nullptr},
        {"named, in their order", three, Options({3, 1}), {3, 1}, HostInterface::Multi, nullptr},
        {"one named", three, Options({3}), {3}, HostInterface::Single, nullptr},
        {"single takes the first",
         three,
         Options({}, kSingle),
         {2},
         HostInterface::Single,
         "#2 written, #1 #3 left out"},
        {"the first eight of ten",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         Options(),
         {1, 2, 3, 4, 5, 6, 7, 8},
         HostInterface::Multi,
         "the source has 10 audio tracks and a file holds 8: #9 #10 left out"},
        {"eight named of ten",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         Options({10, 9, 8, 7, 6, 5, 4, 3}),
         {10, 9, 8, 7, 6, 5, 4, 3},
         HostInterface::Multi,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Choice got = Choose(c.source, c.options);
        // Stops the whole test at the first refused row, so later rows and the noAudio check below
        // don't run.
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.tracks, c.tracks);
        EXPECT_EQ(got.ifc, c.ifc);
        if (c.note) {
            // Has to be an ASSERT, since the next line reads notes[0].
            ASSERT_EQ(got.notes.size(), 1u);
            EXPECT_NE(got.notes[0].find(c.note), std::string::npos) << got.notes[0];
        } else {
            // The streamed notes[0] is evaluated only when the check fails, and then the vector
            // isn't empty.
            EXPECT_TRUE(got.notes.empty()) << got.notes[0];
        }
    }

    // The same source gives three tracks in the first row; noAudio empties the list and still
    // counts as success, not as an error.
    MuxOptions none = Options();
    none.noAudio = true;
    const Choice silent = Choose(three, none);
    ASSERT_TRUE(silent.ok);
    EXPECT_TRUE(silent.tracks.empty());
}

TEST(AudioTracks, TracksThatCannotBeWrittenAsNamedAreRefused) {
    const struct Case {
        const char* what;
        std::vector<int> source;
        MuxOptions options;
        // Compared whole, unlike the notes above, so any rewording breaks the row. With an empty
        // source the bracketed list of streams has to vanish as well.
        const char* error;
    } cases[] = {
        {"not an audio stream",
         {1, 2},
         Options({0}),
         "in.mkv has no audio stream #0 for --audio-track (its audio streams: #1 #2)"},
        {"no audio at all", {}, Options({1}), "in.mkv has no audio stream #1 for --audio-track"},
        {"nine named",
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         Options({1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "--audio-track names 9 tracks; a file holds at most 8 audio streams"},
        {"two named through single",
         {1, 2},
         Options({1, 2}, kSingle),
         "--interface single writes one audio track; --audio-track names 2"},
    };
    // Nonfatal checks let every row report. In the row naming nine, all nine exist in the source,
    // so only the limit can refuse them; unnamed extras are merely dropped with a note.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Choice got = Choose(c.source, c.options);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, c.error);
    }
}

}  // namespace
