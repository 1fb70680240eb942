/*
 * Turns YAML text into value trees by pulling libyaml events one at a time and handing each to a
 * builder. The builder keeps a stack of open collections: a start event pushes a frame, an end
 * event pops it and attaches the finished node to its parent, or to the list of documents when no
 * parent is left. Finished anchored nodes are also stored by name so that aliases can copy them.
 * Each node carries its size, height and text bytes upwards, which lets an alias be checked
 * against the limits before anything is copied. The first error ends the whole read.
 */
#include "utils/formats/yaml_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include <yaml.h>

#include "utils/formats/yaml_scalar.hpp"

namespace brindle::utils {
namespace {

// Alias expansion may create this many nodes per parsed event, and never
// fewer than the floor in all: generous for real manifests, fatal to an
// exponential alias bomb long before memory runs out.
constexpr std::size_t kExpansionPerEvent = 100;
constexpr std::size_t kExpansionFloor = 10000;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr const char* kOutOfMemory = "out of memory";

// Owns the libyaml parser and frees it only if it was initialised. It cannot be copied, because
// two owners would free the same buffers.
class Parser {
 public:
  Parser() : ok_(yaml_parser_initialize(&raw_) != 0) {}
  ~Parser() {
    if (ok_) yaml_parser_delete(&raw_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &raw_; }

 private:
  yaml_parser_t raw_{};
  bool ok_;
};

// Owns the strings libyaml allocates for one event. The struct starts zeroed, which libyaml treats
// as no event, so deleting it is harmless even after a failed parse. Anything kept longer than the
// event has to be copied out.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&raw_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &raw_; }
  const yaml_event_t& operator*() const { return raw_; }

 private:
  yaml_event_t raw_{};
};

Mark mark_of(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

std::string_view text_of(const yaml_char_t* chars, std::size_t length) {
  return {reinterpret_cast<const char*>(chars), length};
}

// libyaml gives a null pointer for a missing tag; it becomes an empty view here.
std::string_view text_of(const yaml_char_t* chars) {
  return chars == nullptr ? std::string_view{} : std::string_view{reinterpret_cast<const char*>(chars)};
}

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// libyaml's decoding errors carry only a byte offset; count the position the
// way its scanner does (code points, "\r\n" as one break).
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark mark{1, 1};
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < end && text[i + 1] == '\n') ++i;
      ++mark.line;
      mark.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes of a UTF-8 sequence are passed over, so a multi-byte character moves
      // the column by one.
      ++mark.column;
    }
  }
  return mark;
}

// The text must be the same view the parser was given, or the byte offset of a decoding error
// would point elsewhere. A memory error gets no position.
ReadError syntax_error(const yaml_parser_t& parser, std::string_view text) {
  ReadError error;
  error.message = parser.problem != nullptr ? parser.problem : kOutOfMemory;
  if (parser.context != nullptr) {
    error.message += ' ';
    error.message += parser.context;
  }
  if (parser.error == YAML_READER_ERROR) {
    error.mark = mark_at_offset(text, parser.problem_offset);
  } else if (parser.error != YAML_MEMORY_ERROR) {
    error.mark = mark_of(parser.problem_mark);
  }
  return error;
}

error::Unexpected<ReadError> fail(std::string_view message, const yaml_mark_t& at) {
  return error::unexpected(ReadError{std::string(message), {}, mark_of(at)});
}

// Folds the event stream into trees, one open collection per frame.
class TreeBuilder {
 public:
  error::Expected<void, ReadError> handle(const yaml_event_t& event) {
    // Events that create no node count too; the total feeds the expansion limit in alias().
    ++events_;
    switch (event.type) {
      case YAML_SCALAR_EVENT: return scalar(event);
      case YAML_SEQUENCE_START_EVENT:
        return open(event, ValueKind::Array, event.data.sequence_start.tag, event.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(event, ValueKind::Object, event.data.mapping_start.tag, event.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: close(); return {};
      case YAML_ALIAS_EVENT: return alias(event);
      // Anchors name nodes within one document only.
      case YAML_DOCUMENT_END_EVENT:
        // The byte count starts again with each document, while the node and event counts run on
        // over the whole stream.
        anchors_.clear();
        expanded_bytes_ = 0;
        return {};
      default: return {};
    }
  }

  std::vector<Value> take_documents() { return std::move(documents_); }

 private:
  struct Frame {
    Value value;
    std::string anchor;
    // The collection itself counts as one node, and its height is the number of collection levels:
    // 1 for "[]", 2 for "[[a]]", while a scalar has height 0.
    std::size_t nodes = 1;
    std::size_t height = 1;
    std::size_t bytes = 0;
    bool awaiting_value = false;  // mappings: a key is in, its value is not
  };

  // What an alias copies, with the measures the limits need.
  struct Anchor {
    Value value;
    std::size_t nodes = 0;
    std::size_t height = 0;
    std::size_t bytes = 0;
    // False while the collection is still open, which is how alias() recognises a reference to an
    // enclosing node.
    bool complete = false;
  };

  error::Expected<void, ReadError> scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    Value v;
    v.mark = mark_of(event.start_mark);
    v.style = style_of(s.style);
    v.tag = text_of(s.tag);
    v.text = text_of(s.value, s.length);
    BRINDLE_TRY_VOID(resolve_yaml_scalar(v));
    const std::size_t bytes = v.text.size();
    // Stored before the value is moved into the tree. A scalar is complete at once, and a reused
    // name replaces the earlier anchor.
    if (s.anchor != nullptr) anchors_[std::string(text_of(s.anchor))] = Anchor{v, 1, 0, bytes, true};
    attach(std::move(v), 1, 0, bytes);
    return {};
  }

  error::Expected<void, ReadError> open(const yaml_event_t& event, ValueKind kind, const yaml_char_t* tag,
                                        const yaml_char_t* anchor) {
    // Checked before the push: 128 open collections are allowed and the next one fails.
    if (stack_.size() + 1 > kYamlMaxDepth) return fail(kYamlRecursionLimit, event.start_mark);
    Frame& frame = stack_.emplace_back();
    frame.value.kind = kind;
    frame.value.mark = mark_of(event.start_mark);
    frame.value.tag = text_of(tag);
    if (anchor != nullptr) {
      frame.anchor = text_of(anchor);
      // Defined from here on, so an alias inside is recursive.
      anchors_[frame.anchor] = Anchor{};
    }
    return {};
  }

  void close() {
    // The frame comes off the stack first so that attach() sees the parent on top.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (!frame.anchor.empty()) {
      // A later anchor of the same name inside this node has taken it over.
      Anchor& anchor = anchors_[frame.anchor];
      // In "&a [ &a x ]" the inner scalar is already complete under that name, so a later "*a"
      // still gives x.
      if (!anchor.complete) anchor = Anchor{frame.value, frame.nodes, frame.height, frame.bytes, true};
    }
    attach(std::move(frame.value), frame.nodes, frame.height, frame.bytes);
  }

  error::Expected<void, ReadError> alias(const yaml_event_t& event) {
    const auto found = anchors_.find(std::string(text_of(event.data.alias.anchor)));
    if (found == anchors_.end()) return fail(kYamlUnknownAnchor, event.start_mark);
    const Anchor& anchor = found->second;
    if (!anchor.complete) return fail(kYamlRecursiveAlias, event.start_mark);
    expanded_ += anchor.nodes;
    // Up to 100 events the floor of 10000 nodes applies; beyond that the allowance grows by 100
    // per event.
    if (expanded_ > std::max(kExpansionPerEvent * events_, kExpansionFloor)) {
      return fail(kYamlRepetitionLimit, event.start_mark);
    }
    // Few nodes can still copy a lot: one large scalar aliased many times.
    expanded_bytes_ += anchor.bytes;
    if (expanded_bytes_ > kYamlMaxExpandedBytes) return fail(kYamlRepetitionLimit, event.start_mark);
    // With 125 collections open a copy of height 3 just fits; with 126 it fails.
    if (stack_.size() + anchor.height > kYamlMaxDepth) return fail(kYamlRecursionLimit, event.start_mark);
    Value copy = anchor.value;
    copy.mark = mark_of(event.start_mark);
    // The copy counts at full size in its parent, so nested aliases add up: if a is [x, x] with 3
    // nodes, [*a, *a] has 7.
    attach(std::move(copy), anchor.nodes, anchor.height, anchor.bytes);
    return {};
  }

  // Puts a finished node in its place and adds its measures to the parent. In a mapping, nodes
  // alternate between key and value, and a key may itself be a collection.
  void attach(Value node, std::size_t nodes, std::size_t height, std::size_t bytes) {
    if (stack_.empty()) {
      documents_.push_back(std::move(node));
      return;
    }
    Frame& parent = stack_.back();
    parent.nodes += nodes;
    parent.bytes += bytes;
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.kind == ValueKind::Array) {
      parent.value.items.push_back(std::move(node));
    } else if (!parent.awaiting_value) {
      // The member is added with a Null value that the next node replaces.
      parent.value.members.push_back(Member{std::move(node), Value{}});
      parent.awaiting_value = true;
    } else {
      parent.value.members.back().value = std::move(node);
      parent.awaiting_value = false;
    }
  }

  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::vector<Value> documents_;
  std::size_t events_ = 0;
  std::size_t expanded_ = 0;
  std::size_t expanded_bytes_ = 0;  // scalar text copied by aliases, this document
};

}  // namespace

error::Expected<std::vector<Value>, ReadError> parse_yaml_stream(std::string_view text) {
  // The encoding is fixed to UTF-8 so that a UTF-16 byte order mark cannot
  // switch it; libyaml then counts a UTF-8 mark as a column, so it goes here.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  Parser parser;
  if (!parser.ok()) return error::unexpected(ReadError{kOutOfMemory, {}, {}});
  // libyaml reads straight from this memory, so the text has to stay alive until parsing ends.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

  TreeBuilder builder;
  for (;;) {
    Event event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) {
      return error::unexpected(syntax_error(*parser.get(), text));
    }
    if ((*event).type == YAML_STREAM_END_EVENT) break;
    // The builder copies what it needs, because the event is freed at the end of this round.
    BRINDLE_TRY_VOID(builder.handle(*event));
  }
  return builder.take_documents();
}

error::Expected<Value, ReadError> parse_yaml(std::string_view text) {
  // The whole stream is read before the documents are counted, so a syntax error in a second
  // document is reported ahead of the complaint about its number.
  BRINDLE_TRY(documents, parse_yaml_stream(text));
  if (documents.empty()) return error::unexpected(ReadError{std::string(kYamlNoDocument), {}, {}});
  if (documents.size() > 1) return error::unexpected(ReadError{std::string(kYamlManyDocuments), {}, {}});
  return std::move(documents.front());
}

}  // namespace brindle::utils
