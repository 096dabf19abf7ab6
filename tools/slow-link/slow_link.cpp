/*
 * Forwards TCP connections while holding the bytes back as a slow, distant link would. One thread
 * accepts clients and connects them to the target; two more per connection run `pump`, one for
 * each direction. Data is read, given the time at which it is due, queued, and written when that
 * time comes. Pumps shut sockets down but do not close them: `reap` joins both threads first, then
 * closes.
 */
#include "slow_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace slowlink {

namespace {

using Clock = std::chrono::steady_clock;

// send may take part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Without this, Nagle's algorithm could hold small pieces back past the time they are due.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

struct SlowLink::State {
    LinkOptions options;
    int listen_fd = -1;
    int stop_fd = -1;  // an eventfd: readable once the link is stopping
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> bytes_up{0}, bytes_down{0}, connections{0};

    struct Connection {
        int client = -1;
        int server = -1;
        std::thread up, down;
        // How many of the two pumps have ended; at 2 the connection can be reaped.
        std::atomic<int> finished{0};
    };
    std::mutex mutex;
    // A list, because the threads keep references to their Connection and list elements do not
    // move when others come and go.
    std::list<Connection> live;
    std::thread acceptor;

    // Carries one direction of a connection until its sender is done (or either side fails).
    void pump(int from, int to, double bits_per_second, Clock::time_point open_at, std::atomic<std::uint64_t>& counter,
              std::atomic<int>& finished) {
        struct Piece {
            Clock::time_point due;  // when its last byte reaches the other side
            std::string data;
        };
        std::deque<Piece> queue;
        const Clock::duration one_way = options.round_trip / 2;
        const double bytes_per_second = bits_per_second / 8;
        Clock::time_point link_free = open_at;  // when the link has serialized all it was given
        bool eof = false, failed = false;
        char buffer[16 * 1024];
        while (!stopping) {
            Clock::time_point now = Clock::now();
            // `link_free` does not go backwards and the one-way delay is fixed, so pieces are
            // queued in order of due time and looking at the front is enough.
            while (!queue.empty() && queue.front().due <= now) {
                if (!write_all(to, queue.front().data.data(), queue.front().data.size())) {
                    failed = true;
                    break;
                }
                queue.pop_front();
            }
            if (failed || (eof && queue.empty())) break;
            // Bytes given to the link and not yet serialized hold the sender back beyond the
            // link's queue.
            Clock::time_point wake = Clock::time_point::max();
            bool can_read = !eof;
            if (can_read && bytes_per_second > 0 && link_free > now) {
                // `room_at` is when the backlog will have shrunk to queue_bytes. At 1,000,000
                // bytes a second with a queue of 50,000, a link busy for 80 ms more is read again
                // in 30 ms. Until then data stays in the socket, and TCP slows the sender.
                Clock::time_point room_at = link_free - seconds(static_cast<double>(options.queue_bytes) / bytes_per_second);
                if (room_at > now) {
                    can_read = false;
                    wake = room_at;
                }
            }
            if (!queue.empty()) wake = std::min(wake, queue.front().due);
            // poll skips a negative descriptor, so a pump that may not read still wakes for its
            // timer or the stop signal.
            pollfd fds[2] = {{can_read ? from : -1, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            timespec ts{};
            timespec* timeout = nullptr;
            // With nothing due the wait has no limit. ppoll takes nanoseconds, where poll counts
            // whole milliseconds.
            if (wake != Clock::time_point::max()) {
                auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
                if (left < 0) left = 0;
                ts.tv_sec = static_cast<time_t>(left / 1000000000);
                ts.tv_nsec = static_cast<long>(left % 1000000000);
                timeout = &ts;
            }
            if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (can_read && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(from, buffer, sizeof buffer, 0);
                if (n > 0) {
                    counter += static_cast<std::uint64_t>(n);
                    // A piece starts once the link has finished the one before. At 8 Mbit/s,
                    // 10,000 bytes on an idle link take 10 ms; with a 100 ms round trip they are
                    // due in 60 ms. A rate of 0 means no cap, leaving just the delay.
                    Clock::time_point start = std::max(Clock::now(), link_free);
                    link_free = bytes_per_second > 0 ? start + seconds(static_cast<double>(n) / bytes_per_second) : start;
                    queue.push_back({link_free + one_way, std::string(buffer, static_cast<std::size_t>(n))});
                } else if (n == 0) {
                    eof = true;
                } else if (errno != EINTR && errno != EAGAIN) {
                    eof = true;
                    failed = true;  // a reset: the other side gets one too
                    queue.clear();
                }
            }
        }
        // Shutting down both sockets also brings the other direction's pump to its end.
        if (failed || stopping) {
            shutdown(to, SHUT_RDWR);
            shutdown(from, SHUT_RDWR);
        } else {
            shutdown(to, SHUT_WR);  // the sender is done: so is the link, once delivered
        }
        ++finished;
    }

    void serve() {
        while (!stopping) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            // The limit of one second lets finished connections be reaped while no client arrives.
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
            reap(false);
            if (fds[1].revents) break;
            if (!(fds[0].revents & POLLIN)) continue;
            int client = accept(listen_fd, nullptr, nullptr);
            if (client < 0) continue;
            // Taken before the connect, so the time the real connect needs is part of the round
            // trip instead of added to it.
            Clock::time_point accepted = Clock::now();
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(options.target_port));
            inet_pton(AF_INET, options.target_host.c_str(), &to.sin_addr);
            if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                if (server >= 0) close(server);
                close(client);  // the target is down: the client sees its connection end
                continue;
            }
            no_delay(client);
            no_delay(server);
            ++connections;
            // TCP's handshake: the first byte travels one round trip after the connect.
            Clock::time_point open_at = accepted + options.round_trip;
            std::lock_guard lock(mutex);
            Connection& c = live.emplace_back();
            c.client = client;
            c.server = server;
            c.up = std::thread([this, &c, open_at] {
                pump(c.client, c.server, options.up_bits_per_second, open_at, bytes_up, c.finished);
            });
            c.down = std::thread([this, &c, open_at] {
                pump(c.server, c.client, options.down_bits_per_second, open_at, bytes_down, c.finished);
            });
        }
    }

    // Joins and closes the connections whose two directions are done (all of them when
    // stopping).
    void reap(bool all) {
        std::lock_guard lock(mutex);
        for (auto it = live.begin(); it != live.end();) {
            if (all) {
                // A pump may be blocked in send, where the stop descriptor cannot wake it; the
                // shutdown ends that send so that join returns.
                shutdown(it->client, SHUT_RDWR);
                shutdown(it->server, SHUT_RDWR);
            }
            if (all || it->finished == 2) {
                // Joining comes before closing, so no pump can use a descriptor number the system
                // has since given to something else.
                it->up.join();
                it->down.join();
                close(it->client);
                close(it->server);
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    }
};

SlowLink::SlowLink(LinkOptions options, int listen_port) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(listen_port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        // errno is saved first, since close may change it. The destructor does not run when the
        // constructor throws, so `fd` has to be closed here.
        std::string why = std::strerror(errno);
        if (fd >= 0) close(fd);
        throw std::runtime_error("slow link cannot listen on 127.0.0.1:" + std::to_string(listen_port) + ": " + why);
    }
    state_->listen_fd = fd;
    // With a listen_port of 0 the system picks a port; getsockname has put the real one in `at`.
    state_->port = ntohs(at.sin_port);
    state_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->acceptor = std::thread([s = state_.get()] { s->serve(); });
}

SlowLink::~SlowLink() {
    // Set before the wake-up, so a pump woken by the descriptor sees it and shuts down both
    // sockets. Nothing reads the eventfd, so one write keeps it readable for all the threads.
    state_->stopping = true;
    std::uint64_t one = 1;
    if (write(state_->stop_fd, &one, sizeof one) < 0) {
        // The pumps also look at `stopping` after every wait; nothing else to do.
    }
    // Once the acceptor has ended no connection can be added, so reap(true) gets them all. The
    // descriptors close last, since the threads poll them.
    state_->acceptor.join();
    state_->reap(true);
    close(state_->listen_fd);
    close(state_->stop_fd);
}

int SlowLink::port() const { return state_->port; }

LinkStats SlowLink::stats() const {
    // The counters are read one by one, so under traffic they need not belong to the same instant.
    return LinkStats{state_->bytes_up.load(), state_->bytes_down.load(), state_->connections.load()};
}

void SlowLink::reset_stats() {
    state_->bytes_up = 0;
    state_->bytes_down = 0;
    state_->connections = 0;
}

}  // namespace slowlink
