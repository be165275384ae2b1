// Helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "store/db.h"

namespace kyrix::store::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  // Under `base` when given (a tmpfs, for tests that need commits to be cheap).
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "kyrix-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::unique_ptr<DB> MustOpen(const std::string& path, const Options& options = {}) {
  auto db = DB::Open(path, 0640, options);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().Message();
    return nullptr;
  }
  return std::move(*db);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The direct entries of a bucket in cursor order; a nested bucket's value is "<bucket>".
inline Result<std::vector<std::pair<std::string, std::string>>> List(Result<store::Cursor> c) {
  if (!c) return Fail(c.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto e = c->First();; e = c->Next()) {
    if (!e) return Fail(e.error());
    if (!*e) break;
    out.emplace_back(std::string((*e)->key),
                     (*e)->value ? std::string(*(*e)->value) : std::string("<bucket>"));
  }
  return out;
}

}  // namespace kyrix::store::testing
