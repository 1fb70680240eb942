#pragma once
// URLs as log lines and error texts show them: without user info, query and
// fragment, where credentials and tokens travel.
#include <string>
#include <string_view>

namespace brindle::utils {

// "https://user:pw@host/a?token=x#f" -> "https://host/a". Text that is not
// a URL keeps all but what follows a '?' or '#'.
std::string redact_url(std::string_view url);

}  // namespace brindle::utils
