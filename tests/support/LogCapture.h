// Captures the lines sent to RZLogEx (the log stand-in's sink) for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "RZ_Log.h"

// The sink holds this object's address, which is why it cannot be copied. Destruction clears the
// sink instead of restoring an earlier one, so two captures must not overlap.
class LogCapture {
  public:
    LogCapture() { RZLogSetSink(&LogCapture::Receive, this); }
    ~LogCapture() { RZLogSetSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Hands out a copy made under the lock, so the caller can go through it while further lines
    // arrive.
    std::vector<std::wstring> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

  private:
    static void Receive(const wchar_t* line, void* self) {
        auto* capture = static_cast<LogCapture*>(self);
        std::lock_guard<std::mutex> lock(capture->m_mutex);
        capture->m_lines.emplace_back(line);
    }

    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_lines;
};
