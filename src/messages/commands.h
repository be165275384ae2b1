// The request and response types of each catalogue command (cmds/catalogue.h).
//
// CommandTypes<Code>::Request is the type a request frame of that command decodes into and
// Response the type of the one frame a read answers with (void for writes, and for both of a
// command that is named but not served). Codes outside the catalogue have no CommandTypes.
#pragma once

#include <cstdint>

#include "cmds/catalogue.h"
#include "cmds/command.h"
#include "messages/request.h"
#include "messages/response.h"

namespace kyrix::messages {

template <uint16_t Code>
struct CommandTypes;

#define KYRIX_MESSAGES_TYPES(Ident, Code, Name, Access, Req, Resp, ...) \
  template <>                                                           \
  struct CommandTypes<Code> {                                           \
    using Request = Req;                                                \
    using Response = Resp;                                              \
  };
KYRIX_COMMANDS(KYRIX_MESSAGES_TYPES)
#undef KYRIX_MESSAGES_TYPES

template <const cmds::Command& C>
using RequestOf = typename CommandTypes<C.Code()>::Request;
template <const cmds::Command& C>
using ResponseOf = typename CommandTypes<C.Code()>::Response;

}  // namespace kyrix::messages
