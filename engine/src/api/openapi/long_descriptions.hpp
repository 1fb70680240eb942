#pragma once
// The document's long Markdown descriptions, kept apart from the builders so
// that the schema tables stay readable.
#include <string_view>

namespace brindle::api::openapi {

extern const std::string_view kLivezDescription;
extern const std::string_view kHealthCheckConfigDescription;
extern const std::string_view kRestartConfigDescription;

}  // namespace brindle::api::openapi
