// Helpers of the tests around the shared host side (host/PluginHost.h): written files, temporary
// folders and the movi chunks of an AVI file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/PluginHost.h"

// Written-file helpers for whole-file tests.
namespace avifile {

// A fresh directory (under TMPDIR, else /tmp), removed with its files.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// An ASCII path as the host's wide string.
std::wstring Wide(const std::string& text);
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);

std::vector<unsigned char> ReadFile(const std::string& path);
bool FileExists(const std::string& path);

struct Chunk {
    uint32_t id;
    std::vector<unsigned char> payload;
};

// The data chunks of every "movi" list of a RIFF AVI file (top-level RIFF chunks "AVI " and
// "AVIX"), in file order, standard-index chunks ("ix..") left out. Empty when the file does not
// parse as RIFF with sizes that stay inside the file.
std::vector<Chunk> MoviChunks(const std::vector<unsigned char>& file);

// Index of the first byte at which a and b differ, or -1 when they are equal.
long FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);

}  // namespace avifile
