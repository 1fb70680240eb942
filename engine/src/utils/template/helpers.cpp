// The standard helpers: if, unless, each, with, raw (blocks); lookup, log,
// eq, ne, gt, gte, lt, lte, and, or, not, len (values).
//
// Failure texts name the helper and what it wanted, never a value it got:
// values may come from the context.
#include <cmath>
#include <compare>
#include <optional>

#include <fmt/format.h>

#include "utils/log/log.hpp"
#include "utils/template/evaluation.hpp"

namespace brindle::utils::templating {
namespace {

constexpr std::string_view kLogTarget = "brindle::utils::template";
constexpr std::string_view kLogLevels = "`log` level must be one of debug, info, warn, error";

using Status = Evaluation::Status;

Status need_params(Evaluation& ev, const HelperCall& h, std::size_t count) {
  if (h.params.size() == count) return {};
  return error::unexpected(
      ev.error(fmt::format("`{}` needs exactly {} parameter{}", h.name, count, count == 1 ? "" : "s"), h.mark));
}

Status need_at_least(Evaluation& ev, const HelperCall& h, std::size_t count) {
  if (h.params.size() >= count) return {};
  return error::unexpected(ev.error(fmt::format("`{}` needs at least {} parameters", h.name, count), h.mark));
}

Value make_bool(bool b) {
  Value v;
  v.kind = ValueKind::Bool;
  v.boolean = b;
  return v;
}

bool is_number(const Value& v) {
  return v.kind == ValueKind::Unsigned || v.kind == ValueKind::Signed || v.kind == ValueKind::Float;
}

double as_double(const Value& v) {
  switch (v.kind) {
    case ValueKind::Unsigned: return static_cast<double>(v.unsigned_value);
    case ValueKind::Signed: return static_cast<double>(v.signed_value);
    default: return v.float_value;
  }
}

// Numbers by value (whole numbers exactly), texts byte by byte, booleans;
// anything else is not ordered.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) {
    if (a.kind != ValueKind::Float && b.kind != ValueKind::Float) {
      if (a.kind == ValueKind::Signed && a.signed_value < 0) {
        if (b.kind == ValueKind::Signed && b.signed_value < 0) return a.signed_value <=> b.signed_value;
        return std::partial_ordering::less;
      }
      if (b.kind == ValueKind::Signed && b.signed_value < 0) return std::partial_ordering::greater;
      auto ua = a.kind == ValueKind::Unsigned ? a.unsigned_value : static_cast<std::uint64_t>(a.signed_value);
      auto ub = b.kind == ValueKind::Unsigned ? b.unsigned_value : static_cast<std::uint64_t>(b.signed_value);
      return ua <=> ub;
    }
    return as_double(a) <=> as_double(b);
  }
  if (a.kind == ValueKind::String && b.kind == ValueKind::String) return a.text <=> b.text;
  if (a.kind == ValueKind::Bool && b.kind == ValueKind::Bool) return a.boolean <=> b.boolean;
  return std::nullopt;
}

bool equal(const Value& a, const Value& b) {
  if (is_number(a) || is_number(b)) {
    auto c = compare(a, b);
    return c && *c == std::partial_ordering::equivalent;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return a.boolean == b.boolean;
    case ValueKind::String: return a.text == b.text;
    case ValueKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case ValueKind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& m : a.members) {
        bool found = false;
        for (const auto& n : b.members) {
          if (n.key.text == m.key.text && equal(m.value, n.value)) found = true;
        }
        if (!found) return false;
      }
      return true;
    default: return false;
  }
}

// --- block helpers ---------------------------------------------------------------

Status if_helper(Evaluation& ev, const HelperCall& h, const Program* fn, const Program* inverse) {
  if (auto r = need_params(ev, h, 1); !r) return r;
  const Value* include_zero = h.hash_value("includeZero");
  bool yes = is_truthy(h.params[0].get(), include_zero && is_truthy(*include_zero));
  return ev.render(yes ? fn : inverse, ev.context());
}

Status unless_helper(Evaluation& ev, const HelperCall& h, const Program* fn, const Program* inverse) {
  if (auto r = need_params(ev, h, 1); !r) return r;
  const Value* include_zero = h.hash_value("includeZero");
  bool yes = is_truthy(h.params[0].get(), include_zero && is_truthy(*include_zero));
  return ev.render(yes ? inverse : fn, ev.context());
}

Status with_helper(Evaluation& ev, const HelperCall& h, const Program* fn, const Program* inverse) {
  if (auto r = need_params(ev, h, 1); !r) return r;
  const Value& v = h.params[0].get();
  if (is_empty(v)) return ev.render(inverse, ev.context());
  return ev.render(fn, v);
}

// Lists by position, objects in their member order; @key is the position
// for a list.
Status iterate(Evaluation& ev, const Value& v, const Program* fn, const Program* inverse, Mark mark) {
  std::size_t count = v.kind == ValueKind::Array ? v.items.size() : v.kind == ValueKind::Object ? v.members.size() : 0;
  if (count == 0) return ev.render(inverse, ev.context());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = ev.step(mark); !r) return r;
    Data data;
    data.iteration = true;
    data.index = i;
    data.first = i == 0;
    data.last = i + 1 == count;
    const Value* item;
    if (v.kind == ValueKind::Array) {
      data.key.kind = ValueKind::Unsigned;
      data.key.unsigned_value = i;
      item = &v.items[i];
    } else {
      data.key.kind = ValueKind::String;
      data.key.text = v.members[i].key.text;
      item = &v.members[i].value;
    }
    if (auto r = ev.render(fn, *item, data); !r) return r;
  }
  return {};
}

Status each_helper(Evaluation& ev, const HelperCall& h, const Program* fn, const Program* inverse) {
  if (auto r = need_params(ev, h, 1); !r) return r;
  return iterate(ev, h.params[0].get(), fn, inverse, h.mark);
}

// The body as it stands; in a raw block "{{{{raw}}}}" that is its unparsed text.
Status raw_helper(Evaluation& ev, const HelperCall& h, const Program* fn, const Program*) {
  if (auto r = need_params(ev, h, 0); !r) return r;
  return ev.render(fn, ev.context());
}

// --- value helpers ---------------------------------------------------------------

TemplateResult<Operand> lookup_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_params(ev, h, 2); !r) return error::unexpected(std::move(r).error());
  const Value& container = h.params[0].get();
  const Value& key = h.params[1].get();
  const Value* found = nullptr;
  if (container.kind == ValueKind::Object) {
    std::string name = to_text(key);
    for (auto it = container.members.rbegin(); it != container.members.rend(); ++it) {
      if (it->key.text == name) {
        found = &it->value;
        break;
      }
    }
  } else if (container.kind == ValueKind::Array) {
    std::optional<std::size_t> index;
    if (key.kind == ValueKind::Unsigned) index = key.unsigned_value;
    else if (key.kind == ValueKind::Signed && key.signed_value >= 0) index = static_cast<std::size_t>(key.signed_value);
    else if (key.kind == ValueKind::Float && key.float_value >= 0 && std::floor(key.float_value) == key.float_value &&
             key.float_value < 1e15)
      index = static_cast<std::size_t>(key.float_value);
    else if (key.kind == ValueKind::String && !key.text.empty() && key.text.size() < 16 &&
             key.text.find_first_not_of("0123456789") == std::string::npos)
      index = std::stoull(key.text);
    if (index && *index < container.items.size()) found = &container.items[*index];
  }
  if (!found) return Operand{};
  // A member of a value the helper was handed by reference stays a reference.
  return h.params[0].is_ref() ? Operand::ref(*found) : Operand::own(*found);
}

TemplateResult<Operand> log_helper(Evaluation& ev, const HelperCall& h) {
  log::Level level = log::Level::Info;
  if (const Value* name = h.hash_value("level")) {
    std::string text = to_text(*name);
    if (text == "debug" || text == "trace") level = log::Level::Debug;
    else if (text == "info") level = log::Level::Info;
    else if (text == "warn") level = log::Level::Warn;
    else if (text == "error") level = log::Level::Error;
    else return error::unexpected(ev.error(std::string(kLogLevels), h.mark));
  }
  if (log::enabled(level)) {
    std::string message;
    for (std::size_t i = 0; i < h.params.size(); ++i) {
      if (i) message += ' ';
      message += to_text(h.params[i].get());
    }
    log::emit(level, kLogTarget, std::move(message));
  }
  return Operand{};
}

template <bool (*Test)(std::partial_ordering)>
TemplateResult<Operand> ordering_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_params(ev, h, 2); !r) return error::unexpected(std::move(r).error());
  auto c = compare(h.params[0].get(), h.params[1].get());
  return Operand::own(make_bool(c && Test(*c)));
}

bool greater(std::partial_ordering o) { return o > 0; }
bool greater_equal(std::partial_ordering o) { return o >= 0; }
bool less(std::partial_ordering o) { return o < 0; }
bool less_equal(std::partial_ordering o) { return o <= 0; }

TemplateResult<Operand> eq_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_params(ev, h, 2); !r) return error::unexpected(std::move(r).error());
  return Operand::own(make_bool(equal(h.params[0].get(), h.params[1].get())));
}

TemplateResult<Operand> ne_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_params(ev, h, 2); !r) return error::unexpected(std::move(r).error());
  return Operand::own(make_bool(!equal(h.params[0].get(), h.params[1].get())));
}

TemplateResult<Operand> and_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_at_least(ev, h, 2); !r) return error::unexpected(std::move(r).error());
  bool all = true;
  for (const auto& p : h.params) all = all && is_truthy(p.get());
  return Operand::own(make_bool(all));
}

TemplateResult<Operand> or_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_at_least(ev, h, 2); !r) return error::unexpected(std::move(r).error());
  bool any = false;
  for (const auto& p : h.params) any = any || is_truthy(p.get());
  return Operand::own(make_bool(any));
}

TemplateResult<Operand> not_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_params(ev, h, 1); !r) return error::unexpected(std::move(r).error());
  return Operand::own(make_bool(!is_truthy(h.params[0].get())));
}

// Elements of a list, members of an object, characters of a text; 0 else.
TemplateResult<Operand> len_helper(Evaluation& ev, const HelperCall& h) {
  if (auto r = need_params(ev, h, 1); !r) return error::unexpected(std::move(r).error());
  const Value& v = h.params[0].get();
  std::uint64_t n = 0;
  if (v.kind == ValueKind::Array) n = v.items.size();
  else if (v.kind == ValueKind::Object) n = v.members.size();
  else if (v.kind == ValueKind::String) {
    for (char c : v.text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  Value out;
  out.kind = ValueKind::Unsigned;
  out.unsigned_value = n;
  return Operand::own(std::move(out));
}

struct Named {
  std::string_view name;
  ValueHelper helper;
};
constexpr Named kValueHelpers[] = {
    {"lookup", lookup_helper},
    {"log", log_helper},
    {"eq", eq_helper},
    {"ne", ne_helper},
    {"gt", ordering_helper<greater>},
    {"gte", ordering_helper<greater_equal>},
    {"lt", ordering_helper<less>},
    {"lte", ordering_helper<less_equal>},
    {"and", and_helper},
    {"or", or_helper},
    {"not", not_helper},
    {"len", len_helper},
};

struct NamedBlock {
  std::string_view name;
  BlockHelper helper;
};
constexpr NamedBlock kBlockHelpers[] = {
    {"if", if_helper}, {"unless", unless_helper}, {"each", each_helper}, {"with", with_helper}, {"raw", raw_helper},
};

}  // namespace

ValueHelper find_value_helper(std::string_view name) {
  for (const auto& h : kValueHelpers) {
    if (h.name == name) return h.helper;
  }
  return nullptr;
}

BlockHelper find_block_helper(std::string_view name) {
  for (const auto& h : kBlockHelpers) {
    if (h.name == name) return h.helper;
  }
  return nullptr;
}

Evaluation::Status section(Evaluation& ev, const Value& v, const Program* fn, const Program* inverse, Mark mark) {
  if (v.kind == ValueKind::Bool && v.boolean) return ev.render(fn, ev.context());
  if (!is_truthy(v)) return ev.render(inverse, ev.context());
  if (v.kind == ValueKind::Array) return iterate(ev, v, fn, inverse, mark);
  return ev.render(fn, v);
}

bool is_empty(const Value& v) {
  switch (v.kind) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return !v.boolean;
    case ValueKind::String: return v.text.empty();
    case ValueKind::Array: return v.items.empty();
    default: return false;
  }
}

bool is_truthy(const Value& v, bool include_zero) {
  if (is_empty(v)) return false;
  if (include_zero) return true;
  switch (v.kind) {
    case ValueKind::Unsigned: return v.unsigned_value != 0;
    case ValueKind::Signed: return v.signed_value != 0;
    case ValueKind::Float: return v.float_value != 0.0 && !std::isnan(v.float_value);
    default: return true;
  }
}

std::string to_text(const Value& v) {
  switch (v.kind) {
    case ValueKind::Null: return {};
    case ValueKind::Bool: return v.boolean ? "true" : "false";
    case ValueKind::Unsigned: return std::to_string(v.unsigned_value);
    case ValueKind::Signed: return std::to_string(v.signed_value);
    case ValueKind::Float: return fmt::format("{}", v.float_value);
    case ValueKind::String: return v.text;
    case ValueKind::Array: {
      std::string out;
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        out += to_text(v.items[i]);
      }
      return out;
    }
    case ValueKind::Object: return "[object Object]";
  }
  return {};
}

}  // namespace brindle::utils::templating
