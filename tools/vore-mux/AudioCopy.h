// The copy path of the audio: demuxed packets handed over as they are, with their frame-size
// arrays, and placed on the timeline at the start. AVI plays a stream from its first sample, so
// audio that begins after the first picture gets packets of silence of its own codec in front
// (encoded with the stream's parameters; zero samples for PCM), and audio that begins before it
// loses the packets that would play before it. Frame-based codecs are placed to
// the nearest whole frame (at most half a frame off: 16 ms for AC-3 at 48 kHz), PCM exactly.
// MP3 and AC-3 go on following their time stamps to the nearest whole frame: where two
// recordings are joined, a frame that overlaps those before by more than half its length is
// left out, and a gap of more than half a frame gets frames of silence, so that a join does not
// move the sound after it (a copy cannot cut a frame).
// The AVI header fixes the stream's sample rate and channels (and for AC-3, timed by its bytes,
// the bit rate) for the whole file; MP3 and AC-3 frames say theirs in their own headers, which
// are read as they pass. From the first frame the header cannot describe (a source that
// changes rate, channels or codec part way: a concatenation, a broadcast's programme after the
// adverts), the track is decoded and encoded instead, into the header's format, placed where the
// copy left off. The same on a file and on a pipe: no read ahead, no second pass.
#pragma once

#include <memory>

#include <cstdint>
#include <string>
#include <vector>

#include "AudioEncode.h"
#include "OutputPlan.h"
#include "Timeline.h"

class CAudioCopy {
  public:
    explicit CAudioCopy(const CTimeline& timeline) : m_timeline(timeline) {}

    bool Init(const AudioPlan& plan, const AVStream* stream, std::string& error);
    bool Push(const AVPacket* packet, const EmitAudioPacket& emit, std::string& error);
    // Hands on what an encode that took over still holds.
    bool Flush(const EmitAudioPacket& emit, std::string& error);

    // Empty packets passed over, as players pass them.
    int64_t EmptyPackets() const { return m_empty; }
    // Where and why the copy gave way to an encode (or, under --copy, would have), for -v;
    // empty while the source keeps the header's format.
    const std::string& EncodedFromText() const { return m_encodedFrom; }
    // The encode that took over (null: none).
    const CAudioEncode* Encode() const { return m_encode.get(); }

    int64_t SilentPackets() const { return m_silentPackets; }
    int64_t SilentSamples() const { return m_silentSamples; }
    int64_t DroppedPackets() const { return m_dropped; }
    int64_t DroppedSamples() const { return m_droppedSamples; }
    int64_t TrimmedSamples() const { return m_trimmed; }
    // After the first packet: frames left out for overlapping those before, and samples of
    // silence put into gaps.
    int64_t OverlapPackets() const { return m_overlapPackets; }
    int64_t GapSamples() const { return m_gapSamples; }

  private:
    // True when the frame at the start of `packet` has a format the header cannot describe;
    // `what` receives it.
    bool Outside(const AVPacket* packet, std::string& what) const;
    // Starts the encode that takes over from `packet` on.
    bool TakeOver(const AVPacket* packet, const std::string& what, std::string& error);
    int64_t Samples(const AVPacket* packet) const;
    // A packet after the first of MP3 or AC-3, of `samples`, held to its time stamp: silence in
    // front of it for a gap, or `leaveOut` for an overlap.
    bool Follow(const AVPacket* packet, int64_t samples, const EmitAudioPacket& emit,
                bool& leaveOut, std::string& error);
    void Emit(uint8_t* data, int length, int64_t samples, const EmitAudioPacket& emit);
    // `samples` of silence; PCM in packets of at most `packetSamples`.
    bool Silence(int64_t samples, int64_t packetSamples, const EmitAudioPacket& emit,
                 std::string& error);

    const CTimeline& m_timeline;
    AudioPlan m_plan;
    const AVStream* m_stream = nullptr;
    bool m_placed = false;
    int64_t m_position = 0;  // output position of the next packet, in samples
    int64_t m_silentPackets = 0;
    int64_t m_silentSamples = 0;
    int64_t m_dropped = 0;
    int64_t m_droppedSamples = 0;
    int64_t m_trimmed = 0;
    int64_t m_empty = 0;
    int64_t m_offset = 0;  // the packets' place by their stamps less the copy's, at the start
    bool m_haveOffset = false;
    int64_t m_overlapPackets = 0;
    int64_t m_gapSamples = 0;
    std::unique_ptr<CAudioEncode> m_encode;
    std::string m_encodedFrom;
};
