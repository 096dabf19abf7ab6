// The upload client's readings of server answers: whatever the server sends, an answer is
// read or refused with the client's own failure, and nothing of a refused answer is quoted.
#include <gtest/gtest.h>

#include <stdexcept>

#include "orvane/sinks/upload/answers.h"

namespace orvane {
namespace {

using nlohmann::json;

TEST(UploadAnswers, ABodyThatIsNotJsonIsOneFailureThatQuotesNothing) {
    for (const char* body : {"{\"vouchers\": 1e400}", "{\"vouchers\": -1e400}", "{\"error\": \"never ends", "<html>"}) {
        SCOPED_TRACE(body);
        try {
            (void)upload::parse_answer(body, "POST sync/x/company/keep");
            ADD_FAILURE() << "read";
        } catch (const json::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find("the answer to POST sync/x/company/keep "), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("400"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("never"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(upload::parse_answer(" \n", "GET x"), json::object());
}

TEST(UploadAnswers, KeptVouchersAreAWholeNumberOrRefused) {
    EXPECT_EQ(upload::kept_vouchers(json::parse("{\"vouchers\": 12}")), 12);
    EXPECT_EQ(upload::kept_vouchers(json::parse("{\"vouchers\": null}")), 0);
    EXPECT_EQ(upload::kept_vouchers(json::parse("{}")), 0);
    EXPECT_EQ(upload::kept_vouchers(json::parse("[1]")), 0);
    // A fraction, a number beyond 64 bits or a text is no count (once a fraction read as its
    // whole part, and 1e300 as whatever the conversion gave).
    for (const char* body : {"{\"vouchers\": 1.5}", "{\"vouchers\": 1e300}", "{\"vouchers\": 18446744073709551615}",
                             "{\"vouchers\": \"12\"}", "{\"vouchers\": true}"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(upload::kept_vouchers(json::parse(body)), std::runtime_error);
    }
}

TEST(UploadAnswers, LoadedCompaniesAreAListOfTexts) {
    EXPECT_EQ(upload::loaded_companies(json::parse("{\"companies\": [\"A\", \"B's\"]}")),
              (std::vector<std::string>{"A", "B's"}));
    for (const char* body : {"{}", "{\"companies\": \"A\"}", "{\"companies\": [\"A\", 1]}", "[]"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(upload::loaded_companies(json::parse(body)), std::runtime_error);
    }
}

TEST(UploadAnswers, ATextMemberIsThereAndNotEmpty) {
    EXPECT_EQ(upload::answer_text(json::parse("{\"token\": \"t\"}"), "token", "pair"), "t");
    for (const char* body : {"{}", "{\"token\": \"\"}", "{\"token\": 5}", "\"token\""}) {
        SCOPED_TRACE(body);
        try {
            (void)upload::answer_text(json::parse(body), "token", "pair");
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the upload server's answer to pair holds no \"token\"");
        }
    }
}

}  // namespace
}  // namespace orvane
