// The audio streams of the multi-audio samples the unit tests and the fuzz seeds write.
#pragma once

#include <cwchar>

#include "Interface/Type/MetaDataInfo.h"

// Track k of three: 16-bit stereo PCM at 48 kHz named "eng", MP3 at 44.1 kHz (128 kbit/s) named
// "fre", 8-bit mono PCM at 8 kHz without a name.
inline AudioEncodeParam SampleAudio(int k) {
    AudioEncodeParam a = {};
    const wchar_t* names[] = {L"eng", L"fre", L""};
    const uint32_t codecs[] = {MakeFourCC("PCM "), MakeFourCC("MP3 "), MakeFourCC("PCM ")};
    const int rates[] = {48000, 44100, 8000}, channels[] = {2, 2, 1}, bits[] = {16, 0, 8};
    a.fourcc = codecs[k];
    a.sampleRate = rates[k];
    a.channels = channels[k];
    a.bitRate = k == 1 ? 128000 : 0;
    a.bitsPerSample = bits[k];
    std::wcscpy(a.language, names[k]);
    return a;
}
