#pragma once
// The template syntax and its compiled tree. Internal to the renderer.
//
// Grammar (`~` may follow any opening braces and precede any closing ones;
// it strips all white space from the text on that side):
//
//   template  := ( text | tag )*
//   text      := anything up to the next "{{"; "\{{" is a literal "{{"
//   tag       := "{{" call "}}"                        escaped output
//              | "{{{" call "}}}" | "{{&" call "}}"     raw output
//              | "{{!" any "}}" | "{{!--" any "--}}"   comment
//              | "{{#" call "}}" template else? "{{/" name "}}"     block
//              | "{{^" call "}}" template else? "{{/" name "}}"     inverted block
//              | "{{#*inline" string "}}" template "{{/inline}}"   inline partial
//              | "{{>" partial param? hash* "}}"                    partial call
//              | "{{{{" call "}}}}" any "{{{{/" id "}}}}"           raw block, body unparsed
//   else      := ( "{{else}}" | "{{^}}" ) template
//              | "{{else" call "}}" template else?     chained: the inverse is one more block
//   call      := head param* hash*
//   head      := literal | path
//   param     := literal | path | "(" call ")"
//   hash      := id "=" param
//   partial   := path | string | number | "(" call ")"
//   path      := "@" id ( sep segment )*
//              | ( ".." sep )* ( "this" | "." | segment ) ( sep segment )*  |  ".."
//   sep       := "." | "/"
//   segment   := id | "[" anything but "]" "]"
//   literal   := string | number | "true" | "false" | "null" | "undefined"
//   string    := '"' ... '"' | "'" ... "'"     (a backslash escapes the quote)
//   number    := "-"? digit+ ( "." digit+ )?
//   id        := one or more characters other than white space and
//                ! " # % & ' ( ) * + , . / ; < = > @ [ \ ] ^ ` { | } ~
//
// A block, else, close, comment, partial or inline tag alone on its line
// (only blanks around it) takes the whole line with it; a standalone
// partial's indentation is put in front of every line it renders.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/template/template.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils::templating {

// --- tokens ------------------------------------------------------------------

struct ExprToken {
  enum class Kind { Id, String, Number, True, False, Null, Undefined, Sep, At, Open, Close, Equals, Segment };
  Kind kind;
  std::string text;  // Segment: without the brackets
  Mark mark;
};

enum class TagKind { Escaped, Raw, Comment, Open, InvertedOpen, InlineOpen, Else, Close, Partial, RawBlock };

struct Token {
  bool is_text = false;
  Mark mark;

  // Text: its value after stripping, and as written for the standalone test.
  std::string value;
  std::string original;
  bool left_stripped = false;   // its end was cut by the tag after it
  bool right_stripped = false;  // its start was cut by the tag before it

  // Tag.
  TagKind kind = TagKind::Escaped;
  bool strip_open = false;   // "{{~"
  bool strip_close = false;  // "~}}"
  std::vector<ExprToken> expr;
  std::string raw_body;  // RawBlock: the unparsed text between its tags
  std::string indent;    // standalone Partial: the blanks it stood behind
};

// The tags and texts of a template, in order.
TemplateResult<std::vector<Token>> tokenize(std::string_view text);
// `~` stripping and standalone lines, on the texts between the tags.
void apply_whitespace_control(std::vector<Token>& tokens);

// --- tree --------------------------------------------------------------------

struct Call;

struct PathExpr {
  std::string original;  // as written: messages and block-close matching
  bool data = false;     // "@name"
  unsigned parents = 0;  // leading "../"
  bool scoped = false;   // "this", "." or "./": never a helper name
  std::vector<std::string> parts;

  bool simple() const { return !data && parents == 0 && !scoped && parts.size() == 1; }
};

struct Expr {
  std::variant<Value, PathExpr, std::unique_ptr<Call>> node;  // literal, path, subexpression
  Mark mark;
};

struct HashArg {
  std::string key;
  Expr value;
};

struct Call {
  Expr head;
  std::vector<Expr> params;
  std::vector<HashArg> hash;
  Mark mark;

  // The helper this call names, if its head is a bare name.
  std::optional<std::string_view> name() const {
    const auto* p = std::get_if<PathExpr>(&head.node);
    if (p && p->simple()) return std::string_view(p->parts[0]);
    return std::nullopt;
  }
  // The head as written.
  std::string head_text() const;
};

struct Block;
struct Program;

struct Text {
  std::string value;
  Mark mark;
};

struct Output {
  Call call;
  bool escape = true;
};

struct PartialCall {
  Expr name;
  std::optional<Expr> context;
  std::vector<HashArg> hash;
  std::string indent;
  Mark mark;
};

using Node = std::variant<Text, Output, std::unique_ptr<Block>, PartialCall>;

struct InlinePartial {
  std::string name;
  std::unique_ptr<Program> program;
};

struct Program {
  std::vector<Node> body;
  // Inline partials defined directly in this program; visible to all of it
  // (also before their definition) and to whatever it calls.
  std::vector<InlinePartial> inlines;
};

struct Block {
  Call call;
  bool inverted = false;  // "{{^x}}": program and inverse trade places
  Program program;
  std::unique_ptr<Program> inverse;
  Mark mark;
};

struct Template {
  Program root;
};

TemplateResult<Template> compile(std::string_view text, const Limits& limits);

}  // namespace brindle::utils::templating
