// Pairing a PC with an account of the upload server.
#pragma once

#include <string>
#include <string_view>

#include "orvane/sinks/upload/api.h"

namespace orvane {

// Pairing: exchanges a pairing code for a device token. `api` carries an empty token; the
// code is sent without surrounding blanks and the device name cut to 100 characters. An
// answer without "friend" or "token" texts, or with an empty one, throws std::runtime_error.

struct Pairing {
    std::string friend_name;  // the account the PC is now paired to
    std::string token;        // the device token
};

Pairing pair_device(Api& api, std::string_view code, std::string_view device);

}  // namespace orvane
