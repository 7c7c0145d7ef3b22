// Text shared by the library's error messages, in the core and in the Python
// binding.
#pragma once

#include <cstdint>
#include <string>

namespace ondrel {

// A count followed by its noun, and its verb where the message has one, in
// the form the count calls for: counted(1, "entry", "entries") is "1 entry",
// counted(3, "row needs", "rows need") is "3 rows need". Messages show their
// numbers, and must read correctly for a count of one as for many.
inline std::string counted(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

}  // namespace ondrel
