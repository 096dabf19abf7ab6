// ClickHouse's error answers: an exception code, its upper-case name and a message, sent
// with the HTTP status a server gives that exception.
#pragma once

#include <string>

namespace chfront {

struct Failure {
    int code = 0;
    std::string name;
    std::string message;  // without "Code: N. DB::Exception: " and without the name
};

// The exception codes the front raises itself, with the numbers a server uses.
namespace codes {
inline constexpr int bad_arguments = 36;
inline constexpr int not_implemented = 48;
inline constexpr int syntax_error = 62;
inline constexpr int readonly = 164;
inline constexpr int session_not_found = 372;
inline constexpr int session_is_locked = 373;
inline constexpr int invalid_session_timeout = 374;
inline constexpr int query_was_cancelled = 394;
inline constexpr int cannot_parse_bool = 467;
inline constexpr int unknown_role = 511;
inline constexpr int authentication_failed = 516;
}  // namespace codes

Failure failure(int code, std::string name, std::string message);

// The engine's exception text, "Code: N. DB::Exception: message. (NAME)" (sometimes with
// the head twice and a "(version ...)" inside), taken apart.
Failure parse_failure(std::string text);

// The HTTP status a ClickHouse server gives an exception, by its name.
int status_for(const std::string& name);

// The body of an error answer: "Code: N. DB::Exception: message (NAME) (version V)".
std::string failure_body(const Failure& f, const std::string& version);

}  // namespace chfront
