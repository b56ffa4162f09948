// Subtitles beside the AVI: each text format, as its demuxer hands it over, decoded by libavcodec
// and made plain SRT text; cues moved onto the file's clock, merged where they overlap; the SRT
// file's numbering and times; which track goes to which file name.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Subtitles.h"

namespace {

struct TextCase {
    const char* name;
    AVCodecID codec;
    std::string payload;  // a packet as the demuxer gives it
    std::string want;     // the cue's text
};

// MP4 timed text: a 16-bit length, the text, then boxes; a 'styl' box making chars [0, 5) bold.
std::string MovText(const std::string& text) {
    // The length is big-endian: the 11 bytes of "Hello\nWorld" give 00 0B.
    std::string s;
    s += char(text.size() >> 8);
    s += char(text.size() & 0xFF);
    s += text;
    // The box counts itself: 4 bytes of size, 4 of type, 2 for the number of records and 12 for
    // one record make 22. In the record, 0 and 5 are the character range and the following 0, 1
    // the font id; the next 1 is the bold bit.
    const unsigned char styl[] = {0, 0, 0, 22, 's', 't', 'y', 'l',  0,    1,    0,
                                  0, 0, 5, 0,  1,   1,   18,  0xFF, 0xFF, 0xFF, 0xFF};
    // Appended with an explicit size, as the box is full of zero bytes.
    s.append(reinterpret_cast<const char*>(styl), sizeof styl);
    return s;
}

TEST(Subtitles, EachTextFormatBecomesPlainText) {
    // An ASS packet has eight commas before its text, and later ones belong to the text, as in
    // "tous, mes amis". In the last case the bytes E9, 93, 94 and 80 are not valid UTF-8 where
    // they stand, so they are read as Windows-1252.
    const TextCase cases[] = {
        {"SRT markup", AV_CODEC_ID_SUBRIP,
         "<i>Hello</i> {\\an8}<b>world</b>,\n<font color=\"#ff0000\">red</font> <u>line</u>",
         "Hello world,\nred line"},
        {"SRT blanks and CRLF", AV_CODEC_ID_SUBRIP, "  two   spaces \r\nnext line ",
         "two spaces\nnext line"},
        {"ASS override tags, commas in the text", AV_CODEC_ID_ASS,
         "0,0,Default,,0,0,0,,{\\i1}Bonjour{\\i0}\\Nà tous, {\\pos(10,10)\\c&H00FF00&\\fs20}mes "
         "amis",
         "Bonjour\nà tous, mes amis"},
        {"ASS drawing, comment, soft break, hard space, escaped braces", AV_CODEC_ID_ASS,
         "3,1,Sign,Bob,0,0,0,,{\\p1}m 0 0 l 100 0 100 100{\\p0}{a comment}Exit\\nnow\\ha\\{b\\}",
         "Exit now a{b}"},
        {"SSA event", AV_CODEC_ID_SSA, "0,0,Default,,0,0,0,,{\\b1}Bold{\\b0}\\N\\Nafter",
         "Bold\nafter"},
        {"WebVTT tags and entities", AV_CODEC_ID_WEBVTT,
         "<v Bob>Hi &amp; &lt;you&gt;</v> <c.yellow>there</c>\n<i>it</i> <00:00:01.500>is",
         "Hi & <you> there\nit is"},
        {"MP4 timed text with a style box", AV_CODEC_ID_MOV_TEXT, MovText("Hello\nWorld"),
         "Hello\nWorld"},
        {"UTF-8 kept", AV_CODEC_ID_SUBRIP, "Café déjà vu — 日本語 🎬", "Café déjà vu — 日本語 🎬"},
        {"Windows-1252 made UTF-8", AV_CODEC_ID_SUBRIP, "caf\xe9 \x93quoted\x94 \x80 5",
         "café “quoted” € 5"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        AVCodecParameters* par = avcodec_parameters_alloc();
        ASSERT_NE(par, nullptr);
        par->codec_type = AVMEDIA_TYPE_SUBTITLE;
        par->codec_id = c.codec;
        CSubtitleTrack track;
        std::string error;
        // With a time base of 1/1000 the packet times below are milliseconds.
        ASSERT_TRUE(track.Init(par, AVRational{1, 1000}, error)) << error;
        // Freed before the first packet, so the track cannot rely on the caller's parameters after
        // Init.
        avcodec_parameters_free(&par);
        AVPacket* p = av_packet_alloc();
        // av_new_packet also adds the zeroed padding that libavcodec's decoders may read past the
        // payload.
        ASSERT_EQ(av_new_packet(p, int(c.payload.size())), 0);
        std::memcpy(p->data, c.payload.data(), c.payload.size());
        p->pts = 12345;
        p->duration = 2500;
        track.Push(p);
        av_packet_free(&p);
        ASSERT_EQ(track.Cues().size(), 1u);
        EXPECT_EQ(track.Cues()[0].text, c.want);
        EXPECT_DOUBLE_EQ(track.Cues()[0].start, 12.345);
        // The end is start plus duration: (12345 + 2500) / 1000.
        EXPECT_DOUBLE_EQ(track.Cues()[0].end, 14.845);
    }
}

// Source cues are in seconds and file cues in whole milliseconds. `origin` is the source time that
// becomes 0 in the file, and an end of -1 means that the source gave no duration.
struct ClockCase {
    const char* name;
    double origin;
    std::vector<SourceCue> in;
    std::vector<SubtitleCue> want;
};

TEST(Subtitles, CuesGoOntoTheFilesClock) {
    const ClockCase cases[] = {
        {"the origin: before 0 dropped, across 0 clipped, the rest shifted",
         1.0,
         {{0.2, 0.7, "before"}, {0.8, 1.6, "across"}, {2.0, 3.2504, "after"}, {1.0, 1.0, "empty"}},
         {{0, 600, "across"}, {1000, 2250, "after"}}},
        {"no duration: until the next cue, at most 5 s",
         0.5,
         {{3.0, -1, "last"}, {1.0, -1, "open"}, {2.0, 2.5, "next"}},
         {{500, 1500, "open"}, {1500, 2000, "next"}, {2500, 7500, "last"}}},
        // Cues without a duration that start together end at the next cue that starts later,
        // not at each other: every line stays on screen.
        {"no duration, two starting together",
         0,
         {{1.0, -1, "one"}, {1.0, -1, "two"}, {3.0, 4.0, "next"}},
         {{1000, 3000, "one\ntwo"}, {3000, 4000, "next"}}},
        {"no duration, beside a timed cue of the same start",
         0,
         {{1.0, -1, "open"}, {1.0, 2.0, "timed"}},
         {{1000, 2000, "open\ntimed"}, {2000, 6000, "open"}}},
        {"overlapping cues shown together",
         0,
         {{1.0, 3.0, "first"}, {2.0, 4.0, "second"}},
         {{1000, 2000, "first"}, {2000, 3000, "first\nsecond"}, {3000, 4000, "second"}}},
        {"a short overlap is loose timing",
         0,
         {{1.0, 2.1, "first"}, {2.0, 3.0, "second"}},
         {{1000, 2000, "first"}, {2000, 3000, "second"}}},
        {"nearly together: one cue, lines once, in the order they start",
         0,
         {{1.1, 3.1, "bottom"}, {1.0, 3.0, "top\nbottom"}, {1.0, 3.0, "top"}},
         {{1000, 3100, "top\nbottom"}}},
        {"a cue inside a longer one",
         0,
         {{1.0, 5.0, "sign"}, {2.0, 3.0, "talk"}},
         {{1000, 2000, "sign"}, {2000, 3000, "sign\ntalk"}, {3000, 5000, "sign"}}},
        // A line given again while it is on screen, or again right behind itself, stays one
        // cue: no split where nothing on screen changes.
        {"a line repeated inside itself and right behind itself",
         0,
         {{1.0, 5.0, "sign"}, {2.0, 3.0, "sign"}, {5.0, 6.0, "sign"}, {6.0, 7.0, "next"}},
         {{1000, 6000, "sign"}, {6000, 7000, "next"}}},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SubtitleCue> got = CuesOnFileClock(c.in, c.origin);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start) << i;
            EXPECT_EQ(got[i].end, c.want[i].end) << i;
            EXPECT_EQ(got[i].text, c.want[i].text) << i;
        }
    }
}

// Two speakers' lines starting together, many times over and handed over in no order of time:
// each pair is one cue, its lines in the order the source gives them, however many cues the
// track has (a sort that does not keep that order reorders them once there are a few dozen).
TEST(Subtitles, LinesStartingTogetherKeepTheSourcesOrder) {
    std::vector<SourceCue> in;
    std::vector<SubtitleCue> want;
    for (int i = 0; i < 60; ++i) {
        const int k = (i * 37) % 60;  // every pair once, out of order
        const double start = 2.0 * k, end = start + 1.5;
        in.push_back({start, end, "A" + std::to_string(k)});
        in.push_back({start, end, "B" + std::to_string(k)});
    }
    for (int k = 0; k < 60; ++k) {
        want.push_back(
            {2000 * k, 2000 * k + 1500, "A" + std::to_string(k) + "\nB" + std::to_string(k)});
    }
    const std::vector<SubtitleCue> got = CuesOnFileClock(in, 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
    }
}

// Lines of cues without an end time that start together, as a .srt file: each line once, on
// screen until the next cue.
TEST(Subtitles, OpenCuesStartingTogetherKeepEveryLineInTheSrt) {
    const std::vector<SourceCue> cues = {{10.0, -1, "Speaker one"},
                                         {10.0, -1, "Speaker two"},
                                         {10.0, -1, "Speaker three"},
                                         {12.5, -1, "After"}};
    EXPECT_EQ(
        SrtFile(CuesOnFileClock(cues, 0)),
        "1\r\n00:00:10,000 --> 00:00:12,500\r\nSpeaker one\r\nSpeaker two\r\nSpeaker three\r\n"
        "\r\n2\r\n00:00:12,500 --> 00:00:17,500\r\nAfter\r\n\r\n");
}

TEST(Subtitles, SrtFileIsNumberedWithSubRipTimes) {
    EXPECT_EQ(SrtTime(0), "00:00:00,000");
    // 3723045 = 1 * 3600000 + 2 * 60000 + 3 * 1000 + 45.
    EXPECT_EQ(SrtTime(3723045), "01:02:03,045");
    // The hours grow beyond two digits instead of wrapping.
    EXPECT_EQ(SrtTime(360000000), "100:00:00,000");
    // A line break inside a cue is written as CRLF like the others, and a blank line follows the
    // last cue too.
    EXPECT_EQ(SrtFile({{0, 600, "across"}, {59999, 3723045, "two\nlines"}}),
              "1\r\n00:00:00,000 --> 00:00:00,600\r\nacross\r\n\r\n"
              "2\r\n00:00:59,999 --> 01:02:03,045\r\ntwo\r\nlines\r\n\r\n");
    EXPECT_EQ(SrtFile({}), "");
}

TEST(Subtitles, TracksAreNamedAfterTheOutput) {
    // Only the last extension goes. A dot in a directory name does not count, and neither does the
    // leading dot of a file name, which would leave the name empty.
    const std::pair<const char*, const char*> names[] = {
        {"film.avi", "film"},   {"film.divx", "film"}, {"a.b/film", "a.b/film"},
        {"a/b.c.avi", "a/b.c"}, {".avi", ".avi"},      {"dir/.hidden", "dir/.hidden"},
    };
    for (const auto& n : names) EXPECT_EQ(SubtitleBaseName(n.first), n.second) << n.first;

    struct Stream {
        AVMediaType type;
        AVCodecID codec;
        const char* language;
        bool isDefault;
        const char* want;  // the file, "" for none
    };
    // The default text track takes the plain name; the default PGS track cannot, as it gets no
    // file. "ENG" equals "eng", whose name is taken, so a number is added: the position among the
    // text tracks, counted from 1, here 3 and not the stream index 4. A missing language, "und"
    // and "../x" give the number alone, so no path from the metadata enters the file name. The
    // second "fre" track finds its name free, because the first one has the plain name.
    const Stream streams[] = {
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, nullptr, true, ""},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, "eng", false, "d.x/film.eng.srt"},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_HDMV_PGS_SUBTITLE, "eng", true, ""},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_ASS, "fre", true, "d.x/film.srt"},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, "ENG", false, "d.x/film.eng.3.srt"},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_WEBVTT, nullptr, false, "d.x/film.4.srt"},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_MOV_TEXT, "und", false, "d.x/film.5.srt"},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, "fre", false, "d.x/film.fre.srt"},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_DVD_SUBTITLE, "ger", false, ""},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, "../x", false, "d.x/film.7.srt"},
    };
    AVFormatContext* f = avformat_alloc_context();
    ASSERT_NE(f, nullptr);
    for (const Stream& s : streams) {
        // Streams are numbered in the order they are added, so an index in `streams` is also the
        // stream index in the plans.
        AVStream* st = avformat_new_stream(f, nullptr);
        ASSERT_NE(st, nullptr);
        st->codecpar->codec_type = s.type;
        st->codecpar->codec_id = s.codec;
        if (s.language) av_dict_set(&st->metadata, "language", s.language, 0);
        st->disposition = s.isDefault ? AV_DISPOSITION_DEFAULT : 0;
    }
    std::vector<std::string> notes;
    const std::vector<SubtitlePlan> plans = PlanSubtitles(f, "d.x/film.divx", notes);
    // `k` walks the plans while `i` walks the streams, passing over those without a file. Plans
    // must therefore come in stream order.
    size_t k = 0;
    for (size_t i = 0; i < std::size(streams); ++i) {
        if (!*streams[i].want) continue;
        ASSERT_LT(k, plans.size());
        EXPECT_EQ(plans[k].index, int(i));
        EXPECT_EQ(plans[k].path, streams[i].want) << i;
        EXPECT_EQ(plans[k].isDefault, plans[k].path == "d.x/film.srt") << i;
        ++k;
    }
    // Catches surplus plans, which the loop would not reach.
    EXPECT_EQ(k, plans.size());
    // The bitmap tracks are named in the -v notes.
    ASSERT_EQ(notes.size(), 2u);
    // The number after # is the stream index, not the position among subtitles.
    EXPECT_NE(notes[0].find("#2 hdmv_pgs_subtitle are pictures"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("#8 dvd_subtitle are pictures"), std::string::npos) << notes[1];

    // Without a default flag the first text track is the one a player shows.
    for (unsigned i = 0; i < f->nb_streams; ++i) f->streams[i]->disposition = 0;
    notes.clear();
    const std::vector<SubtitlePlan> unflagged = PlanSubtitles(f, "film.avi", notes);
    ASSERT_FALSE(unflagged.empty());
    EXPECT_EQ(unflagged[0].path, "film.srt");
    // The "eng" track now has the plain name, so the ASS track falls back to its language.
    EXPECT_EQ(unflagged[1].path, "film.fre.srt");
    // Frees the streams and their parameters as well.
    avformat_free_context(f);
}

}  // namespace
