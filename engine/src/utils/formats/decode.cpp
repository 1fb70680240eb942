#include "utils/formats/decode.hpp"

#include <cmath>

#include <fmt/format.h>

#include "utils/formats/json_writer.hpp"

namespace brindle::utils {
namespace {

// Text in double quotes with the escapes a reader of a message expects.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

}  // namespace

Decoder::PathScope Decoder::index(std::size_t i) {
  path_.push_back(fmt::format("[{}]", i));
  return PathScope(*this);
}

std::string Decoder::path() const {
  std::string out;
  for (const auto& seg : path_) {
    if (!out.empty() && !(seg.size() > 1 && seg.front() == '[' && seg.back() == ']')) out.push_back('.');
    out += seg;
  }
  return out;
}

std::string describe_found(const Value& v) {
  switch (v.kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case ValueKind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case ValueKind::Signed: return fmt::format("integer `{}`", v.signed_value);
    case ValueKind::Float: {
      if (std::isnan(v.float_value)) return "floating point `NaN`";
      if (std::isinf(v.float_value)) return v.float_value > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", format_f64(v.float_value));
    }
    case ValueKind::String: return "string " + quote_text(v.text);
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  return "value";
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadError Decoder::invalid_type(const Value& found, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected), found.mark);
}

ReadError Decoder::invalid_value(const Value& found, std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe_found(found), expected), found.mark);
}

ReadError Decoder::invalid_length(std::size_t length, std::string_view expected, Mark mark) const {
  return error(fmt::format("invalid length {}, expected {}", length, expected), mark);
}

ReadError Decoder::missing_field(std::string_view key, Mark mark) const {
  return error(fmt::format("missing field `{}`", key), mark);
}

ReadError Decoder::duplicate_field(std::string_view key, Mark mark) const {
  return error(fmt::format("duplicate field `{}`", key), mark);
}

ReadError Decoder::unknown_variant(std::string_view value, std::span<const std::string_view> names,
                                   Mark mark) const {
  return error(fmt::format("unknown variant `{}`, expected {}", value, expected_names(names)), mark);
}

std::optional<std::string_view> key_text(const Value& key, const Decoder& d) {
  if (key.kind == ValueKind::String) return std::string_view(key.text);
  if (d.format() == Format::Yaml && key.is_scalar()) return std::string_view(key.text);
  return std::nullopt;
}

DecodeResult Decode<std::string>::read(const Value& v, std::string& out, Decoder& d) {
  if (v.kind == ValueKind::String || (d.lenient() && v.is_scalar())) {
    out = v.text;
    return {};
  }
  return error::unexpected(d.invalid_type(v, "a string"));
}

DecodeResult Decode<bool>::read(const Value& v, bool& out, Decoder& d) {
  if (v.kind != ValueKind::Bool) return error::unexpected(d.invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

DecodeResult Decode<double>::read(const Value& v, double& out, Decoder& d) {
  switch (v.kind) {
    case ValueKind::Float: out = v.float_value; return {};
    case ValueKind::Unsigned: out = static_cast<double>(v.unsigned_value); return {};
    case ValueKind::Signed: out = static_cast<double>(v.signed_value); return {};
    default: return error::unexpected(d.invalid_type(v, "f64"));
  }
}

DecodeResult Decode<float>::read(const Value& v, float& out, Decoder& d) {
  switch (v.kind) {
    case ValueKind::Float: out = static_cast<float>(v.float_value); return {};
    case ValueKind::Unsigned: out = static_cast<float>(v.unsigned_value); return {};
    case ValueKind::Signed: out = static_cast<float>(v.signed_value); return {};
    default: return error::unexpected(d.invalid_type(v, "f32"));
  }
}

namespace detail {

DecodeResult read_integer(const Value& v, std::int64_t min, std::uint64_t max, std::string_view name,
                          std::uint64_t& out_unsigned, std::int64_t& out_signed, bool& negative, Decoder& d) {
  if (v.kind == ValueKind::Unsigned) {
    if (v.unsigned_value > max) return error::unexpected(d.invalid_value(v, name));
    out_unsigned = v.unsigned_value;
    negative = false;
    return {};
  }
  if (v.kind == ValueKind::Signed) {
    if (v.signed_value < min) return error::unexpected(d.invalid_value(v, name));
    if (v.signed_value >= 0) {
      out_unsigned = static_cast<std::uint64_t>(v.signed_value);
      if (out_unsigned > max) return error::unexpected(d.invalid_value(v, name));
      negative = false;
    } else {
      out_signed = v.signed_value;
      negative = true;
    }
    return {};
  }
  return error::unexpected(d.invalid_type(v, name));
}

std::string record_expected(std::string_view name) { return fmt::format("struct {}", name); }

std::string record_length_expected(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} elements", name, count);
}

}  // namespace detail

error::Expected<std::size_t, ReadError> variant_index(const Value& tag, std::span<const std::string_view> names,
                                                      Decoder& d) {
  if (tag.kind == ValueKind::String) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tag.text) return i;
    }
    return error::unexpected(d.unknown_variant(tag.text, names, tag.mark));
  }
  if (tag.kind == ValueKind::Unsigned) {
    if (tag.unsigned_value < names.size()) return static_cast<std::size_t>(tag.unsigned_value);
    return error::unexpected(
        d.invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return error::unexpected(d.invalid_type(tag, "variant identifier"));
}

error::Expected<std::size_t, ReadError> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                                          std::string_view enum_name, Decoder& d) {
  auto by_name = [&](std::string_view text, Mark mark) -> error::Expected<std::size_t, ReadError> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return error::unexpected(d.unknown_variant(text, names, mark));
  };
  if (d.json()) {
    if (v.kind == ValueKind::String) return by_name(v.text, v.mark);
    if (v.kind == ValueKind::Object) {
      if (v.members.size() != 1) return error::unexpected(d.invalid_type(v, fmt::format("enum {}", enum_name)));
      const Member& m = v.members.front();
      auto idx = by_name(m.key.text, m.key.mark);
      if (!idx) return idx;
      if (!m.value.is_null()) return error::unexpected(d.invalid_type(m.value, "unit variant"));
      return idx;
    }
    return error::unexpected(d.error("expected value", v.mark));
  }
  // A local tag names the variant when the value itself is empty or null.
  if (!v.tag.empty() && v.tag.front() == '!' && v.is_null()) return by_name(std::string_view(v.tag).substr(1), v.mark);
  if (v.is_scalar()) return by_name(v.text, v.mark);
  return error::unexpected(d.invalid_type(v, fmt::format("enum {}", enum_name)));
}

}  // namespace brindle::utils
