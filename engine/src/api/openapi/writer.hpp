#pragma once
// The one writer of the OpenAPI document: every key order of the document
// lives here, so builders cannot get one wrong.
#include <string>

#include "api/openapi/document.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::api::openapi {

// The document as JSON text: compact as served, or pretty for reading.
std::string write_document(const Document& doc, utils::JsonWriter::Style style = utils::JsonWriter::Style::Compact);

}  // namespace brindle::api::openapi
