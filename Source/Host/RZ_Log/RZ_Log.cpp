// Stand-in for the host's log library.
//
// Each call formats its line on the caller's thread and hands it, under one mutex, to the sink a
// test installed, or else appends it as UTF-8 to the file named by RZ_LOG_FILE, or else writes
// it to standard error. A line that does not end in a line feed gets one, so every call is one
// line of output.
#include "RZ_Log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
RZLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;

// The host's formats use "%s" for wide strings; the C library reads "%s" as a byte string in a
// wide format, so it becomes "%ls" before formatting.
std::wstring WidenStringConversions(const wchar_t* format) {
    std::wstring out;
    for (const wchar_t* p = format; *p; ++p) {
        out.push_back(*p);
        if (*p != L'%') continue;
        if (p[1] == L'%') {
            out.push_back(*++p);
            continue;
        }
        // flags, width, precision
        while (p[1] && std::wcschr(L"-+ #0123456789.*", p[1])) out.push_back(*++p);
        if (p[1] == L's') out.push_back(L'l');
    }
    return out;
}

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0x110000) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring Format(const wchar_t* format, va_list args) {
    const std::wstring fmt = WidenStringConversions(format);
    std::vector<wchar_t> buffer(512);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(buffer.data(), buffer.size(), fmt.c_str(), copy);
        va_end(copy);
        if (n >= 0) return std::wstring(buffer.data(), static_cast<size_t>(n));
        // vswprintf reports both "too small" and encoding errors as -1; give up past 1 MiB.
        if (buffer.size() >= (1u << 20)) return L"[RZ_Log: line could not be formatted] " + fmt;
        buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

namespace {

void Emit(const std::wstring& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink) {
        g_sink(line.c_str(), g_sinkContext);
        return;
    }
    std::string bytes = ToUtf8(line);
    if (bytes.empty() || bytes.back() != '\n') bytes.push_back('\n');
    const char* path = std::getenv("RZ_LOG_FILE");
    if (path && *path) {
        if (FILE* f = std::fopen(path, "ab")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            return;
        }
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

}  // namespace

// The linkage of the declaration in RZ_Log.h, and nothing escapes it: a line that cannot be built
// for lack of memory is dropped.
void RZLogEx(const wchar_t* format, ...) {
    if (!format) return;
    std::wstring line;
    va_list args;
    va_start(args, format);
    try {
        line = Format(format, args);
    } catch (...) {
        va_end(args);
        return;
    }
    va_end(args);
    try {
        Emit(line);
    } catch (...) {
    }
}

void RZLogSetSink(RZLogSink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink;
    g_sinkContext = context;
}
