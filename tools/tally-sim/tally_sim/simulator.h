// tally-sim: a stand-in for Tally's XML server on loopback, answering collection exports
// from generated books, with switchable faults. Tests start it in-process:
//
//     orvane::sim::Simulator sim(options);
//     int port = sim.start();
//     ... talk to sim.url() ...
//     sim.stop();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tally_sim/books.h"
#include "tally_sim/faults.h"

namespace orvane::sim {

// One request as the simulator understood it, for tests that check what a client asked.
struct RequestRecord {
    bool understood = false;
    std::string object_type, fetch;
    std::optional<std::string> company;
    std::optional<Date> from, to;
};

class Simulator {
public:
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds (port 0: any free port), starts serving on its own threads and returns the port.
    // Throws std::runtime_error when the address cannot be bound.
    int start(const std::string& host = "127.0.0.1", int port = 0);
    // Stops serving; answers in progress are cut short (stalls end at once). Idempotent.
    void stop();
    // Blocks until the server has stopped (stop() from another thread or a signal handler's
    // thread).
    void wait();

    int port() const;
    // "http://127.0.0.1:{port}"
    std::string url() const;
    const Books& books() const;

    void add_fault(Fault fault);
    void clear_faults();

    // Edits the books of `company` (empty: the first company) between runs, as one step (see
    // edits.h). Throws std::invalid_argument, changing nothing, for an unknown company or an
    // edit that names nothing of its books. Answers already being written are not affected.
    void edit(const std::string& company, const std::vector<Edit>& edits);
    // Edits written as on the command line (parse_edits), one per element.
    void edit(const std::string& company, const std::vector<std::string>& specs);

    std::vector<RequestRecord> requests() const;
    // Bytes of answer bodies sent so far.
    std::uint64_t bytes_sent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::sim
