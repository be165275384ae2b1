/*
 * Tests TarGzWriter, which streams members into a gzip-compressed tar archive, by reading its
 * output back with TarReader. An in-memory writer can be made to fail once a byte budget is
 * passed, and an in-memory reader serves the finished archive; readAll walks every header and
 * drains each member's content. The tests cover member order, names, modes, sizes and times,
 * output that arrives before Close, errors that stick after misuse, a sink error passed through
 * unchanged, and that aborting or destroying an unclosed writer leaves an archive the reader
 * rejects.
 */
#include "prof/tar.h"
#include "support/status.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kyrix::prof {
namespace {

class stringWriter final : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> d) override {
    // A write that would take the total past failAfter bytes is refused whole, leaving data
    // unchanged; at -1 nothing fails. For example, with failAfter 1000 and 900 bytes held, a
    // 200-byte write is refused.
    if (failAfter >= 0 && static_cast<int64_t>(data.size() + d.size()) > failAfter) {
      return Error::New("connection reset");
    }
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string data;
  int64_t failAfter = -1;
};

class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Returns 0 once the whole string has been served and never fails.
    const size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct member {
  TarReader::Header header;
  std::string content;
};

// Reads every member and its content; the first read error is the result.
Result<std::vector<member>> readAll(const std::string& archive) {
  stringReader src(archive);
  auto r = TarReader::New(src);
  if (!r) return Fail(r.error());
  std::vector<member> out;
  for (;;) {
    auto h = (*r)->Next();
    if (!h) return Fail(h.error());
    // A present but empty header marks the end of the archive, so out holds every member read.
    if (!*h) return out;
    member m{**h, ""};
    uint8_t buf[4096];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return Fail(n.error());
      // A zero-byte read ends this member's content; the next call to Next moves on to the
      // following header.
      if (*n == 0) break;
      m.content.append(reinterpret_cast<char*>(buf), *n);
    }
    out.push_back(std::move(m));
  }
}

std::string randomText(size_t n) {
  // The fixed seed makes every call with the same n return the same bytes, and random bytes barely
  // compress, which StreamsBeforeClose relies on.
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(TarGzWriter, WritesRegularMembersInOrder) {
  stringWriter out;
  auto w = TarGzWriter::New(out);
  ASSERT_TRUE(w) << w.error();
  const std::string big = randomText(300000);
  ASSERT_OK((*w)->WriteMember("cpu.pprof", bytes("first")));
  ASSERT_OK((*w)->WriteMember("empty.pprof", {}));
  // A member written in pieces, as a file is copied.
  ASSERT_OK((*w)->BeginMember("heap.pprof", big.size()));
  ASSERT_OK((*w)->Write(bytes(big.substr(0, 1000))));
  ASSERT_OK((*w)->Write(bytes(big.substr(1000))));
  ASSERT_OK((*w)->Close());
  EXPECT_OK((*w)->Close());  // again: the same result

  // gzip at the highest level: zlib marks it in the header's extra flags.
  ASSERT_GT(out.data.size(), 10u);
  // Bytes 0 and 1 are the gzip magic number, and byte 8 is the extra-flags byte, where 2 means
  // maximum compression.
  EXPECT_EQ(static_cast<uint8_t>(out.data[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(out.data[1]), 0x8b);
  EXPECT_EQ(static_cast<uint8_t>(out.data[8]), 2);

  auto members = readAll(out.data);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 3u);
  const char* names[] = {"cpu.pprof", "empty.pprof", "heap.pprof"};
  const std::string contents[] = {"first", "", big};
  const int64_t now = std::time(nullptr);
  for (size_t i = 0; i < 3; ++i) {
    const member& m = (*members)[i];
    EXPECT_EQ(m.header.Name, names[i]);
    EXPECT_TRUE(m.header.Regular);
    EXPECT_EQ(m.header.Mode, 0644u);
    EXPECT_EQ(m.header.Size, static_cast<int64_t>(contents[i].size()));
    // ModTime is the time of writing; a minute of slack allows for a slow run.
    EXPECT_NEAR(static_cast<double>(m.header.ModTime), static_cast<double>(now), 60);
    EXPECT_EQ(m.content, contents[i]);
  }
}

TEST(TarGzWriter, StreamsBeforeClose) {
  stringWriter out;
  auto w = TarGzWriter::New(out);
  ASSERT_TRUE(w);
  const std::string big = randomText(1 << 20);  // incompressible
  ASSERT_OK((*w)->WriteMember("a", bytes(big)));
  // More than half of the 1 MiB incompressible member has reached the sink before Close, so output
  // is passed on as it is produced.
  EXPECT_GT(out.data.size(), 512u * 1024);
  ASSERT_OK((*w)->Close());
}

TEST(TarGzWriter, MisuseAndFailures) {
  struct testCase {
    const char* name;
    std::function<Error(TarGzWriter&)> steps;
    std::string want;
  };
  const testCase cases[] = {
      {"write past the declared size",
       [](TarGzWriter& w) {
         if (Error e = w.BeginMember("a", 2)) return e;
         return w.Write(bytes("abc"));
       },
       "tar: write too long"},
      {"next member before the last is complete",
       [](TarGzWriter& w) {
         if (Error e = w.BeginMember("a", 2)) return e;
         return w.BeginMember("b", 1);
       },
       "tar: previous member is incomplete"},
      {"close with an incomplete member",
       [](TarGzWriter& w) {
         if (Error e = w.BeginMember("a", 2)) return e;
         return w.Close();
       },
       "tar: last member is incomplete"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stringWriter out;
    auto w = TarGzWriter::New(out);
    ASSERT_TRUE(w);
    EXPECT_EQ(tc.steps(**w).Message(), tc.want);
    // The first error sticks, and the stream never looks complete.
    EXPECT_EQ((*w)->Close().Message(), tc.want);
    // Whatever the failed writer left behind must not read back as a complete archive.
    EXPECT_FALSE(readAll(out.data));
  }
}

TEST(TarGzWriter, SinkErrorIsReturnedUnchanged) {
  stringWriter out;
  // The 200,000 random bytes compress to far more than 1000 bytes, so the sink fails during
  // WriteMember or at Close; either way its message must come back.
  out.failAfter = 1000;
  auto w = TarGzWriter::New(out);
  ASSERT_TRUE(w);
  Error err = (*w)->WriteMember("big", bytes(randomText(200000)));
  if (!err) err = (*w)->Close();
  EXPECT_EQ(err.Message(), "connection reset");
}

TEST(TarGzWriter, AbortLeavesATruncatedArchive) {
  stringWriter out;
  {
    auto w = TarGzWriter::New(out);
    ASSERT_TRUE(w);
    ASSERT_OK((*w)->WriteMember("a", bytes(randomText(100000))));
    (*w)->Abort();
  }
  // Abort leaves the stream unfinished, so reading it back must fail.
  auto members = readAll(out.data);
  EXPECT_FALSE(members);
  // Destroying an unclosed writer abandons it in the same way.
  stringWriter out2;
  {
    auto w = TarGzWriter::New(out2);
    ASSERT_TRUE(w);
    ASSERT_OK((*w)->WriteMember("a", bytes(randomText(100000))));
  }
  EXPECT_FALSE(readAll(out2.data));
}

}  // namespace
}  // namespace kyrix::prof
