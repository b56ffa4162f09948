// The English name of an ISO 639 language code, for the stream names players show.
#pragma once

#include <string>

// The language's name in ASCII where `text` is an ISO 639-1 or ISO 639-2 code (either form, any
// case); "" for "und" (undetermined, which names nothing); null where `text` is no such code (a
// title, a local code), which the caller keeps as given.
const char* LanguageName(const std::string& text);
