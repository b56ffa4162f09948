// The rules of the output plan, each on its own: the container, the codec the container takes,
// the DivX profile's limits, tools and buffer, the turn of a phone's video, B-frames, the FourCC
// of a copy, and the rate, size and settings of encoded video; with the -v note each gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DivxProfile.h"
#include "PlanRules.h"

namespace {

// Container codes are compared as packed 32-bit values, so a row can use 0 for "no container
// named", a value none of these codes has.
const uint32_t kGAVI = MakeFourCC("GAVI");
// The trailing space is part of the code: a FourCC has four characters and "AVI" fills just three.
const uint32_t kAVI = MakeFourCC("AVI ");
const uint32_t kDIVX = MakeFourCC("DIVX");

// How the user asked for the job: kDefault leaves the choice to the rules, kCopy stands for the
// copyOnly flag and kTranscode for the transcode flag.
enum Mode { kDefault, kCopy, kTranscode };

// Since one mode sets at most one of the two flags, no case here covers both at once; kDefault
// leaves both false.
MuxOptions Options(Mode mode) {
    MuxOptions o;
    o.input = "in.mkv";
    o.copyOnly = mode == kCopy;
    o.transcode = mode == kTranscode;
    return o;
}

// A 640x360 25 fps MPEG-4 source at 2 Mbit/s with a header of no outside tools, 10 s of
// 10 KB pictures.
SourceVideo Mpeg4() {
    // The baseline the cases vary. It must pass every DivX rule unchanged, so that a case which
    // alters one field shows the effect of that field alone.
    SourceVideo s;
    s.kind = VideoKind::Mpeg4;
    s.width = 640;
    s.height = 360;
    s.rate = {25, 1};
    // Agrees with the picture sizes below: 10000 bytes x 8 bits x 25 pictures a second is 2000000
    // bit/s. A case that changes one of the two leaves the other as it is.
    s.bitRate = 2000000;
    // Says that a header was read. The tool flags in vol keep their defaults, and a case turns on
    // the one it needs.
    s.vol.found = true;
    s.pictureBytes.assign(250, 10000);
    return s;
}

// The one note, or "" for none; more than one fails.
std::string OneNote(const std::vector<std::string>& notes) {
    // A non-fatal check: with two notes the test is marked failed, but the first note is still
    // returned and the caller's own comparison runs too.
    EXPECT_LE(notes.size(), 1u);
    return notes.empty() ? "" : notes[0];
}

// A ".divx" output is a file for DivX players: "DIVX" unless --container names another, which
// wins and is noted. An output named for another format is an AVI all the same, and noted.
TEST(PlanRules, TheOutputsExtensionNamesTheContainer) {
    // The whole expected note, compared for equality, so any change of wording in the rule has to
    // be made here as well.
    const char* const kWins =
        "--container \"GAVI\" wins over the output's extension .divx, which names a file for DivX "
        "players (they read \"DIVX\")";
    // The rows pair an output name with a requested container, 0 standing for no request. The last
    // extension counts and its case does not: "film.divx.avi" asks for nothing, while "Film.DivX"
    // asks for "DIVX". In the note the file name keeps its spelling and the extension is put in
    // lower case, as "film.MKV" and ".mkv" show.
    const struct Case {
        const char* output;
        uint32_t asked;
        uint32_t container;  // 0: none asked, ContainerRule chooses
        const char* note;
    } cases[] = {
        {"film.divx", 0, kDIVX, ""},
        {"dir/Film.DivX", 0, kDIVX, ""},
        {"film.avi", 0, 0, ""},
        {"film.divx.avi", 0, 0, ""},
        {"film", 0, 0, ""},
        {".divx", 0, 0, ""},  // a hidden file's name, not an extension
        {"dir/.divx", 0, 0, ""},
        {"film.divx/film", 0, 0, ""},  // a directory's extension
        {"film.avi", kGAVI, kGAVI, ""},
        {"film.divx", kDIVX, kDIVX, ""},
        {"film.divx", kGAVI, kGAVI, kWins},
        {"film.MKV", 0, 0,
         "film.MKV is written as an AVI file whatever its extension .mkv says (name it .avi, or "
         ".divx for DivX players)"},
        {"d/film.mp4", kAVI, kAVI,
         "d/film.mp4 is written as an AVI file whatever its extension .mp4 says (name it .avi, or "
         ".divx for DivX players)"},
        {"film.mkv.avi", 0, 0, ""},
    };
    // Each case gets a fresh list, because the rules add to the list they are given and a note
    // from an earlier row would be counted again.
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        EXPECT_EQ(ExtensionRule(c.output, c.asked, notes), c.container) << c.output;
        EXPECT_EQ(OneNote(notes), c.note) << c.output;
        // OneNote checks the same limit, but its failure message cannot name the case; this one
        // prints the output name.
        EXPECT_LE(notes.size(), 1u) << c.output;
    }
}

// What an AVI cannot hold is named, not dropped without a word.
TEST(PlanRules, WhatIsLeftOutIsSaid) {
    // The counts choose singular or plural wording ("1 chapter", "5 chapters"), a count of 0 gives
    // no note, and otherVideo holds stream numbers, which are printed in the order given.
    const struct Case {
        int chapters;
        std::vector<int> otherVideo;
        int attachments;
        std::vector<std::string> notes;
    } cases[] = {
        {0, {}, 0, {}},
        {1, {}, 0, {"the source's 1 chapter left out: AVI has no chapters"}},
        {5,
         {3, 4},
         2,
         {"the source's 5 chapters left out: AVI has no chapters",
          "video #3 #4 left out: an AVI holds one video stream",
          "the source's 2 attachments (fonts, pictures) left out: AVI has none"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        LeftOutNotes(c.chapters, c.otherVideo, c.attachments, notes);
        // Compares the full list, so the order of the notes matters as well as their text:
        // chapters, then video, then attachments.
        EXPECT_EQ(notes, c.notes);
    }
}

TEST(PlanRules, ContainerFollowsTheVideoCodecElseTheAudio) {
    // A named container is taken as it is. Otherwise the video kind decides if there is video, and
    // allAc3 counts for audio-only files: the MPEG-4 row sets allAc3 and still expects "AVI ",
    // where the same flag without video gives "GAVI".
    const struct Case {
        const char* what;
        uint32_t asked;
        bool video;
        VideoKind kind;
        bool allAc3;
        uint32_t container;
    } cases[] = {
        {"--container wins", kDIVX, true, VideoKind::H264, false, kDIVX},
        {"H.264 into GAVI", 0, true, VideoKind::H264, false, kGAVI},
        {"a codec vore-mux encodes into GAVI", 0, true, VideoKind::None, false, kGAVI},
        {"MPEG-4 into AVI", 0, true, VideoKind::Mpeg4, true, kAVI},
        {"MJPEG into AVI", 0, true, VideoKind::Mjpeg, false, kAVI},
        {"AC-3 alone into GAVI", 0, false, VideoKind::None, true, kGAVI},
        {"other audio alone into AVI", 0, false, VideoKind::None, false, kAVI},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContainerRule(c.asked, c.video, c.kind, c.allAc3), c.container) << c.what;
}

TEST(PlanRules, CodecIsKeptWhereTheContainerTakesIt) {
    // A wanted kind of None means that no codec was requested, and the container then decides.
    // Naming the source's own codec keeps the copy even where the container alone would force an
    // encode: MPEG-4 into "GAVI" is encoded without the request and copied with it.
    const struct Case {
        const char* what;
        VideoKind source, wanted;
        uint32_t container;
        bool encodes;
    } cases[] = {
        {"H.264 into GAVI", VideoKind::H264, VideoKind::None, kGAVI, false},
        {"MPEG-4 into GAVI", VideoKind::Mpeg4, VideoKind::None, kGAVI, true},
        {"MPEG-4 into DIVX", VideoKind::Mpeg4, VideoKind::None, kDIVX, false},
        {"H.264 into DIVX", VideoKind::H264, VideoKind::None, kDIVX, true},
        {"MPEG-2 into AVI", VideoKind::Mpeg2, VideoKind::None, kAVI, false},
        {"a codec vore-mux cannot copy", VideoKind::None, VideoKind::None, kAVI, true},
        {"--vcodec names the source's", VideoKind::Mpeg4, VideoKind::Mpeg4, kGAVI, false},
        {"--vcodec names another", VideoKind::H264, VideoKind::Mpeg4, kAVI, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodecRuleEncodes(c.source, c.wanted, c.container), c.encodes) << c.what;
}

TEST(PlanRules, DivxProfileKeepsOutWhatPlayersDoNotTake) {
    // Each variant departs from the baseline in one respect, so that just one of the three DivX
    // rules has something to object to.
    SourceVideo big = Mpeg4(), unknownRate = Mpeg4(), qpel = Mpeg4(), noVol = Mpeg4(),
                peaks = Mpeg4();
    // Larger than the 720x576 that the profile allows at 25 fps. The bit rate stays at 2 Mbit/s,
    // so the size alone takes it outside.
    big.width = 1280;
    big.height = 720;
    // Zero stands for a rate that could not be determined, not for a very low one, and so it
    // cannot count as within the limit.
    unknownRate.bitRate = 0;
    qpel.vol.quarterSample = true;
    noVol.vol.found = false;
    // One such picture fits the 384 KiB buffer (393216 bytes), but two need 600000. At 4854 kbit/s
    // only about 24270 bytes arrive during one picture at 25 fps, far too few to make room for the
    // second.
    peaks.pictureBytes = {300000, 300000};  // two key pictures in a row
    // The kCopy rows expect true as well, although their notes say the video is copied: the
    // combined result here tells that the video lies outside the profile. This differs from
    // RotationRule and BFrameRule, which return false when a copy is asked for.
    const struct Case {
        const char* what;
        SourceVideo src;
        Mode mode;
        uint32_t container;
        bool encodes;
        const char* note;  // in the one note ("": none)
    } cases[] = {
        {"within the profile", Mpeg4(), kDefault, kDIVX, false, ""},
        {"other containers have no profile", big, kDefault, kAVI, false, ""},
        {"too large", big, kDefault, kDIVX, true, ""},
        {"too large, copied as asked", big, kCopy, kDIVX, true,
         "1280x720 at 25 fps, 2000 kbit/s lies outside the DivX Home Theater profile: copied as "
         "asked"},
        {"an unknown bit rate", unknownRate, kDefault, kDIVX, true,
         "DivX Home Theater profile: the video's bit rate is unknown, so not known to be within "
         "4854 kbit/s: encoded"},
        {"an unknown bit rate, copied", unknownRate, kCopy, kDIVX, true, "may lie outside"},
        {"an unknown bit rate, --transcode", unknownRate, kTranscode, kDIVX, true, ""},
        {"quarter-pixel motion", qpel, kDefault, kDIVX, true,
         "DivX Home Theater profile: the MPEG-4 video uses quarter-pixel motion, which DivX "
         "players do not decode: encoded"},
        {"quarter-pixel motion, copied", qpel, kCopy, kDIVX, true,
         "the MPEG-4 video uses quarter-pixel motion, outside the DivX Home Theater profile"},
        {"no VOL header read", noVol, kDefault, kDIVX, true, "coding tools that are not known"},
        {"peaks over the buffer", peaks, kDefault, kDIVX, true,
         "DivX Home Theater profile: the MPEG-4 video's peaks overrun the 384 KiB buffer at "
         "4854 kbit/s (the largest picture read ahead: 300000 bytes): encoded"},
        {"peaks, copied", peaks, kCopy, kDIVX, true, "copied as asked"},
        {"peaks, --transcode", peaks, kTranscode, kDIVX, true, ""},
    };
    for (const Case& c : cases) {
        // The three rules share this list, so a row also fails if two of them comment on the same
        // video.
        std::vector<std::string> notes;
        const MuxOptions o = Options(c.mode);
        // Runs first because its result feeds the buffer rule below: video that is already to be
        // encoded for its size or rate is not judged by the peaks of its old pictures.
        const bool limits = DivxLimitsRuleEncodes(c.src, o, c.container, true, notes);
        // The container alone decides this, since each source in the table is MPEG-4.
        const bool mpeg4IntoDivx = c.container == kDIVX;
        const bool tools = DivxToolsRuleEncodes(c.src, o, mpeg4IntoDivx, notes);
        // The negated result of the limits rule says whether the video is still a candidate for
        // copying. The tools result is not passed on, so a quarter-pixel source is still checked
        // for peaks; its even 10000-byte pictures raise none.
        const bool buffer = DivxBufferRuleEncodes(c.src, o, mpeg4IntoDivx, !limits, notes);
        // The rows do not say which rule must object; for that the expected note is the evidence,
        // where a row has one.
        EXPECT_EQ(limits || tools || buffer, c.encodes) << c.what;
        // Tests for a non-empty string. A note here is matched as a part of the text, so short
        // fragments such as "may lie outside" are enough.
        if (*c.note)
            EXPECT_NE(OneNote(notes).find(c.note), std::string::npos)
                << c.what << ": " << OneNote(notes);
        else
            EXPECT_TRUE(notes.empty()) << c.what;
    }
    // Video encoded anyway (too large) is not judged by its peaks; nor video that is not MPEG-4
    // copied into "DIVX".
    std::vector<std::string> notes;
    // The same peaks that force an encode in the table give false here, once because the video is
    // not up for copying and once because it is not MPEG-4 going into "DIVX".
    EXPECT_FALSE(DivxBufferRuleEncodes(peaks, Options(kDefault), true, false, notes));
    EXPECT_FALSE(DivxBufferRuleEncodes(peaks, Options(kDefault), false, true, notes));
    EXPECT_FALSE(DivxToolsRuleEncodes(qpel, Options(kDefault), false, notes));
    // One list serves the three calls above, so this also proves that none of them left a note.
    EXPECT_TRUE(notes.empty());
}

TEST(PlanRules, TurnedAndReorderedVideoIsEncodedUnlessCopyIsAsked) {
    // The lag is the reorder depth divided by the frame rate: 2 pictures at 25 fps are 80 ms,
    // while the same 2 at 60 fps are 33 ms and stay within the 40 ms that H.264 may lag.
    SourceVideo turned = Mpeg4(), lagging = Mpeg4(), short60 = Mpeg4(), gaps60 = Mpeg4();
    turned.rotation = 90;
    lagging.kind = VideoKind::H264;
    lagging.reorder = 2;  // 80 ms at 25 fps
    short60.kind = VideoKind::H264;
    short60.reorder = 2;  // 33 ms at 60 fps
    short60.rate = {60, 1};
    // Has to come after short60 is filled in, as it copies the kind, depth and rate. With a lag of
    // 33 ms that passes by itself, the repeats remain the one reason to encode.
    gaps60 = short60;
    gaps60.gaps = true;
    SourceVideo mpeg2 = Mpeg4(), mpeg4 = Mpeg4();
    mpeg2.kind = VideoKind::Mpeg2;
    // One picture at 25 fps is exactly 40 ms, a lag that would pass for H.264. MPEG-2 and MPEG-4
    // are treated differently because readers disagree on the timing of their B-frames, whatever
    // the length of the lag.
    mpeg2.reorder = mpeg4.reorder = 1;  // 40 ms at 25 fps
    const struct Case {
        const char* what;
        SourceVideo src;
        Mode mode;
        // The decision reached before these rules run. When it is already true, the result stays
        // true and no note is given, since the encode has another reason.
        bool encodeBefore;
        bool encodes;
        const char* note;
    } cases[] = {
        {"upright, no B-frames", Mpeg4(), kDefault, false, false, ""},
        {"turned", turned, kDefault, false, true,
         "the source is shown turned by 90 degrees, which AVI cannot say: encoded upright"},
        {"turned, copied", turned, kCopy, false, false,
         "the source is shown turned by 90 degrees; AVI cannot say so and the copy plays "
         "unturned"},
        {"turned, encoded anyway", turned, kDefault, true, true, ""},
        {"B-frames 80 ms late", lagging, kDefault, false, true,
         "the B-frames of the video show it 80 ms late in readers that time pictures by decode "
         "order: encoded without B-frames"},
        {"B-frames 80 ms late, copied", lagging, kCopy, false, false,
         "the B-frames of the video show it 80 ms late in readers that time pictures by decode "
         "order: copied as asked"},
        {"B-frames within 40 ms", short60, kDefault, false, false, ""},
        {"B-frames and repeats", gaps60, kDefault, false, true,
         "the timing needs repeated frames, which readers that time B-frame video by decode "
         "order show out of place: encoded without B-frames"},
        {"B-frames, encoded anyway", lagging, kTranscode, true, true, ""},
        {"MPEG-2 B-frames within 40 ms", mpeg2, kDefault, false, true,
         "readers disagree on when the pictures of B-frame MPEG-2 play (GStreamer shows them as "
         "many frames early as the B-frames run, ffmpeg 40 ms late): encoded without B-frames"},
        {"MPEG-4 B-frames within 40 ms, copied", mpeg4, kCopy, false, false,
         "readers disagree on when the pictures of B-frame MPEG-4 play (GStreamer shows them as "
         "many frames early as the B-frames run, ffmpeg 40 ms late): copied as asked"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        const MuxOptions o = Options(c.mode);
        // RotationRule is an argument, so it runs first and its answer becomes the earlier
        // decision for BFrameRule. A turned source that is to be encoded therefore gets the
        // rotation note and no second one about B-frames.
        const bool encode =
            BFrameRule(c.src, o, RotationRule(c.src, o, c.encodeBefore, notes), notes);
        EXPECT_EQ(encode, c.encodes) << c.what;
        EXPECT_EQ(OneNote(notes), c.note) << c.what;
    }
}

// Copied B-frame video: the audio half its lag behind, so that neither the readers that follow
// the file's clock nor those that time pictures by decode order see it further than that.
TEST(PlanRules, AudioGoesHalfTheReorderingLagBehindCopiedBFrames) {
    // The expected delay is half of depth / rate: 1/25 s gives 20 ms and 2/60 s gives 1/60 s. The
    // notes round to whole milliseconds, so 33.3 and 16.7 appear as 33 and 17.
    SourceVideo mpeg2 = Mpeg4(), h264at60 = Mpeg4();
    mpeg2.kind = VideoKind::Mpeg2;
    mpeg2.reorder = 1;  // 40 ms at 25 fps
    h264at60.kind = VideoKind::H264;
    h264at60.rate = {60, 1};
    h264at60.reorder = 2;  // 33 ms
    const struct Case {
        const char* what;
        SourceVideo src;
        // Encoded video has no B-frames left to balance, so the delay is 0 even if the source had
        // them.
        bool encoded;
        double delay;
        const char* note;
    } cases[] = {
        {"no B-frames", Mpeg4(), false, 0, ""},
        {"MPEG-2, one frame at 25 fps", mpeg2, false, 0.020,
         "the copied B-frames show the video 40 ms late in readers that time pictures by decode "
         "order: the audio is placed 20 ms behind its time stamps, half way between their timing "
         "and the file's"},
        {"H.264, two frames at 60 fps", h264at60, false, 1.0 / 60,
         "the copied B-frames show the video 33 ms late in readers that time pictures by decode "
         "order: the audio is placed 17 ms behind its time stamps, half way between their timing "
         "and the file's"},
        {"encoded: no B-frames", mpeg2, true, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        // The delay is in seconds. The tolerance is needed because 1/60 has no exact binary value
        // and the rule may reach it by another order of operations.
        EXPECT_NEAR(ReorderBalanceRule(c.src, c.encoded, notes), c.delay, 1e-9) << c.what;
        EXPECT_EQ(OneNote(notes), c.note) << c.what;
    }
}

// Copied audio is placed to whole frames: with the half-lag delay a frame of more than 40 ms
// could put it past lip-sync in one of the two timings, so such a track is encoded.
TEST(PlanRules, CopiedAudioWhoseFramesCannotHoldSyncBesideBFramesIsEncoded) {
    // A copied track can sit up to half a frame from its place, and the delay adds to that. A
    // frame of 1536 samples lasts 48 ms at 32 kHz: 24 + 20 = 44 ms, too far. At 48 kHz it lasts 32
    // ms: 16 + 20 = 36 ms, which is accepted. Without a delay the 48 ms frame is off by 24 ms at
    // most and may be copied.
    const struct Case {
        const char* what;
        // Length of one audio frame in seconds; 0 is for PCM, which has no frames to round to.
        double frame;
        double delay;
        Mode mode;
        bool encodeBefore;
        bool encodes;
        const char* note;
    } cases[] = {
        {"AC-3 at 48 kHz beside 40 ms of B-frames", 1536.0 / 48000, 0.020, kDefault, false, false,
         ""},
        {"AC-3 at 32 kHz without B-frames", 1536.0 / 32000, 0, kDefault, false, false, ""},
        {"AC-3 at 32 kHz beside 40 ms of B-frames", 1536.0 / 32000, 0.020, kDefault, false, true,
         "audio #1 is placed to whole frames of 48 ms: with the video's B-frames it could lie "
         "44 ms from the picture: encoded, placed to the sample"},
        {"the same, --copy", 1536.0 / 32000, 0.020, kCopy, false, false,
         "audio #1 is placed to whole frames of 48 ms: with the video's B-frames it could lie "
         "44 ms from the picture: copied as asked"},
        {"PCM", 0, 0.020, kDefault, false, false, ""},
        {"encoded anyway", 1536.0 / 32000, 0.020, kTranscode, true, true, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        // The label is passed in so that the note can name the track; the rule itself decides from
        // the two durations, the options and the earlier decision.
        EXPECT_EQ(AudioPlacementRule(c.frame, c.delay, Options(c.mode), c.encodeBefore, "audio #1",
                                     notes),
                  c.encodes)
            << c.what;
        EXPECT_EQ(OneNote(notes), c.note) << c.what;
    }
}

// Repeats change the choice just where "havc" would have been picked: "GAVI" then gets "A264" and
// a note. A code the user names is kept even with repeats, and without a note.
TEST(PlanRules, CopiedVideoKeepsItsFourCCButHavcCannotHoldRepeats) {
    SourceVideo h264 = Mpeg4();
    h264.kind = VideoKind::H264;
    SourceVideo gaps = h264;
    gaps.gaps = true;
    const struct Case {
        const char* what;
        SourceVideo src;
        const char* asked;
        uint32_t container;
        const char* fourcc;
        bool note;
    } cases[] = {
        {"H.264 into GAVI", h264, "", kGAVI, "havc", false},
        {"H.264 into AVI", h264, "", kAVI, "A264", false},
        {"H.264 with repeats into GAVI", gaps, "", kGAVI, "A264", true},
        {"--vcodec havc with repeats", gaps, "havc", kGAVI, "havc", false},
        {"MPEG-4 into DIVX", Mpeg4(), "", kDIVX, "DIVX", false},
        {"MPEG-4 into AVI", Mpeg4(), "", kAVI, "Xvid", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        // Both directions go through the text helpers, so a mismatch is reported as letters and
        // not as a packed number.
        EXPECT_EQ(FourCCText(CopiedFourCCRule(c.src, FourCCFromText(c.asked), c.container, notes)),
                  c.fourcc)
            << c.what;
        // Checks that a note is given, not what it says; its wording can change without touching
        // this test.
        EXPECT_EQ(notes.size(), c.note ? 1u : 0u) << c.what;
    }
}

TEST(PlanRules, EncodedDivxVideoIsBroughtWithinThePlayersRateAndSize) {
    // The anamorphic source is widened to square pixels before any scaling: 720 x 16/11 is 1047,
    // written as the even 1048 where no limit applies. The portrait source swaps its sides when
    // turned upright, 640x360 becoming 360x640.
    SourceVideo hd = Mpeg4(), anamorphic = Mpeg4(), portrait = Mpeg4();
    hd.width = 1920;
    hd.height = 1080;
    anamorphic.width = 720;
    anamorphic.height = 576;
    anamorphic.sampleAspect = {16, 11};  // 16:9 PAL
    portrait.width = 640;
    portrait.height = 360;
    portrait.rotation = 90;
    const struct Case {
        const char* what;
        SourceVideo src;
        // The rate given to the plan, which the rules work from in place of the source's own: the
        // portrait source says 25 fps, yet its "DIVX" row runs at 30.
        AVRational rate;
        uint32_t container;
        VideoKind kind;
        AVRational written;
        // Under "DIVX" the picture is fitted into the limit and each side lands on a multiple of
        // 16. 1920x1080 at a width of 720 would be 405 high and becomes 400; 360x640 at a height
        // of 480 would be 270 wide and becomes 272.
        int width, height;
        std::vector<std::string> notes;  // each found in its note, in order
    } cases[] = {
        {"1080p30 into DIVX",
         hd,
         {30000, 1001},
         kDIVX,
         VideoKind::Mpeg4,
         {30000, 1001},
         720,
         400,
         {"1920x1080 scaled to 720x400 (at most 720x480 at 29.97 fps)"}},
        {"1080p60 into DIVX",
         hd,
         {60, 1},
         kDIVX,
         VideoKind::Mpeg4,
         {30, 1},
         720,
         400,
         {"60 fps written at 30 fps, one picture in 2 kept (at most 30 fps)", "scaled to 720x400"}},
        {"1080p50 into DIVX",
         hd,
         {50, 1},
         kDIVX,
         VideoKind::Mpeg4,
         {25, 1},
         720,
         400,
         {"50 fps written at 25 fps", "1920x1080 scaled to 720x400 (at most 720x576 at 25 fps)"}},
        {"1080p60 into AVI", hd, {60, 1}, kAVI, VideoKind::H264, {60, 1}, 1920, 1080, {}},
        {"square pixels", anamorphic, {25, 1}, kAVI, VideoKind::H264, {25, 1}, 1048, 576, {}},
        {"square pixels within DIVX",
         anamorphic,
         {25, 1},
         kDIVX,
         VideoKind::Mpeg4,
         {25, 1},
         720,
         400,
         {"1047x576 scaled to 720x400"}},
        {"turned upright", portrait, {25, 1}, kAVI, VideoKind::H264, {25, 1}, 360, 640, {}},
        {"turned upright within DIVX",
         portrait,
         {30, 1},
         kDIVX,
         VideoKind::Mpeg4,
         {30, 1},
         272,
         480,
         {"360x640 scaled to 272x480"}},
        {"RGB 5-6-5 keeps its size",
         hd,
         {50, 1},
         kDIVX,
         VideoKind::Rgb565,
         {25, 1},
         1920,
         1080,
         {"50 fps written at 25 fps"}},
    };
    for (const Case& c : cases) {
        // Holds just the fields the two rules need to start from; width and height are left for
        // EncodedSizeRule to fill in.
        VideoPlan v;
        v.kind = c.kind;
        v.rate = c.rate;
        // RGB 5-6-5 is planned without a turn, in line with its row, where the source's size is
        // kept.
        v.rotation = c.kind == VideoKind::Rgb565 ? 0 : c.src.rotation;
        std::vector<std::string> notes;
        // The rate must be settled before the size, because the size limit depends on it: 50 fps
        // becomes 25, and the picture may then be 720x576, not the 720x480 allowed at 30 fps. The
        // notes come in the same order.
        DivxRateRule(c.container, v, notes);
        EncodedSizeRule(c.src, c.container, v, notes);
        // av_cmp_q compares the values of the fractions and returns 0 when they are equal, so the
        // rule may reduce a rate or leave it unreduced.
        EXPECT_EQ(av_cmp_q(v.rate, c.written), 0) << c.what;
        // Pictures are dropped exactly when the written rate differs from the planned one: 60 to
        // 30 sets the flag, 30000/1001 kept as it is does not.
        EXPECT_EQ(v.dropPictures, av_cmp_q(c.rate, c.written) != 0) << c.what;
        EXPECT_EQ(v.width, c.width) << c.what;
        EXPECT_EQ(v.height, c.height) << c.what;
        // Fatal, unlike the checks above, because the loop below indexes the expected list by the
        // actual count and would run past its end.
        ASSERT_EQ(notes.size(), c.notes.size()) << c.what;
        for (size_t k = 0; k < notes.size(); ++k)
            EXPECT_NE(notes[k].find(c.notes[k]), std::string::npos) << c.what << ": " << notes[k];
    }
}

TEST(PlanRules, EncoderSettingsKeepTheDivxPeakAndBuffer) {
    // Each row is for 720x400 at 30 fps, or 8640000 pixels a second. H.264 at constant quality has
    // no target and is capped at a quarter bit per pixel, 2160000; with a requested rate the cap
    // is one and a half times that rate, 2000000 giving 3000000. The H.264 buffer is twice the cap
    // in both rows.
    const struct Case {
        const char* what;
        VideoKind kind;
        uint32_t container;
        // Zero means that no rate was requested. A request above the "DIVX" peak is lowered to the
        // peak, as the 8000000 row shows.
        int64_t asked;  // --vbitrate
        int64_t target, cap, buffer;
    } cases[] = {
        // 720x400 at 30 fps: 0.2 bit per pixel is 1728 kbit/s.
        {"DIVX by default", VideoKind::Mpeg4, kDIVX, 0, 1728000, kDivxPeakBitRate, kDivxBuffer},
        {"DIVX asked above the peak", VideoKind::Mpeg4, kDIVX, 8000000, kDivxPeakBitRate,
         kDivxPeakBitRate, kDivxBuffer},
        {"MPEG-4 into AVI has no cap", VideoKind::Mpeg4, kAVI, 0, 1728000, 0, 0},
        {"H.264 at constant quality, capped", VideoKind::H264, kGAVI, 0, 0, 2160000, 4320000},
        {"H.264 at a bit rate", VideoKind::H264, kGAVI, 2000000, 2000000, 3000000, 6000000},
    };
    for (const Case& c : cases) {
        MuxOptions o = Options(kDefault);
        o.videoBitRate = c.asked;
        VideoPlan v;
        v.kind = c.kind;
        v.width = 720;
        v.height = 400;
        v.rate = {30, 1};
        VideoSettings(o, c.container, v);
        EXPECT_EQ(v.targetBitRate, c.target) << c.what;
        EXPECT_EQ(v.capBitRate, c.cap) << c.what;
        EXPECT_EQ(v.capBuffer, c.buffer) << c.what;
        // Depends on the container and not on the codec: MPEG-4 in an ordinary AVI is not marked
        // for hardware players.
        EXPECT_EQ(v.hardwarePlayer, c.container == kDIVX) << c.what;
        // Without a cap the target serves as the highest rate; with constant quality, where the
        // target is 0, the cap does.
        EXPECT_EQ(v.maxBitRate, c.cap > 0 ? c.cap : c.target) << c.what;
    }
}

// Interlaced video is encoded interlaced where its fields survive as they are, else from its
// first field alone; copies and progressive sources are left as they are.
TEST(PlanRules, InterlacedVideoKeepsItsFieldsApart) {
    // In AVFieldOrder the first letter is the field coded first and the second the one shown
    // first. The plan follows the order of showing, so BT is expected to become TT and TB to
    // become BB.
    const struct Case {
        const char* what;
        AVFieldOrder source;
        bool encode;
        VideoKind kind;
        int64_t buffer;  // the cap the plan keeps ("DIVX"'s); MPEG-4 without one goes to Xvid
        // A height other than the source's 576 means scaling, which would mix lines of the two
        // fields. Such a picture is made from one field, as is a turned one.
        int height;      // written (the source's: 576)
        int rotation;
        AVFieldOrder fields;
        // Even when this is true, the fields column still gives the source's order, since that
        // order tells which field is the first.
        bool firstField;
        const char* note;  // "" for none
    } cases[] = {
        {"progressive", AV_FIELD_PROGRESSIVE, true, VideoKind::H264, 0, 576, 0,
         AV_FIELD_PROGRESSIVE, false, ""},
        {"unknown", AV_FIELD_UNKNOWN, true, VideoKind::H264, 0, 576, 0, AV_FIELD_PROGRESSIVE, false,
         ""},
        {"copied", AV_FIELD_TT, false, VideoKind::Mpeg2, 0, 576, 0, AV_FIELD_PROGRESSIVE, false,
         ""},
        {"top first, H.264", AV_FIELD_TT, true, VideoKind::H264, 0, 576, 0, AV_FIELD_TT, false,
         "the source is interlaced, top field first: encoded interlaced, its fields as they are"},
        {"bottom coded first, top shown first, DIVX", AV_FIELD_BT, true, VideoKind::Mpeg4,
         kDivxBuffer, 576, 0, AV_FIELD_TT, false, "top field first: encoded interlaced"},
        {"bottom first, MPEG-2", AV_FIELD_BB, true, VideoKind::Mpeg2, 0, 576, 0, AV_FIELD_BB, false,
         "bottom field first: encoded interlaced"},
        {"top coded first, bottom shown first", AV_FIELD_TB, true, VideoKind::H264, 0, 576, 0,
         AV_FIELD_BB, false, "bottom field first: encoded interlaced"},
        {"scaled", AV_FIELD_BB, true, VideoKind::Mpeg4, kDivxBuffer, 400, 0, AV_FIELD_BB, true,
         "the source is interlaced, bottom field first and scaled to 720x400: each picture made "
         "from its first field alone, so that the two fields do not blend"},
        {"turned", AV_FIELD_TT, true, VideoKind::H264, 0, 576, 90, AV_FIELD_TT, true,
         "top field first and turned: each picture made from its first field alone"},
        {"Motion JPEG", AV_FIELD_TT, true, VideoKind::Mjpeg, 0, 576, 0, AV_FIELD_TT, true,
         "and written as MJPG, which codes whole pictures"},
        {"Xvid", AV_FIELD_TT, true, VideoKind::Mpeg4, 0, 576, 0, AV_FIELD_TT, true,
         "and written as Xvid, which codes whole pictures: each picture made from its first "
         "field alone"},
    };
    for (const Case& c : cases) {
        // Built from scratch and not from Mpeg4(): size and field order are the source facts these
        // rows vary or compare against.
        SourceVideo src;
        src.width = 720;
        src.height = 576;
        src.fieldOrder = c.source;
        VideoPlan v;
        v.encode = c.encode;
        v.kind = c.kind;
        // Set for Motion JPEG because its note names the code, "MJPG"; the other rows leave it at
        // 0.
        v.fourcc = c.kind == VideoKind::Mjpeg ? MakeFourCC("MJPG") : 0;
        v.width = 720;
        v.height = c.height;
        v.rotation = c.rotation;
        v.capBuffer = c.buffer;
        // BT is a value no row expects, and the flag below starts as the opposite of the expected
        // one, so a rule that returned early without setting them would fail on every row.
        v.fields = AV_FIELD_BT;  // the rule sets both either way
        v.firstField = !c.firstField;
        std::vector<std::string> notes;
        // With Xvid available, MPEG-4 without a buffer cap goes to it and loses one field, while
        // MPEG-4 with the "DIVX" buffer keeps both. That is why two rows of the same kind and
        // field order can differ.
        InterlaceRule(src, /*haveXvid=*/true, v, notes);
        EXPECT_EQ(v.fields, c.fields) << c.what;
        EXPECT_EQ(v.firstField, c.firstField) << c.what;
        EXPECT_LE(notes.size(), 1u) << c.what;
        const std::string note = OneNote(notes);
        if (*c.note)
            EXPECT_NE(note.find(c.note), std::string::npos) << c.what << ": " << note;
        else
            EXPECT_EQ(note, "") << c.what;
    }
}

TEST(PlanRules, PiecesServeTheEncodersThatDoNotThreadThemselvesAndAgreeSideBySide) {
    // Just the H.264 row has a note: the other rows without pieces are copied video and RGB 5-6-5,
    // where no encoder runs that workers could speed up.
    const struct Case {
        const char* what;
        bool encode;
        VideoKind kind;
        int64_t buffer;  // the cap the plan keeps ("DIVX"'s)
        bool pieces;
        const char* note;  // "" for none
    } cases[] = {
        {"DIVX MPEG-4: the native encoder", true, VideoKind::Mpeg4, kDivxBuffer, true, ""},
        {"MPEG-4 into AVI: Xvid (or the native encoder)", true, VideoKind::Mpeg4, 0, true, ""},
        {"MS MPEG-4 v3", true, VideoKind::MsMpeg4v3, 0, true, ""},
        {"Motion JPEG", true, VideoKind::Mjpeg, 0, true, ""},
        {"MPEG-2", true, VideoKind::Mpeg2, 0, true, ""},
        {"H.264 threads itself", true, VideoKind::H264, 0, false, "x264 runs on frame threads"},
        {"RGB 5-6-5 has nothing to encode", true, VideoKind::Rgb565, 0, false, ""},
        {"copied video", false, VideoKind::Mpeg4, kDivxBuffer, false, ""},
    };
    // The note is for a user who asked for workers (--jobs) only.
    for (const bool jobsAsked : {false, true}) {
        // The whole table runs twice, as the request for workers may change the note but must not
        // change whether pieces are used.
        for (const Case& c : cases) {
            VideoPlan v;
            v.encode = c.encode;
            v.kind = c.kind;
            v.capBuffer = c.buffer;
            // Starting from the opposite value makes a rule that leaves the field untouched fail
            // in each row, including those that expect false.
            v.pieces = !c.pieces;  // the rule sets it either way
            std::vector<std::string> notes;
            PiecesRule(v, jobsAsked, notes);
            EXPECT_EQ(v.pieces, c.pieces) << c.what;
            const std::string note = OneNote(notes);
            // The prefix test with rfind at position 0 makes sure that the note begins with the
            // option the user typed; the reason may follow anywhere after it. Without --jobs the
            // same row must give no note.
            if (*c.note && jobsAsked)
                EXPECT_TRUE(note.rfind("--jobs: ", 0) == 0 &&
                            note.find(c.note) != std::string::npos)
                    << c.what << ": " << note;
            else
                EXPECT_EQ(note, "") << c.what << (jobsAsked ? " with --jobs" : "");
        }
    }
}

}  // namespace
