/*
 * Expands the command catalogue into a constant table of code, name and write flag, which a
 * compile-time check requires to be in strictly increasing code order. Every Command method finds
 * its code in that table by a linear scan, so an unknown code has no name and is not a write.
 * Parse goes the other way: it upper-cases the text and compares it with each non-empty name.
 */
#include "cmds/command.h"

#include <algorithm>
#include <array>

namespace kyrix::cmds {

namespace {

struct Entry {
  uint16_t code;
  std::string_view name;
  bool write;
};

// Lets the catalogue's Access column (Write or Read) expand directly into the bool field of each
// row.
constexpr bool Write = true;
constexpr bool Read = false;

// Ordered by code, as the catalogue is.
constexpr Entry kCatalogue[] = {
#define KYRIX_CMDS_ENTRY(Ident, Code, Name, Access, ...) {Code, Name, Access},
    KYRIX_COMMANDS(KYRIX_CMDS_ENTRY)
#undef KYRIX_CMDS_ENTRY
};

constexpr bool ordered() {
  for (size_t i = 1; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i - 1].code >= kCatalogue[i].code) return false;
  }
  return true;
}
static_assert(ordered(), "catalogue rows must be in strictly increasing code order");

// Returns nullptr for a code outside the catalogue; Name then yields "" and IsWrite yields false.
constexpr const Entry* find(uint16_t code) {
  for (const auto& e : kCatalogue) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

constexpr size_t maxNameLength() {
  size_t n = 0;
  for (const auto& e : kCatalogue) n = std::max(n, e.name.size());
  return n;
}

}  // namespace

std::string_view Command::Name() const noexcept {
  const Entry* e = find(code_);
  return e ? e->name : std::string_view();
}

std::string Command::String() const {
  auto name = Name();
  // Covers both unknown codes and the unnamed import: 999 gives "!INVALID:999", and 203 gives
  // "!INVALID:203".
  if (name.empty()) return fmt::format("!INVALID:{}", code_);
  return std::string(name);
}

Result<std::string> Command::MarshalText() const {
  auto name = Name();
  if (name.empty()) return Fail(Errorf("kms: invalid cmd '{}'", code_));
  return std::string(name);
}

Error Command::UnmarshalText(std::string_view text) {
  auto c = Parse(text);
  if (!c) return c.error();
  *this = *c;
  return {};
}

bool Command::IsWrite() const noexcept {
  const Entry* e = find(code_);
  return e && e->write;
}

Result<Command> Parse(std::string_view text) {
  constexpr size_t kMax = maxNameLength();
  // Text longer than the longest name cannot match, and skipping it also keeps the copy within
  // buf. Example: "key:create" becomes "KEY:CREATE" and matches code 201.
  if (text.size() <= kMax) {
    // Upper-case into a stack buffer: names are short and this runs per policy rule.
    std::array<char, kMax> buf;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::string_view upper(buf.data(), text.size());
    for (const auto& e : kCatalogue) {
      // The unnamed import command must not match the empty text.
      if (!e.name.empty() && e.name == upper) return Command(e.code);
    }
  }
  return Fail(Errorf("kms: invalid cmd '{}'", text));
}

}  // namespace kyrix::cmds
