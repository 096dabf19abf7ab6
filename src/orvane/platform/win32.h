// The one door to <windows.h> for the whole system: every *_win.cpp includes this header
// and nothing else includes the Windows headers, so their macros (min, max, ERROR, the
// A/W name switching) never leak into portable code.
//
// Text is UTF-8 everywhere inside; it becomes UTF-16 only at a Windows call, through
// widen() and narrow() here.
#pragma once

#ifndef _WIN32
#error "orvane/platform/win32.h is only for Windows builds"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// GetProcessMemoryInfo as K32GetProcessMemoryInfo in kernel32: no extra library to link.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <windows.h>
// Excluded by WIN32_LEAN_AND_MEAN, so named here: data protection, memory counters and the
// UTF-16 command line.
#include <wincrypt.h>
#include <psapi.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace orvane::win32 {

// UTF-8 to UTF-16; bad bytes become U+FFFD (the system's own replacement).
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);
// The system's text for an error code of GetLastError(), without the trailing line end.
std::string error_text(DWORD code);

}  // namespace orvane::win32
