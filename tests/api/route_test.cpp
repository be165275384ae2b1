/*
 * Tests the API layer's request handling against fakes. A route checks TLS, client certificate,
 * method, write deadline and declared body size before it calls the handler, and chooses JSON or
 * binary encoding from the headers for both requests and replies. Error replies show a status
 * error's own message and hide the text of other failures. Further tests cover decoding error
 * replies and messages on the client side, the mux's exact and subtree matching, and parsing of
 * the remote address and query. Exchange wires a fake writer and a fake body into one Request;
 * route wraps a lambda in a Route with a 10 second timeout and no certificate demand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/headers.h"
#include "api/message.h"
#include "api/mux.h"
#include "api/request.h"
#include "response.pb.h"
#include "support/status.h"

namespace kyrix::api {
namespace {

// Keeps only the first status, and a Write before any status records 200, so status shows what
// went out first.
class fakeWriter : public ResponseWriter {
 public:
  Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Error Write(std::span<const uint8_t> d) override {
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  Error Flush() override { return {}; }
  // Records the deadline and returns whatever error the test put in deadlineErr, so deadline
  // failures can be simulated.
  Error SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    deadline = t;
    return deadlineErr;
  }

  Header headers;
  int status = 0;
  std::string body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Error deadlineErr;
};

// Serves data in order and counts reads; once SetLimit gives a non-negative limit, a read that
// would pass it fails with ErrBodyTooLarge and copies nothing.
class fakeBody : public BodyReader {
 public:
  explicit fakeBody(std::string d) : data(std::move(d)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    size_t n = std::min(buf.size(), data.size() - off);
    if (limit >= 0 && off + n > static_cast<size_t>(limit)) return Fail(ErrBodyTooLarge());
    std::memcpy(buf.data(), data.data() + off, n);
    off += n;
    return n;
  }
  void SetLimit(int64_t l) override { limit = l; }

  std::string data;
  size_t off = 0;
  int reads = 0;
  int64_t limit = -2;  // -2: never set
};

struct Exchange {
  fakeWriter w;
  fakeBody body{""};
  Request r;
  // A cl of -2 means the body's own length; any other value, including -1 for an unknown length,
  // becomes ContentLength as given. IsTLS is set so the TLS check passes unless a test clears it.
  Exchange(std::string method, std::string path, std::string b = "", int64_t cl = -2) : body(b) {
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.IsTLS = true;
    r.ContentLength = cl == -2 ? static_cast<int64_t>(b.size()) : cl;
    r.Body = &body;
    r.Response = &w;
  }
  // Decodes the reply in the encoding its Content-Type names and fails the test when the body is
  // not a valid error message.
  std::string message() const {
    quexa::kms::ErrResponse m;
    Encoding e =
        w.headers.Get("Content-Type") == kContentTypeBinary ? Encoding::Binary : Encoding::JSON;
    EXPECT_OK(DecodeMessage(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.body.data()), w.body.size()), e,
        m));
    return m.message();
  }
};

Route route(std::function<void(Request&)> fn, std::string method = "POST", int64_t max = 100) {
  Route rt;
  rt.Method = std::move(method);
  // As the body-limit cases show, -1 lets any size through and hands the body no limit.
  rt.MaxBody = max;
  rt.AllowWithoutCert = true;
  rt.Timeout = std::chrono::seconds(10);
  rt.Handler = HandlerFunc(std::move(fn));
  return rt;
}

TEST(RouteTest, EncodingFromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Encoding want;
  } cases[] = {
      {{{"Accept", "*/*"}}, Encoding::JSON},
      {{{"Accept", "application/*"}}, Encoding::Binary},
      {{{"Accept", "application/json, application/octet-stream"}}, Encoding::JSON},
      {{{"Content-Type", "application/octet-stream"}}, Encoding::Binary},
      {{{"Content-Type", "application/octet-stream; x=y"}}, Encoding::JSON},
      {{}, Encoding::JSON},
  };
  for (const auto& c : cases) {
    Exchange x("GET", "/x");
    for (const auto& [k, v] : c.headers) x.r.Header.Add(k, v);
    Encoding seen{};
    route([&](Request& r) { seen = r.ContentType; }, "GET").ServeHTTP(x.r);
    EXPECT_EQ(seen, c.want);
  }

  // The error reply follows the chosen encoding.
  Exchange x("GET", "/x");
  x.r.Header.Add("Accept", "*/*");
  route([](Request& r) { r.Failf(404, "key '{}' does not exist", "k"); }, "GET").ServeHTTP(x.r);
  EXPECT_EQ(x.w.status, 404);
  EXPECT_EQ(x.w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(x.w.body, R"({"Message":"key 'k' does not exist"})");
  EXPECT_EQ(x.w.headers.Get("Content-Length"), std::to_string(x.w.body.size()));
}

TEST(RouteTest, RejectsBeforeHandler) {
  bool called = false;
  auto rt = route([&](Request&) { called = true; }, "GET");

  // Each exchange breaks one condition only; called stays false because every rejection answers
  // before the handler runs.
  Exchange plain("GET", "/x");
  plain.r.IsTLS = false;
  rt.ServeHTTP(plain.r);
  EXPECT_EQ(plain.w.status, 400);
  EXPECT_EQ(plain.message(), "client sent HTTP request to HTTPS server");

  Exchange nocert("GET", "/x");
  // Cleared on the shared route and restored below, so the later exchanges pass the certificate
  // check.
  rt.AllowWithoutCert = false;
  rt.ServeHTTP(nocert.r);
  EXPECT_EQ(nocert.w.status, 400);
  EXPECT_EQ(nocert.message(),
            "client certificate required: client has not sent any certificate during the TLS "
            "handshake");
  rt.AllowWithoutCert = true;

  Exchange post("POST", "/x");
  rt.ServeHTTP(post.r);
  EXPECT_EQ(post.w.status, 405);
  EXPECT_EQ(post.w.headers.Get("Allow"), "GET");
  EXPECT_EQ(post.message(), "invalid HTTP method 'POST' for route");

  Exchange lower("get", "/x");
  rt.ServeHTTP(lower.r);
  EXPECT_EQ(lower.w.status, 405) << "methods compare case-sensitively";

  Exchange unsupported("GET", "/x");
  // ErrDeadlineUnsupported is reported to the client by name, while any other deadline error
  // becomes a message naming only the route.
  unsupported.w.deadlineErr = ErrDeadlineUnsupported();
  rt.ServeHTTP(unsupported.r);
  EXPECT_EQ(unsupported.w.status, 500);
  EXPECT_EQ(unsupported.message(), "route '/x' does not support timeouts");

  Exchange failing("GET", "/x");
  failing.w.deadlineErr = Error::New("boom");
  rt.ServeHTTP(failing.r);
  EXPECT_EQ(failing.w.status, 500);
  EXPECT_EQ(failing.message(), "failed to set timeout on route '/x'");
  EXPECT_FALSE(called);
}

TEST(RouteTest, BodyLimit) {
  struct Case {
    int64_t max;
    std::string body;
    int64_t cl;  // -2: the body's length
    int want;
    int64_t limit;  // limit handed to the body; -2: none
  } cases[] = {
      {10, std::string(10, 'a'), -2, 200, 10},
      {10, std::string(11, 'a'), -2, 413, -2},
      {10, std::string(4, 'a'), -2, 200, 4},
      {0, "", -2, 200, 0},
      {0, "a", -2, 413, -2},
      {-1, std::string(5000, 'a'), -2, 200, -2},
      {-1, std::string(5000, 'a'), -1, 200, -2},
      {10, std::string(20, 'a'), -1, 500, 10},  // unknown length: reading past the limit fails
  };
  // A declared length above MaxBody is refused with 413 before any read, and no limit is handed
  // over. Otherwise the body gets the declared length as its limit, e.g. 4 for a 4-byte body under
  // a maximum of 10. With an unknown length it gets MaxBody, so reading 20 bytes past a limit of
  // 10 fails, and r.Error turns that into 500.
  for (const auto& c : cases) {
    Exchange x("POST", "/x", c.body, c.cl);
    auto rt = route(
        [&](Request& r) {
          std::string all;
          std::array<uint8_t, 64> buf;
          for (;;) {
            // Reads in 64-byte pieces until a zero-length read, and passes any read error to
            // r.Error.
            auto n = r.Body->Read(buf);
            if (!n) {
              r.Error(n.error());
              return;
            }
            if (*n == 0) break;
            all.append(reinterpret_cast<char*>(buf.data()), *n);
          }
          r.Reply(200, all);
        },
        "POST", c.max);
    rt.ServeHTTP(x.r);
    EXPECT_EQ(x.w.status, c.want) << "max=" << c.max << " len=" << c.body.size();
    EXPECT_EQ(x.body.limit, c.limit) << "max=" << c.max << " len=" << c.body.size();
    if (c.want == 413) {
      EXPECT_EQ(x.body.reads, 0) << "refused before reading";
      EXPECT_EQ(x.message(), "request body exceeds request body limit");
    }
    if (c.want == 200) {
      EXPECT_EQ(x.w.body, c.body);
    }
    if (c.want == 500) {
      EXPECT_EQ(x.message(), "internal server error");
    }
  }
}

TEST(RouteTest, PathAndErrors) {
  std::string path;
  Exchange x("GET", "v1/health");
  // A path without a leading slash reaches the handler with one added.
  route([&](Request& r) { path = r.Path; }, "GET").ServeHTTP(x.r);
  EXPECT_EQ(path, "/v1/health");

  Exchange joined("GET", "/x");
  Error list =
      Error::Join({Error::New("plain"), Error::Status(404, "key does not exist")}, "several");
  // r.Error finds the status error inside the wrapped join and replies with its code and its own
  // message, not the wrapper's text.
  route([&](Request& r) { r.Error(Error::Wrap(list, "kms: " + list.Message())); }, "GET")
      .ServeHTTP(joined.r);
  EXPECT_EQ(joined.w.status, 404);
  EXPECT_EQ(joined.message(), "key does not exist");

  Exchange plain("GET", "/x");
  // An error carrying no status becomes a 500 with a generic message.
  route([&](Request& r) { r.Error(Error::New("disk on fire")); }, "GET").ServeHTTP(plain.r);
  EXPECT_EQ(plain.w.status, 500);
  EXPECT_EQ(plain.message(), "internal server error") << "an internal failure's text stays inside";
}

TEST(RequestTest, ReadAndReplyMessage) {
  quexa::kms::ErrResponse in;
  in.set_message("hello");
  Buffer bin;
  ASSERT_OK(EncodeMessage(in, Encoding::Binary, bin));

  // The binary Content-Type makes both decoding and the reply binary, so the reply echoes the
  // request body byte for byte.
  Exchange x("POST", "/x", std::string(bin.view()));
  x.r.Header.Add("Content-Type", "application/octet-stream");
  quexa::kms::ErrResponse got;
  route([&](Request& r) {
    if (Error e = r.ReadMessage(got); e) r.Error(e);
    r.ReplyMessage(200, got);
  }).ServeHTTP(x.r);
  EXPECT_EQ(got.message(), "hello");
  EXPECT_EQ(x.w.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(x.w.body, std::string(bin.view()));

  // JSON accepts both the schema name and the JSON name; unknown fields are an error.
  for (std::string body : {R"({"Message":"a"})", R"({"message":"a"})"}) {
    Exchange j("POST", "/x", body);
    quexa::kms::ErrResponse m;
    route([&](Request& r) { EXPECT_OK(r.ReadMessage(m)); }).ServeHTTP(j.r);
    EXPECT_EQ(m.message(), "a");
  }
  Exchange unknown("POST", "/x", R"({"other":1})");
  route([&](Request& r) {
    quexa::kms::ErrResponse m;
    // An Error tests true when it holds a failure, so an unknown field must make ReadMessage fail.
    EXPECT_TRUE(r.ReadMessage(m));
  }).ServeHTTP(unknown.r);

  // An unknown length (-1) makes ReadMessage refuse with 411, even though the route sets a body
  // limit.
  Exchange chunked("POST", "/x", "abc", -1);
  route([&](Request& r) {
    quexa::kms::ErrResponse m;
    Error e = r.ReadMessage(m);
    EXPECT_EQ(e.Code(), 411);
    EXPECT_EQ(e.Message(), "request content length is negative");
  }).ServeHTTP(chunked.r);

  // Declares 5 bytes but holds 2; with no limit (-1) the reader runs out short of the declared
  // length.
  Exchange shortBody("POST", "/x", "ab", 5);
  route(
      [&](Request& r) {
        quexa::kms::ErrResponse m;
        EXPECT_EQ(r.ReadMessage(m).Message(), "unexpected EOF");
      },
      "POST", -1)
      .ServeHTTP(shortBody.r);

  // Default values are left out of JSON replies.
  Exchange empty("GET", "/x");
  route([&](Request& r) { r.ReplyMessage(200, quexa::kms::ErrResponse()); }, "GET")
      .ServeHTTP(empty.r);
  EXPECT_EQ(empty.w.body, "{}");
  Exchange none("GET", "/x");
  // nullptr sends no body, so the status is kept and Content-Length is 0.
  route([&](Request& r) { r.ReplyMessage(204, nullptr); }, "GET").ServeHTTP(none.r);
  EXPECT_EQ(none.w.status, 204);
  EXPECT_EQ(none.w.headers.Get("Content-Length"), "0");
}

// Serves a string in order with no limit; a read at the end returns 0.
class stringReader : public io::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(ClientSideTest, ReadError) {
  quexa::kms::ErrResponse m;
  m.set_message("not here");
  Buffer bin;
  ASSERT_OK(EncodeMessage(m, Encoding::Binary, bin));
  struct Case {
    std::string contentType, body;
    int64_t cl;
    std::string want;
  } cases[] = {
      {"application/json", R"({"message":"not here"})", -1, "not here"},
      {"", R"({"Message":"not here"})", 22, "not here"},
      {"text/plain", R"({"message":"not here"})", -1, R"({"message":"not here"})"},
      {"text/html", "<b>x</b>", 3, "<b>"},
      {"application/octet-stream", std::string(bin.view()), -1, "not here"},
      {"text/plain", std::string(10000, 'x'), -1, std::string(5000, 'x')},
  };
  // The status always carries over. The body is decoded as an error message when Content-Type is
  // JSON, binary or absent, and is otherwise kept as text, cut to the declared length (3 bytes of
  // the HTML) or to 5000 bytes when unknown. The 22 is the length of that JSON body.
  for (const auto& c : cases) {
    Header h;
    if (!c.contentType.empty()) h.Add("Content-Type", c.contentType);
    stringReader r(c.body);
    Error e = ReadError(404, h, c.cl, r);
    EXPECT_EQ(e.Code(), 404);
    EXPECT_EQ(e.Message(), c.want) << c.contentType;
  }
  Header h;
  h.Add("Content-Type", "application/json");
  stringReader bad("{");
  // Malformed JSON still keeps the status, with some non-empty message.
  Error e = ReadError(503, h, -1, bad);
  EXPECT_EQ(e.Code(), 503);
  EXPECT_FALSE(e.Message().empty());
}

TEST(ClientSideTest, ReadMessage) {
  quexa::kms::ErrResponse m;
  Header h;
  stringReader r(R"({"message":"x"})");
  // An unknown length is refused with 411 before anything is read, so the same reader still
  // supplies all 15 bytes to the next call.
  EXPECT_EQ(ReadMessage(h, -1, r, m).Code(), 411);
  EXPECT_OK(ReadMessage(h, 15, r, m));
  EXPECT_EQ(m.message(), "x");
  h.Add("Content-Type", "application/octet-stream");
  stringReader bin(R"({"message":"x"})");
  EXPECT_TRUE(ReadMessage(h, 15, bin, m)) << "binary content type decodes the wire format";
}

TEST(MuxTest, ExactAndSubtree) {
  Mux mux;
  std::string hit;
  auto named = [&](std::string name) { return route([&hit, name](Request&) { hit = name; }, ""); };
  mux.Handle("/v1/kms", named("kms"));
  mux.Handle("/v1/kms/", named("enclave"));
  mux.Handle("/version", named("version"));
  struct Case {
    std::string path, want;
  } cases[] = {{"/v1/kms", "kms"},
               {"/v1/kms/", "enclave"},
               {"/v1/kms/my-enclave", "enclave"},
               {"/version", "version"},
               {"/version/", ""},
               {"/v1/km", ""},
               {"/", ""}};
  // A pattern ending in a slash matches itself and every path below it; one without matches only
  // exactly, so /version/ and /v1/km fall to the default 404 text.
  for (const auto& c : cases) {
    hit.clear();
    Exchange x("GET", c.path);
    mux.ServeHTTP(x.r);
    EXPECT_EQ(hit, c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(x.w.status, 404) << c.path;
      EXPECT_EQ(x.w.body, "404 page not found\n");
    }
  }
}

TEST(RequestTest, IPAndQuery) {
  Request r;
  r.RemoteAddr = "10.1.2.3:4567";
  // IP drops the port, and for a bracketed IPv6 address the brackets as well.
  EXPECT_EQ(r.IP(), "10.1.2.3");
  r.RemoteAddr = "[::1]:80";
  EXPECT_EQ(r.IP(), "::1");
  // Query decodes percent escapes and reads '+' as a space; a key without '=' and a missing key
  // both read as empty.
  r.RawQuery = "a=1&level=DEBUG&x=a%20b+c&flag";
  EXPECT_EQ(r.Query("level"), "DEBUG");
  EXPECT_EQ(r.Query("x"), "a b c");
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("none"), "");
}

}  // namespace
}  // namespace kyrix::api
