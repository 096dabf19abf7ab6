// orvane-server's service and HTTP front in the test's own process, on a state folder of its
// own, loading into a ClickHouse front: the same parts as the program, with a clock the test
// moves, for the rules that go by how long a session has been quiet.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "front.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "service.h"
#include "store.h"
#include "support/ch_front.h"

namespace orvane::testing {

class InProcessServer {
public:
    InProcessServer(const std::filesystem::path& state, const ChFront& clickhouse, Clock& clock,
                    server::ServiceOptions options = {});
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    int port() const { return http_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    server::Service& service() { return service_; }

private:
    Log log_;
    std::unique_ptr<server::Store> store_;
    server::Service service_;
    server::Front http_;
    std::thread thread_;
};

}  // namespace orvane::testing
