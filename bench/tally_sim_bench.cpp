// tally-sim serving a year of a mid-size company (200 vouchers a day) over loopback, the way
// the export asks for it: vouchers in 7-day chunks with the full voucher field list. Prints
// the answer bytes per second and the process's peak memory after the first month and after
// the whole year, then the whole year again as a single answer of several hundred megabytes:
// the simulator generates each day as it writes it, so the peak must not grow with the length
// of the period nor with the size of one answer.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/vouchers.h"
#include "orvane/platform/memory.h"
#include "orvane/tally/client.h"
#include "orvane/tally/periods.h"
#include "tally_sim/simulator.h"
#include "tally_sim/text.h"

namespace {

using orvane::Date;

std::string request(const std::string& company, Date from, Date to) {
    std::string doc =
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
        "<ID>OrvaneVoucher</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
        "<SVCURRENTCOMPANY>" + company + "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">" + orvane::tally::tally_date(from) +
        "</SVFROMDATE><SVTODATE TYPE=\"Date\">" + orvane::tally::tally_date(to) +
        "</SVTODATE></STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"OrvaneVoucher\" ISMODIFY=\"No\">"
        "<TYPE>Voucher</TYPE><FETCH>" + orvane::extract::VOUCHER_FETCH + "</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    std::string body = "\xff\xfe";
    orvane::sim::append_utf16le(body, doc);
    return body;
}

size_t discard(char*, size_t size, size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

// Reads every chunk of `days` days of the period with libcurl (as the export's client does)
// and throws the bytes away; returns the bytes read.
std::uint64_t read_period(int port, const std::string& company, Date first, Date last, int days = 7) {
    std::uint64_t bytes = 0;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (const auto& p : orvane::tally::day_periods(first, last, days)) {
        std::string body = request(company, p.first, p.last);
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-16");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1048576L);
        CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "tally_sim bench: request failed: %s\n", curl_easy_strerror(rc));
            std::exit(1);
        }
    }
    return bytes;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    orvane::sim::Options options;
    options.seed = 7;
    options.vouchers_per_day = 200;
    options.ledgers = 400;
    options.stock_items = 300;
    orvane::sim::Simulator sim(options);
    int port = sim.start();
    const auto& company = *sim.books().companies().front();

    std::uint64_t month = read_period(port, company.name(), company.books_from(), company.books_from().month_end());
    std::printf("tally_sim: first month %llu bytes, peak memory %lld MB\n", static_cast<unsigned long long>(month),
                static_cast<long long>(orvane::peak_memory_mb()));
    orvane::bench::run(
        "tally_sim year of 200 vouchers a day in 7-day chunks",
        [&] { return read_period(port, company.name(), company.books_from(), company.ending_at()); }, 3, 0.0);
    const int year = static_cast<int>(company.ending_at().days() - company.books_from().days()) + 1;
    orvane::bench::run(
        "tally_sim year of 200 vouchers a day as one answer",
        [&] { return read_period(port, company.name(), company.books_from(), company.ending_at(), year); }, 3, 0.0);
    sim.stop();
    return 0;
}
