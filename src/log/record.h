// Log records and the request attributes they can carry.
//
// A Record is a plain value: copying it copies the message and request texts; frame strings are
// views of storage that lives as long as the process (source locations and interned symbol
// names), so frames copy without allocation. Not synchronized; share copies, not references.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "log/level.h"
#include "mtls/identity.h"

namespace kyrix::log {

using Time = std::chrono::system_clock::time_point;

// One captured source location.
struct Frame {
  uintptr_t PC = 0;           // code address; 0 when unknown
  std::string_view Function;  // qualified name without return type and parameters
  std::string_view File;      // source file path; empty when unknown
  int Line = 0;               // 0 when unknown
};

struct Record {
  static constexpr int kMaxFrames = 16;

  log::Level Level = log::Level::Info;
  std::string Message;
  log::Time Time{};  // the epoch means "no time"
  // The request the record belongs to; all empty/zero when none.
  std::string Method;
  std::string Path;
  std::string IP;  // text form of the client address
  mtls::Identity Identity;
  // Innermost first; only the first FrameCount entries are valid.
  int FrameCount = 0;
  std::array<Frame, kMaxFrames> Frames{};

  std::span<const Frame> Trace() const noexcept {
    return {Frames.data(), static_cast<size_t>(FrameCount)};
  }
  // True when any request attribute is set.
  bool HasRequest() const noexcept {
    return !Method.empty() || !Path.empty() || !IP.empty() || !Identity.IsZero();
  }
};

// The request attributes of a record, filled by the HTTP layer. Usable as a logging attribute:
// any type with a `void Record(log::Record&) const` member is one (see Logger::Log).
struct RequestAttrs {
  std::string_view Method;
  std::string_view Path;
  std::string_view IP;
  mtls::Identity Identity;

  void Record(log::Record& r) const {
    r.Method = Method;
    r.Path = Path;
    r.IP = IP;
    r.Identity = Identity;
  }
};

template <class A>
concept Attr = requires(const A& a, log::Record& r) {
  a.Record(r);
};

}  // namespace kyrix::log
