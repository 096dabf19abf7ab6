// A full reload of one generated company through DumpSink into a folder of JSON-lines files:
// MB/s of JSON lines written, from begin to the files renamed into place. The company comes
// from tally-sim through the export run, into memory, before the clock starts; the folder is
// under the system's temporary folder, so the figure is mostly our own code (the rows turned
// into text) and the writes into the page cache.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "bench.h"
#include "generated_company.h"
#include "orvane/sinks/dump/dump_sink.h"

int main() {
    using namespace orvane;
    namespace fs = std::filesystem;
    bench::GeneratedCompany company = bench::generate_company("Acme Traders Private Limited", 200);
    std::random_device random;
    const fs::path dir = fs::temp_directory_path() / ("orvane-bench-dump-" + std::to_string(random()));
    std::printf("dump_load: %zu rows per run\n", company.rows);
    bench::run("dump_load", [&] {
        DumpSink sink(dir);
        sink.begin();
        sink.begin_company(company.name);
        for (const auto& [table, rows] : company.writes) sink.write(table, rows);
        sink.commit_company(company.name);
        sink.finish();
        // Each line ends with a line feed, where the JSON lines put one only between rows.
        return company.json_bytes + company.rows;
    }, 5, 3.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
