/*
 * Checks client-supplied names, list prefixes and identity tags against fixed character sets and
 * length limits, and reports tag problems as plain errors.
 */
#include "iam/validate.h"

namespace kyrix::iam {
namespace {

constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagKeyLength = 64;
constexpr size_t kMaxTagValueLength = 256;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == ':' || c == '-'; }

bool isTagChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '/'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

bool validName(std::string_view text) {
  // Examples: "-a" and "_" fail, while "a-b" and "__" pass, since only the single-character texts
  // "_" and ":" are excluded.
  if (text.empty() || text.size() > kMaxNameLength || text == "_" || text == ":") return false;
  if (text.front() == '-' || text.back() == '-') return false;
  return allOf(text, isNameChar);
}

// Unlike a name, a prefix may be empty and may start or end with '-'.
bool validPrefix(std::string_view text) {
  return text.size() <= kMaxNameLength && allOf(text, isNameChar);
}

// Tags are checked in the map's sorted key order and, within a tag, key before value, so the first
// offending tag in that order is reported; an empty map passes.
Error verifyTags(const std::map<std::string, std::string>& tags) {
  if (tags.size() > kMaxTags) return Error::New("too many tags");
  for (const auto& [key, value] : tags) {
    if (key.empty()) return Error::New("tags contain an empty key");
    // The missing blanks before "is" are part of the established messages.
    if (key.size() > kMaxTagKeyLength) return Error::New("tag " + key + "is too long");
    if (value.empty()) return Error::New("value for tag " + key + " is empty");
    if (value.size() > kMaxTagValueLength) return Error::New("tag value" + value + "is too long");
    if (!allOf(key, isTagChar)) return Error::New("tag " + key + " contains invalid characters");
    if (!allOf(value, isTagChar)) {
      return Error::New("tag value " + value + " contains invalid characters");
    }
  }
  return {};
}

}  // namespace kyrix::iam
