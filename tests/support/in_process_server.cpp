/*
 * Builds a store, a service on it and an HTTP front on the service, then runs the front on a
 * thread of its own. Recovery and binding are done before that thread starts.
 */
#include "support/in_process_server.h"

#include "orvane/settings/settings.h"
#include "sqlite_store.h"

namespace orvane::testing {

namespace {

server::FrontOptions any_port() {
    server::FrontOptions o;
    // Port 0 lets the system pick a free port.
    o.port = 0;
    return o;
}

}  // namespace

InProcessServer::InProcessServer(const std::filesystem::path& state, const ChFront& clickhouse, Clock& clock,
                                 server::ServiceOptions options)
    : store_(server::open_sqlite_store(state)),
      service_(*store_,
               settings::make({.clickhouse_url = clickhouse.url(),
                               .clickhouse_user = clickhouse.options().user,
                               .clickhouse_password = clickhouse.options().password}),
               log_, options, clock),
      http_(service_, log_, any_port()) {
    service_.recover();
    http_.bind();
    thread_ = std::thread([this] { http_.run(); });
}

InProcessServer::~InProcessServer() {
    // The join returns only once run() does, so stop() comes first.
    http_.stop();
    thread_.join();
    service_.shutdown("the test ended");
}

}  // namespace orvane::testing
