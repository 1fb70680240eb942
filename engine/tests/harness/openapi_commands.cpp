// `openapi document [--pretty]` and `openapi page`: the API's OpenAPI
// document as served, or laid out for reading, and the reference page.
#include <memory>

#include "api/openapi/api_doc.hpp"
#include "api/openapi/page.hpp"
#include "api/openapi/writer.hpp"
#include "harness.hpp"

namespace brindle::harness {
namespace openapi_commands {
namespace {

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "openapi", "the API's OpenAPI document and reference page");
  auto* document = group.add_subcommand("document", "print the OpenAPI document (compact, as served)");
  auto pretty = std::make_shared<bool>(false);
  document->add_flag("--pretty", *pretty, "indent the document for reading");
  document->callback([pretty] {
    auto style = *pretty ? utils::JsonWriter::Style::Pretty : utils::JsonWriter::Style::Compact;
    succeed(api::openapi::write_document(api::openapi::ApiDoc::openapi(), style));
  });
  auto* page = group.add_subcommand("page", "print the API reference page");
  page->callback([] { succeed(api::openapi::render_reference_page(api::openapi::ApiDoc::openapi_json())); });
});

}  // namespace
}  // namespace openapi_commands
}  // namespace brindle::harness
