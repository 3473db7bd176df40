/*
 * Checks the rule-driven highlighter from the bottom up. First come the helpers: `push_span`,
 * which keeps the spans in order and without holes, and the scanners that measure numbers, strings
 * and character literals. Then the rule tables are checked for word counts and for lookup through
 * the word index. The remaining tests run whole snippets per language through `highlight_text`,
 * where scanners, word classes and the order of the rules act together; a change to a shared
 * scanner can therefore show up in several languages at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "views/detail/code_rules.hpp"
#include "views/detail/code_scan.hpp"
#include "views/highlight/token_text.hpp"

namespace talvenor::views {
namespace {

using detail::CodeSpan;
using detail::CodeSpans;

// The expected form writes each token as its kind and quoted text, and plain text without a kind.
// A mismatch does not stop the table.
void expect_cases(std::string_view lang, std::initializer_list<HighlightCase> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(highlight_text(lang, c.code), c.tokens) << lang << ": " << c.code;
}

TEST(CodeSpans, PushFillsGapsClipsAndMerges) {
  CodeSpans spans;
  detail::push_span(spans, TokenKind::Keyword, 2, 4);
  detail::push_span(spans, TokenKind::Keyword, 4, 6);  // touching, same kind: one span
  detail::push_span(spans, TokenKind::String, 5, 8);   // overlap cut off
  detail::push_span(spans, TokenKind::String, 3, 7);   // nothing left behind the last end
  detail::push_span(spans, TokenKind::Plain, 9, 9);    // empty
  detail::push_span(spans, TokenKind::Plain, 9, 10);   // its gap is plain too: one plain span
  // Each span starts where the one before it ends, so the four cover 0 to 10 without a hole or an
  // overlap.
  const CodeSpans expected = {{0, 2, TokenKind::Plain},
                              {2, 6, TokenKind::Keyword},
                              {6, 8, TokenKind::String},
                              {8, 10, TokenKind::Plain}};
  EXPECT_EQ(spans, expected);
}

// The scanners get a text, a start and a limit. Strings shorter than the input mark where a scan
// must stop, and an empty one means that nothing was recognised.
TEST(CodeScan, NumbersStringsAndCharacters) {
  const std::string_view numbers[][2] = {
      {"1_000u32", "1_000u32"},
      {"0xFFi64", "0xFFi64"},
      {"1.5e-3", "1.5e-3"},
      {"2E+5", "2E+5"},
      {"1..2", "1"},
      {"0x1e-3", "0x1e"},
      {"-1", ""},
      {"1-2", "1"},
      {"3.x", "3"},
      {".5e", ".5e"},
  };
  // Starting at 0, the result equals the length of the number. In "1..2" and "3.x" the dot has no
  // digit behind it and is left out. In "0x1e-3" the "e" is a hex digit, not an exponent, so the
  // scan stops at 4, before the minus. A leading sign is never part of the number.
  for (const auto& [text, number] : numbers) {
    EXPECT_EQ(detail::scan_number(text, 0, text.size()), number.size()) << text;
  }
  // The text holds a string at 0 to 6 with an escaped quote at 3, and an unclosed one from 7 with
  // a backslash at 9 and a line break at 10. The result is an end position, not a length. The
  // first flag lets a string cross line breaks, the second makes a backslash escape the next
  // character.
  const std::string_view quoted = "\"a\\\"b\" \"c\\\nd";
  EXPECT_EQ(detail::scan_quoted(quoted, 0, quoted.size(), '"', false, true), 6u);
  EXPECT_EQ(detail::scan_quoted(quoted, 7, quoted.size(), '"', false, true), 10u);  // before \n
  EXPECT_EQ(detail::scan_quoted(quoted, 7, quoted.size(), '"', true, true), quoted.size());
  // Without escapes the quote at 3 closes the string, so the end is 4 instead of 6.
  EXPECT_EQ(detail::scan_quoted(quoted, 0, quoted.size(), '"', false, false), 4u);
  const std::string_view chars[][2] = {
      {"'a'", "'a'"},
      {"'\xc3\xa9'x", "'\xc3\xa9'"},
      {"'\\n'", "'\\n'"},
      {"'\\''", "'\\''"},
      {"'\\u{1F600}'", "'\\u{1F600}'"},
      {"'ab'", ""},
      {"''", ""},
      {"'\n'", ""},
      {"'\\\n'", ""},
      {"'\\xxxxxxxxxxxxxx'", ""},
      {"'a", ""},
  };
  // One character counts, not one byte: the two-byte letter gives a literal of 4 bytes. A result
  // of 0 leaves the quote to other rules, which is how Rust's 'static can become a lifetime.
  // Overlong escapes and line breaks also give 0.
  for (const auto& [text, literal] : chars) {
    EXPECT_EQ(detail::scan_char_literal(text, 0, text.size()), literal.size()) << text;
  }
}

// The word lists hold exactly as many words as the tables are specified with.
TEST(CodeRules, WordListCounts) {
  // The rows below are filled in by position, and the seven counts share one type, so swapping two
  // fields would still compile and only fail, or mislead, at run time.
  struct Counts {
    CodeLanguage language;
    std::size_t keywords, types, literals, builtins, function_after, type_after, prefixes;
  };
  const Counts counts[] = {
      {CodeLanguage::Rust, 38, 17, 6, 0, 1, 5, 2},
      {CodeLanguage::TypeScript, 55, 9, 6, 0, 1, 6, 0},
      {CodeLanguage::JavaScript, 41, 0, 6, 0, 1, 2, 0},
      {CodeLanguage::Python, 35, 12, 3, 8, 1, 1, 8},
      {CodeLanguage::Go, 25, 21, 4, 9, 1, 1, 0},
      {CodeLanguage::Java, 44, 8, 3, 0, 0, 6, 0},
      {CodeLanguage::Kotlin, 54, 0, 3, 0, 1, 4, 0},
      {CodeLanguage::Swift, 58, 0, 3, 0, 1, 7, 0},
      {CodeLanguage::C, 25, 21, 3, 0, 0, 3, 0},
      {CodeLanguage::Cpp, 64, 21, 4, 0, 0, 5, 0},
      {CodeLanguage::CSharp, 69, 16, 3, 0, 0, 6, 0},
      {CodeLanguage::Php, 53, 9, 3, 0, 2, 6, 0},
      {CodeLanguage::Ruby, 40, 0, 3, 6, 1, 2, 0},
      {CodeLanguage::Sql, 89, 32, 3, 0, 0, 0, 0},
      {CodeLanguage::Shell, 24, 0, 2, 15, 1, 0, 0},
      {CodeLanguage::Toml, 0, 0, 4, 0, 0, 0, 0},
      {CodeLanguage::None, 40, 0, 8, 0, 0, 0, 0},
  };
  for (const Counts& c : counts) {
    const detail::LanguageRules* rules = detail::code_rules_for(c.language);
    // ASSERT leaves the test here, since the lines below dereference `rules`.
    ASSERT_NE(rules, nullptr);
    const std::string_view name =
        c.language == CodeLanguage::None ? "none" : code_language_label(c.language);
    EXPECT_EQ(rules->keywords.size(), c.keywords) << name;
    EXPECT_EQ(rules->types.size(), c.types) << name;
    EXPECT_EQ(rules->literals.size(), c.literals) << name;
    EXPECT_EQ(rules->builtins.size(), c.builtins) << name;
    EXPECT_EQ(rules->function_after.size(), c.function_after) << name;
    EXPECT_EQ(rules->type_after.size(), c.type_after) << name;
    EXPECT_EQ(rules->string_prefixes.size(), c.prefixes) << name;
    // Every listed word is found through the index with its class.
    const std::pair<detail::WordList, std::uint8_t> lists[] = {
        {rules->keywords, detail::kKeywordWord},
        {rules->types, detail::kTypeWord},
        {rules->literals, detail::kLiteralWord},
        {rules->builtins, detail::kBuiltinWord},
        {rules->function_after, detail::kFunctionAfterWord},
        {rules->type_after, detail::kTypeAfterWord},
    };
    // The classes are bits, and a word may carry several, so each list tests only its own bit.
    for (const auto& [list, cls] : lists) {
      for (std::string_view word : list) {
        EXPECT_TRUE(detail::word_classes(*rules, word) & cls) << name << ": " << word;
      }
    }
  }
  // These languages have no rule table. Callers of `code_rules_for` must be ready for null.
  for (CodeLanguage special :
       {CodeLanguage::Json, CodeLanguage::Yaml, CodeLanguage::Html, CodeLanguage::Xml,
        CodeLanguage::Css, CodeLanguage::Diff, CodeLanguage::Dockerfile}) {
    EXPECT_EQ(detail::code_rules_for(special), nullptr);
  }
}

// Several cases turn on what follows a character. "'a'" is a literal, but "'static" has no closing
// quote and becomes meta. "println!" is a macro call, while the "!" in "x!= y" belongs to the
// operator. "r#x" has no quote and is no raw string. A dot behind a name is not part of a number:
// "x.5" gives a plain "x." and the number 5, but ".5" alone is a number.
TEST(CodeRules, Rust) {
  // Names go by shape when no list decides: "MAX_SIZE" is coloured as a constant, "Foo" and the
  // single capital "X" as types. "Some" is a listed literal, which wins over the call that "("
  // would make it. After "fn" the next name is a function even across "(", so "x" is one and "y"
  // is not. Block comments nest, and an attribute ends at its matching bracket, ignoring the "]"
  // inside a string.
  expect_cases(
      "rust",
      {
          {"fn main", R"-(keyword"fn" " " function"main")-"},
          {"a + b", R"-("a + b")-"},
          {"'a' '\\n'", R"-(string"'a'" " " string"'\\n'")-"},
          {"'static 'outer: loop", R"-(meta"'static" " " meta"'outer" ": " keyword"loop")-"},
          {"/* a /* b */ c */x", R"-(comment"/* a /* b */ c */" "x")-"},
          {"r#\"a \"q\" b\"# r\"x\"", R"-(string"r#\"a \"q\" b\"#" " " string"r\"x\"")-"},
          {"r#x", R"-("r#x")-"},
          {"b'a' b\"x\"", R"-(string"b'a'" " " string"b\"x\"")-"},
          {"println!(\"hi\"); vec![1]",
           R"-(function"println!" "(" string"\"hi\"" "); " function"vec!" "[" number"1" "]")-"},
          {"x!= y", R"-("x!= y")-"},
          {"MAX_SIZE Foo X", R"-(number"MAX_SIZE" " " type"Foo" " " type"X")-"},
          {"fn (x) y", R"-(keyword"fn" " (" function"x" ") y")-"},
          {"struct Foo; impl Foo",
           R"-(keyword"struct" " " type"Foo" "; " keyword"impl" " " type"Foo")-"},
          {"Some(x) u8 self", R"-(number"Some" "(x) " type"u8" " " keyword"self")-"},
          {"#[derive(Debug, \"x]\")] #![a[b]]",
           R"-(meta"#[derive(Debug, \"x]\")]" " " meta"#![a[b]]")-"},
          {"\"ab\ncd", R"-(string"\"ab\ncd")-"},
          {"1..2 x.5 .5", R"-(number"1" ".." number"2" " x." number"5" " " number".5")-"},
          {"f (1)", R"-(function"f" " (" number"1" ")")-"},
          {"// a\nb", R"-(comment"// a" "\nb")-"},
      });
}

TEST(CodeRules, CFamilyAndJvm) {
  // A directive takes the whole line, but only when nothing except blanks stands before "#".
  // "'ab'" is no character literal and stays plain. After "struct" even the lower-case "s" is a
  // type.
  expect_cases("c",
               {
                   {"#include <stdio.h>\n  #define X\nint main",
                    R"-(meta"#include <stdio.h>" "\n  " meta"#define X" "\n" type"int" " main")-"},
                   {"x; #y", R"-("x; #y")-"},
                   {"'\\'' 'ab'", R"-(string"'\\''" " 'ab'")-"},
                   {"struct s NULL", R"-(keyword"struct" " " type"s" " " number"NULL")-"},
               });
  // In a verbatim string a doubled quote stands for one quote and does not end it.
  expect_cases("cs", {
                         {"@\"a\"\"b\" x", R"-(string"@\"a\"\"b\"" " x")-"},
                         {"string Name", R"-(type"string" " " type"Name")-"},
                         {"\"\"\"raw\"\"\"", R"-(string"\"\"\"raw\"\"\"")-"},
                     });
  // A dotted annotation is one token that stops before its arguments.
  expect_cases(
      "java",
      {
          {"@Override class Foo extends Bar",
           R"-(meta"@Override" " " keyword"class" " " type"Foo" " " keyword"extends" " " type"Bar")-"},
          {"@a.b.c(x)", R"-(meta"@a.b.c" "(x)")-"},
      });
  expect_cases("kotlin", {
                             {"fun main /* a /* b */ */",
                              R"-(keyword"fun" " " function"main" " " comment"/* a /* b */ */")-"},
                         });
  // Single quotes make no literal in Swift, and a directive colours only its word, not the line as
  // in C.
  expect_cases("swift", {
                            {"'a' #if os", R"-("'a' " meta"#if" " os")-"},
                        });
  // Backtick strings cross line breaks, and "len" is a function as a listed builtin, without a "("
  // behind it.
  expect_cases("go", {
                         {"'ab'", R"-("'ab'")-"},
                         {"'\\x41'", R"-(string"'\\x41'")-"},
                         {"func main() {}", R"-(keyword"func" " " function"main" "() {}")-"},
                         {"type T struct", R"-(keyword"type" " " type"T" " " keyword"struct")-"},
                         {"`a\nb` len", R"-(string"`a\nb`" " " function"len")-"},
                     });
}

TEST(CodeRules, ScriptingLanguages) {
  // A plain string ends at the line break, a triple-quoted one goes on past it and past single
  // quotes inside. Prefixes match in mixed case, as "Rb" shows. "#" opens a comment even directly
  // behind a name, unlike in shell.
  expect_cases(
      "python",
      {
          {"\"abc\nxyz", R"-(string"\"abc" "\nxyz")-"},
          {"f'x' rb\"y\" Rb'z'", R"-(string"f'x'" " " string"rb\"y\"" " " string"Rb'z'")-"},
          {"'''a\n'b'''", R"-(string"'''a\n'b'''")-"},
          {"def f(self):", R"-(keyword"def" " " function"f" "(" keyword"self" "):")-"},
          {"print(len(x))", R"-(function"print" "(" function"len" "(x))")-"},
          {"a#b", R"-("a" comment"#b")-"},
          {"@dataclass", R"-(meta"@dataclass")-"},
      });
  // A template string stays one token; the code within "${b}" is not highlighted separately.
  expect_cases("ts", {
                         {"let x: number = `a ${b}`",
                          R"-(keyword"let" " x: " type"number" " = " string"`a ${b}`")-"},
                         {"interface X", R"-(keyword"interface" " " type"X")-"},
                     });
  // The first string stops at the line break, so the closing quote opens another that runs to the
  // end.
  expect_cases("js", {
                         {"const x = null", R"-(keyword"const" " x = " number"null")-"},
                         {"'a\nb'", R"-(string"'a" "\nb" string"'")-"},
                     });
  // The "::" in "a::B" must not be taken for the start of a symbol like ":sym".
  expect_cases("ruby", {
                           {":sym a::B", R"-(variable":sym" " a::" type"B")-"},
                           {"@name @@count $stdout",
                            R"-(variable"@name" " " variable"@@count" " " variable"$stdout")-"},
                           {"def initialize\nputs x",
                            R"-(keyword"def" " " function"initialize" "\n" function"puts" " x")-"},
                       });
  // Keywords match in any case, and the token keeps the spelling of the source.
  expect_cases(
      "php",
      {
          {"Function foo() $x NULL MAX",
           R"-(keyword"Function" " " function"foo" "() " variable"$x" " " number"NULL" " " number"MAX")-"},
          {"# c\n// d", R"-(comment"# c" "\n" comment"// d")-"},
      });
}

TEST(CodeRules, ShellSqlTomlAndNone) {
  // "-la" is an option because a blank comes before it; the dash in "x-y" is not. "--color=auto"
  // ends the option at "=". "#" likewise needs a blank before it. Double-quoted strings may cross
  // lines.
  expect_cases("sh",
               {
                   {"ls -la", R"-("ls " attribute"-la")-"},
                   {"ls --color=auto", R"-("ls " attribute"--color" "=auto")-"},
                   {"a#b", R"-("a#b")-"},
                   {"a #b", R"-("a " comment"#b")-"},
                   {"$? $1 ${PATH} $HOME",
                    R"-(variable"$?" " " variable"$1" " " variable"${PATH}" " " variable"$HOME")-"},
                   {"echo \"a\nb\" x-y", R"-(function"echo" " " string"\"a\nb\"" " x-y")-"},
                   {"function f", R"-(keyword"function" " " function"f")-"},
               });
  // "count" is a function because of its "(", but "VARCHAR" is a listed type and stays one in
  // front of "(".
  expect_cases(
      "sql",
      {
          {"SELECT id FROM t", R"-(keyword"SELECT" " id " keyword"FROM" " t")-"},
          {"select count(*) -- c", R"-(keyword"select" " " function"count" "(*) " comment"-- c")-"},
          {"VARCHAR(10) :name $1 NULL",
           R"-(type"VARCHAR" "(" number"10" ") " variable":name" " " variable"$1" " " number"NULL")-"},
      });
  // A key is a property only before a single "=", so "g == 3" has none. Dotted and quoted parts
  // form one key, and ";" opens a comment as "#" does.
  expect_cases("toml",
               {
                   {"[section]\n[[arr]]", R"-(type"[section]" "\n" type"[[arr]]")-"},
                   {"a.b-c = 1", R"-(property"a.b-c" " = " number"1")-"},
                   {"g == 3", R"-("g == " number"3")-"},
                   {"name = \"x\" # c\n; d",
                    R"-(property"name" " = " string"\"x\"" " " comment"# c" "\n" comment"; d")-"},
                   {"x = true\n  y = inf",
                    R"-(property"x" " = " number"true" "\n  " property"y" " = " number"inf")-"},
                   {"\"a b\".c = 1", R"-(property"\"a b\".c" " = " number"1")-"},
               });
  // An unknown tag falls back to the None rules, which mix words and comment marks of several
  // languages. "#" needs a blank before it there, so "a#b" stays plain.
  expect_cases("foo", {
                          {"fn foo()", R"-(keyword"fn" " " function"foo" "()")-"},
                          {"a#b # c", R"-("a#b " comment"# c")-"},
                          {"x // c\n/* d */", R"-("x " comment"// c" "\n" comment"/* d */")-"},
                          {"True None", R"-(number"True" " " number"None")-"},
                      });
}

}  // namespace
}  // namespace talvenor::views
