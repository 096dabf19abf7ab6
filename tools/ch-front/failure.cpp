/*
 * Takes exception text from the engine apart into a code, a name and a message, and puts those
 * three back together as the body of an error answer. The name also picks the HTTP status, so
 * whatever is parsed or built here has to end up with one. Parsing works from both ends of the
 * text inwards, and what remains in the middle is the message.
 */
#include "failure.h"

#include <regex>
#include <set>

namespace chfront {

Failure failure(int code, std::string name, std::string message) {
    return Failure{code, std::move(name), std::move(message)};
}

Failure parse_failure(std::string text) {
    Failure f;
    static const std::regex head(R"(^Code: (\d+)\. DB::Exception: )");
    std::smatch m;
    // Each pass peels one head, so a doubled head leaves the inner code. The code is read before
    // text is overwritten, because the match points into text.
    while (std::regex_search(text, m, head)) {
        f.code = std::stoi(m[1]);
        text = m.suffix();
    }
    // Removed before the name is looked for: the tail pattern is anchored at the end, and a
    // version after the name would hide it.
    static const std::regex version(R"(\s*\(version [^)]*\)\.?)");
    text = std::regex_replace(text, version, "");
    static const std::regex tail(R"(\s*\(([A-Z][A-Z0-9_]+)\)\s*$)");
    // Of several trailing names the leftmost wins: "Bad. (AB) (CD)" gives CD first, then AB, and
    // the message "Bad.".
    while (std::regex_search(text, m, tail)) {
        f.name = m[1];
        text = text.substr(0, static_cast<std::size_t>(m.position(0)));
    }
    // Text in another shape still makes a complete Failure, which status_for maps to 500.
    if (f.name.empty()) f.name = "UNKNOWN_EXCEPTION";
    if (f.code == 0) f.code = 1002;
    f.message = text;
    return f;
}

int status_for(const std::string& name) {
    static const std::set<std::string> bad_request{
        "CANNOT_PARSE_TEXT", "CANNOT_PARSE_ESCAPE_SEQUENCE", "CANNOT_PARSE_QUOTED_STRING", "CANNOT_PARSE_DATE",
        "CANNOT_PARSE_DATETIME", "CANNOT_PARSE_NUMBER", "CANNOT_PARSE_INPUT_ASSERTION_FAILED", "CANNOT_PARSE_UUID",
        "CANNOT_PARSE_BOOL", "CANNOT_READ_ALL_DATA", "DUPLICATE_COLUMN", "ILLEGAL_COLUMN", "UNKNOWN_ELEMENT_IN_AST",
        "UNKNOWN_TYPE_OF_AST_NODE", "TOO_DEEP_AST", "TOO_BIG_AST", "UNEXPECTED_AST_STRUCTURE", "SYNTAX_ERROR",
        "INCORRECT_DATA", "TYPE_MISMATCH", "VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE", "ARGUMENT_OUT_OF_BOUND",
        "DECIMAL_OVERFLOW", "NO_SUCH_COLUMN_IN_TABLE", "THERE_IS_NO_COLUMN", "EMPTY_DATA_PASSED",
        "CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN", "INCORRECT_QUERY", "ILLEGAL_TYPE_OF_ARGUMENT",
        "NUMBER_OF_ARGUMENTS_DOESNT_MATCH", "BAD_ARGUMENTS", "UNKNOWN_QUERY_PARAMETER", "BAD_QUERY_PARAMETER"};
    static const std::set<std::string> not_found{
        "UNKNOWN_TABLE", "UNKNOWN_FUNCTION", "UNKNOWN_IDENTIFIER", "UNKNOWN_TYPE", "UNKNOWN_STORAGE",
        "UNKNOWN_DATABASE", "UNKNOWN_SETTING", "UNKNOWN_DIRECTION_OF_SORTING", "UNKNOWN_AGGREGATE_FUNCTION",
        "UNKNOWN_FORMAT", "UNKNOWN_DATABASE_ENGINE", "UNKNOWN_TYPE_OF_QUERY", "UNKNOWN_ROLE"};
    if (name == "REQUIRED_PASSWORD") return 401;
    if (name == "AUTHENTICATION_FAILED" || name == "UNKNOWN_USER" || name == "WRONG_PASSWORD" ||
        name == "ACCESS_DENIED" || name == "READONLY")
        return 403;
    if (bad_request.count(name)) return 400;
    if (not_found.count(name)) return 404;
    if (name == "QUERY_IS_TOO_LARGE") return 413;
    if (name == "NOT_IMPLEMENTED") return 501;
    if (name == "SOCKET_TIMEOUT" || name == "CANNOT_OPEN_FILE" || name == "CANNOT_SCHEDULE_TASK") return 503;
    if (name == "TIMEOUT_EXCEEDED") return 408;
    // Names in neither set nor the comparisons end here, STD_EXCEPTION among them; a caller
    // wanting another status overwrites it afterwards.
    return 500;
}

std::string failure_body(const Failure& f, const std::string& version) {
    std::string body = "Code: " + std::to_string(f.code) + ". DB::Exception: " + f.message + " (" + f.name + ")";
    if (!version.empty()) body += " (version " + version + ")";
    return body + "\n";
}

}  // namespace chfront
