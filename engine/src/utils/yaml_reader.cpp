#include "utils/yaml_reader.hpp"
namespace brindle::utils {
error::Expected<std::vector<Value>, ReadError> parse_yaml_stream(std::string_view) {
  return error::unexpected(ReadError{"not built", {}, {}});
}
error::Expected<Value, ReadError> parse_yaml(std::string_view) { return error::unexpected(ReadError{"not built", {}, {}}); }
}  // namespace brindle::utils
