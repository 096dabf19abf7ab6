// libcurl's multi interface driven on the caller's thread, as curl's fopen example does:
// the transfer advances only while the caller waits for headers or asks for body bytes,
// so a caller that stops early simply closes the connection, and nothing runs behind its
// back. Whole answers go through the same path and read the body to its end.
#include "orvane/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "orvane/log/log.h"

namespace orvane::http {

namespace {

using Steady = std::chrono::steady_clock;

// Unread body bytes beyond which the transfer pauses until the caller catches up: keeps a
// streamed answer's memory flat however fast the server sends.
constexpr std::size_t PAUSE_AT = std::size_t{1} << 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return FailureKind::refused;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timed_out;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FailureKind::name_not_resolved;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_FAIL_REWIND:  // a kept connection broke after the request went out
            return FailureKind::reset;
        case CURLE_PARTIAL_FILE:
            return FailureKind::cut_short;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return FailureKind::tls;
        default:
            return FailureKind::other;
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Loopback hosts never go through a proxy named by the environment; other entries of
// no_proxy are kept.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            list += ',';
            list += value;
            break;
        }
    }
    return list;
}

}  // namespace

const char* kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::refused: return "connection refused";
        case FailureKind::timed_out: return "timed out";
        case FailureKind::reset: return "connection reset";
        case FailureKind::name_not_resolved: return "name not resolved";
        case FailureKind::tls: return "TLS failure";
        case FailureKind::cut_short: return "answer cut short";
        case FailureKind::too_slow: return "too slow";
        case FailureKind::other: return "failure";
    }
    return "failure";
}

Failure::Failure(FailureKind kind, std::string description)
    : std::runtime_error(std::string(kind_name(kind)) + ": " + description),
      kind_(kind),
      description_(std::move(description)) {}

std::string shown_url(std::string_view url) {
    // The authority runs from after "scheme://" (or the start, for an address without a
    // scheme, which libcurl reads as http) to the path, query or fragment; its user and
    // password end at its last "@".
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, start));
    shown.append(url.substr(start + at + 1));
    return shown;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// The handles of a channel: libcurl keeps a multi handle's connections open between the
// transfers of the easy handles it runs, so one pair serves every request of the channel.
struct Channel::Handles {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    long connections = 0;

    Handles() {
        if (!easy || !multi) throw Failure(FailureKind::other, "cannot set up a transfer");
    }
    ~Handles() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
};

struct BodyStream::Connection {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The channel whose handles this transfer borrows, or none: then the handles are its own
    // and the connection closes with it.
    Channel::Handles* channel = nullptr;
    // A channel's request body, which libcurl reads from here.
    const std::string* upload = nullptr;
    std::size_t upload_at = 0;
    curl_slist* header_list = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::string no_proxy;

    std::chrono::duration<double> timeout{};
    // Seconds on `clock` (the steady clock when none is given).
    Clock* clock = nullptr;
    double last_activity = 0.0;
    curl_off_t last_down = 0, last_up = 0;

    // The floor on the rate: bytes of the answer (headers and body) and seconds spent
    // waiting for them since its first byte, and both where the current span began.
    double min_rate = 0.0, slow_for = 0.0;
    bool answer_started = false;
    double answer_bytes = 0.0, waited = 0.0;
    double span_bytes = 0.0, span_waited = 0.0;
    double rate_tick = 0.0;

    int status = 0;
    std::string reason;
    Headers headers;
    bool headers_done = false;

    std::string data;  // body bytes received and not yet read, from `offset`
    std::size_t offset = 0;
    bool paused = false;
    // The caller's buffer while a read waits: bytes go straight there, the rest to `data`.
    char* target = nullptr;
    std::size_t target_size = 0, target_filled = 0;

    bool done = false;  // libcurl finished the transfer with `result`
    CURLcode result = CURLE_OK;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    void close() {
        if (channel) {
            if (easy) {
                long opened = 0;
                if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) channel->connections += opened;
                // A finished transfer leaves its connection to the multi handle for the next
                // one; an unfinished one's connection is closed.
                curl_multi_remove_handle(multi, easy);
            }
        } else {
            if (multi && easy) curl_multi_remove_handle(multi, easy);
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
        }
        if (header_list) curl_slist_free_all(header_list);
        easy = nullptr;
        multi = nullptr;
        header_list = nullptr;
        std::string().swap(data);
        offset = 0;
    }

    std::size_t unread() const { return data.size() - offset; }

    double now() const {
        if (clock) return clock->monotonic();
        return std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
    }

    // Bytes of the answer arrived; its first one starts the floor on the rate.
    void arrived(std::size_t n) {
        if (!answer_started) {
            answer_started = true;
            rate_tick = now();
        }
        answer_bytes += static_cast<double>(n);
    }

    // Adds the time since the last tick to the wait, and fails when the span of waiting
    // that has just reached `slow_for` seconds brought fewer bytes than the floor asks.
    void check_rate() {
        if (min_rate <= 0.0 || !answer_started) return;
        const double at = now();
        waited += at - rate_tick;
        rate_tick = at;
        if (waited - span_waited < slow_for) return;
        if (answer_bytes - span_bytes < min_rate * (waited - span_waited)) {
            throw Failure(FailureKind::too_slow,
                          format("fewer than %g bytes a second for %g seconds, after %.0f bytes", min_rate, slow_for,
                                 answer_bytes));
        }
        span_bytes = answer_bytes;
        span_waited = waited;
    }

    static std::size_t on_header(char* line, std::size_t size, std::size_t count, void* self_) {
        auto* self = static_cast<Connection*>(self_);
        std::size_t n = size * count;
        self->last_activity = self->now();
        self->arrived(n);
        std::string_view text(line, n);
        if (text.substr(0, 5) == "HTTP/") {
            // A status line starts a new answer (after a 1xx one, say): forget the old one.
            self->headers.clear();
            self->status = 0;
            self->reason.clear();
            std::size_t space = text.find(' ');
            if (space != std::string_view::npos) {
                std::string_view rest = text.substr(space + 1);
                int code = 0;
                std::size_t digits = 0;
                while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
                    code = code * 10 + (rest[digits] - '0');
                    ++digits;
                }
                self->status = code;
                self->reason = std::string(trim_line(rest.substr(digits)));
            }
            return n;
        }
        std::string_view trimmed = trim_line(text);
        if (trimmed.empty()) {
            if (self->status >= 200) self->headers_done = true;
            return n;
        }
        std::size_t colon = trimmed.find(':');
        if (colon != std::string_view::npos) {
            self->headers.emplace_back(std::string(trim_line(trimmed.substr(0, colon))),
                                       std::string(trim_line(trimmed.substr(colon + 1))));
        }
        return n;
    }

    static std::size_t on_body(char* bytes, std::size_t size, std::size_t count, void* self_) {
        auto* self = static_cast<Connection*>(self_);
        std::size_t n = size * count;
        if (self->target && self->unread() == 0 && self->target_filled < self->target_size) {
            self->arrived(n);
            std::size_t k = std::min(n, self->target_size - self->target_filled);
            std::memcpy(self->target + self->target_filled, bytes, k);
            self->target_filled += k;
            self->last_activity = self->now();
            if (k == n) return n;
            bytes += k;
            n -= k;
            self->data.append(bytes, n);  // the rest of this piece; it is read next
            return n + k;
        }
        if (self->unread() >= PAUSE_AT) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
        }
        if (self->offset == self->data.size()) {
            self->data.clear();
            self->offset = 0;
        } else if (self->offset >= PAUSE_AT) {
            self->data.erase(0, self->offset);
            self->offset = 0;
        }
        self->data.append(bytes, n);
        self->last_activity = self->now();
        self->arrived(n);
        return n;
    }

    // A channel's request body goes out through this rather than as libcurl's copy of it:
    // libcurl cannot rewind it, so a request whose kept connection broke after it was sent
    // fails instead of going out a second time.
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_) {
        auto* self = static_cast<Connection*>(self_);
        std::size_t n = std::min(size * count, self->upload->size() - self->upload_at);
        std::memcpy(buffer, self->upload->data() + self->upload_at, n);
        self->upload_at += n;
        return n;
    }

    // Request bytes going out count as activity too.
    static int on_progress(void* self_, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* self = static_cast<Connection*>(self_);
        if (down != self->last_down || up != self->last_up) {
            self->last_down = down;
            self->last_up = up;
            self->last_activity = self->now();
        }
        return 0;
    }

    [[noreturn]] void fail_with_result() {
        std::string description = error[0] ? std::string(trim_line(error)) : curl_easy_strerror(result);
        throw Failure(kind_of(result), description);
    }

    // Drives the transfer until `ready()` holds or it ends. A wait that sees no data for
    // the time-out fails.
    template <class Ready>
    void run(Ready ready) {
        last_activity = now();
        rate_tick = last_activity;  // time outside run is the caller's, not a wait
        for (;;) {
            if (ready() || done) return;
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) throw Failure(FailureKind::other, curl_multi_strerror(code));
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (!done) check_rate();
            if (ready() || done) return;
            const std::chrono::duration<double> idle(now() - last_activity);
            if (idle >= timeout) {
                throw Failure(FailureKind::timed_out, format("no data for %g seconds", timeout.count()));
            }
            auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - idle).count() + 1;
            int wait_ms = static_cast<int>(std::clamp<long long>(left_ms, 1, 1000));
            code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
            if (code != CURLM_OK) throw Failure(FailureKind::other, curl_multi_strerror(code));
        }
    }

    void start(const Request& request, const Options& options) {
        global_init();
        timeout = std::chrono::duration<double>(options.timeout > 0 ? options.timeout : 0.001);
        min_rate = options.min_rate;
        slow_for = options.slow_for > 0 ? options.slow_for : 0.001;
        clock = options.clock;
        if (channel) {
            easy = channel->easy;
            multi = channel->multi;
            curl_easy_reset(easy);  // the options of the last request; its connection stays
        } else {
            easy = curl_easy_init();
            multi = curl_multi_init();
        }
        if (!easy || !multi) throw Failure(FailureKind::other, "cannot set up a transfer");

        auto set = [&](CURLoption option, auto value) {
            CURLcode code = curl_easy_setopt(easy, option, value);
            if (code != CURLE_OK) throw Failure(FailureKind::other, curl_easy_strerror(code));
        };
        set(CURLOPT_ERRORBUFFER, error);
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        if (channel) {
            set(CURLOPT_MAXAGE_CONN, Channel::MAX_IDLE);
        } else {
            // One connection per request, closed at the end.
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
        }
        set(CURLOPT_FOLLOWLOCATION, 0L);
        long connect_ms = static_cast<long>(timeout.count() * 1000.0);
        set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms > 0 ? connect_ms : 1L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
#ifdef _WIN32
        if (options.ca_file.empty()) set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        no_proxy = no_proxy_list();
        set(CURLOPT_NOPROXY, no_proxy.c_str());

        if (request.method == "GET" && request.body.empty()) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (channel) {
            upload = &request.body;
            upload_at = 0;
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_READFUNCTION, &Connection::on_read);
            set(CURLOPT_READDATA, this);
            if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
            if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        bool has_type = false;
        for (const auto& [name, value] : request.headers) {
            if (iequals(name, "Content-Type")) has_type = true;
            // libcurl drops a header whose value is empty unless it is written "Name;".
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* grown = curl_slist_append(header_list, line.c_str());
            if (!grown) throw Failure(FailureKind::other, "cannot set up a transfer");
            header_list = grown;
        }
        // No waiting for "100 Continue", and no form type the caller did not ask for.
        for (const char* suppress : {"Expect:", has_type ? nullptr : "Content-Type:"}) {
            if (!suppress) continue;
            curl_slist* grown = curl_slist_append(header_list, suppress);
            if (!grown) throw Failure(FailureKind::other, "cannot set up a transfer");
            header_list = grown;
        }
        set(CURLOPT_HTTPHEADER, header_list);

        set(CURLOPT_HEADERFUNCTION, &Connection::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Connection::on_body);
        set(CURLOPT_WRITEDATA, this);
        // Fewer, larger pieces for long answers.
        set(CURLOPT_BUFFERSIZE, 256L * 1024L);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Connection::on_progress);
        set(CURLOPT_XFERINFODATA, this);

        if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw Failure(FailureKind::other, "cannot start a transfer");

        run([this] { return headers_done; });
        if (!headers_done) {
            if (result != CURLE_OK) fail_with_result();
            throw Failure(FailureKind::reset, "the connection closed before an answer");
        }
    }

    std::size_t read(char* buffer, std::size_t size) {
        if (!easy) return 0;
        if (size == 0) return 0;
        if (unread() > 0) {
            std::size_t n = std::min(size, unread());
            std::memcpy(buffer, data.data() + offset, n);
            offset += n;
            return n;
        }
        if (!done) {
            target = buffer;
            target_size = size;
            target_filled = 0;
            struct Reset {
                Connection* c;
                ~Reset() { c->target = nullptr; }
            } reset{this};
            if (paused) {
                paused = false;
                curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand over the kept bytes at once
            }
            run([this] { return target_filled > 0 || unread() > 0; });
            if (target_filled > 0) return target_filled;
            if (unread() > 0) return read(buffer, size);
        }
        if (result != CURLE_OK) fail_with_result();
        return 0;
    }
};

BodyStream::BodyStream(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

int BodyStream::status() const { return connection_ ? connection_->status : 0; }

const std::string& BodyStream::reason() const {
    static const std::string none;
    return connection_ ? connection_->reason : none;
}

const Headers& BodyStream::headers() const {
    static const Headers none;
    return connection_ ? connection_->headers : none;
}

std::size_t BodyStream::read(char* buffer, std::size_t size) {
    if (!connection_) return 0;
    try {
        return connection_->read(buffer, size);
    } catch (...) {
        connection_->close();
        throw;
    }
}

std::string BodyStream::read_all() {
    std::string out;
    char buffer[65536];
    while (std::size_t n = read(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

void BodyStream::close() {
    if (connection_) connection_->close();
}

BodyStream open(const Request& request, const Options& options) {
    auto connection = std::make_unique<BodyStream::Connection>();
    connection->start(request, options);
    return BodyStream(std::move(connection));
}

namespace {

Response whole(BodyStream stream) {
    Response response;
    response.body = stream.read_all();
    response.status = stream.status();
    response.reason = stream.reason();
    response.headers = stream.headers();
    return response;
}

}  // namespace

Response send(const Request& request, const Options& options) { return whole(open(request, options)); }

Channel::Channel() {
    global_init();
    handles_ = std::make_unique<Handles>();
}
Channel::~Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;

Response Channel::send(const Request& request, const Options& options) {
    auto connection = std::make_unique<BodyStream::Connection>();
    connection->channel = handles_.get();
    connection->start(request, options);  // the request outlives the transfer: it ends here
    return whole(BodyStream(std::move(connection)));
}

long Channel::connections() const { return handles_ ? handles_->connections : 0; }

}  // namespace orvane::http
