/*
 * Turns the text subtitle tracks of a source into SubRip files beside the output. PlanSubtitles
 * chooses the tracks and their paths, and CSubtitles::Init opens one decoder per plan.
 * CSubtitles::Push then hands each packet to the track of its stream index, which collects cues in
 * source seconds. Only Write, called once the source is read, moves them to the file's clock,
 * because closing open cues and merging overlaps needs the whole track. The text is already plain
 * UTF-8 by then, so the later steps compare and join lines only.
 */
#include "Subtitles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "MediaSource.h"
#include "utf.h"

namespace {

// libavcodec decodes SSA events with its ASS decoder (the same event layout).
AVCodecID DecoderId(AVCodecID id) { return id == AV_CODEC_ID_SSA ? AV_CODEC_ID_ASS : id; }

// Text formats whose packets are each one cue. EIA-608 closed captions are text too, but their
// packets are two bytes per picture from which the decoder builds captions of its own timing.
bool IsWrittenTextFormat(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    // The decoder is looked up through DecoderId, as CSubtitleTrack::Init does, so a track
    // accepted here does not fail there for want of a decoder.
    return d && (d->props & AV_CODEC_PROP_TEXT_SUB) && id != AV_CODEC_ID_EIA_608 &&
           avcodec_find_decoder(DecoderId(id));
}

bool IsBitmapFormat(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && (d->props & AV_CODEC_PROP_BITMAP_SUB);
}

bool IsValidUtf8(const std::string& text) {
    // UTF-8 has at least one byte per character, so this buffer cannot run out and a failure means
    // bad input. The extra unit keeps it non-empty for empty text.
    std::vector<UTF32> units(text.size() + 1);
    const UTF8* s = reinterpret_cast<const UTF8*>(text.data());
    return ConvertUTF8toUTF32(s, s + text.size(), units.data(), units.data() + units.size(),
                              strictConversion) == conversionOK;
}

// Writes one to three bytes, enough for values up to 0xFFFF, which covers the Windows-1252 table
// and Latin-1. For example 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Windows-1252 at 0x80-0x9F (the rest of its upper half is Latin-1); 0xFFFD where it has none.
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Lines trimmed of blanks, runs of blanks made one space, empty lines dropped.
std::string TidyLines(const std::string& text) {
    std::string out, line;
    auto endLine = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // The break goes in front of every line but the first, so the result never ends in one.
        if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
        line.clear();
    };
    for (char c : text) {
        if (c == '\n') {
            endLine();
        } else if (c == ' ' || c == '\t') {
            // A blank is stored only after a non-blank, which drops leading blanks and shortens
            // runs; endLine removes the one that may remain at the end.
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else if (c != '\r' && c != '\0') {
            line += c;
        }
    }
    endLine();
    return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    // With <= an empty text gives one empty line, and a text ending in a line break gives an empty
    // last line.
    while (from <= text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        lines.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return lines;
}

// A language as a file name part: lower-case letters, digits and '-', starting with a letter
// ("eng", "pt-br"); empty for none, "und" and anything else.
std::string LanguageTag(const std::string& language) {
    if (language.empty() || language.size() > 16 || language == "und") return "";
    std::string tag;
    for (char c : language) {
        const char l = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        // One foreign character rejects the whole tag, so a '/' or '.' from the metadata cannot
        // get into the file name.
        if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-')) return "";
        tag += l;
    }
    // The leading letter keeps a tag from looking like the track number that PlanSubtitles uses in
    // the same place.
    return tag[0] >= 'a' && tag[0] <= 'z' ? tag : "";
}

}  // namespace

std::string PlainTextOfAssEvent(const std::string& event) {
    // The Text field follows the eighth comma.
    size_t at = 0;
    // Stops at the eighth comma, so commas within the spoken text are kept.
    for (int commas = 0; commas < 8; ++commas) {
        const size_t c = event.find(',', at);
        if (c == std::string::npos) {
            at = 0;  // not an event line: all of it is text
            break;
        }
        at = c + 1;
    }
    std::string text;
    bool drawing = false;  // inside {\p1}...{\p0}: drawing commands, not text
    for (size_t i = at; i < event.size(); ++i) {
        const char c = event[i];
        // A '{' without a closing '}' starts no block and is kept as text.
        if (c == '{') {
            const size_t close = event.find('}', i);
            if (close != std::string::npos) {
                // An override block: only \pN (drawing mode) matters for the text.
                const std::string block = event.substr(i + 1, close - i - 1);
                // The digit test tells \p1 from tags such as \pos. In {\pos(10,20)\p1} the first
                // match is followed by 'o' and skipped, the second turns drawing on. The last \pN
                // of a block decides, and the mode lasts beyond the block.
                for (size_t p = block.find("\\p"); p != std::string::npos;
                     p = block.find("\\p", p + 2)) {
                    const size_t d = p + 2;
                    if (d < block.size() && block[d] >= '0' && block[d] <= '9')
                        drawing = std::strtol(block.c_str() + d, nullptr, 10) != 0;
                }
                i = close;
                continue;
            }
        }
        if (c == '\\' && i + 1 < event.size()) {
            const char n = event[i + 1];
            if (n == 'N' || n == 'n' || n == 'h' || n == '{' || n == '}') {
                // Skips the escaped character even within a drawing, so that an escaped brace is
                // not taken for the start of a block.
                ++i;
                if (!drawing) text += n == 'N' ? '\n' : n == 'n' || n == 'h' ? ' ' : n;
                continue;
            }
        }
        if (!drawing) text += c;
    }
    return TidyLines(text);
}

std::string Utf8FromSubtitleText(const std::string& text) {
    // The choice is made for the whole text: a single invalid sequence makes every byte count as
    // one Windows-1252 character.
    if (IsValidUtf8(text)) return text;
    std::string out;
    // The bytes must be unsigned: as negative values, those from 0x80 up would pass the first test
    // and be copied unconverted. Here 0xE9 becomes C3 A9, and 0x93 is entry 19 of the table,
    // 0x201C.
    for (unsigned char c : text) {
        if (c < 0x80)
            out += char(c);
        else if (c < 0xA0)
            AppendUtf8(out, kWindows1252[c - 0x80]);
        else
            AppendUtf8(out, c);
    }
    return out;
}

std::vector<SubtitleCue> CuesOnFileClock(const std::vector<SourceCue>& source, double origin) {
    struct Timed {
        int64_t start, end;
        bool open;
        std::string text;
    };
    std::vector<Timed> cues;
    for (const SourceCue& c : source) {
        if (c.text.empty()) continue;
        // Rounding to whole milliseconds comes first, so that all later comparisons of starts and
        // ends are exact. A start of 12.3456 s with an origin of 2 s gives 10346.
        const int64_t start = std::llround((c.start - origin) * 1000);
        // Written as a negation so that a NaN end counts as open too. An end equal to the start is
        // not open; such a cue has no length and is dropped below.
        const bool open = !(c.end >= c.start);
        cues.push_back({start, open ? start : std::llround((c.end - origin) * 1000), open, c.text});
    }
    // Stable, so cues with the same start keep their source order, which later decides the order
    // of their lines.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const Timed& a, const Timed& b) { return a.start < b.start; });
    for (size_t i = 0; i < cues.size(); ++i) {
        if (!cues[i].open) continue;
        int64_t end = cues[i].start + kOpenCueMilliseconds;
        // Cues with the same start are passed over, since they are shown together. Two open cues
        // at 1000 both end at 3000 if the next starts then, but at 6000 if it starts at 9000.
        for (size_t j = i + 1; j < cues.size(); ++j)
            if (cues[j].start > cues[i].start) {
                end = std::min(end, cues[j].start);
                break;
            }
        cues[i].end = end;
    }
    // Overlaps shorter than the slack are loose timing, not cues meant to be seen together: the
    // earlier cue ends where the later one starts. Cues shown together that start or end within
    // the slack of each other start and end together, so that no line flashes alone.
    for (size_t i = 0; i < cues.size(); ++i)
        for (size_t j = i + 1; j < cues.size() && cues[j].start < cues[i].end; ++j)
            if (cues[j].start > cues[i].start && cues[j].end >= cues[i].end &&
                cues[i].end - cues[j].start < kTimingSlackMilliseconds)
                cues[i].end = cues[j].start;
    // Cues at 1000-3000 and 1100-3200 both become 1000-3200. Starts are compared with those
    // already moved, so long overlapping cues at 1000, 1200 and 1400 do not chain: the second
    // moves to 1000, the third is then 400 away and stays.
    for (size_t i = 0; i < cues.size(); ++i)
        for (size_t j = i + 1; j < cues.size() && cues[j].start < cues[i].end; ++j) {
            if (cues[j].start - cues[i].start < kTimingSlackMilliseconds)
                cues[j].start = cues[i].start;
            // Both take the later end, so neither cue is cut short.
            if (std::llabs(cues[j].end - cues[i].end) < kTimingSlackMilliseconds)
                cues[i].end = cues[j].end = std::max(cues[i].end, cues[j].end);
        }
    std::stable_sort(cues.begin(), cues.end(),
                     [](const Timed& a, const Timed& b) { return a.start < b.start; });
    // Before the first picture: dropped, or clipped to the file's start.
    std::vector<Timed> kept;
    for (Timed& c : cues) {
        if (c.end <= 0 || c.end <= c.start) continue;
        // Clipping keeps the cues sorted by start, which the sweep below relies on.
        c.start = std::max<int64_t>(c.start, 0);
        kept.push_back(std::move(c));
    }

    // One cue per stretch between successive starts and ends, with the lines on screen then.
    std::vector<int64_t> bounds;
    for (const Timed& c : kept) {
        bounds.push_back(c.start);
        bounds.push_back(c.end);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<SubtitleCue> out;
    // Points into kept, which must not grow or be reordered from here on.
    std::vector<const Timed*> active;
    size_t next = 0;
    // Cues at 0-4000 and 2000-6000 give the bounds 0, 2000, 4000 and 6000, hence three cues: the
    // first alone, both, the second alone. Each kept cue enters active once, through next, and
    // leaves at the bound where it ends.
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
        const int64_t from = bounds[b], to = bounds[b + 1];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const Timed* c) { return c->end <= from; }),
                     active.end());
        while (next < kept.size() && kept[next].start <= from) active.push_back(&kept[next++]);
        std::vector<std::string> lines;
        for (const Timed* c : active)
            for (const std::string& l : SplitLines(c->text))
                if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
        // Nothing is on screen between these bounds, so the gap stays a gap.
        if (lines.empty()) continue;
        std::string text;
        for (const std::string& l : lines) text += (text.empty() ? "" : "\n") + l;
        // A stretch with the same text as the one directly before it extends that cue, so a bound
        // that changes nothing on screen does not make the text flicker.
        if (!out.empty() && out.back().end == from && out.back().text == text)
            out.back().end = to;
        else
            out.push_back({from, to, text});
    }
    return out;
}

std::string SrtTime(int64_t ms) {
    if (ms < 0) ms = 0;
    char buf[32];
    // Hours are not wrapped and may take more than two digits: 360000000 ms gives "100:00:00,000".
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", (long long)(ms / 3600000),
                  (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60),
                  (long long)(ms % 1000));
    return buf;
}

std::string SrtFile(const std::vector<SubtitleCue>& cues) {
    std::string out;
    size_t number = 0;
    for (const SubtitleCue& c : cues) {
        out += std::to_string(++number) + "\r\n" + SrtTime(c.start) + " --> " + SrtTime(c.end) +
               "\r\n";
        // A blank line ends a SubRip cue, so the text must not contain one; TidyLines has already
        // dropped empty lines.
        for (const std::string& l : SplitLines(c.text)) out += l + "\r\n";
        out += "\r\n";
    }
    return out;
}

std::string SubtitleBaseName(const std::string& output) {
    const size_t slash = output.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = output.rfind('.');
    // A leading dot names a hidden file; it is no extension.
    if (dot == std::string::npos || dot <= name) return output;
    return output.substr(0, dot);
}

std::vector<SubtitlePlan> PlanSubtitles(const AVFormatContext* format, const std::string& output,
                                        std::vector<std::string>& notes) {
    std::vector<SubtitlePlan> plans;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        const std::string codec = avcodec_get_name(par->codec_id);
        const std::string where = "subtitles #" + std::to_string(i) + " " + codec;
        if (IsBitmapFormat(par->codec_id)) {
            notes.push_back(where +
                            " are pictures, which a text subtitle file cannot hold: left out");
            continue;
        }
        if (!IsWrittenTextFormat(par->codec_id)) {
            notes.push_back(where + ": not a text format vore-mux converts: left out");
            continue;
        }
        SubtitlePlan p;
        p.index = int(i);
        p.codecName = codec;
        if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
            p.language = lang->value;
        // Holds the source's flag for now; the naming loop below resets it so that exactly one
        // plan, the one given NAME.srt, keeps it.
        p.isDefault = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
        plans.push_back(p);
    }
    if (plans.empty()) return plans;
    // The first track stands if none is flagged.
    size_t chosen = 0;
    for (size_t k = 0; k < plans.size(); ++k)
        if (plans[k].isDefault) {
            chosen = k;
            break;
        }
    const std::string name = SubtitleBaseName(output);
    std::set<std::string> taken;
    // With "film.avi" and the languages eng (default), eng, eng and none, the names are film.srt,
    // film.eng.srt, film.eng.3.srt and film.4.srt. The default's language is not entered in taken,
    // since its name does not carry it.
    for (size_t k = 0; k < plans.size(); ++k) {
        SubtitlePlan& p = plans[k];
        p.isDefault = k == chosen;
        if (p.isDefault) {
            p.path = name + ".srt";
            continue;
        }
        const std::string tag = LanguageTag(p.language);
        const std::string number = std::to_string(k + 1);
        if (tag.empty())
            p.path = name + "." + number + ".srt";
        else if (!taken.insert(tag).second)
            p.path = name + "." + tag + "." + number + ".srt";
        else
            p.path = name + "." + tag + ".srt";
    }
    return plans;
}

CSubtitleTrack::~CSubtitleTrack() { avcodec_free_context(&m_decoder); }

bool CSubtitleTrack::Init(const AVCodecParameters* par, AVRational timeBase, std::string& error) {
    const AVCodec* codec = avcodec_find_decoder(DecoderId(par->codec_id));
    m_decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!m_decoder || avcodec_parameters_to_context(m_decoder, par) < 0) {
        error = std::string("no decoder for ") + avcodec_get_name(par->codec_id) + " subtitles";
        return false;
    }
    // Must follow avcodec_parameters_to_context, which copies the stream's own id, and precede
    // avcodec_open2, which refuses a context whose id differs from the codec's.
    m_decoder->codec_id = codec->id;  // SSA through the ASS decoder
    m_decoder->pkt_timebase = timeBase;
    const int rc = avcodec_open2(m_decoder, codec, nullptr);
    if (rc < 0) {
        error =
            std::string("cannot open the ") + avcodec_get_name(par->codec_id) + " subtitle decoder";
        return false;
    }
    m_timeBase = timeBase;
    m_textIsBinary = par->codec_id == AV_CODEC_ID_MOV_TEXT;
    return true;
}

void CSubtitleTrack::Push(AVPacket* packet) {
    const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (ts == AV_NOPTS_VALUE || !packet->data || packet->size <= 0) {
        ++m_refused;
        return;
    }
    // The decoders take UTF-8 only; text in another encoding is converted first.
    AVPacket* in = packet;
    PacketPtr converted;
    const std::string raw(reinterpret_cast<const char*>(packet->data), size_t(packet->size));
    // Timed text is exempt because its length field is not text. A length of 200 is the bytes 00
    // C8; read as Windows-1252, C8 would become C3 88 and the packet would no longer parse.
    if (!m_textIsBinary && !IsValidUtf8(raw)) {
        const std::string text = Utf8FromSubtitleText(raw);
        converted.reset(av_packet_alloc());
        // The size is that of the converted text, which can be longer than the original. The
        // copied properties carry the times and duration over.
        if (!converted || av_new_packet(converted.get(), int(text.size())) < 0 ||
            av_packet_copy_props(converted.get(), packet) < 0) {
            ++m_refused;
            return;
        }
        std::memcpy(converted->data, text.data(), text.size());
        in = converted.get();
    }
    AVSubtitle sub;
    int got = 0;
    if (avcodec_decode_subtitle2(m_decoder, &sub, &got, in) < 0 || !got) {
        ++m_refused;
        return;
    }
    SourceCue cue;
    for (unsigned r = 0; r < sub.num_rects; ++r) {
        const AVSubtitleRect* rect = sub.rects[r];
        std::string text;
        if (rect->type == SUBTITLE_ASS && rect->ass)
            text = PlainTextOfAssEvent(rect->ass);
        else if (rect->type == SUBTITLE_TEXT && rect->text)
            text = TidyLines(rect->text);
        if (!text.empty()) cue.text += (cue.text.empty() ? "" : "\n") + text;
    }
    const double at = double(ts) * av_q2d(m_timeBase);
    cue.start = at + sub.start_display_time / 1000.0;
    // The packet's duration comes first, then the decoder's display time, where UINT32_MAX means
    // no known end. With neither, end keeps its default of -1 and CuesOnFileClock closes the cue.
    if (packet->duration > 0)
        cue.end = double(ts + packet->duration) * av_q2d(m_timeBase);
    else if (sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX)
        cue.end = at + sub.end_display_time / 1000.0;
    // Frees the rectangles, whose text has been copied into cue by now.
    avsubtitle_free(&sub);
    // A packet that decodes to no text, such as a pure drawing, adds no cue and is not counted as
    // refused.
    if (!cue.text.empty()) m_cues.push_back(std::move(cue));
}

bool CSubtitles::Init(const AVFormatContext* format, const std::vector<SubtitlePlan>& plans,
                      std::string& error) {
    for (const SubtitlePlan& p : plans) {
        // The plan's index is used unchecked, so the plans must have been made from this same
        // format.
        const AVStream* st = format->streams[p.index];
        Track t{p, std::make_unique<CSubtitleTrack>()};
        if (!t.decoder->Init(st->codecpar, st->time_base, error)) {
            error = "subtitles #" + std::to_string(p.index) + ": " + error;
            return false;
        }
        m_tracks.push_back(std::move(t));
    }
    return true;
}

void CSubtitles::Push(AVPacket* packet) {
    for (Track& t : m_tracks)
        if (t.plan.index == packet->stream_index) t.decoder->Push(packet);
}

bool CSubtitles::Write(double origin, std::vector<SubtitleFileResult>& written,
                       std::string& error) const {
    // A track without cues still gets its file, an empty one, and a result with a count of 0.
    for (const Track& t : m_tracks) {
        const std::vector<SubtitleCue> cues = CuesOnFileClock(t.decoder->Cues(), origin);
        const std::string text = SrtFile(cues);
        // Replaced as the plug-in replaces the AVI: what was there is removed, a new file made.
        std::remove(t.plan.path.c_str());
        // Binary mode keeps the CRLF line ends exactly as SrtFile made them.
        FILE* f = std::fopen(t.plan.path.c_str(), "wb");
        if (!f) {
            error = "cannot create " + t.plan.path + ": " + std::strerror(errno);
            return false;
        }
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // Saved at once, since fclose may change errno.
        int why = errno;
        // Buffered data may reach the disk only here, so a full disk can first show up in fclose.
        // An earlier write error keeps its own reason.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            why = errno;
        }
        if (!ok) {
            error = "cannot write " + t.plan.path + ": " + std::strerror(why);
            return false;
        }
        // The count is of the merged cues in the file, not those decoded. If a later track fails,
        // the files finished before it stay listed.
        written.push_back({t.plan.path, cues.size()});
    }
    return true;
}
