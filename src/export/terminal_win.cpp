/*
 * Asks the Windows C runtime about the stream's file descriptor.
 */
#include <io.h>

#include "terminal.h"

namespace orvane::cli {

// Nonzero means any character device, so NUL counts too.
bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

}  // namespace orvane::cli
