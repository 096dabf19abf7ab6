/*
 * Checks what an upload batch is made from: rows turned into JSON lines and packed as gzip, and
 * the random ids for sessions. The gzip tests unpack the result with zlib's own inflate and
 * compare it with the plain text, and one also reads the header and trailer bytes directly. The
 * tests share helpers but no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

#include "orvane/json/writer.h"
#include "orvane/sinks/upload/batch.h"
#include "support/upload_body.h"

namespace orvane {
namespace {

// Inflates strictly the gzip format (window bits 15 + 16 accept no zlib or raw stream).
std::string gunzip(const std::string& data) {
    // Zeroed fields matter: null allocator pointers tell zlib to use its own, and inflateInit2
    // reads them.
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    // Each turn offers the whole buffer again and keeps only the part that was filled. Input cut
    // short ends the loop without Z_STREAM_END, which the check below reports.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    // Inflate stops at the end of the first member, so a second member would show up here as
    // unread input.
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
    inflateEnd(&z);
    return out;
}

// Only the name, the guid and the alter id differ between rows, which makes them repetitive enough
// for the size check.
Row voucher_type(const std::string& name, std::int64_t alter_id) {
    return Row{std::string("Acme ₹ Traders"), name, std::string("Sales"), std::string("guid-") + name, alter_id,
               std::int64_t{1}};
}

TEST(GzipRows, IsOneGzipMemberOfTheJsonLines) {
    Rows rows;
    for (int i = 0; i < 2500; ++i) rows.push_back(voucher_type("Type " + std::to_string(i), i));
    auto body = testing::gzip_rows("voucher_types", rows);
    // A gzip member has at least a 10-byte header and an 8-byte trailer. This must stop the test,
    // as the reads below index from both ends.
    ASSERT_GE(body.size(), 18u);
    // RFC 1952: ID1 ID2, CM 8 (deflate).
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
    EXPECT_EQ(static_cast<unsigned char>(body[2]), 8);
    auto plain = json_lines("voucher_types", rows);
    EXPECT_EQ(gunzip(body), plain);
    EXPECT_LT(body.size(), plain.size() / 5) << "repetitive rows compress well at level 6";
    // The trailer holds the CRC-32 and the length of the plain text.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()));
    auto byte = [&](std::size_t from_end) { return static_cast<unsigned char>(body[body.size() - from_end]); };
    // The trailer is little-endian, so byte(8) is the lowest byte of the CRC. The top byte is
    // widened before its shift because 24 places could push it into the sign bit of an int.
    EXPECT_EQ(static_cast<uLong>(byte(8) | byte(7) << 8 | byte(6) << 16 | static_cast<uLong>(byte(5)) << 24), crc);
    EXPECT_EQ(static_cast<std::size_t>(byte(4) | byte(3) << 8 | byte(2) << 16 | static_cast<std::size_t>(byte(1)) << 24),
              plain.size());
}

TEST(GzipRows, EmptyAndLargeInputs) {
    EXPECT_EQ(gunzip(gzip("")), "");
    // Incompressible input larger than any internal buffer still comes back whole.
    std::string noise;
    // The fixed start value gives the same noise on each run, and the unsigned product wraps by
    // definition. The top byte is used because the low bits of such a generator repeat quickly.
    std::uint32_t x = 12345;
    for (int i = 0; i < 3'000'000; ++i) {
        x = x * 1664525u + 1013904223u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    EXPECT_EQ(gunzip(gzip(noise)), noise);
}

TEST(SessionId, RandomVersion4Uuids) {
    // 8-4-4-4-12 lower-case hex digits, version nibble 4, variant 10xx.
    auto well_formed = [](const std::string& id) {
        // The length is checked first because the code below reads fixed positions up to 23.
        if (id.size() != 36) return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
            if (hyphen ? id[i] != '-' : !hex) return false;
        }
        return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        auto id = new_session_id();
        ASSERT_TRUE(well_formed(id)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a full count means that no id came twice.
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace orvane
