// The predefined errors of the request API, compared with Is() by status and message.
#pragma once

#include "base/error.h"

namespace kyrix::api {

// "http: request body too large": reading past the body limit.
const Error& ErrBodyTooLarge();
// Returned by ResponseWriter::SetWriteDeadline when the writer cannot take deadlines.
const Error& ErrDeadlineUnsupported();

}  // namespace kyrix::api
