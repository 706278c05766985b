#pragma once

// The one way a fallible call answers across module boundaries: a value or
// a std::error_code whose message() is for developers (logs, tests); the
// German text a user sees is chosen by the route family that shows it.

#include <cerrno>
#include <system_error>

#include <boost/system/result.hpp>

namespace flitz {

template <class T>
using Result = boost::system::result<T, std::error_code>;

// The error a failed system call left in errno, as a portable condition.
inline std::error_code errnoCode() { return {errno, std::generic_category()}; }

}  // namespace flitz
