// URL query strings and remote addresses of API requests (Request::Query, Request::IP) from
// arbitrary bytes. Input: a mode byte, then the text.
//   mode even: the text is a raw query; every key it names is looked up, and the parameters
//              the handlers read ("level", "cpu", "heap", "thread", "block", "mutex") too.
//   mode odd:  the text is a key and a value; percent-encoded into a query of their own, they
//              must be found and decoded unchanged.
// The remote address is the text in both modes; its IP part must be a part of it.

#include <cstdint>
#include <string>

#include "api/request.h"
#include "fuzz_support.h"

namespace kyrix::fuzz {
namespace {

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void lookups(std::string_view raw) {
  api::Request r;
  r.RawQuery = raw;
  for (const char* key : {"level", "cpu", "heap", "thread", "block", "mutex", ""}) {
    (void)r.Query(key);
  }
  std::string_view q = raw;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    (void)r.Query(pair.substr(0, pair.find('=')));
  }
}

void encoded(Input& in) {
  const std::string_view key = in.Part(kSeparator);
  const std::string_view value = in.Text();
  api::Request r;
  // Another parameter before it, and a second occurrence after it that must not be chosen.
  if (key != "other") r.RawQuery = "other=1&";
  r.RawQuery += percentEncode(key) + "=" + percentEncode(value) + "&" + percentEncode(key) +
                "=second";
  FUZZ_CHECK(r.Query(key) == value, "an encoded parameter does not decode to itself");
}

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix;
  using namespace kyrix::fuzz;
  Input in(data, size);
  const uint8_t mode = in.Byte();
  {
    api::Request r;
    r.RemoteAddr = in.Text();
    const std::string_view ip = r.IP();
    FUZZ_CHECK(ip.empty() || (ip.data() >= r.RemoteAddr.data() &&
                              ip.data() + ip.size() <= r.RemoteAddr.data() + r.RemoteAddr.size()),
               "IP is not a part of the remote address");
  }
  if (mode & 1) {
    encoded(in);
  } else {
    lookups(in.Text());
  }
  return 0;
}
