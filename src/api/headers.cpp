/*
 * Both tests walk every header line whose name folds to "Accept" and compare its whole value, so
 * one matching line among several is enough.
 */
#include "api/headers.h"

namespace kyrix::api {
namespace {

// A line "type/*..." admits every media type that starts with the text before its first '*'.
bool wildcardAdmits(std::string_view line, std::string_view media_type) {
  size_t i = line.find('*');
  if (i == std::string_view::npos || i == 0 || line[i - 1] != '/') return false;
  return media_type.size() >= i && media_type.substr(0, i) == line.substr(0, i);
}

}  // namespace

bool AcceptsBinary(const Header& h) {
  for (size_t i = 0; i < h.Size(); ++i) {
    if (!EqualFold(h.Name(i), "Accept")) continue;
    std::string_view v = h.Value(i);
    if (v == kContentTypeBinary || wildcardAdmits(v, kContentTypeBinary)) return true;
  }
  return false;
}

bool Accepts(const Header& h, std::string_view media_type) {
  for (size_t i = 0; i < h.Size(); ++i) {
    if (!EqualFold(h.Name(i), "Accept")) continue;
    std::string_view v = h.Value(i);
    if (v == "*/*" || v == media_type || wildcardAdmits(v, media_type)) return true;
  }
  return false;
}

}  // namespace kyrix::api
