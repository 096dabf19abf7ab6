// Tally's answers, the whole road: answer bytes in any chunking, decoded, cleaned, parsed into
// elements and extracted into rows, which are encoded as JSON lines.
//
// Input: a 4-byte head, then the answer's bytes. Head byte 0 picks the reading (a whole answer
// through every master extraction, or a stream of vouchers, ledgers, stock items or month-end
// stock); bytes 1 to 3 seed the sizes of the pieces the answer arrives in.
//
// Besides what the sanitizers catch, one property is checked: a streamed answer gives the same
// rows, the same count of values that did not read and the same failure whatever its
// chunking, for the stream cuts and cleans its text per chunk and must never change what the
// whole would give. A failure is Tally's (TallyError) or a value beyond its column (SyncError).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/row_checks.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/json/writer.h"
#include "orvane/tally/xml_stream.h"

namespace {

using namespace orvane;

// Hands out the answer in pieces whose sizes come from a small generator: single bytes,
// odd sizes across code units and references, and larger runs.
class PieceReader final : public Reader {
public:
    // Seed 0: every read takes all it may.
    PieceReader(std::string_view data, std::uint32_t seed) : data_(data), whole_(seed == 0), state_(seed | 1u) {}
    std::size_t read(char* buffer, std::size_t size) override {
        if (at_ == data_.size()) return 0;
        std::size_t n = std::min({whole_ ? size : next_size(), size, data_.size() - at_});
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::size_t next_size() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        switch (state_ % 4) {
            case 0: return 1;
            case 1: return 1 + state_ % 7;
            case 2: return 1 + state_ % 64;
            default: return 1 + state_ % 4096;
        }
    }
    std::string_view data_;
    bool whole_;
    std::uint32_t state_;
    std::size_t at_ = 0;
};

// One streamed reading as text: the JSON lines of its rows, then the failure, if any.
std::string streamed(std::unique_ptr<Reader> reader, int kind, std::size_t chunk) {
    static const char* const TAGS[] = {"VOUCHER", "LEDGER", "STOCKITEM", "STOCKITEM"};
    std::string out;
    extract::Unread unread;
    try {
        ElementStream stream = tally::iter_elements(std::move(reader), TAGS[kind], "Fuzz", chunk);
        auto source = extract::source_of(stream);
        switch (kind) {
            case 0: {
                extract::VoucherRows rows = extract::vouchers(source, "Co", extract::base_voucher_types({}), &unread);
                for (std::size_t i = 0; i < rows.tables.size(); ++i) out += json_lines(VOUCHER_TABLES[i], rows.tables[i]);
                for (const auto& [name, n] : rows.counters) out += name + std::to_string(n);
                break;
            }
            case 1: {
                extract::LedgerRows rows = extract::ledgers(source, "Co", {}, &unread);
                out += json_lines("ledgers", rows.ledgers) + json_lines("ledger_opening_bills", rows.opening_bills);
                break;
            }
            case 2: {
                extract::StockItemRows rows = extract::stock_items(source, "Co", &unread);
                out += json_lines("stock_items", rows.items) +
                       json_lines("stock_item_opening_batches", rows.opening_batches);
                break;
            }
            default:
                out += json_lines("stock_item_monthly_closing",
                                  extract::stock_closing(source, "Co", Date{2024, 4, 30}, Date{2024, 4, 1}, &unread));
        }
    } catch (const TallyError& e) {
        out += "\nfailed: ";
        out += e.what();
    } catch (const SyncError& e) {
        out += "\nrefused: ";
        out += e.what();
    }
    out += "\n" + unread.summary();
    return out;
}

void whole(std::string_view answer) {
    Element root;
    try {
        root = tally::parse(answer);
    } catch (const XmlError&) {
        return;
    }
    std::string out;
    extract::Unread unread;
    // Each extraction on its own: one that refuses a value beyond its column leaves the others to run.
    auto each = [&](auto&& extraction) {
        try {
            extraction();
        } catch (const SyncError&) {
        }
    };
    each([&] { out += json_lines("groups", extract::groups(root, "Co", &unread).rows); });
    each([&] { out += json_lines("voucher_types", extract::voucher_types(root, "Co", &unread)); });
    each([&] { out += json_lines("units", extract::units(root, "Co", &unread)); });
    each([&] { out += json_lines("cost_centres", extract::cost_centres(root, "Co", &unread)); });
    each([&] { out += json_lines("godowns", extract::godowns(root, "Co", &unread)); });
    each([&] { out += json_lines("stock_groups", extract::stock_groups(root, "Co", &unread)); });
    each([&] { out += json_lines("stock_categories", extract::stock_categories(root, "Co", &unread)); });
    out += unread.summary();
    for (const auto& named : extract::named(root, "COMPANY")) {
        (void)extract::company_info(root, named.name);
        (void)extract::company_end(root, named.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int kind = data[0] % 5;
    const std::uint32_t seed = data[1] | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16;
    std::string_view answer(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (kind == 4) {
        whole(answer);
        return 0;
    }
    if (seed == 0) return 0;  // both readings would be the same
    // Whole reads of up to the answer's size, against pieces of a few bytes read in chunks
    // of a few hundred: the stream's own chunking differs as well as the reads.
    std::string at_once = streamed(std::make_unique<PieceReader>(answer, 0), kind, answer.size() + 1);
    std::string in_pieces = streamed(std::make_unique<PieceReader>(answer, seed), kind, 1 + seed % 512);
    if (at_once != in_pieces) {
        std::fprintf(stderr, "chunking changed the result:\n--- whole ---\n%s\n--- in pieces ---\n%s\n", at_once.c_str(),
                     in_pieces.c_str());
        std::abort();
    }
    return 0;
}
