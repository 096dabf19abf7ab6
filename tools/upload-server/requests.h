// What the stand-in reads of a request beyond the API's request reader
// (upload_api/requests.h), which it shares with orvane-server so that both accept and refuse
// alike: the JSON body of a request whose content type it checks for every JSON endpoint,
// and each line of a rows batch held to the exact form the client's writer gives it (every
// decimal with a point or an exponent), stricter than the server's reader, since finding a
// client that writes otherwise is what the stand-in is for.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

#include "orvane/tables/catalogue.h"
#include "upload_api/requests.h"

namespace upload_server {

namespace api = orvane::upload_api;
using api::error_body;
using api::Json;
using api::Refusal;
using api::refuse;

// The body of a JSON request, its Content-Type checked.
const std::string& json_body(const httplib::Request& req);

// Checks the `number`-th line of a rows batch of `table` sent for the open `company`: a JSON
// object with the table's columns as its members in catalogue order, each value of its
// column's kind, the company column holding the open company.
void check_line(const orvane::Table& table, const std::string& company, const std::string& line,
                std::size_t number);

}  // namespace upload_server
