/*
 * Builds the client's host errors: MakeHostError joins a cause with a HostError marker under a
 * text naming the node, and HostErrorOf finds the marker again by the two-cause shape it has.
 * Quote renders the node name for that text, using utf8Len on each non-ASCII sequence so valid
 * characters pass through and broken bytes are escaped one at a time.
 */
#include "client/error.h"

#include <fmt/format.h>

namespace kyrix::client {

namespace {

constexpr std::string_view kHTTPS = "https://";

// Length of the valid UTF-8 sequence at the start of s (2 to 4), or 0.
size_t utf8Len(std::string_view s, uint32_t& rune) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  size_t n = 0;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 are refused here, since they can only start
  // overlong or out-of-range forms. For example, C3 A9 gives rune 0x03<<6 | 0x29 = 0xE9 and n = 2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    rune = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    rune = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not valid.
  if ((n == 3 && rune < 0x800) || (n == 4 && (rune < 0x10000 || rune > 0x10FFFF)) ||
      (rune >= 0xD800 && rune <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = utf8Len(text.substr(i), rune);
    // An invalid or cut-off sequence escapes only its first byte and advances by one, so the next
    // byte is tried as a fresh start.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (rune < 0xA0) {  // C1 control characters
      out += fmt::format("\\u{:04x}", rune);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

Error MakeHostError(std::string host, Error cause) {
  if (!cause) return {};
  std::string text;
  if (host.empty()) {
    text = cause.Message();
  } else {
    std::string_view h = host;
    if (h.starts_with(kHTTPS)) h.remove_prefix(kHTTPS.size());
    text = fmt::format("{}: {}", Quote(h), cause.Message());
  }
  // The cause comes first so that status and identity tests find it before the marker that
  // carries the host.
  Error marker = Error::WithDetail(std::string(), HostError{std::move(host), cause});
  return Error::Join({std::move(cause), std::move(marker)}, std::move(text));
}

const HostError* HostErrorOf(const Error& err) {
  if (!err) return nullptr;
  const auto& causes = err.Causes();
  // The shape MakeHostError builds, with the marker second, is checked first; otherwise each cause
  // is searched depth first, in order.
  if (causes.size() == 2) {
    if (const auto* h = causes[1].Detail<HostError>()) return h;
  }
  for (const auto& c : causes) {
    if (const auto* h = HostErrorOf(c)) return h;
  }
  return nullptr;
}

}  // namespace kyrix::client
