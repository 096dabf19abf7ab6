// The settings file reader: any bytes as a settings file, read line by line and turned into
// the settings record (numbers, dates, the company list), and the company list alone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvane/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("orvane-fuzz-" + std::to_string(::getpid()) + ".env");
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    try {
        (void)orvane::settings::read_env_file(path);
        orvane::Settings s = orvane::settings::load(path.string(), {});
        for (const auto& company : s.companies()) (void)orvane::settings::tally_url(s, company);
    } catch (const orvane::Error&) {
        // a file that does not read: refused with a message, which is all that is asked
    }
    (void)orvane::settings::parse_companies(text);
    return 0;
}
