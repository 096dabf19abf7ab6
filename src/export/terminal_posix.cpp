/*
 * Asks POSIX isatty about the stream's descriptor; an error counts as no.
 */
#include <unistd.h>

#include "terminal.h"

namespace orvane::cli {

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

}  // namespace orvane::cli
