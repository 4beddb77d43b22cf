// The engine's unrecoverable errors (size mismatches, bad solver keyword,
// out-of-range Chebyshev arguments). They are not exceptions: one line on
// standard error, then the process ends with exit status 1.
//
// Include this header only from .cpp files: VORN_REPORTING_FILE is set by the
// build to the component that holds the translation unit (for example
// "src/math"), and it is the first field of every message.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef VORN_REPORTING_FILE
#error "VORN_REPORTING_FILE must be defined by the build for engine sources"
#endif

namespace vorn {

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
// format begins with "%s:%d ERROR : " and ends in a newline.
template <class... Args>
[[noreturn]] void fatal(const char* reporting_file, int line, const char* format,
                        Args... args) {
  std::fflush(stdout);
  std::fprintf(stderr, format, reporting_file, line, args...);
  std::fflush(stderr);
  std::exit(1);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn

#define VORN_FATAL(...) ::vorn::fatal(VORN_REPORTING_FILE, __LINE__, __VA_ARGS__)
