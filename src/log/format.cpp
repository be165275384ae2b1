/*
 * Renders log records for the output handlers as a UTC clock for text lines, a proto3 JSON object,
 * or a protobuf wire-format message of the same LogRecord fields. Both encoders split the record
 * time with civil and leave out the level when it is Info, as well as string or line fields that
 * are empty or zero. The binary encoder must know each nested message's byte size before writing
 * it, so it computes sizes from the same views that it then writes. Invalid UTF-8 becomes U+FFFD:
 * per code point in JSON strings, and through ValidText for binary string fields.
 */
#include "log/format.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kyrix::log::detail {

namespace {

struct Civil {
  int64_t seconds;  // since the epoch, floored
  int32_t nanos;    // 0 to 999999999
  int year;
  unsigned month, day, hour, minute, second;
};

// Flooring keeps nanos in 0 to 999999999 even before the epoch: half a second before it gives
// seconds -1 and nanos 500000000.
Civil civil(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  Civil c;
  c.seconds = secs.time_since_epoch().count();
  c.nanos = static_cast<int32_t>(duration_cast<nanoseconds>(t - secs).count());
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(hms.hours().count());
  c.minute = static_cast<unsigned>(hms.minutes().count());
  c.second = static_cast<unsigned>(hms.seconds().count());
  return c;
}

// Code points written as \u escapes, besides controls, '"' and '\\' (the same set as the
// protocol-buffer library's JSON printer: HTML-significant and invisible formatting characters).
bool escapedInJSON(uint32_t cp) noexcept {
  if (cp < 0x20 || cp == '<' || cp == '>' || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD) return true;
  if (cp < 0x600) return false;
  return (cp >= 0x600 && cp <= 0x603) || cp == 0x6DD || cp == 0x70F ||
         (cp >= 0x17B4 && cp <= 0x17B5) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x206A && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

void appendU(Buffer& b, uint32_t unit) { fmt::format_to(std::back_inserter(b), "\\u{:04x}", unit); }

// Escapes by decoded code point but copies unescaped characters as their original bytes; an
// undecodable byte becomes U+FFFD, and only that one byte is skipped.
void appendJSONString(Buffer& b, std::string_view s) {
  b.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      Append(b, kReplacementChar);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        Append(b, "\\\"");
        break;
      case '\\':
        Append(b, "\\\\");
        break;
      case '\b':
        Append(b, "\\b");
        break;
      case '\f':
        Append(b, "\\f");
        break;
      case '\n':
        Append(b, "\\n");
        break;
      case '\r':
        Append(b, "\\r");
        break;
      case '\t':
        Append(b, "\\t");
        break;
      default:
        if (!escapedInJSON(cp)) {
          Append(b, s.substr(i, n));
        } else if (cp < 0x10000) {
          appendU(b, cp);
        } else {
          appendU(b, 0xD800 + ((cp - 0x10000) >> 10));
          appendU(b, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    i += n;
  }
  b.push_back('"');
}

// Protocol-buffer JSON form of a Timestamp: RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits.
void appendTimestamp(Buffer& b, Time t) {
  Civil c = civil(t);
  fmt::format_to(std::back_inserter(b), "\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second);
  // Uses the shortest of the three fraction widths that is exact: 120000000 ns gives ".120",
  // 1500000 gives ".001500", and 1500 gives ".000001500".
  if (c.nanos != 0) {
    if (c.nanos % 1000000 == 0) {
      fmt::format_to(std::back_inserter(b), ".{:03d}", c.nanos / 1000000);
    } else if (c.nanos % 1000 == 0) {
      fmt::format_to(std::back_inserter(b), ".{:06d}", c.nanos / 1000);
    } else {
      fmt::format_to(std::back_inserter(b), ".{:09d}", c.nanos);
    }
  }
  Append(b, "Z\"");
}

// A string as it may go into a protocol-buffer string field: valid UTF-8 (repaired if needed).
class ValidText {
 public:
  // view_ points at s unless a repair was needed; then it points at owned_, so the view lives only
  // as long as both s and this object.
  explicit ValidText(std::string_view s) : view_(s) {
    if (!IsValidUTF8(s)) {
      Buffer b;
      AppendValidUTF8(b, s);
      owned_.assign(b.data(), b.size());
      view_ = owned_;
    }
  }
  std::string_view view() const noexcept { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

// Seven payload bits per byte: 127 takes one byte, 300 takes two.
size_t varintSize(uint64_t v) noexcept {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the high bit marking that more follow: 300 is written as 0xAC 0x02.
void putVarint(Buffer& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<char>(v));
}

// Tags of wire type 0 (varint) and 2 (length-delimited) for field numbers below 16.
constexpr uint8_t varintTag(int field) { return static_cast<uint8_t>(field << 3); }
// A field number below 16 shifted by three fits in one byte, which the leading 1 in each size sum
// relies on.
constexpr uint8_t bytesTag(int field) { return static_cast<uint8_t>(field << 3 | 2); }

// Matches putString byte for byte: nothing for an empty string, otherwise a tag, a length varint
// and the bytes.
size_t stringFieldSize(std::string_view s) {
  return s.empty() ? 0 : 1 + varintSize(s.size()) + s.size();
}

void putString(Buffer& b, int field, std::string_view s) {
  if (s.empty()) return;
  b.push_back(static_cast<char>(bytesTag(field)));
  putVarint(b, s.size());
  Append(b, s);
}

void putMessageHeader(Buffer& b, int field, size_t size) {
  b.push_back(static_cast<char>(bytesTag(field)));
  putVarint(b, size);
}

}  // namespace

void AppendClock(Buffer& b, Time t) {
  // Nineteen spaces keep the column width of a formatted date and time.
  if (t == Time{}) {
    Append(b, "                   ");
    return;
  }
  Civil c = civil(t);
  fmt::format_to(std::back_inserter(b), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second);
}

void AppendValidUTF8(Buffer& b, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      Append(b, kReplacementChar);
      ++i;
    } else {
      Append(b, s.substr(i, n));
      i += n;
    }
  }
}

void AppendJSONRecord(Buffer& b, const Record& r, bool trace) {
  b.push_back('{');
  // Level is left out for Info; other levels are written as their integer value.
  if (r.Level != Level::Info) {
    fmt::format_to(std::back_inserter(b), "\"level\":{},", static_cast<int32_t>(r.Level));
  }
  Append(b, "\"time\":");
  appendTimestamp(b, r.Time);
  if (!r.Message.empty()) {
    Append(b, ",\"message\":");
    appendJSONString(b, r.Message);
  }
  // Frames are written only when asked for and present; a frame with no function, no file and no
  // positive line still appears as an empty object.
  if (trace && r.FrameCount > 0) {
    Append(b, ",\"trace\":[");
    bool firstFrame = true;
    for (const Frame& f : r.Trace()) {
      if (!firstFrame) b.push_back(',');
      firstFrame = false;
      b.push_back('{');
      bool first = true;
      auto sep = [&] {
        if (!first) b.push_back(',');
        first = false;
      };
      if (!f.Function.empty()) {
        sep();
        Append(b, "\"function\":");
        appendJSONString(b, f.Function);
      }
      if (!f.File.empty()) {
        sep();
        Append(b, "\"file\":");
        appendJSONString(b, f.File);
      }
      if (f.Line > 0) {
        sep();
        fmt::format_to(std::back_inserter(b), "\"line\":{}", static_cast<uint32_t>(f.Line));
      }
      b.push_back('}');
    }
    b.push_back(']');
  }
  if (r.HasRequest()) {
    Append(b, ",\"request\":{");
    bool first = true;
    // Empty values are skipped, so a request whose fields are all empty is written as an empty
    // object.
    auto field = [&](std::string_view name, std::string_view value) {
      if (value.empty()) return;
      if (!first) b.push_back(',');
      first = false;
      b.push_back('"');
      Append(b, name);
      Append(b, "\":");
      appendJSONString(b, value);
    };
    field("method", r.Method);
    field("path", r.Path);
    field("identity", r.Identity.String());
    field("ip", r.IP);
    b.push_back('}');
  }
  b.push_back('}');
}

void AppendBinaryRecord(Buffer& b, const Record& r, bool trace) {
  // Negative levels stay short in field 1 through zigzag encoding: -1 becomes 1 and 2 becomes 4.
  if (r.Level != Level::Info) {
    auto v = static_cast<int32_t>(r.Level);
    b.push_back(static_cast<char>(varintTag(1)));
    putVarint(b, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));  // zigzag
  }

  Civil c = civil(r.Time);
  // The nested Timestamp's size must be known before its header: seconds 1 and nanos 0 give one
  // tag byte plus one varint byte, so 2.
  size_t tsSize = (c.seconds != 0 ? 1 + varintSize(static_cast<uint64_t>(c.seconds)) : 0) +
                  (c.nanos != 0 ? 1 + varintSize(static_cast<uint64_t>(c.nanos)) : 0);
  // The Timestamp header is written even when both parts are zero, as an empty message.
  putMessageHeader(b, 2, tsSize);
  if (c.seconds != 0) {
    b.push_back(static_cast<char>(varintTag(1)));
    putVarint(b, static_cast<uint64_t>(c.seconds));  // int64: negative values take 10 bytes
  }
  if (c.nanos != 0) {
    b.push_back(static_cast<char>(varintTag(2)));
    putVarint(b, static_cast<uint64_t>(c.nanos));
  }

  putString(b, 3, ValidText(r.Message).view());

  if (trace) {
    for (const Frame& f : r.Trace()) {
      ValidText fn(f.Function), file(f.File);
      auto line = static_cast<uint32_t>(f.Line > 0 ? f.Line : 0);
      // Each frame's size is summed from the same repaired views that are written next, so the
      // length prefix matches the bytes that follow.
      size_t size = stringFieldSize(fn.view()) + stringFieldSize(file.view()) +
                    (line != 0 ? 1 + varintSize(line) : 0);
      putMessageHeader(b, 4, size);
      putString(b, 1, fn.view());
      putString(b, 2, file.view());
      if (line != 0) {
        b.push_back(static_cast<char>(varintTag(3)));
        putVarint(b, line);
      }
    }
  }

  if (r.HasRequest()) {
    ValidText method(r.Method), path(r.Path), ip(r.IP);
    std::string identity = r.Identity.String();
    // Identity is turned into a string once, so the counted size and the written field come from
    // the same text.
    size_t size = stringFieldSize(method.view()) + stringFieldSize(path.view()) +
                  stringFieldSize(identity) + stringFieldSize(ip.view());
    putMessageHeader(b, 5, size);
    putString(b, 1, method.view());
    putString(b, 2, path.view());
    putString(b, 3, identity);
    putString(b, 4, ip.view());
  }
}

}  // namespace kyrix::log::detail
