#pragma once
// The updater's failures: each carries the display text that the update
// check shows after "Failed to check for updates: " or "Failed to install
// update: ", with no prefix of its own.
#include <string>
#include <system_error>

#include "error/expected.hpp"

namespace brindle::desktop::updater {

struct UpdaterError {
  std::string message;
  std::string to_string() const { return message; }
};

template <class T>
using UpdateResult = error::Expected<T, UpdaterError>;

inline error::Unexpected<UpdaterError> update_failure(std::string message) {
  return error::unexpected(UpdaterError{std::move(message)});
}

// The system's text for an errno value, as the updater's failures show it.
inline std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace brindle::desktop::updater
