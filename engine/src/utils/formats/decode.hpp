#pragma once
// Typed reading of records from the positioned value, with the exact error
// texts the records promise ("missing field `x`", "duplicate field `x`",
// "unknown variant ...", "invalid type: ...", "invalid value: ...",
// "invalid length ..."), the path of the failing value and its position.
//
// A record describes itself once with a Record<T> specialisation:
//
//   template <> struct Record<RestartConfig> {
//     static constexpr std::string_view name = "RestartConfig";
//     static constexpr auto fields = std::tuple{
//         defaulted("mode", &RestartConfig::mode), ...};
//   };
//
// Defaults are the record's own member initialisers. A record with a
// flattened part also defines `static DecodeResult flatten(T&, MemberList,
// Decoder&, Mark)`, which receives the keys no field claimed. A record whose
// files promise "one JSON object" sets `static constexpr bool object_only =
// true` to refuse the array form.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error/expected.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {

enum class Format { Json, Yaml };

using DecodeResult = error::Expected<void, ReadError>;
using MemberList = std::span<const Member* const>;

// Reading context: the document's format, whether YAML scalars keep their
// resolved kind (inside flattened parts), and the path of the current value.
class Decoder {
 public:
  explicit Decoder(Format format) : format_(format) {}

  Format format() const { return format_; }
  bool json() const { return format_ == Format::Json; }
  // In YAML a text field takes the text of any scalar and an empty value
  // stands for an empty collection, except inside flattened parts, where
  // values keep the kind they were read as.
  bool lenient() const { return format_ == Format::Yaml && !strict_; }

  class PathScope {
   public:
    explicit PathScope(Decoder& d) : d_(d) {}
    ~PathScope() { d_.path_.pop_back(); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    Decoder& d_;
  };
  [[nodiscard]] PathScope key(std::string_view k) {
    path_.emplace_back(k);
    return PathScope(*this);
  }
  [[nodiscard]] PathScope index(std::size_t i);

  class StrictScope {
   public:
    explicit StrictScope(Decoder& d) : d_(d), saved_(d.strict_) { d.strict_ = true; }
    ~StrictScope() { d_.strict_ = saved_; }
    StrictScope(const StrictScope&) = delete;
    StrictScope& operator=(const StrictScope&) = delete;

   private:
    Decoder& d_;
    bool saved_;
  };
  [[nodiscard]] StrictScope strict() { return StrictScope(*this); }

  std::string path() const;

  ReadError error(std::string message, Mark mark) const { return ReadError{std::move(message), path(), mark}; }
  ReadError invalid_type(const Value& found, std::string_view expected) const;
  ReadError invalid_value(const Value& found, std::string_view expected) const;
  ReadError invalid_length(std::size_t length, std::string_view expected, Mark mark) const;
  ReadError missing_field(std::string_view key, Mark mark) const;
  ReadError duplicate_field(std::string_view key, Mark mark) const;
  ReadError unknown_variant(std::string_view value, std::span<const std::string_view> names, Mark mark) const;

 private:
  Format format_;
  bool strict_ = false;
  std::vector<std::string> path_;
};

// serde-style description of a found value: "integer `8080`", "string \"x\"".
std::string describe_found(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// The text of a key, if it has one (YAML keys may be any scalar).
std::optional<std::string_view> key_text(const Value& key, const Decoder& d);

template <class T>
struct Decode;  // static DecodeResult read(const Value&, T&, Decoder&)

template <class T>
struct Record;

template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T>
concept HasFlatten = requires(T& out, MemberList rest, Decoder& d, Mark m) {
  { Record<T>::flatten(out, rest, d, m) } -> std::same_as<DecodeResult>;
};

template <class T>
concept ObjectOnly = requires { requires Record<T>::object_only; };

template <class T>
DecodeResult decode(const Value& v, T& out, Decoder& d) {
  return Decode<T>::read(v, out, d);
}

// --- scalars -----------------------------------------------------------------

template <>
struct Decode<std::string> {
  static DecodeResult read(const Value& v, std::string& out, Decoder& d);
};

template <>
struct Decode<bool> {
  static DecodeResult read(const Value& v, bool& out, Decoder& d);
};

template <>
struct Decode<float> {
  static DecodeResult read(const Value& v, float& out, Decoder& d);
};

template <>
struct Decode<double> {
  static DecodeResult read(const Value& v, double& out, Decoder& d);
};

namespace detail {
DecodeResult read_integer(const Value& v, std::int64_t min, std::uint64_t max, std::string_view name,
                          std::uint64_t& out_unsigned, std::int64_t& out_signed, bool& negative, Decoder& d);
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Decode<I> {
  static DecodeResult read(const Value& v, I& out, Decoder& d) {
    std::uint64_t u = 0;
    std::int64_t s = 0;
    bool negative = false;
    auto r = detail::read_integer(v, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                  static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
                                  detail::integer_name<I>(), u, s, negative, d);
    if (!r) return r;
    out = negative ? static_cast<I>(s) : static_cast<I>(u);
    return {};
  }
};

// --- containers --------------------------------------------------------------

template <class T>
struct Decode<std::optional<T>> {
  static DecodeResult read(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    auto r = decode(v, inner, d);
    if (!r) return r;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static DecodeResult read(const Value& v, std::vector<T>& out, Decoder& d) {
    out.clear();
    if (d.lenient() && v.is_empty_plain()) return {};
    if (v.kind != ValueKind::Array) return error::unexpected(d.invalid_type(v, "a sequence"));
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto scope = d.index(i);
      T item{};
      auto r = decode(v.items[i], item, d);
      if (!r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
};

template <class T>
struct Decode<std::unordered_map<std::string, T>> {
  static DecodeResult read(const Value& v, std::unordered_map<std::string, T>& out, Decoder& d) {
    out.clear();
    if (d.lenient() && v.is_empty_plain()) return {};
    if (v.kind != ValueKind::Object) return error::unexpected(d.invalid_type(v, "a map"));
    out.reserve(v.members.size());
    for (const auto& m : v.members) {
      std::string key;
      auto rk = decode(m.key, key, d);
      if (!rk) return rk;
      auto scope = d.key(key);
      T item{};
      auto r = decode(m.value, item, d);
      if (!r) return r;
      // A key given twice: the later entry wins.
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return {};
  }
};

// --- records -----------------------------------------------------------------

enum class Presence { Required, Defaulted, Optional };

template <class T, class M>
struct FieldDef {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr FieldDef<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}
template <class T, class M>
constexpr FieldDef<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted};
}
// An std::optional member: missing or null means absent.
template <class T, class M>
constexpr FieldDef<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional};
}

namespace detail {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Index of the field named `key`, or field_count when none.
template <class T>
std::size_t field_index(std::string_view key) {
  std::size_t found = field_count<T>();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto check = [&](std::string_view k) {
          if (found == field_count<T>() && k == key) found = i;
          ++i;
        };
        (check(f.key), ...);
      },
      Record<T>::fields);
  return found;
}

// Calls fn(field) for field number `index`.
template <class T, class Fn>
DecodeResult with_field(std::size_t index, Fn&& fn) {
  DecodeResult result;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (void)(result = fn(f)) : (void)0), ...); },
             Record<T>::fields);
  return result;
}

std::string record_expected(std::string_view name);
std::string record_length_expected(std::string_view name, std::size_t count);

}  // namespace detail

// Reads the record's fields from a list of members. Keys no field claims go
// to `set_aside` when given, else they are skipped.
template <class T>
DecodeResult read_members(MemberList members, T& out, Decoder& d, Mark record_mark,
                          std::vector<const Member*>* set_aside) {
  constexpr std::size_t n = detail::field_count<T>();
  std::array<bool, n> seen{};
  for (const Member* m : members) {
    auto key = key_text(m->key, d);
    std::size_t idx = key ? detail::field_index<T>(*key) : n;
    if (idx == n) {
      if (set_aside) set_aside->push_back(m);
      continue;
    }
    auto r = detail::with_field<T>(idx, [&](const auto& f) -> DecodeResult {
      if (seen[idx]) return error::unexpected(d.duplicate_field(f.key, m->key.mark));
      seen[idx] = true;
      auto scope = d.key(f.key);
      return decode(m->value, out.*(f.member), d);
    });
    if (!r) return r;
  }
  for (std::size_t idx = 0; idx < n; ++idx) {
    if (seen[idx]) continue;
    auto r = detail::with_field<T>(idx, [&](const auto& f) -> DecodeResult {
      if (f.presence == Presence::Required) return error::unexpected(d.missing_field(f.key, record_mark));
      return {};
    });
    if (!r) return r;
  }
  return {};
}

template <class T>
  requires IsRecord<T>
struct Decode<T> {
  static DecodeResult read(const Value& v, T& out, Decoder& d) {
    if (v.kind == ValueKind::Object || (d.lenient() && v.is_empty_plain())) {
      std::vector<const Member*> members;
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.push_back(&m);
      if constexpr (HasFlatten<T>) {
        std::vector<const Member*> rest;
        auto r = read_members(MemberList(members), out, d, v.mark, &rest);
        if (!r) return r;
        return Record<T>::flatten(out, MemberList(rest), d, v.mark);
      } else {
        return read_members(MemberList(members), out, d, v.mark, nullptr);
      }
    }
    if constexpr (!HasFlatten<T> && !ObjectOnly<T>) {
      // JSON also takes a record as the array of its values in key order.
      if (v.kind == ValueKind::Array && d.json()) return read_array(v, out, d);
    }
    return error::unexpected(d.invalid_type(v, detail::record_expected(Record<T>::name)));
  }

 private:
  static DecodeResult read_array(const Value& v, T& out, Decoder& d) {
    constexpr std::size_t n = detail::field_count<T>();
    if (v.items.size() > n) {
      return error::unexpected(
          d.invalid_length(v.items.size(), detail::record_length_expected(Record<T>::name, n), v.mark));
    }
    for (std::size_t idx = 0; idx < n; ++idx) {
      auto r = detail::with_field<T>(idx, [&](const auto& f) -> DecodeResult {
        if (idx < v.items.size()) {
          auto scope = d.index(idx);
          return decode(v.items[idx], out.*(f.member), d);
        }
        if (f.presence == Presence::Defaulted) return {};
        return error::unexpected(
            d.invalid_length(idx, detail::record_length_expected(Record<T>::name, n), v.mark));
      });
      if (!r) return r;
    }
    return {};
  }
};

// --- tagged unions -------------------------------------------------------------

// Which alternative a tag value names: by text, or by index as a whole number.
// Fails with the unknown-variant, variant-index or invalid-type text.
error::Expected<std::size_t, ReadError> variant_index(const Value& tag, std::span<const std::string_view> names,
                                                      Decoder& d);

// A tagged union flattened into its owner: the member named `tag_key` picks
// the alternative, the other members are its fields. Every alternative is a
// record; values keep the kind they were read as.
template <class... Alts>
DecodeResult read_tagged(MemberList members, std::variant<Alts...>& out, std::string_view tag_key,
                         std::span<const std::string_view> names, Decoder& d, Mark owner_mark) {
  const Member* tag = nullptr;
  std::vector<const Member*> rest;
  rest.reserve(members.size());
  for (const Member* m : members) {
    auto key = key_text(m->key, d);
    if (key && *key == tag_key) {
      if (tag) return error::unexpected(d.duplicate_field(tag_key, m->key.mark));
      tag = m;
    } else {
      rest.push_back(m);
    }
  }
  if (!tag) return error::unexpected(d.missing_field(tag_key, owner_mark));
  auto strict = d.strict();
  std::size_t index = 0;
  {
    auto scope = d.key(tag_key);
    auto idx = variant_index(tag->value, names, d);
    if (!idx) return error::unexpected(std::move(idx).error());
    index = *idx;
  }
  DecodeResult result;
  std::size_t i = 0;
  auto try_alternative = [&]<class Alt>() {
    if (i++ != index) return;
    Alt alt{};
    result = read_members(MemberList(rest), alt, d, owner_mark, nullptr);
    if (result) out = std::move(alt);
  };
  (try_alternative.template operator()<Alts>(), ...);
  return result;
}

// A unit-only enumeration given by name. JSON: the name as a string, or an
// object whose one key is the name with a null value. YAML: any scalar with
// the name as text, or the tag "!name" on an empty or null value.
error::Expected<std::size_t, ReadError> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                                          std::string_view enum_name, Decoder& d);

// --- entry points ----------------------------------------------------------------

template <class T>
error::Expected<T, ReadError> from_value(const Value& v, Format format) {
  Decoder d(format);
  T out{};
  auto r = decode(v, out, d);
  if (!r) return error::unexpected(std::move(r).error());
  return out;
}

}  // namespace brindle::utils
