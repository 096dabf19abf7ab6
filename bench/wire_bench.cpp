// The loads on the wire: a full reload of one generated company (over half a million rows)
// into the ClickHouse front, and the same company's sync to the upload test server, each over
// a slow, distant link (slow-link: 20 Mbit/s up, 100 Mbit/s down, 40 ms round trip) and over
// plain loopback, and the direct load once more over HTTPS on the slow link (a new connection
// then costs TLS's handshake too). Side by side in one run, as the machine is shared:
//   before  plain JSON lines and a connection per request (the server closes every
//           connection after its answer, as the client that kept none had it);
//   after   the client as it is: zstd bodies over one kept-open connection (and gzip, the
//           other method, for the choice between them).
// For each: wall time, bytes sent up the link, connections, and the ratios to "before".
//
//   bench_wire [--quick] [--only slow|loopback|https] [--rounds N]
//     --quick   a smaller company and one run each, to try it out
//     --only    one link of the three
//     --rounds  runs of each mode on loopback (3), the modes taking turns
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "generated_company.h"
#include "orvane/log/log.h"
#include "orvane/platform/memory.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "slow_link.h"
#include "support/ch_front.h"
#include "upload_server.h"

namespace {

using namespace orvane;
using steady = std::chrono::steady_clock;

struct Mode {
    const char* name;
    Compression compression;  // of the direct load; the upload path always sends gzip batches
    bool keep_alive;
};

const Mode BEFORE{"before (plain, a connection per request)", Compression::off, false};
const Mode AFTER{"after (zstd, one kept connection)", Compression::zstd, true};
const Mode AFTER_GZIP{"after with gzip instead of zstd", Compression::gzip, true};
// The upload path sends gzip batches either way; only the connections differ.
const Mode UPLOAD_BEFORE{"before (a connection per request)", Compression::off, false};
const Mode UPLOAD_AFTER{"after (one kept connection)", Compression::off, true};

struct Figures {
    double seconds = 0;
    std::uint64_t bytes_up = 0, bytes_down = 0;  // through the link; 0 on plain loopback
    long connections = 0;
    long requests = 0;
};

// The link the requests cross: slow, or none at all (plain loopback); HTTPS or HTTP.
struct Link {
    const char* name;
    bool slow;
    bool tls;
    int runs;
};

const std::string TLS_DIR = std::string(ORVANE_SOURCE_DIR) + "/tests/data/tls/";

std::optional<slowlink::SlowLink> link_to(const Link& link, int port) {
    if (!link.slow) return std::nullopt;
    slowlink::LinkOptions o;
    o.target_port = port;
    o.round_trip = std::chrono::milliseconds(40);
    o.up_bits_per_second = 20e6;
    o.down_bits_per_second = 100e6;
    return std::make_optional<slowlink::SlowLink>(o);
}

Figures median(std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

Figures direct_load(const bench::GeneratedCompany& company, const Link& link, const Mode& mode) {
    testing::ChFrontOptions options;
    if (!mode.keep_alive) options.args = {"--no-keep-alive"};
    if (link.tls) {
        options.tls_cert = TLS_DIR + "loopback.pem";
        options.tls_key = TLS_DIR + "loopback.key";
    }
    testing::ChFront front(options);
    front.query("CREATE DATABASE tally");
    auto slow = link_to(link, front.port());
    {
        Log log;
        std::string url = slow ? slow->url() : front.url();
        if (link.tls) url.replace(0, 4, "https");
        Settings settings = settings::make({.clickhouse_url = url,
                                            .clickhouse_user = "default",
                                            .clickhouse_password = front.options().password,
                                            .clickhouse_database = "tally",
                                            .clickhouse_ssl_ca = link.tls ? TLS_DIR + "ca.pem" : "",
                                            .clickhouse_compression = mode.compression});
        if (slow) slow->reset_stats();
        long connections = front.stat("connections");
        long requests = front.stat("requests");
        ClickHouse ch(settings, log);
        ClickHouseSink sink(ch, log);
        auto t0 = steady::now();
        sink.begin();
        sink.begin_company(company.name);
        for (const auto& [table, rows] : company.writes) sink.write(table, rows);
        sink.commit_company(company.name);
        sink.finish();
        Figures f;
        f.seconds = since(t0);
        if (slow) {
            f.bytes_up = slow->stats().bytes_up;
            f.bytes_down = slow->stats().bytes_down;
        }
        f.connections = front.stat("connections") - connections - 2;  // not the stats requests' own
        f.requests = front.stat("requests") - requests;
        return f;
    }
}

Figures upload_sync(const bench::GeneratedCompany& company, const Link& link, const Mode& mode) {
    upload_server::Server server;
    server.add_account("bench", "bench-token");
    server.set_record_bodies(false);
    server.set_check_rows(false);  // the wire, not the server's parsing
    server.set_keep_alive(mode.keep_alive);
    server.start();
    auto slow = link_to(link, server.port());
    {
        Log log;
        if (slow) slow->reset_stats();
        Api api(slow ? slow->url() : server.url(), "bench-token", log);
        auto t0 = steady::now();
        UploadSink sink(api, {company.name}, "bench", log);
        sink.begin();
        sink.begin_company(company.name);
        for (const auto& [table, rows] : company.writes) sink.write(table, rows);
        sink.commit_company(company.name);
        sink.finish();
        sink.report("ok");
        Figures f;
        f.seconds = since(t0);
        if (slow) {
            f.bytes_up = slow->stats().bytes_up;
            f.bytes_down = slow->stats().bytes_down;
            f.connections = static_cast<long>(slow->stats().connections);
        } else {
            f.connections = api.connections();
        }
        return f;
    }
}

// `before` is null for the baseline itself.
void print(const char* path, const Link& link, const Mode& mode, const Figures& f, const Figures* before) {
    std::printf("wire %s, %s, %s: %.2f s", path, link.name, mode.name, f.seconds);
    if (f.bytes_up) std::printf(", %.2f MB up, %.2f MB down", static_cast<double>(f.bytes_up) / 1e6, static_cast<double>(f.bytes_down) / 1e6);
    std::printf(", %ld connections", f.connections);
    if (f.requests) std::printf(" for %ld requests", f.requests);
    if (before) {
        std::printf("; against before: %.2fx faster", before->seconds / f.seconds);
        if (f.bytes_up) std::printf(", %.1fx fewer bytes up", static_cast<double>(before->bytes_up) / static_cast<double>(f.bytes_up));
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only;  // a link's first word: "20", "loopback" or "HTTPS"; empty for all
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_wire [--quick] [--only slow|loopback|https] [--rounds N]\n");
            return 2;
        }
    }
    auto wanted = [&](const Link& link) {
        if (only.empty()) return true;
        if (only == "slow") return link.slow && !link.tls;
        if (only == "loopback") return !link.slow;
        return only == "https" && link.tls;
    };
    set_install_folder(std::filesystem::path(ORVANE_BINARY_DIR));
    bench::GeneratedCompany company = bench::generate_company("Acme Traders Private Limited", quick ? 20 : 200);
    std::printf("wire: %zu rows, %.1f MB of JSON lines; peak memory with the rows built %lld MB\n", company.rows,
                static_cast<double>(company.json_bytes) / 1e6, static_cast<long long>(peak_memory_mb()));
    std::fflush(stdout);

    const Link links[] = {{"20 Mbit/s up and 40 ms away", true, false, 1},
                          {"loopback", false, false, quick ? 1 : rounds},
                          {"HTTPS, 20 Mbit/s up and 40 ms away", true, true, 1}};
    // The modes take turns run after run, so that a shared machine's changing load falls on
    // each of them alike; each figure is the median of its runs.
    for (const Link& link : links) {
        if (!wanted(link)) continue;
        const Mode* modes[] = {&BEFORE, &AFTER, &AFTER_GZIP};
        std::vector<Figures> runs[3];
        for (int run = 0; run < link.runs; ++run) {
            for (int m = 0; m < 3; ++m) runs[m].push_back(direct_load(company, link, *modes[m]));
        }
        Figures before = median(runs[0]);
        for (int m = 0; m < 3; ++m) print("direct load", link, *modes[m], median(runs[m]), m ? &before : nullptr);
    }
    for (const Link& link : links) {
        if (link.tls || !wanted(link)) continue;  // the upload test server speaks HTTP only
        const Mode* modes[] = {&UPLOAD_BEFORE, &UPLOAD_AFTER};
        std::vector<Figures> runs[2];
        for (int run = 0; run < link.runs; ++run) {
            for (int m = 0; m < 2; ++m) runs[m].push_back(upload_sync(company, link, *modes[m]));
        }
        Figures before = median(runs[0]);
        for (int m = 0; m < 2; ++m) print("upload", link, *modes[m], median(runs[m]), m ? &before : nullptr);
    }
    return 0;
}
