// kyrix client library: everything a program needs, in one include.
//
//   kyrix/status.h   Status, StatusOr and the error codes to branch on
//   kyrix/types.h    keys, enclaves, policies, identities, ciphertexts and data keys
//   kyrix/listing.h  walking listings page by page
//   kyrix/client.h   the Client: options, failover, every operation; API keys and identities
//   kyrix/version.h  the version of headers and library
//
// Link with `find_package(kyrix)` and the target kyrix::kyrix, or `pkg-config --cflags --libs
// kyrix`. The headers need C++17 or later.
#pragma once

#include "kyrix/client.h"
#include "kyrix/listing.h"
#include "kyrix/status.h"
#include "kyrix/types.h"
#include "kyrix/version.h"
