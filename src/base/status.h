// The HTTP statuses that errors carry (Error::Status), by name.
//
// BadRequest for input the caller can fix, Forbidden for refused access, NotFound for a missing
// record, Conflict for a state that does not allow the change, UnprocessableEntity for a
// well-formed request this node cannot carry out (such as a restore into a cluster of several
// nodes), InternalServerError for our own failure (its cause goes to the log, not to the client),
// ServiceUnavailable for a node that cannot serve now but may later.
#pragma once

namespace kyrix::status {

inline constexpr int OK = 200;
inline constexpr int BadRequest = 400;
inline constexpr int Forbidden = 403;
inline constexpr int NotFound = 404;
inline constexpr int MethodNotAllowed = 405;
inline constexpr int Conflict = 409;
inline constexpr int LengthRequired = 411;
inline constexpr int PayloadTooLarge = 413;
inline constexpr int UnprocessableEntity = 422;
inline constexpr int InternalServerError = 500;
inline constexpr int ServiceUnavailable = 503;

}  // namespace kyrix::status
