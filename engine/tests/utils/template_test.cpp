// The template renderer: output and escaping, paths, helpers, partials,
// white space, errors with their positions, and its bounds.
#include "utils/template/template.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "utils/formats/json_reader.hpp"

namespace brindle::utils::templating {
namespace {

constexpr std::string_view kContext = R"({
  "name": "Ada", "amp": "a&b", "html": "<\"'=`>", "zero": 0, "one": 1, "neg": -2, "pi": 1.5,
  "yes": true, "no": false, "none": null, "empty": "", "pn": "p",
  "list": ["x", "y", "z"], "nolist": [], "obj": {"b": "2", "a": "1"},
  "nested": {"inner": {"deep": "d"}},
  "people": [{"n": "p1", "tags": ["t1"]}, {"n": "p2", "tags": []}]
})";

const Value& context() {
  static const Value v = *parse_json(kContext);
  return v;
}

TemplateResult<std::string> render(std::string_view text, Limits limits = {}) {
  return Renderer(limits).render(text, context());
}

struct Case {
  std::string text;
  std::string expected;
};

void expect_renders(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto out = render(c.text);
    ASSERT_TRUE(out) << c.text << "\n" << out.error().to_string();
    EXPECT_EQ(*out, c.expected) << c.text;
  }
}

void expect_fails(const std::vector<Case>& cases, Limits limits = {}) {
  for (const auto& c : cases) {
    auto out = render(c.text, limits);
    ASSERT_FALSE(out) << c.text << " rendered " << *out;
    EXPECT_EQ(out.error().to_string(), c.expected) << c.text;
  }
}

TEST(TemplateTest, OutputPathsAndLiterals) {
  expect_renders({
      {"plain text, no tags", "plain text, no tags"},
      {"{{name}}", "Ada"},
      {"{{amp}} {{{amp}}} {{&amp}} {{~{amp}~}}", "a&amp;b a&b a&ba&b"},
      {"{{html}}", "&lt;&quot;&#x27;&#x3D;&#x60;&gt;"},
      {"[{{Nope}}|{{nested.nope.x}}|{{name.x}}|{{../name}}]", "[|||]"},
      {"{{nested.inner.deep}} {{nested/inner/deep}} {{this.name}} {{./name}} {{[name]}}", "d d Ada Ada Ada"},
      {"{{list.1}} {{list.[2]}} {{list.9}}", "y z "},
      {"{{zero}} {{neg}} {{pi}} {{yes}} [{{none}}]", "0 -2 1.5 true []"},
      {R"({{"lit"}} {{'q'}} {{'it\'s'}} {{42}} {{-1}} {{2.50}} {{true}} [{{null}}{{undefined}}])",
       "lit q it&#x27;s 42 -1 2.5 true []"},
      {"{{@root.name}} [{{@index}}]", "Ada []"},
      {"{{list}} {{obj}}", "x,y,z [object Object]"},
      {"\\{{name}} {{name}}", "{{name}} Ada"},
      {"\\\\{{name}}", "\\Ada"},
      {"a{{! comment }}b{{!-- has }} inside --}}c", "abc"},
      {"}} and { stay", "}} and { stay"},
  });
}

TEST(TemplateTest, Helpers) {
  expect_renders({
      {"{{#if yes}}Y{{else}}N{{/if}}{{#if no}}Y{{else}}N{{/if}}{{#if Nope}}Y{{^}}N{{/if}}", "YNN"},
      {"{{#if zero}}Y{{else}}N{{/if}}{{#if zero includeZero=true}}Y{{/if}}{{#if nolist}}Y{{else}}N{{/if}}", "NYN"},
      {"{{#if obj}}Y{{/if}}{{#if empty}}Y{{else}}N{{/if}}", "YN"},
      {"{{#if no}}1{{else if zero}}2{{else if one}}3{{else}}4{{/if}}", "3"},
      {"{{#if no}}1{{else unless yes}}2{{else}}3{{/if}}", "3"},
      {"{{#unless no}}U{{else}}X{{/unless}}{{^if yes}}A{{else}}B{{/if}}", "UB"},
      {"{{#each list}}{{@index}}{{this}}{{#if @first}}F{{/if}}{{#if @last}}L{{/if}},{{/each}}", "0xF,1y,2zL,"},
      {"{{#each obj}}{{@key}}={{this}}@{{@index}};{{/each}}", "b=2@0;a=1@1;"},
      {"{{#each nolist}}x{{else}}none{{/each}}{{#each Nope}}x{{else}}none{{/each}}{{#each name}}x{{/each}}",
       "nonenone"},
      {"{{#each people}}{{n}}:{{#each tags}}{{this}}{{../n}}{{/each}};{{/each}}", "p1:t1p1;p2:;"},
      {"{{#with nested.inner}}{{deep}}{{../name}}{{/with}}{{#with Nope}}x{{else}}w{{/with}}", "dAdaw"},
      {R"({{lookup obj "a"}} {{lookup list 1}} {{lookup . "name"}} [{{lookup list "x"}}{{lookup none 1}}])",
       "1 y Ada []"},
      {"{{#with (lookup people 0)}}{{n}}{{/with}}{{#each (lookup people 0)}}{{@key}}{{/each}}", "p1ntags"},
      {"{{{{raw}}}}{{name}} {{#if}}{{{{/raw}}}}", "{{name}} {{#if}}"},
      {"{{#raw}}{{name}}{{/raw}}", "Ada"},
      {R"({{eq one 1}} {{eq name "Ada"}} {{ne one 2}} {{eq one 1.0}} {{eq none Nope}} {{eq "1" 1}})",
       "true true true true true false"},
      {R"({{gt 2 1}} {{gte 1 1}} {{lt "a" "b"}} {{lte 2 1}} {{gt name 1}} {{lt neg one}} {{gt -1 -3}})",
       "true true true false false true true"},
      {"{{and yes one}} {{and yes zero}} {{or no empty}} {{or no 1}} {{not none}} {{and yes one list}}",
       "true false false true true true"},
      {R"({{len list}} {{len obj}} {{len name}} {{len "é"}} {{len none}})", "3 2 3 1 0"},
      {"{{#if (eq (len list) 3)}}three{{/if}}{{#unless (gt zero 0)}}zero{{/unless}}", "threezero"},
      {"{{#yes}}T{{/yes}}{{#no}}F{{else}}f{{/no}}{{#list}}{{this}}{{/list}}{{#nested}}{{inner.deep}}{{/nested}}"
       "{{^empty}}E{{/empty}}",
       "TfxyzdE"},
  });
}

TEST(TemplateTest, LogHelperWritesItsParameters) {
  testing::LogCapture logs;
  auto out = render(R"({{log "hello" name level="warn"}}x{{log one}})");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "x");
  auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "brindle::utils::template");
  EXPECT_EQ(events[0].message, "hello Ada");
  EXPECT_EQ(events[1].level, log::Level::Info);
  EXPECT_EQ(events[1].message, "1");
}

TEST(TemplateTest, WhitespaceControlAndStandaloneLines) {
  expect_renders({
      {"a {{~name~}} b", "aAdab"},
      {"a\n  {{~#if yes~}}\n  x\n  {{~/if~}}\n b", "axb"},
      {"{{#if yes}}\nx\n{{/if}}\n", "x\n"},
      {"a\n  {{#if yes}}\n  x\n  {{/if}}\nb", "a\n  x\nb"},
      {"a\n\t{{#each list}}\n{{this}}\n\t{{/each}}\nb", "a\nx\ny\nz\nb"},
      {"  {{! c }}\nline", "line"},
      {"{{#if no}}\nx\n{{else}}\ny\n{{/if}}\n", "y\n"},
      {"{{#if no}}\nx\n  {{else if yes}}  \ny\n{{/if}}", "y\n"},
      {"a {{#if yes}}x{{/if}} b", "a x b"},
      {"{{#if yes}}x{{/if}}\n", "x\n"},
      {"{{name}}\n{{name}}", "Ada\nAda"},
      {"\r\n{{#if yes}}\r\nx\r\n{{/if}}\r\n", "\r\nx\r\n"},
      {"{{! a }}{{! b }}\nz", "\nz"},
      {"{{#*inline \"p\"}}\nl1\nl2\n{{/inline}}\nbegin\n  {{> p}}\nend", "begin\n  l1\n  l2\nend"},
  });
}

TEST(TemplateTest, InlinePartials) {
  expect_renders({
      {R"({{#*inline "greet"}}Hi {{name}}{{/inline}}{{> greet}}, {{> "greet"}})", "Hi Ada, Hi Ada"},
      {R"({{> later}}{{#*inline "later"}}hoisted{{/inline}})", "hoisted"},
      {R"({{#*inline "p"}}{{deep}}{{/inline}}{{> p nested.inner}})", "d"},
      {R"({{#*inline "p"}}{{name}}-{{extra}}{{/inline}}{{> p extra="e"}} {{> p name="Bo"}})", "Ada-e Bo-"},
      {R"({{#*inline "p"}}{{n}}{{/inline}}{{#each people}}{{> p}}{{/each}})", "p1p2"},
      {R"({{#*inline "p"}}dyn{{/inline}}{{> (lookup . "pn")}})", "dyn"},
      {R"({{#*inline "p"}}outer{{/inline}}{{#if yes}}{{#*inline "p"}}inner{{/inline}}{{> p}}{{/if}}{{> p}})",
       "innerouter"},
  });
}

TEST(TemplateTest, ErrorsCarryTheirPosition) {
  expect_fails({
      {"{{name", "unclosed tag at line 1 column 1"},
      {"x {{#if yes}}\n {{name}", "unclosed tag at line 2 column 2"},
      {"{{name \"}}", "unclosed tag at line 1 column 1"},
      {"ab\n {{#if yes}}x", "unclosed block `{{#if}}` at line 2 column 2"},
      {"{{#if yes}}x{{/each}}",
       "unmatched block: `{{/each}}` does not close `{{#if}}` from line 1 column 1 at line 1 column 13"},
      {"{{/if}}", "unmatched block: `{{/if}}` closes nothing at line 1 column 1"},
      {"{{else}}", "unmatched block: `{{else}}` outside a block at line 1 column 1"},
      {"{{#if yes}}a{{else}}b{{else}}c{{/if}}", "unmatched block: a second `{{else}}` in one block at line 1 column 22"},
      {"x {{nope 1}}", "unknown helper `nope` at line 1 column 3"},
      {"{{#nope 1}}{{/nope}}", "unknown helper `nope` at line 1 column 1"},
      {"{{eq (nope) 1}}", "unknown helper `nope` at line 1 column 6"},
      {"{{> missing}}", "unknown partial `missing` at line 1 column 1"},
      {"{{> (lookup . \"name\")}}", "unknown partial (name computed by a subexpression) at line 1 column 1"},
      {R"({{#if yes}}{{#*inline "q"}}in{{/inline}}{{/if}}{{> q}})", "unknown partial `q` at line 1 column 48"},
      {"{{#each list}}{{/each}}{{eq 1}}", "`eq` needs exactly 2 parameters at line 1 column 24"},
      {"{{#if}}{{/if}}", "`if` needs exactly 1 parameter at line 1 column 1"},
      {"{{and 1}}", "`and` needs at least 2 parameters at line 1 column 1"},
      {"{{each list}}", "`each` needs a block: `{{#each ...}}` at line 1 column 1"},
      {"{{#eq 1 1}}{{/eq}}", "`eq` cannot open a block at line 1 column 1"},
      {"{{! unclosed", "unclosed comment at line 1 column 1"},
      {"{{{{raw}}}} x", "unclosed raw block `{{{{raw}}}}` at line 1 column 1"},
      {"{{foo.this}}", "invalid path at line 1 column 7"},
      {R"({{log "x" level="loud"}})", "`log` level must be one of debug, info, warn, error at line 1 column 1"},
      {"{{a b=1 c}}", "a parameter cannot follow a hash argument at line 1 column 9"},
      {"{{(a)}}", "expected a name at line 1 column 3"},
      {"{{name (eq 1 1}}", "unclosed subexpression at line 1 column 8"},
      {"{{}}", "empty tag at line 1 column 1"},
      {"{{#>p}}{{/p}}", "partial blocks `{{#>` are not supported at line 1 column 1"},
      {"{{* deco}}", "only the `{{#*inline}}` decorator is supported at line 1 column 1"},
      {"{{#*inline p}}{{/inline}}", "`{{#*inline}}` needs the partial's name as a quoted text at line 1 column 1"},
      {"{{a;b}}", "unexpected character `;` in tag at line 1 column 4"},
  });
}

// Values of the context never reach a failure text: they may be secrets.
TEST(TemplateTest, ErrorsNeverQuoteContextValues) {
  for (std::string text : {R"({{log "x" level=name}})", R"({{> (lookup . "name")}})"}) {
    auto out = render(text);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().to_string().find("Ada"), std::string::npos) << out.error().to_string();
  }
}

TEST(TemplateTest, BoundsStopHostileTemplates) {
  std::string nested_blocks;
  for (int i = 0; i < 65; ++i) nested_blocks += "{{#if yes}}";
  std::string nested_exprs = "{{not ";
  for (int i = 0; i < 65; ++i) nested_exprs += "(not ";
  nested_exprs += "yes" + std::string(65, ')') + "}}";
  // Each partial calls the one before twice: 2^22 calls without recursion.
  std::string doubling = R"({{#*inline "p0"}}x{{/inline}})";
  for (int i = 1; i <= 22; ++i) doubling += fmt::format(R"({{{{#*inline "p{0}"}}}}{{{{> p{1}}}}}{{{{> p{1}}}}}{{{{/inline}}}})", i, i - 1);
  std::string wide = R"({{#*inline "p0"}})" + std::string(1000, 'x') + "{{/inline}}";
  for (int i = 1; i <= 16; ++i) wide += fmt::format(R"({{{{#*inline "p{0}"}}}}{{{{> p{1}}}}}{{{{> p{1}}}}}{{{{/inline}}}})", i, i - 1);
  const Case cases[] = {
      {R"({{#*inline "a"}}{{> a}}{{/inline}}{{> a}})", "partials nested deeper than 32"},
      {nested_blocks, "blocks nested deeper than 64"},
      {nested_exprs, "expressions nested deeper than 64"},
      {doubling + "{{> p22}}", "rendering needs more than 1000000 steps"},
      {wide + "{{> p16}}", fmt::format("rendered text longer than {} bytes", 16u << 20)},
  };
  for (const auto& c : cases) {
    auto out = render(c.text);
    ASSERT_FALSE(out) << c.expected;
    EXPECT_EQ(out.error().reason, c.expected);
    EXPECT_TRUE(out.error().mark.known());
  }
}

TEST(TemplateTest, DepthBoundCoversPartialsInsideBlocks) {
  Limits limits;
  limits.max_depth = 8;
  auto out = Renderer(limits).render(R"({{#*inline "a"}}{{#if yes}}{{> a}}{{/if}}{{/inline}}{{> a}})", context());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().reason, "blocks nested deeper than 8 while rendering");
}

}  // namespace
}  // namespace brindle::utils::templating
