// Accept-header tests. Each "Accept" header line is taken whole: lines are not split at commas
// and parameters are not parsed, so "application/json, application/octet-stream" is one value.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "api/header.h"

namespace kyrix::api {

inline constexpr std::string_view kContentTypeBinary = "application/octet-stream";
inline constexpr std::string_view kContentTypeJSON = "application/json";

// Whether some Accept line asks for the binary encoding: exactly "application/octet-stream",
// or a wildcard line such as "application/*" whose part before the "*" is a prefix of it.
// "*/*" alone does not select binary.
bool AcceptsBinary(const Header& h);

// Whether some Accept line admits `media_type`: "*/*", the type itself, or a wildcard line
// ("text/*") whose part before the "*" is a prefix of it. No Accept line: false.
bool Accepts(const Header& h, std::string_view media_type);

}  // namespace kyrix::api
