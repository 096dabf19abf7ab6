// A slow, distant link on loopback: a TCP proxy that adds a round-trip delay and caps the
// bandwidth of each direction, so that a test or a benchmark can put a server "far away"
// (a branch office's uplink to a data centre, say) and count the bytes that cross.
//
// Each direction is a link of its own: the bytes a side sends are read in pieces, each piece
// is serialized onto the link at the link's rate after the pieces before it, and delivered
// to the other side half a round trip after its last byte went onto the link. A link holds
// at most `queue_bytes` not yet serialized; beyond that the proxy stops reading, so the
// sender is held back as by a real bottleneck. A new connection costs one round trip (TCP's
// handshake) before its first byte can travel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace slowlink {

struct LinkOptions {
    std::string target_host = "127.0.0.1";  // where connections are forwarded (an IPv4 address)
    int target_port = 0;
    std::chrono::microseconds round_trip{0};
    double up_bits_per_second = 0;    // client to server; 0 for no cap
    double down_bits_per_second = 0;  // server to client; 0 for no cap
    std::size_t queue_bytes = 64 * 1024;
};

// What crossed the link: TCP payload bytes in each direction, and connections accepted.
struct LinkStats {
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::uint64_t connections = 0;
};

class SlowLink {
public:
    // Listens on 127.0.0.1 (`listen_port`, 0 for any free port) and forwards every
    // connection to the target. Throws std::runtime_error when it cannot listen.
    explicit SlowLink(LinkOptions options, int listen_port = 0);
    // Closes every connection and stops.
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    int port() const;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    LinkStats stats() const;
    void reset_stats();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace slowlink
