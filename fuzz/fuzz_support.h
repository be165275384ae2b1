// Helpers shared by the fuzz targets: splitting an input into parts, checking properties, and
// scratch files for parsers that read from a path.
//
// Each fuzz target runs in one thread; nothing here is synchronised.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyrix::fuzz {

// A property violation: libFuzzer records the input that led here as a crash.
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "" __VA_ARGS__);                                         \
      std::fprintf(stderr, "\n");                                                   \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reads an input from the front: a selector byte, then the rest or separated parts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  // The next byte, or 0 at the end.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  // Everything up to the next occurrence of sep (which is skipped), or the rest.
  std::string_view Part(std::string_view sep) {
    std::string_view s = Text();
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      rest_ = {};
      return s;
    }
    rest_ = rest_.subspan(at + sep.size());
    return s.substr(0, at);
  }
  std::span<const uint8_t> Rest() const { return rest_; }
  std::string_view Text() const {
    return {reinterpret_cast<const char*>(rest_.data()), rest_.size()};
  }

 private:
  std::span<const uint8_t> rest_;
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The separator between the parts of a multi-part input (certificate, key, password, ...).
inline constexpr std::string_view kSeparator = "\n--8<--\n";

// The fixed key of the decryption target (and of the seed ciphertexts made for it).
inline constexpr std::array<uint8_t, 32> kDecryptKey = {
    0x6b, 0x79, 0x72, 0x69, 0x78, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30,
    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x00};

// A private scratch directory, in memory when /dev/shm exists, removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "kyrix-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static const std::string removeAtExit = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

// Replaces the file name in the scratch directory by data and returns its path.
inline std::string WriteScratch(const std::string& name, std::string_view data) {
  std::string path = (ScratchDir() / name).string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

}  // namespace kyrix::fuzz
