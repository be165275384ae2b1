#include "cmds/command.h"

#include <algorithm>
#include <array>

namespace kyrix::cmds {

namespace {

struct Entry {
  uint16_t code;
  std::string_view name;
};

// Ordered by code. The import command (203) is left out on purpose: it has no name.
constexpr std::array<Entry, 26> kNames{{
    {1, "CLUSTER:ADDNODE"},    {2, "CLUSTER:REMOVENODE"}, {3, "CLUSTER:STATUS"},
    {4, "CLUSTER:EDIT"},       {101, "ENCLAVE:CREATE"},   {102, "ENCLAVE:DELETE"},
    {103, "ENCLAVE:STATUS"},   {104, "ENCLAVE:LIST"},     {201, "KEY:CREATE"},
    {202, "KEY:DELETE"},       {204, "KEY:STATUS"},       {205, "KEY:ENCRYPT"},
    {206, "KEY:DECRYPT"},      {207, "KEY:GENERATE"},     {208, "KEY:LIST"},
    {209, "KEY:LISTVERSIONS"}, {301, "POLICY:CREATE"},    {302, "POLICY:DELETE"},
    {303, "POLICY:ASSIGN"},    {304, "POLICY:GET"},       {305, "POLICY:STATUS"},
    {306, "POLICY:LIST"},      {401, "IDENTITY:CREATE"},  {402, "IDENTITY:DELETE"},
    {403, "IDENTITY:STATUS"},  {404, "IDENTITY:LIST"},
}};

constexpr size_t maxNameLength() {
  size_t n = 0;
  for (const auto& e : kNames) n = std::max(n, e.name.size());
  return n;
}

}  // namespace

std::string_view Command::Name() const noexcept {
  for (const auto& e : kNames) {
    if (e.code == code_) return e.name;
  }
  return {};
}

std::string Command::String() const {
  auto name = Name();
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
  switch (code_) {
    case 1:
    case 2:
    case 4:
    case 101:
    case 102:
    case 201:
    case 202:
    case 203:
    case 301:
    case 302:
    case 303:
    case 401:
    case 402:
      return true;
    default:
      return false;
  }
}

Result<Command> Parse(std::string_view text) {
  constexpr size_t kMax = maxNameLength();
  if (text.size() <= kMax) {
    // Upper-case into a stack buffer: names are short and this runs per policy rule.
    std::array<char, kMax> buf;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::string_view upper(buf.data(), text.size());
    for (const auto& e : kNames) {
      if (e.name == upper) return Command(e.code);
    }
  }
  return Fail(Errorf("kms: invalid cmd '{}'", text));
}

}  // namespace kyrix::cmds
