/*
 * Turns the text forms of load options (operation names, weighted mixes and durations) into
 * values, and checks a finished Options for contradictory or out-of-range settings. ParseOp reads
 * names through OpName, so the names live in one switch. ParseMix and ParseDuration share a strict
 * number reader that rejects any leftover text. Validate returns only the first problem it meets,
 * in a fixed order.
 */
#include "load/options.h"

#include <charconv>
#include <cmath>
#include <string>

namespace kyrix::load {

namespace {

// Only spaces and tabs are removed; other white space stays and makes the name or number invalid.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A finite, non-negative decimal number that fills all of s.
Result<double> parseNumber(std::string_view s) {
  // from_chars must consume all of s, so "12x" and " 12" fail. Infinity and NaN are rejected by
  // the isfinite test.
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0) {
    return Fail(Errorf("invalid number '{}'", s));
  }
  return v;
}

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Encrypt:
      return "encrypt";
    case Op::Decrypt:
      return "decrypt";
    case Op::Generate:
      return "generate";
    case Op::Status:
      return "status";
    case Op::Create:
      return "create";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

Result<Op> ParseOp(std::string_view name) {
  // Case-sensitive; "Encrypt" fails.
  for (Op op : {Op::Encrypt, Op::Decrypt, Op::Generate, Op::Status, Op::Create}) {
    if (name == OpName(op)) return op;
  }
  return Fail(
      Errorf("unknown operation '{}' (want encrypt, decrypt, generate, status or create)", name));
}

// Each comma-separated item is "name" or "name=weight". For example, "encrypt=70, decrypt" gives
// encrypt 70 and decrypt 1, with a total of 71. "encrypt=" fails because an '=' with nothing after
// it still demands a number. A trailing comma leaves an empty name, which fails as an unknown
// operation. Single zero weights are allowed, but an all-zero sum is not.
Result<std::vector<MixEntry>> ParseMix(std::string_view text) {
  std::vector<MixEntry> mix;
  double total = 0;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    std::string_view name = item, weight;
    if (size_t eq = item.find('='); eq != std::string_view::npos) {
      name = trim(item.substr(0, eq));
      weight = trim(item.substr(eq + 1));
    }
    auto op = ParseOp(name);
    // By this point text holds only the unparsed rest of the mix, not necessarily the whole input.
    if (!op) return Fail(Errorf("invalid mix '{}': {}", text, op.error().Message()));
    for (const auto& e : mix) {
      if (e.Operation == *op) return Fail(Errorf("invalid mix: '{}' given twice", name));
    }
    double w = 1;
    if (!weight.empty() || item.find('=') != std::string_view::npos) {
      auto v = parseNumber(weight);
      if (!v) return Fail(Errorf("invalid mix: weight of '{}': {}", name, v.error().Message()));
      w = *v;
    }
    mix.push_back({*op, w});
    total += w;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (total <= 0) return Fail(Error::New("invalid mix: the weights add up to zero"));
  return mix;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using namespace std::chrono;
  struct unit {
    std::string_view suffix;
    double ns;
  };
  // Longer suffixes first so that "ms" is not read as "s".
  static constexpr unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  for (const auto& u : kUnits) {
    // The length test requires a number before the unit, so a bare "s" or a bare number fails.
    // "1.5s" matches "s" and gives 1.5 × 1e9 = 1500000000 ns.
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      auto v = parseNumber(text.substr(0, text.size() - u.suffix.size()));
      // Once a suffix matches, a bad number fails at once instead of trying shorter suffixes.
      if (!v) break;
      const double ns = *v * u.ns;
      // Capping at 1e18 ns keeps the rounded value within int64_t before the cast.
      if (ns > 1e18) break;
      return nanoseconds(static_cast<int64_t>(std::llround(ns)));
    }
  }
  return Fail(Errorf("invalid duration '{}' (want a number and ns, us, ms, s, m or h)", text));
}

Error Validate(const Options& o) {
  if (o.RawURL.empty()) {
    if (o.Servers.empty()) return Error::New("no server given");
    if (o.APIKey.empty()) return Error::New("no API key given");
  } else {
    if (!o.RawURL.starts_with("https://")) {
      return Errorf("raw mode needs an https:// URL, not '{}'", o.RawURL);
    }
    if (o.ViaClient) return Error::New("raw mode sends prepared bytes; it cannot use the client");
  }
  if (o.Connections == 0) return Error::New("at least one connection is needed");
  if (o.Threads == 0) return Error::New("at least one event-loop thread is needed");
  if (o.Batch == 0) return Error::New("a batch holds at least one frame");
  if (o.Mix.empty()) return Error::New("no operation given");
  if (o.Duration <= std::chrono::nanoseconds::zero() && o.Requests == 0) {
    return Error::New("give a positive duration or a request count");
  }
  for (const auto& e : o.Mix) {
    // A mix entry for create is rejected with batches only if its weight is above zero.
    if (e.Operation == Op::Create && e.Weight > 0 && o.Batch > 1) {
      return Error::New("key creation is a write: the server takes one write per request");
    }
  }
  if (o.Rate < 0 || !std::isfinite(o.Rate)) return Error::New("the rate must be positive");
  if (o.Timeout <= std::chrono::nanoseconds::zero()) {
    return Error::New("the request timeout must be positive");
  }
  if (o.PlaintextSize > 900000) return Error::New("plaintexts are limited to 900000 bytes");
  // Allows 64 bytes of overhead per frame. For example, 1000 frames of 1000 bytes give 1064000 and
  // fail, while 10 frames of 64 bytes give 1280.
  if (o.Batch * (o.PlaintextSize + 64) > 990000) {
    return Error::New("a batch must fit the server's body limit of 1000000 bytes");
  }
  return {};
}

}  // namespace kyrix::load
