// Streaming a large voucher answer from a loopback Tally, against raw expat.
//
// A server process sends a generated answer of UTF-16LE vouchers in Tally's form (CRLF
// indentation, "&#4;" reserved names, add-on fields under an undeclared prefix, rupee
// signs). The client streams it with Tally::stream, reading every delivered element, in a
// process of its own so that its peak memory is its own: a 1000 MB answer must not need
// more memory than a 100 MB one, beyond a few MB. In the same run raw expat (empty
// callbacks) parses the same answer already decoded and cleaned to UTF-8, counted per byte
// of the UTF-16 answer, each run right after a stream run; the stream must reach at least
// 0.6 of that speed (the median ratio of the pairs, in wall time; the ratio in the client's
// CPU time is printed beside it). Last, where the time goes: decoding, cleaning, parsing
// and building elements, each timed by itself over the answer in memory.
//
// ORVANE_BENCH_TALLY_MB sets the size of the main answer (200 by default).
#include <expat.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "orvane/tally/clean.h"
#include "orvane/tally/client.h"
#include "orvane/text/decoder.h"
#include "tally_sim/text.h"

namespace {

using Steady = std::chrono::steady_clock;
using orvane::Element;

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// CPU seconds of the calling thread: what the client itself spends, whatever the loopback
// server (another process) and the other work on a busy machine do meanwhile.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long long peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string utf16le(const std::string& utf8) {
    std::string out;
    orvane::sim::append_utf16le(out, utf8);
    return out;
}

std::string voucher(int n) {
    char head[1024];
    std::snprintf(head, sizeof head,
                  "    <VOUCHER REMOTEID=\"6fa0e8b4-5f1d-4b4b-9a8e-2a0a1c7e2f3b-%08x\" VCHKEY=\"6fa0e8b4:%08x\" "
                  "VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">\r\n"
                  "     <DATE TYPE=\"Date\">202404%02d</DATE>\r\n"
                  "     <GUID TYPE=\"String\">6fa0e8b4-5f1d-4b4b-9a8e-2a0a1c7e2f3b-%08x</GUID>\r\n"
                  "     <ALTERID TYPE=\"Number\"> %d</ALTERID>\r\n"
                  "     <VOUCHERTYPENAME TYPE=\"String\">Sales</VOUCHERTYPENAME>\r\n"
                  "     <VOUCHERNUMBER TYPE=\"String\">S/%d</VOUCHERNUMBER>\r\n"
                  "     <PARTYLEDGERNAME TYPE=\"String\">Customer %d</PARTYLEDGERNAME>\r\n"
                  "     <NARRATION TYPE=\"String\">Goods sold as per order %d&#13;&#10;₹ %d.00 received</NARRATION>\r\n"
                  "     <ISINVOICE TYPE=\"Logical\">Yes</ISINVOICE>\r\n"
                  "     <ISCANCELLED TYPE=\"Logical\">No</ISCANCELLED>\r\n"
                  "     <UDF:SALESMAN.LIST DESC=\"`Salesman`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"30\">\r\n"
                  "      <UDF:SALESMAN DESC=\"`Salesman`\">Ravi</UDF:SALESMAN>\r\n"
                  "     </UDF:SALESMAN.LIST>\r\n",
                  n, n, 1 + n % 28, n, 1000 + n, n, n % 500, n, n % 9000);
    std::string out = head;
    for (int k = 0; k < 2; ++k) {
        char item[1400];
        std::snprintf(item, sizeof item,
                      "     <ALLINVENTORYENTRIES.LIST>\r\n"
                      "      <STOCKITEMNAME TYPE=\"String\">Item %d</STOCKITEMNAME>\r\n"
                      "      <ISDEEMEDPOSITIVE TYPE=\"Logical\">No</ISDEEMEDPOSITIVE>\r\n"
                      "      <RATE TYPE=\"Rate\">%d.00/Nos</RATE>\r\n"
                      "      <AMOUNT TYPE=\"Amount\">%d.00</AMOUNT>\r\n"
                      "      <ACTUALQTY TYPE=\"Quantity\"> %d Nos</ACTUALQTY>\r\n"
                      "      <BILLEDQTY TYPE=\"Quantity\"> %d Nos</BILLEDQTY>\r\n"
                      "      <BATCHALLOCATIONS.LIST>\r\n"
                      "       <GODOWNNAME TYPE=\"String\">&#4; Main Location</GODOWNNAME>\r\n"
                      "       <BATCHNAME TYPE=\"String\">&#4; Primary Batch</BATCHNAME>\r\n"
                      "       <AMOUNT TYPE=\"Amount\">%d.00</AMOUNT>\r\n"
                      "       <ACTUALQTY TYPE=\"Quantity\"> %d Nos</ACTUALQTY>\r\n"
                      "      </BATCHALLOCATIONS.LIST>\r\n"
                      "      <ACCOUNTINGALLOCATIONS.LIST>\r\n"
                      "       <LEDGERNAME TYPE=\"String\">Sales</LEDGERNAME>\r\n"
                      "       <ISDEEMEDPOSITIVE TYPE=\"Logical\">No</ISDEEMEDPOSITIVE>\r\n"
                      "       <AMOUNT TYPE=\"Amount\">%d.00</AMOUNT>\r\n"
                      "      </ACCOUNTINGALLOCATIONS.LIST>\r\n"
                      "     </ALLINVENTORYENTRIES.LIST>\r\n",
                      (n + k) % 300, 100 + k, 1000 * (k + 1), 10 + k, 10 + k, 1000 * (k + 1), 10 + k, 1000 * (k + 1));
        out += item;
    }
    const char* ledgers[] = {"Customer", "Output IGST", "Round Off"};
    for (int k = 0; k < 3; ++k) {
        char line[1200];
        std::snprintf(line, sizeof line,
                      "     <ALLLEDGERENTRIES.LIST>\r\n"
                      "      <LEDGERNAME TYPE=\"String\">%s %d</LEDGERNAME>\r\n"
                      "      <ISDEEMEDPOSITIVE TYPE=\"Logical\">%s</ISDEEMEDPOSITIVE>\r\n"
                      "      <ISPARTYLEDGER TYPE=\"Logical\">%s</ISPARTYLEDGER>\r\n"
                      "      <AMOUNT TYPE=\"Amount\">%s%d.00</AMOUNT>\r\n"
                      "      <BILLALLOCATIONS.LIST>\r\n"
                      "       <NAME TYPE=\"String\">S/%d</NAME>\r\n"
                      "       <BILLTYPE TYPE=\"String\">New Ref</BILLTYPE>\r\n"
                      "       <AMOUNT TYPE=\"Amount\">-%d.00</AMOUNT>\r\n"
                      "      </BILLALLOCATIONS.LIST>\r\n"
                      "     </ALLLEDGERENTRIES.LIST>\r\n",
                      ledgers[k], n % 500, k == 0 ? "Yes" : "No", k == 0 ? "Yes" : "No", k == 0 ? "-" : "", 3540 - k,
                      n, 3540);
        out += line;
    }
    out += "    </VOUCHER>\r\n";
    return out;
}

const std::string HEAD =
    "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
    " <BODY>\r\n  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
const std::string TAIL = "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";

// The answer is HEAD, then a block of distinct vouchers repeated, then TAIL.
struct Answer {
    std::string head16, block16, tail16;
    std::size_t vouchers_per_block = 0;

    Answer() {
        std::string block;
        while (block.size() < (2u << 20)) block += voucher(static_cast<int>(vouchers_per_block++));
        head16 = utf16le(HEAD);
        block16 = utf16le(block);
        tail16 = utf16le(TAIL);
    }
    std::size_t blocks_for(std::size_t mb) const {
        return std::max<std::size_t>(1, mb * 1000000 / block16.size());
    }
    std::size_t size(std::size_t blocks) const { return head16.size() + blocks * block16.size() + tail16.size(); }
    std::string whole(std::size_t blocks) const {
        std::string out;
        out.reserve(size(blocks));
        out += head16;
        for (std::size_t i = 0; i < blocks; ++i) out += block16;
        out += tail16;
        return out;
    }
};

// The server, in a process of its own: POST /{blocks} answers with that many blocks.
pid_t start_server(const Answer& answer, int& port) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::signal(SIGPIPE, SIG_IGN);
        httplib::Server server;
        server.set_write_timeout(300, 0);
        server.Post(R"(/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
            std::size_t blocks = std::stoul(request.matches[1].str());
            response.set_content_provider(
                answer.size(blocks), "text/xml; charset=utf-16",
                [&answer, blocks](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // Whole parts only: offsets fall on their bounds.
                    if (offset == 0) return sink.write(answer.head16.data(), answer.head16.size());
                    if (offset - answer.head16.size() < blocks * answer.block16.size()) {
                        return sink.write(answer.block16.data(), answer.block16.size());
                    }
                    return sink.write(answer.tail16.data(), answer.tail16.size());
                });
        });
        int p = server.bind_to_any_port("127.0.0.1");
        if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
        close(fds[1]);
        server.listen_after_bind();
        _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    close(fds[0]);
    return pid;
}

// What a consumer does with an element: looks at every part of it.
std::size_t touch(const Element& e) {
    std::size_t n = e.tag.size() + e.text.size();
    for (const auto& [key, value] : e.attributes) n += key.size() + value.size();
    for (const Element& child : e.children) n += touch(child);
    return n;
}

struct StreamRun {
    double seconds = 0;
    double cpu_seconds = 0;
    std::size_t vouchers = 0;
    std::int64_t bytes = 0;
};

StreamRun stream_once(int port, std::size_t blocks) {
    orvane::Tally tally("http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(blocks), "", 60);
    StreamRun run;
    std::size_t touched = 0;
    auto t0 = Steady::now();
    double c0 = thread_cpu_seconds();
    auto stream = tally.stream("Voucher", "Date,VoucherNumber", "VOUCHER");
    while (const Element* e = stream.next()) {
        touched += touch(*e);
        ++run.vouchers;
    }
    run.cpu_seconds = thread_cpu_seconds() - c0;
    run.seconds = seconds_since(t0);
    run.bytes = tally.last_bytes();
    orvane::bench::keep(touched);
    return run;
}

// Runs `work` in a child process; it writes its result back through a pipe.
template <class Result, class Work>
Result in_child(Work&& work) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result result = work();
        if (write(fds[1], &result, sizeof result) != sizeof result) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Result result{};
    if (read(fds[0], &result, sizeof result) != sizeof result) {
        std::fprintf(stderr, "tally stream: the measuring process failed\n");
        std::exit(1);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

struct Measured {
    StreamRun best;
    long long peak_kb = 0;
};

// Expat with empty callbacks over cleaned UTF-8, fed in pieces of 1 MiB as the stream does.
void on_start(void*, const XML_Char*, const XML_Char**) {}
void on_end(void*, const XML_Char*) {}
void on_text(void*, const XML_Char*, int) {}

struct Timed {
    double seconds = 0;
    double cpu_seconds = 0;
};

Timed raw_expat(const std::string& text) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    auto t0 = Steady::now();
    double c0 = thread_cpu_seconds();
    const std::size_t piece = orvane::tally::READ_SIZE;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        std::size_t n = std::min(piece, text.size() - at);
        if (XML_Parse(parser, text.data() + at, static_cast<int>(n), at + n == text.size()) != XML_STATUS_OK) {
            std::fprintf(stderr, "tally stream: raw expat failed: %s\n", XML_ErrorString(XML_GetErrorCode(parser)));
            std::exit(1);
        }
    }
    Timed timed{seconds_since(t0), thread_cpu_seconds() - c0};
    XML_ParserFree(parser);
    return timed;
}

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, f());
    return best;
}

}  // namespace

int main() {
    std::size_t main_mb = 200;
    if (const char* v = std::getenv("ORVANE_BENCH_TALLY_MB")) main_mb = std::max<std::size_t>(1, std::strtoul(v, nullptr, 10));

    Answer answer;
    int port = 0;
    pid_t server = start_server(answer, port);

    const std::size_t main_blocks = answer.blocks_for(main_mb);
    const double main_mb_exact = static_cast<double>(answer.size(main_blocks)) / 1e6;

    // Peak memory of one stream of the main answer, in a process of its own.
    Measured main_run = in_child<Measured>([&] {
        Measured m;
        m.best = stream_once(port, main_blocks);
        m.peak_kb = peak_kb();
        return m;
    });
    if (static_cast<std::size_t>(main_run.best.bytes) != answer.size(main_blocks)) {
        std::fprintf(stderr, "tally stream: read %lld bytes of %zu\n", static_cast<long long>(main_run.best.bytes),
                     answer.size(main_blocks));
        return 1;
    }
    std::printf("tally stream: %.1f MB of UTF-16 (%zu vouchers) over loopback: peak memory %.1f MB\n", main_mb_exact,
                main_run.best.vouchers, static_cast<double>(main_run.peak_kb) / 1000.0);

    // Flat memory: 100 MB against 1000 MB, each in a fresh process.
    long long peak_small = 0, peak_large = 0;
    for (std::size_t mb : {std::size_t{100}, std::size_t{1000}}) {
        std::size_t blocks = answer.blocks_for(mb);
        Measured m = in_child<Measured>([&] {
            Measured r;
            r.best = stream_once(port, blocks);
            r.peak_kb = peak_kb();
            return r;
        });
        (mb == 100 ? peak_small : peak_large) = m.peak_kb;
        std::printf("tally stream: %.0f MB answer: %.1f MB/s, peak memory %.1f MB\n",
                    static_cast<double>(answer.size(blocks)) / 1e6,
                    static_cast<double>(answer.size(blocks)) / 1e6 / m.best.seconds, static_cast<double>(m.peak_kb) / 1000.0);
    }

    // The stream against raw expat over the same answer, decoded and cleaned beforehand, in
    // pairs run back to back: a busy machine slows both of a pair alike, so the ratio of
    // each pair holds where the speeds themselves wander.
    std::string body = answer.whole(main_blocks);
    std::string cleaned = orvane::tally::clean([&] {
        std::string text;
        orvane::TextDecoder decoder(orvane::detect_encoding(body));
        decoder.decode(body, text);
        decoder.finish(text);
        return text;
    }());
    constexpr int PAIRS = 11;
    std::vector<double> stream_rates, expat_rates, ratios, cpu_ratios, stream_cpu_rates;
    for (int i = 0; i < PAIRS; ++i) {
        StreamRun r = stream_once(port, main_blocks);
        Timed e = raw_expat(cleaned);
        stream_rates.push_back(main_mb_exact / r.seconds);
        stream_cpu_rates.push_back(main_mb_exact / r.cpu_seconds);
        expat_rates.push_back(main_mb_exact / e.seconds);
        ratios.push_back(e.seconds / r.seconds);
        cpu_ratios.push_back(e.cpu_seconds / r.cpu_seconds);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto spread = [](const std::vector<double>& v) {
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::pair{*lo, *hi};
    };
    double stream_rate = median(stream_rates), expat_rate = median(expat_rates), ratio = median(ratios);
    double stream_seconds = main_mb_exact / stream_rate;
    std::printf("tally stream: %.1f MB over loopback, %d runs: median %.1f MB/s (%.1f to %.1f), "
                "%.1f MB/s per CPU second of the client (median)\n",
                main_mb_exact, PAIRS, stream_rate, spread(stream_rates).first, spread(stream_rates).second,
                median(stream_cpu_rates));
    std::printf("tally stream: raw expat over the same answer decoded and cleaned: median %.1f MB/s of UTF-16 "
                "(%.1f to %.1f)\n",
                expat_rate, spread(expat_rates).first, spread(expat_rates).second);
    std::printf("tally stream: stream / raw expat = %.2f, median of %d pairs (%.2f to %.2f); in CPU time %.2f "
                "(%.2f to %.2f) (budget 0.60)\n",
                ratio, PAIRS, spread(ratios).first, spread(ratios).second, median(cpu_ratios),
                spread(cpu_ratios).first, spread(cpu_ratios).second);

    // Where the time goes: each stage by itself over the answer in memory, in 1 MiB pieces
    // as the stream feeds them, best of three.
    std::string text;
    double decode_s = best_of(3, [&] {
        text.clear();
        orvane::TextDecoder decoder(orvane::detect_encoding(body));
        std::vector<char> out(orvane::TextDecoder::max_output(orvane::tally::READ_SIZE) + orvane::TextDecoder::MAX_FINISH);
        auto t0 = Steady::now();
        for (std::size_t at = 0; at < body.size(); at += orvane::tally::READ_SIZE) {
            std::size_t n = std::min(orvane::tally::READ_SIZE, body.size() - at);
            std::size_t got = decoder.decode(body.data() + at, n, out.data());
            text.append(out.data(), got);
        }
        return seconds_since(t0);
    });
    double clean_s = best_of(3, [&] {
        std::string work = text;
        auto t0 = Steady::now();
        std::size_t kept = 0;
        for (std::size_t at = 0; at < work.size(); at += orvane::tally::READ_SIZE) {
            std::size_t n = std::min(orvane::tally::READ_SIZE, work.size() - at);
            kept += orvane::tally::clean_in_place(work.data() + at, n);
        }
        double s = seconds_since(t0);
        orvane::bench::keep(kept);
        return s;
    });
    double expat_s = best_of(3, [&] { return raw_expat(cleaned).seconds; });
    double pipeline_s = best_of(3, [&] {
        auto t0 = Steady::now();
        auto stream = orvane::tally::iter_elements(std::make_unique<orvane::bench::MemoryReader>(body), "VOUCHER", "Voucher");
        std::size_t touched = 0;
        while (const Element* e = stream.next()) touched += touch(*e);
        orvane::bench::keep(touched);
        return seconds_since(t0);
    });
    auto share = [&](double s) { return 100.0 * s / pipeline_s; };
    double building = pipeline_s - decode_s - clean_s - expat_s;
    std::printf("tally stream: in memory without HTTP: %.1f MB/s in %.2f s: decode %.0f%% (%.0f MB/s), "
                "clean %.0f%% (%.0f MB/s), expat %.0f%%, element building and delivery (the rest) %.0f%%; "
                "the loopback stream's median %.2f s adds %.0f%% for HTTP and reading\n",
                main_mb_exact / pipeline_s, pipeline_s, share(decode_s), main_mb_exact / decode_s, share(clean_s),
                main_mb_exact / clean_s, share(expat_s), share(building), stream_seconds,
                100.0 * (stream_seconds - pipeline_s) / pipeline_s);
    double growth_mb = static_cast<double>(peak_large - peak_small) / 1000.0;
    std::printf("tally stream: peak memory 100 MB answer %.1f MB, 1000 MB answer %.1f MB (growth %.1f MB)\n",
                static_cast<double>(peak_small) / 1000.0, static_cast<double>(peak_large) / 1000.0, growth_mb);
    std::fflush(stdout);

    bool ok = true;
    if (ratio < 0.6) {
        std::fprintf(stderr, "tally stream: over budget: the stream runs at %.2f of raw expat's speed\n", ratio);
        ok = false;
    }
    if (growth_mb > 8.0) {
        std::fprintf(stderr, "tally stream: memory is not flat: %.1f MB more for the larger answer\n", growth_mb);
        ok = false;
    }
    return ok ? 0 : 1;
}
