/*
 * Tests the net utilities: gzip round trips and error detection, proxy choice from proxy and
 * no-proxy settings, host:port and URL parsing, and a worker pool's growth and shutdown. A small
 * in-memory reader and writer adapt strings to io::Reader and io::Writer, so the gzip and gunzip
 * helpers run with no files or sockets. The reader's step limit makes the decoder cope with input
 * that arrives a few bytes at a time. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "net/address.h"
#include "net/gzip.h"
#include "net/proxy.h"
#include "net/worker_pool.h"

namespace kyrix::net {
namespace {

class memReader : public io::Reader {
 public:
  // step caps how many bytes each Read returns; the SIZE_MAX default means no cap, so a Read fills
  // the buffer or returns whatever is left.
  explicit memReader(std::string s, size_t step = SIZE_MAX) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once off_ reaches s_.size(), n is 0, which callers treat as end of input; for example, step
    // 3 over 10 bytes yields reads of 3, 3, 3, 1, then 0.
    size_t n = std::min({buf.size(), s_.size() - off_, step_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0, step_;
};

class memWriter : public io::Writer {
 public:
  Error Write(std::span<const uint8_t> d) override {
    // Appends every chunk and always reports success, so any failure in gzip comes from the
    // encoder rather than the sink.
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  std::string out;
};

// Failures are recorded as test expectations rather than returned, and whatever reached w.out is
// returned. Close is called after Write so the stream is finished before w.out is read.
std::string gzip(const std::string& in, int level) {
  memWriter w;
  auto g = GzipWriter::New(w, level);
  EXPECT_TRUE(g.has_value());
  EXPECT_FALSE((*g)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size())));
  EXPECT_FALSE((*g)->Close());
  return w.out;
}

// Reads through a source that yields at most step bytes per call, in 1000-byte chunks, until a
// zero-length read. Any error from construction or from a read is returned instead of partial
// output.
Result<std::string> gunzip(const std::string& in, size_t step) {
  memReader r(in, step);
  auto g = GzipReader::New(r);
  if (!g) return Fail(g.error());
  std::string out;
  std::array<uint8_t, 1000> buf;
  for (;;) {
    auto n = (*g)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

TEST(GzipTest, RoundTrip) {
  // The fixed seed keeps the data reproducible, and seven letters give input that compresses but
  // is not trivial.
  std::mt19937 rng(7);
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(rng() % 7 + 'a');
  for (int level : {-1, 1, 9}) {
    std::string z = gzip(data, level);
    ASSERT_EQ(static_cast<uint8_t>(z[0]), 0x1f);
    // A 1 MiB step hands over the whole stream at once, while a 3-byte step splits the header and
    // blocks across many reads.
    for (size_t step : {size_t(1) << 20, size_t(3)}) {
      auto back = gunzip(z, step);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_TRUE(*back == data);
    }
  }
  // Two members read as one stream.
  auto two = gunzip(gzip("abc", 9) + gzip("def", 9), 5);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "abcdef");
  auto empty = gunzip(gzip("", 9), 100);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(GzipTest, Errors) {
  EXPECT_FALSE(gunzip("plain text, not gzip", 100).has_value());
  EXPECT_FALSE(gunzip("", 100).has_value());
  std::string z = gzip(std::string(10000, 'x'), 9);
  // Dropping the last 6 bytes cuts into the 8-byte trailer, which must surface as a truncation
  // error rather than a checksum mismatch.
  auto cut = gunzip(z.substr(0, z.size() - 6), 100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");
  std::string bad = z;
  bad[bad.size() - 5] ^= 0x55;  // damaged trailer (length/CRC)
  EXPECT_FALSE(gunzip(bad, 100).has_value());
}

TEST(ProxyTest, Selection) {
  struct Case {
    std::string proxy, noProxy, host;
    uint16_t port;
    std::string want;  // "host:port auth" or "" for direct
  } cases[] = {
      {"", "", "example.com", 443, ""},
      {"proxy.local:3128", "", "example.com", 443, "proxy.local:3128 "},
      {"http://proxy.local", "", "example.com", 443, "proxy.local:80 "},
      {"http://user:pw@proxy.local:8080/", "", "example.com", 443,
       "proxy.local:8080 Basic dXNlcjpwdw=="},
      {"proxy:1", "", "localhost", 443, ""},
      {"proxy:1", "", "127.0.0.1", 443, ""},
      {"proxy:1", "", "::1", 443, ""},
      {"proxy:1", "*", "example.com", 443, ""},
      {"proxy:1", "example.com", "example.com", 443, ""},
      {"proxy:1", "example.com", "a.example.com", 443, ""},
      {"proxy:1", "example.com", "badexample.com", 443, "proxy:1 "},
      {"proxy:1", ".example.com", "example.com", 443, "proxy:1 "},
      {"proxy:1", "*.example.com", "a.example.com", 443, ""},
      {"proxy:1", "other.org, example.com:7373", "example.com", 7373, ""},
      {"proxy:1", "example.com:7373", "example.com", 443, "proxy:1 "},
      {"proxy:1", "10.0.0.0/8", "10.1.2.3", 443, ""},
      {"proxy:1", "10.0.0.0/8", "11.1.2.3", 443, "proxy:1 "},
      {"proxy:1", "10.1.2.3", "10.1.2.3", 443, ""},
      {"proxy:1", "EXAMPLE.com", "Example.COM", 443, ""},
  };
  // Every case expects success. An empty inner value means a direct connection; otherwise the
  // result is formatted as Host:Port Authorization, so a proxy without credentials leaves a
  // trailing space.
  for (const auto& c : cases) {
    ProxySettings s{c.proxy, c.noProxy};
    auto p = s.ProxyFor(c.host, c.port);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::string got =
        *p ? fmt::format("{}:{} {}", (*p)->Host, (*p)->Port, (*p)->Authorization) : "";
    EXPECT_EQ(got, c.want) << c.proxy << " | " << c.noProxy << " | " << c.host;
  }
  ProxySettings socks{"socks5://p:1", ""};
  // A socks5 scheme is an error, not a direct connection.
  EXPECT_FALSE(socks.ProxyFor("example.com", 443).has_value());
}

TEST(AddressTest, Parse) {
  auto hp = SplitHostPort("[::1]:7373");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 7373);
  EXPECT_EQ(SplitHostPort(":0")->first, "");
  for (std::string_view bad : {"host", "host:", "host:99999", "a:b:1", "[::1]"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatEndpoint("::1", 80), "[::1]:80");

  // Percent escapes and the query string are kept undecoded in Target.
  auto u = ParseURL("https://10.0.0.1:7373/v1/kms/my%20enclave?x=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Host, "10.0.0.1");
  EXPECT_EQ(u->Port, 7373);
  EXPECT_EQ(u->Target, "/v1/kms/my%20enclave?x=1");
  auto d = ParseURL("https://[::1]");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Host, "::1");
  EXPECT_EQ(d->Port, 443);
  EXPECT_EQ(d->Target, "/");
  // Plain http and an empty host are both rejected.
  EXPECT_FALSE(ParseURL("http://x/").has_value());
  EXPECT_FALSE(ParseURL("https:///x").has_value());
}

TEST(WorkerPoolTest, GrowsWhenBusyAndRunsEverything) {
  WorkerPool pool(1, 8, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  std::atomic<int> ran{0};
  // Tasks that wait for each other need their own threads.
  for (int i = 0; i < 4; ++i) {
    // Each task blocks until all four have started, so they can only finish if the pool runs them
    // on four threads at once; with one thread, the wait below would time out.
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock lk(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      ++ran;
    }));
  }
  {
    std::unique_lock lk(mu);
    // Waits up to 20 seconds for all four tasks to block, then releases them together.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return blocked == 4; }));
    release = true;
    cv.notify_all();
  }
  // ran is checked right after Shutdown returns, so Shutdown must let running tasks finish; after
  // it, Submit returns false.
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace kyrix::net
