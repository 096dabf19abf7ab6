// Whether a stream of the process goes to a terminal (the progress line is shown only there).
#pragma once

#include <cstdio>

namespace orvane::cli {

bool is_terminal(std::FILE* stream);

}  // namespace orvane::cli
