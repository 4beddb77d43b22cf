// Regular expressions for death tests of the engine's fatal lines
// "<component>:<line> ERROR : <text>\n". GoogleTest uses POSIX extended
// regexes here, so the message text is escaped character by character.
#pragma once

#include <string>

namespace vorn_test {

inline std::string escape_regex(const std::string& text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string escaped;
  for (char c : text) {
    if (special.find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The whole of stderr must be this one line.
inline std::string fatal_line(const std::string& component, const std::string& text) {
  return "^" + escape_regex(component) + ":[0-9]+ ERROR : " + escape_regex(text) + "\n$";
}

}  // namespace vorn_test
