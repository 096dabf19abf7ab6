// slow-link: puts a server "far away" for trying things by hand: a TCP proxy on loopback with
// a round-trip delay and a bandwidth cap in each direction (see slow_link.h).
//
//   slow-link --to [HOST:]PORT [--port N] [--rtt-ms MS] [--up-mbit M] [--down-mbit M] [--queue-kb K]
//
// Prints the port it listens on, then forwards until SIGTERM or SIGINT; SIGUSR1, and the end,
// print "up N bytes, down N bytes, connections N" on standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "slow_link.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "slow-link: %s\nusage: slow-link --to [HOST:]PORT [--port N] [--rtt-ms MS] [--up-mbit M] "
                 "[--down-mbit M] [--queue-kb K]\n",
                 why.c_str());
    std::exit(2);
}

double number(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        double v = std::stod(text, &used);
        if (used == text.size() && v >= 0) return v;
    } catch (const std::exception&) {
    }
    usage("bad " + what + ": " + text);
}

void print(const slowlink::SlowLink& link) {
    auto s = link.stats();
    std::fprintf(stderr, "up %llu bytes, down %llu bytes, connections %llu\n", static_cast<unsigned long long>(s.bytes_up),
                 static_cast<unsigned long long>(s.bytes_down), static_cast<unsigned long long>(s.connections));
}

}  // namespace

int main(int argc, char** argv) {
    slowlink::LinkOptions options;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(a + " needs a value");
        std::string v = argv[++i];
        if (a == "--to") {
            auto colon = v.rfind(':');
            if (colon != std::string::npos) options.target_host = v.substr(0, colon);
            options.target_port = static_cast<int>(number(v.substr(colon == std::string::npos ? 0 : colon + 1), "port"));
        } else if (a == "--port") {
            port = static_cast<int>(number(v, "port"));
        } else if (a == "--rtt-ms") {
            options.round_trip = std::chrono::microseconds(static_cast<long long>(number(v, "round trip") * 1000));
        } else if (a == "--up-mbit") {
            options.up_bits_per_second = number(v, "rate") * 1e6;
        } else if (a == "--down-mbit") {
            options.down_bits_per_second = number(v, "rate") * 1e6;
        } else if (a == "--queue-kb") {
            options.queue_bytes = static_cast<std::size_t>(number(v, "queue") * 1024);
        } else {
            usage("unknown option " + a);
        }
    }
    if (options.target_port <= 0) usage("--to is required");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        slowlink::SlowLink link(options, port);
        std::printf("%d\n", link.port());
        std::fflush(stdout);
        for (;;) {
            int sig = 0;
            sigwait(&signals, &sig);
            print(link);
            if (sig != SIGUSR1) break;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slow-link: %s\n", e.what());
        return 1;
    }
    return 0;
}
