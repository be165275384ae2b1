// Validation of the names, list prefixes and tags that clients send.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kyrix::iam {

// The longest enclave, key, policy or identity name, in bytes.
inline constexpr size_t kMaxNameLength = 80;

// Whether text is a valid enclave, key, policy or identity name: 1 to 80 bytes of ASCII letters,
// digits, '_', ':' and '-', not starting or ending with '-', and neither "_" nor ":".
bool validName(std::string_view text);

// Whether text is a valid prefix of a list command: empty, or at most 80 bytes of ASCII letters,
// digits, '-', '_' and ':' in any position.
bool validPrefix(std::string_view text);

// Checks the tags of a new identity. Returns an empty Error when they are valid, else a plain
// error (no status) describing the first offending tag; callers answer it with 400.
Error verifyTags(const std::map<std::string, std::string>& tags);

}  // namespace kyrix::iam
