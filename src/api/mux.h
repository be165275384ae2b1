// Request multiplexer: maps URL paths to Routes.
//
// A pattern ending in "/" matches its whole subtree (the longest such pattern wins); any other
// pattern matches only the identical path. Exact patterns take precedence. Register all routes
// before serving; afterwards the Mux is read-only and safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/request.h"

namespace kyrix::api {

class Mux {
 public:
  // Registers route under pattern, replacing an earlier registration.
  void Handle(std::string pattern, Route route);
  // The route for path, or nullptr.
  const Route* Lookup(std::string_view path) const;
  // Serves r through its route, or replies 404.
  void ServeHTTP(Request& r) const;

 private:
  std::map<std::string, Route, std::less<>> exact_;
  std::map<std::string, Route, std::less<>> prefix_;
};

}  // namespace kyrix::api
