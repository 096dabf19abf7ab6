// Writes the seed corpus of the fuzz targets into fuzz/corpus/{target}/: tally-sim's answers to
// the requests the export run sends (a small company, a few days of vouchers), Tally's odd
// forms that the tests pin (references to control characters, prefixed tags, UTF-16 with and
// without a mark, LINEERROR answers), settings files, upload answers and ClickHouse answers.
// Built in the dev preset (it needs tally-sim); scripts/fuzz --seed runs it.
//
//   make_corpus FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/extract/masters.h"
#include "orvane/extract/vouchers.h"
#include "orvane/http/client.h"
#include "orvane/tally/client.h"
#include "orvane/text/decoder.h"
#include "tally_sim/simulator.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

void save(const fs::path& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

// The tally target's head: the reading (0 vouchers, 1 ledgers, 2 stock items, 3 month-end
// stock, 4 a whole answer) and a chunking seed.
std::string head(int reading, int seed) {
    return std::string{static_cast<char>(reading), static_cast<char>(seed), static_cast<char>(seed >> 8), '\x01'};
}

// tally-sim answers in UTF-16 as Tally does; most seeds are kept in UTF-8, half the size, which
// the fuzzer mutates twice as fast (the encoding is chosen per answer either way).
std::string as_utf8(const std::string& answer) {
    TextDecoder decoder(detect_encoding(answer));
    std::string text;
    decoder.decode(answer, text);
    decoder.finish(text);
    return text;
}

std::string utf16le(const std::string& ascii, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path tally = root / "tally_answer_fuzz";

    sim::Options o;
    o.seed = 11;
    o.companies = 1;
    o.vouchers_per_day = 2;
    o.ledgers = 6;
    o.stock_items = 2;
    o.godowns = 1;
    o.company_names = {"Fuzz & Sons"};
    sim::Simulator sim(o);
    sim.start();
    const std::string company = "Fuzz & Sons";
    Tally client(sim.url(), company, 30);
    auto answer = [&](const std::string& type, const std::string& fetch, std::optional<Date> from = std::nullopt,
                      std::optional<Date> to = std::nullopt) {
        http::Request request{"POST", sim.url(), {{"Content-Type", "text/xml; charset=utf-16"}},
                              client.request(type, fetch, from, to)};
        return http::send(request, {}).body;
    };
    const Date first{2024, 4, 1}, last{2024, 4, 2};
    int seed = 1;
    for (const char* type : {"Company", "Group", "VoucherType", "CostCentre", "Godown", "Unit", "StockGroup",
                             "StockCategory"}) {
        std::string body = answer(type, std::string(extract::master_fetch(type)), first, last);
        save(tally, std::string("whole-") + type, head(4, seed++) + (std::string(type) == "Company" ? body : as_utf8(body)));
    }
    save(tally, "whole-company-end", head(4, seed++) + as_utf8(answer("Company", std::string(extract::COMPANY_END_FETCH))));
    save(tally, "stream-vouchers", head(0, seed++) + answer("Voucher", extract::VOUCHER_FETCH, first, last));
    save(tally, "stream-ledgers",
         head(1, seed++) + as_utf8(answer("Ledger", std::string(extract::master_fetch("Ledger")), first, last)));
    save(tally, "stream-stock-items",
         head(2, seed++) + as_utf8(answer("StockItem", std::string(extract::master_fetch("StockItem")), first, last)));
    save(tally, "stream-month-end",
         head(3, seed++) + as_utf8(answer("StockItem", std::string(extract::STOCK_CLOSING_FETCH), first, Date{2024, 4, 30})));
    sim.stop();

    // Forms the tests pin, small enough to read.
    const std::string odd =
        "<ENVELOPE><VOUCHER REMOTEID=\"g-1\"><DATE>20240401</DATE><GUID>g-1</GUID><VOUCHERTYPENAME>&#4;Sales"
        "</VOUCHERTYPENAME><NARRATION>a&#13;&#10;b&#1;c&#x1;d&#01;e\x01</NARRATION><UDF:NOTE.LIST><UDF:NOTE>x</UDF:NOTE>"
        "</UDF:NOTE.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-1,23,456.50</AMOUNT>"
        "</ALLLEDGERENTRIES.LIST><ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>W</STOCKITEMNAME><ACTUALQTY> (-)5 Nos"
        "</ACTUALQTY><RATE>100.00/Nos</RATE><AMOUNT>1e309</AMOUNT></ALLINVENTORYENTRIES.LIST></VOUCHER></ENVELOPE>";
    save(tally, "odd-utf8", head(0, 7) + odd);
    save(tally, "odd-utf16-mark", head(0, 9) + utf16le(odd, true));
    save(tally, "odd-utf16", head(0, 13) + utf16le(odd, false));
    save(tally, "line-error", head(0, 3) + utf16le("<ENVELOPE><LINEERROR>Could not find Company</LINEERROR></ENVELOPE>", false));
    save(tally, "whole-line-error", head(4, 3) + "<ENVELOPE><BODY><LINEERROR> </LINEERROR></BODY></ENVELOPE>");

    const fs::path settings = root / "settings_file_fuzz";
    save(settings, "readme",
         "TALLY_URL=http://localhost:9000\nTALLY_COMPANY=Acme Traders; Acme Exports @ http://192.168.1.20:9000\n"
         "TALLY_FROM_DATE=2024-04-01\nCLICKHOUSE_URL=https://ch.example.net:8443\nCLICKHOUSE_USER=loader\n"
         "CLICKHOUSE_PASSWORD='s3cret # with a hash'\n");
    save(settings, "odd",
         "\xEF\xBB\xBF  # comment\r\nTALLY_TIMEOUT = 1_800 \r\nTALLY_CHUNK_DAYS=-5\x0bTALLY_FROM_DATE=2024-W14-1\n"
         "TALLY_COMPANY=\"A;;B; \\; C @ http://u:p@h:1/\"\nTALLY_VIEWS= OFF \nCLICKHOUSE_INSERT_CHUNK=+7\xe2\x80\xa8KEY=a=b\n");

    const fs::path upload = root / "upload_answer_fuzz";
    save(upload, "keep", "{\"vouchers\": 12}");
    save(upload, "loaded", "{\"companies\": [\"Acme Traders\", \"Ravi's Stores\"]}");
    save(upload, "pair", "{\"friend\": \"demo\", \"token\": \"dGVzdA==\"}");
    save(upload, "error", "{\"error\": \"rows of another company\"}");

    const fs::path clickhouse = root / "clickhouse_answer_fuzz";
    save(clickhouse, "error",
         "Code: 60. DB::Exception: Table tally.x doesn't exist. (UNKNOWN_TABLE) (version 26.5.1.1)\n");
    save(clickhouse, "rows", "companies\torvane load 3 at 2024-06-02 09:00:00 run 0123456789abcdef\nRavi\\'s\\tStores\t\\\\\n7");
    save(clickhouse, "count", "20000\n");
    return 0;
}
