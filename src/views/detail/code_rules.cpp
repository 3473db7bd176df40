/*
 * Holds the word lists and lexical switches that scan_with_rules works from, one table per
 * language, and hands out the table for a language through code_rules_for. Each language namespace
 * keeps its word lists and an index built from them at compile time; the matching LanguageRules
 * constant joins both with comment markers and flags. The lists reach make_word_index by position:
 * keywords, types, literals, builtins, function_after, type_after, with an empty WordList()
 * holding the place of a missing one. Its last argument has to agree with case_insensitive in the
 * same language's rules. All of it is constant data, so there is nothing to set up before use.
 */
#include "views/detail/code_rules.hpp"

// The word lists in the order the tables hold them.

namespace talvenor::views::detail {

namespace {

// Comment markers are arrays because a language can have more than one. Languages share them, so a
// change to this one reaches all the tables that name it, from Rust to C#.
constexpr std::string_view kSlashComment[] = {"//"};
constexpr std::string_view kHashComment[] = {"#"};
constexpr std::string_view kDashComment[] = {"--"};
// Used by PHP, which has both forms, and by the fallback table for CodeLanguage::None.
constexpr std::string_view kSlashHashComments[] = {"//", "#"};
// Used by the TOML table. TOML itself knows only '#'; the semicolon is the comment sign of INI
// files.
constexpr std::string_view kHashSemicolonComments[] = {"#", ";"};

namespace rust {
// "self" and "Self" are separate entries because the index is built as case-sensitive. A list
// knows words but no context, so "union" is here although Rust reserves it only where a union is
// declared.
constexpr std::string_view keywords[] = {
    "as",     "async",  "await",  "break",  "const",  "continue", "crate", "dyn",
    "else",   "enum",   "extern", "fn",     "for",    "if",       "impl",  "in",
    "let",    "loop",   "match",  "mod",    "move",   "mut",      "pub",   "ref",
    "return", "self",   "Self",   "static", "struct", "super",    "trait", "type",
    "union",  "unsafe", "use",    "where",  "while",  "yield",
};
// Only primitive types are listed; capitalised library names such as String and Vec are not.
constexpr std::string_view types[] = {
    "bool", "char", "str", "u8",  "u16",  "u32",   "u64", "u128", "usize",
    "i8",   "i16",  "i32", "i64", "i128", "isize", "f32", "f64",
};
// Some, None, Ok and Err are enum variants in Rust, placed here so that they share the kind of
// true and false.
constexpr std::string_view literals[] = {
    "true", "false", "None", "Some", "Ok", "Err",
};
// Holds the words that a function's name follows, as in "fn main". Here and in the other
// languages, each word of function_after and type_after is repeated from keywords, so an index
// receives it twice with two roles.
constexpr std::string_view function_after[] = {
    "fn",
};
constexpr std::string_view type_after[] = {
    "struct", "enum", "trait", "type", "union",
};
// Prefixes go straight into the rules and not into the word index. The raw form with "r" is not
// listed; kRustRules sets raw_strings instead.
constexpr std::string_view string_prefixes[] = {
    "b",
    "c",
};
// Position alone tells make_word_index which role a list has, so swapping two arguments would
// compile and colour words wrongly. In each language the number in angle brackets is a power of
// two and at least twice the count of different words. Rust has 38 keywords, 17 types and 6
// literals, 61 in all, as the two "after" lists add no new word; twice that is 122, which fits
// 128. Count again when adding words.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(function_after), WordList(type_after)},
                         false);
}  // namespace rust

namespace typescript {
// Many entries, such as "get", "of", "type" and "from", are reserved only in certain places in
// TypeScript. They are listed without that context, so the same word used as an ordinary name is
// in the index too.
constexpr std::string_view keywords[] = {
    "abstract",   "as",        "async",     "await",      "break",    "case",      "catch",
    "class",      "const",     "continue",  "declare",    "default",  "delete",    "do",
    "else",       "enum",      "export",    "extends",    "finally",  "for",       "from",
    "function",   "get",       "if",        "implements", "import",   "in",        "infer",
    "instanceof", "interface", "is",        "keyof",      "let",      "namespace", "new",
    "of",         "private",   "protected", "public",     "readonly", "return",    "satisfies",
    "set",        "static",    "super",     "switch",     "this",     "throw",     "try",
    "type",       "typeof",    "var",       "void",       "while",    "yield",
};
constexpr std::string_view types[] = {
    "any", "bigint", "boolean", "never", "number", "object", "string", "symbol", "unknown",
};
// undefined, NaN and Infinity are global names, not literals, in the language itself; they are
// grouped here because they read as fixed values.
constexpr std::string_view literals[] = {
    "true", "false", "null", "undefined", "NaN", "Infinity",
};
constexpr std::string_view function_after[] = {
    "function",
};
// "extends" and "implements" declare nothing, but a type name follows them just as it follows
// "class".
constexpr std::string_view type_after[] = {
    "class", "interface", "type", "enum", "extends", "implements",
};
// 55 keywords, 9 types and 6 literals make 70 different words. Doubled, that is 140 and more than
// 128, hence the step to 256.
constexpr auto index =
    make_word_index<256>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(function_after), WordList(type_after)},
                         false);
}  // namespace typescript

namespace javascript {
// Kept apart from the TypeScript list, so a keyword common to both has to be added twice.
// "debugger" and "with" stand only here, while type-level words such as "interface" and "keyof"
// stand only there.
constexpr std::string_view keywords[] = {
    "async",    "await",    "break",      "case",   "catch",    "class", "const",
    "continue", "debugger", "default",    "delete", "do",       "else",  "export",
    "extends",  "finally",  "for",        "from",   "function", "get",   "if",
    "import",   "in",       "instanceof", "let",    "new",      "of",    "return",
    "set",      "static",   "super",      "switch", "this",     "throw", "try",
    "typeof",   "var",      "void",       "while",  "with",     "yield",
};
constexpr std::string_view literals[] = {
    "true", "false", "null", "undefined", "NaN", "Infinity",
};
constexpr std::string_view function_after[] = {
    "function",
};
constexpr std::string_view type_after[] = {
    "class",
    "extends",
};
// The second place is empty because JavaScript has no list of type names. Leaving the argument out
// would shift the literals into the place of the types.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(), WordList(literals), WordList(),
                          WordList(function_after), WordList(type_after)},
                         false);
}  // namespace javascript

namespace python {
// "self" is only a naming custom in Python, and "match" and "case" are reserved only in match
// statements, yet all three are listed like the true keywords.
constexpr std::string_view keywords[] = {
    "and",    "as",    "assert", "async",  "await",   "break", "class",    "continue", "def",
    "del",    "elif",  "else",   "except", "finally", "for",   "from",     "global",   "if",
    "import", "in",    "is",     "lambda", "match",   "case",  "nonlocal", "not",      "or",
    "pass",   "raise", "return", "try",    "while",   "with",  "yield",    "self",
};
// These names can also be called, as in int("5"). They stand here and not in builtins, so that no
// word has two of the first four roles.
constexpr std::string_view types[] = {
    "int",  "float", "str",   "bytes",  "bool",    "list",
    "dict", "set",   "tuple", "object", "complex", "frozenset",
};
constexpr std::string_view literals[] = {
    "True",
    "False",
    "None",
};
// "super" is an ordinary built-in in Python, which is why it is here and not among the keywords as
// in Java or Ruby.
constexpr std::string_view builtins[] = {
    "print", "len", "range", "open", "super", "isinstance", "enumerate", "zip",
};
constexpr std::string_view function_after[] = {
    "def",
};
constexpr std::string_view type_after[] = {
    "class",
};
// Python allows the two letters of a raw bytes or raw format prefix in either order, so both
// spellings have an entry of their own.
constexpr std::string_view string_prefixes[] = {
    "r", "b", "f", "u", "rb", "br", "fr", "rf",
};
// All six places are filled. 35 keywords, 12 types, 3 literals and 8 builtins make 58 words, which
// leaves room for 6 more before 128 is less than double.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(types), WordList(literals),
                          WordList(builtins), WordList(function_after), WordList(type_after)},
                         false);
}  // namespace python

namespace go {
// "new", "make" and the type names are missing here because Go treats them as predeclared names,
// not keywords; they are in the lists below.
constexpr std::string_view keywords[] = {
    "break",  "case",        "chan", "const",   "continue", "default", "defer",
    "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
    "import", "interface",   "map",  "package", "range",    "return",  "select",
    "struct", "switch",      "type", "var",
};
constexpr std::string_view types[] = {
    "bool", "byte",  "complex64", "complex128", "error",  "float32", "float64",
    "int",  "int8",  "int16",     "int32",      "int64",  "rune",    "string",
    "uint", "uint8", "uint16",    "uint32",     "uint64", "uintptr", "any",
};
// "iota" is a predeclared constant that counts within a const block, so it goes with the fixed
// values.
constexpr std::string_view literals[] = {
    "true",
    "false",
    "nil",
    "iota",
};
constexpr std::string_view builtins[] = {
    "append", "cap", "len", "make", "new", "panic", "recover", "copy", "delete",
};
constexpr std::string_view function_after[] = {
    "func",
};
// Only "type" leads to a name. In "type T struct" the words "struct" and "interface" come after
// it, so listing them as in C would mark whatever follows them.
constexpr std::string_view type_after[] = {
    "type",
};
// 25 keywords, 21 types, 4 literals and 9 builtins make 59 words. Five more would still keep 128
// at twice the count.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(types), WordList(literals),
                          WordList(builtins), WordList(function_after), WordList(type_after)},
                         false);
}  // namespace go

namespace java {
// "void" counts as a keyword here, while the C and C++ tables hold it as a type. "record",
// "sealed", "permits" and "var" are reserved only in certain places in Java.
constexpr std::string_view keywords[] = {
    "abstract",  "assert",  "break",      "case",         "catch",      "class",     "continue",
    "default",   "do",      "else",       "enum",         "extends",    "final",     "finally",
    "for",       "if",      "implements", "import",       "instanceof", "interface", "native",
    "new",       "package", "private",    "protected",    "public",     "record",    "return",
    "static",    "super",   "switch",     "synchronized", "this",       "throw",     "throws",
    "transient", "try",     "var",        "void",         "volatile",   "while",     "yield",
    "sealed",    "permits",
};
// The eight primitive types. String is a class in Java and is not listed.
constexpr std::string_view types[] = {
    "boolean", "byte", "char", "double", "float", "int", "long", "short",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "null",
};
constexpr std::string_view type_after[] = {
    "class", "interface", "enum", "record", "extends", "implements",
};
// The fourth and fifth places are empty: there is no builtins list, and no word introduces a Java
// method, whose name follows its return type.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(), WordList(type_after)},
                         false);
}  // namespace java

namespace kotlin {
// Kotlin's basic types, such as Int and String, are classes with capitalised names. There is no
// types list, and the second place of the index below is empty.
constexpr std::string_view keywords[] = {
    "abstract", "as",          "break",    "by",       "catch",     "class",     "companion",
    "const",    "constructor", "continue", "data",     "do",        "else",      "enum",
    "external", "final",       "finally",  "for",      "fun",       "get",       "if",
    "import",   "in",          "init",     "inline",   "interface", "internal",  "is",
    "lateinit", "object",      "open",     "operator", "out",       "override",  "package",
    "private",  "protected",   "public",   "reified",  "return",    "sealed",    "set",
    "super",    "suspend",     "this",     "throw",    "try",       "typealias", "val",
    "var",      "vararg",      "when",     "where",    "while",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "null",
};
constexpr std::string_view function_after[] = {
    "fun",
};
// "object" is included because Kotlin declares a singleton with it, as in "object Registry".
constexpr std::string_view type_after[] = {
    "class",
    "interface",
    "object",
    "typealias",
};
// 54 keywords and 3 literals make 57 different words; "fun" and the four words of type_after are
// keywords already and do not count again.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(), WordList(literals), WordList(),
                          WordList(function_after), WordList(type_after)},
                         false);
}  // namespace kotlin

namespace swift {
// Holds "self" and "Self" as two entries, like the Rust list. "some" and "any" are here as well,
// since Swift writes them in front of a protocol name in a type.
constexpr std::string_view keywords[] = {
    "actor",       "as",        "associatedtype",
    "async",       "await",     "break",
    "case",        "catch",     "class",
    "continue",    "default",   "defer",
    "deinit",      "do",        "else",
    "enum",        "extension", "fallthrough",
    "fileprivate", "final",     "for",
    "func",        "guard",     "if",
    "import",      "in",        "init",
    "inout",       "internal",  "is",
    "let",         "mutating",  "nonisolated",
    "open",        "operator",  "override",
    "private",     "protocol",  "public",
    "repeat",      "rethrows",  "return",
    "self",        "Self",      "some",
    "static",      "struct",    "subscript",
    "super",       "switch",    "throw",
    "throws",      "try",       "typealias",
    "var",         "where",     "while",
    "any",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "nil",
};
constexpr std::string_view function_after[] = {
    "func",
};
// "extension" names a type that already exists instead of a new one, but a type name follows it
// all the same.
constexpr std::string_view type_after[] = {
    "class", "struct", "enum", "protocol", "extension", "actor", "typealias",
};
// 58 keywords and 3 literals make 61 words, so only 3 more fit before this index has to grow to
// 256.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(), WordList(literals), WordList(),
                          WordList(function_after), WordList(type_after)},
                         false);
}  // namespace swift

namespace c {
// "void" and "bool" are not here but in types. A word belongs in one of the two lists, not in
// both.
constexpr std::string_view keywords[] = {
    "auto",   "break",  "case",   "const",   "continue", "default",  "do",       "else",   "enum",
    "extern", "for",    "goto",   "if",      "inline",   "register", "restrict", "return", "sizeof",
    "static", "struct", "switch", "typedef", "union",    "volatile", "while",
};
// Besides the built-in types this holds common library names, such as size_t and FILE. The C++
// list below has the same words in an array of its own, so an addition for both languages has to
// be made twice.
constexpr std::string_view types[] = {
    "char",     "double",  "float",   "int",      "long",     "short",    "signed",
    "unsigned", "void",    "bool",    "size_t",   "ssize_t",  "int8_t",   "int16_t",
    "int32_t",  "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "FILE",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "NULL",
};
// In C the tag follows these words both where a type is declared and where it is used, as in
// "struct node *next".
constexpr std::string_view type_after[] = {
    "struct",
    "enum",
    "union",
};
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(), WordList(type_after)},
                         false);
}  // namespace c

namespace cpp {
// "override" and "final" are reserved only in certain places in C++, but are listed like the rest.
// The named casts are whole entries, since an underscore does not end a C++ identifier.
constexpr std::string_view keywords[] = {
    "alignas",  "alignof",      "auto",      "break",         "case",        "catch",
    "class",    "const",        "consteval", "constexpr",     "const_cast",  "continue",
    "co_await", "co_return",    "co_yield",  "decltype",      "default",     "delete",
    "do",       "dynamic_cast", "else",      "enum",          "explicit",    "export",
    "extern",   "final",        "for",       "friend",        "goto",        "if",
    "inline",   "mutable",      "namespace", "new",           "noexcept",    "operator",
    "override", "private",      "protected", "public",        "register",    "reinterpret_cast",
    "return",   "sizeof",       "static",    "static_assert", "static_cast", "struct",
    "switch",   "template",     "this",      "thread_local",  "throw",       "try",
    "typedef",  "typeid",       "typename",  "union",         "using",       "virtual",
    "volatile", "while",        "concept",   "requires",
};
constexpr std::string_view types[] = {
    "char",     "double",  "float",   "int",      "long",     "short",    "signed",
    "unsigned", "void",    "bool",    "size_t",   "ssize_t",  "int8_t",   "int16_t",
    "int32_t",  "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "FILE",
};
// Both null forms are listed, as NULL remains common in C++ code beside nullptr.
constexpr std::string_view literals[] = {
    "true",
    "false",
    "nullptr",
    "NULL",
};
// "namespace" declares no type; with it here, the name behind it is treated like the name of a
// class.
constexpr std::string_view type_after[] = {
    "class", "struct", "enum", "union", "namespace",
};
// 64 keywords fill half of 128 by themselves. With 21 types and 4 literals there are 89 words, so
// the index takes 256.
constexpr auto index =
    make_word_index<256>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(), WordList(type_after)},
                         false);
}  // namespace cpp

namespace csharp {
// Includes words that C# reserves only in certain places, such as "get", "set", "when" and
// "record". "string" and "object" are left to the types list.
constexpr std::string_view keywords[] = {
    "abstract", "as",         "async",     "await",    "base",     "break",   "case",
    "catch",    "checked",    "class",     "const",    "continue", "default", "delegate",
    "do",       "else",       "enum",      "event",    "explicit", "extern",  "finally",
    "fixed",    "for",        "foreach",   "get",      "goto",     "if",      "implicit",
    "in",       "init",       "interface", "internal", "is",       "lock",    "namespace",
    "new",      "operator",   "out",       "override", "params",   "private", "protected",
    "public",   "readonly",   "record",    "ref",      "return",   "sealed",  "set",
    "sizeof",   "stackalloc", "static",    "struct",   "switch",   "this",    "throw",
    "try",      "typeof",     "unchecked", "unsafe",   "using",    "var",     "virtual",
    "void",     "volatile",   "when",      "where",    "while",    "yield",
};
// The lower-case names that C# has for its built-in types. "void" is not among them, as it is
// listed as a keyword.
constexpr std::string_view types[] = {
    "bool", "byte",   "char",  "decimal", "double", "dynamic", "float", "int",
    "long", "object", "sbyte", "short",   "string", "uint",    "ulong", "ushort",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "null",
};
constexpr std::string_view type_after[] = {
    "class", "interface", "struct", "enum", "record", "namespace",
};
// 69 keywords, 16 types and 3 literals make 88 words, so 128 would be less than double. The fifth
// place is empty because C# puts a return type, not a fixed word, in front of a method name.
constexpr auto index =
    make_word_index<256>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(), WordList(type_after)},
                         false);
}  // namespace csharp

namespace php {
// The "php" entry matches the word in the opening "<?php". "echo", "print", "array" and "include"
// look like functions but are language constructs in PHP, so they are here and there is no
// builtins list.
constexpr std::string_view keywords[] = {
    "abstract",     "and",          "array",      "as",        "break",   "case",      "catch",
    "class",        "clone",        "const",      "continue",  "declare", "default",   "do",
    "echo",         "else",         "elseif",     "enum",      "extends", "final",     "finally",
    "fn",           "for",          "foreach",    "function",  "global",  "if",        "implements",
    "include",      "include_once", "instanceof", "interface", "match",   "namespace", "new",
    "or",           "print",        "private",    "protected", "public",  "readonly",  "require",
    "require_once", "return",       "static",     "switch",    "throw",   "trait",     "try",
    "use",          "while",        "yield",      "php",
};
// "array" may also be a type in PHP, but it is listed as a keyword above and is not repeated here.
constexpr std::string_view types[] = {
    "int", "float", "string", "bool", "void", "mixed", "never", "iterable", "callable",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "null",
};
constexpr std::string_view function_after[] = {
    "function",
    "fn",
};
constexpr std::string_view type_after[] = {
    "class", "interface", "trait", "enum", "extends", "implements",
};
// The last argument is true because PHP keywords may be written in either case; kPhpRules sets
// case_insensitive to match, and the words above are all in lower case. 53 keywords, 9 types and 3
// literals make 65 words, one more than 128 allows at twice the count.
constexpr auto index =
    make_word_index<256>({WordList(keywords), WordList(types), WordList(literals), WordList(),
                          WordList(function_after), WordList(type_after)},
                         true);
}  // namespace php

namespace ruby {
// "require", "attr_reader", "private" and their relatives are methods in Ruby, listed here because
// they are used like declarations.
constexpr std::string_view keywords[] = {
    "alias",
    "and",
    "begin",
    "break",
    "case",
    "class",
    "def",
    "do",
    "else",
    "elsif",
    "end",
    "ensure",
    "for",
    "if",
    "in",
    "module",
    "next",
    "not",
    "or",
    "redo",
    "rescue",
    "retry",
    "return",
    "self",
    "super",
    "then",
    "undef",
    "unless",
    "until",
    "when",
    "while",
    "yield",
    "require",
    "require_relative",
    "attr_reader",
    "attr_writer",
    "attr_accessor",
    "private",
    "protected",
    "public",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
    "nil",
};
// The one-letter "p" is a real Ruby method that prints its argument. Its entry also covers a
// variable of that name, since the list has no context.
constexpr std::string_view builtins[] = {
    "puts", "print", "p", "raise", "lambda", "proc",
};
constexpr std::string_view function_after[] = {
    "def",
};
// "module" introduces a capitalised constant just as "class" does, so the name behind it gets the
// same treatment.
constexpr std::string_view type_after[] = {
    "class",
    "module",
};
// 40 keywords, 3 literals and 6 builtins make 49 words. Ruby has no types list, hence the empty
// second place.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(), WordList(literals), WordList(builtins),
                          WordList(function_after), WordList(type_after)},
                         false);
}  // namespace ruby

namespace sql {
// All words are in lower case and the index is built with true, so SELECT and select are meant to
// find the same entry. Keep additions in lower case as well.
constexpr std::string_view keywords[] = {
    "add",       "all",         "alter",        "and",       "any",       "as",         "asc",
    "begin",     "between",     "by",           "cascade",   "case",      "check",      "column",
    "commit",    "conflict",    "constraint",   "create",    "cross",     "database",   "default",
    "delete",    "desc",        "distinct",     "do",        "drop",      "else",       "end",
    "exists",    "explain",     "foreign",      "from",      "full",      "function",   "grant",
    "group",     "having",      "if",           "in",        "index",     "inner",      "insert",
    "intersect", "into",        "is",           "join",      "key",       "left",       "like",
    "ilike",     "limit",       "not",          "nothing",   "offset",    "on",         "or",
    "order",     "outer",       "over",         "partition", "primary",   "references", "returning",
    "revoke",    "right",       "rollback",     "schema",    "select",    "set",        "table",
    "then",      "transaction", "trigger",      "truncate",  "union",     "unique",     "update",
    "using",     "values",      "view",         "when",      "where",     "window",     "with",
    "recursive", "lateral",     "materialized", "replace",   "temporary",
};
// Entries are single words, so types written as two are split up: "double" and "precision" serve
// "double precision", and "character" and "varying" serve "character varying".
constexpr std::string_view types[] = {
    "bigint", "bigserial", "bit",      "blob",      "boolean",   "bool",        "bytea",
    "char",   "character", "date",     "datetime",  "decimal",   "double",      "float",
    "int",    "integer",   "interval", "json",      "jsonb",     "numeric",     "real",
    "serial", "smallint",  "text",     "time",      "timestamp", "timestamptz", "tinyint",
    "uuid",   "varchar",   "varying",  "precision",
};
constexpr std::string_view literals[] = {
    "null",
    "true",
    "false",
};
// 89 keywords, 32 types and 3 literals make 124 words. Four more reach 128, the most that 256
// holds at twice the count.
constexpr auto index = make_word_index<256>(
    {WordList(keywords), WordList(types), WordList(literals), WordList(), WordList(), WordList()},
    true);
}  // namespace sql

namespace shell {
// Closing words such as "fi", "done" and "esac" need entries of their own, because shell ends its
// blocks with words and not with braces.
constexpr std::string_view keywords[] = {
    "if",    "then",     "else",  "elif",   "fi",       "for",      "while",  "until",
    "do",    "done",     "case",  "esac",   "in",       "function", "select", "return",
    "break", "continue", "local", "export", "readonly", "declare",  "unset",  "time",
};
constexpr std::string_view literals[] = {
    "true",
    "false",
};
// "sudo" is a separate program and not built into the shell, but it is listed with the commands
// that are.
constexpr std::string_view builtins[] = {
    "alias", "cd",  "echo",  "eval",   "exec", "exit", "printf", "pwd",
    "read",  "set", "shift", "source", "test", "trap", "sudo",
};
constexpr std::string_view function_after[] = {
    "function",
};
// The list of types and the words that precede a type name do not exist for shell, so the second
// and last places are empty. 24 keywords, 2 literals and 15 builtins make 41 words.
constexpr auto index =
    make_word_index<128>({WordList(keywords), WordList(), WordList(literals), WordList(builtins),
                          WordList(function_after), WordList()},
                         false);
}  // namespace shell

namespace toml {
// "inf" and "nan" are float values in TOML, so they stand beside the booleans.
constexpr std::string_view literals[] = {
    "true",
    "false",
    "inf",
    "nan",
};
// Four words need no more than 16 here. All the other places are empty, as TOML has no keywords.
constexpr auto index = make_word_index<16>(
    {WordList(), WordList(), WordList(literals), WordList(), WordList(), WordList()}, false);
}  // namespace toml

namespace none {
// A mix for text whose language is not known. It gathers common words of several languages, so
// "function", "func", "fn" and "def" stand side by side.
constexpr std::string_view keywords[] = {
    "if",      "else",  "elif",   "for",    "while",   "do",       "return", "function",
    "func",    "fn",    "def",    "class",  "struct",  "enum",     "import", "from",
    "export",  "let",   "const",  "var",    "val",     "new",      "try",    "catch",
    "finally", "throw", "switch", "case",   "break",   "continue", "in",     "of",
    "and",     "or",    "not",    "public", "private", "static",   "async",  "await",
};
// "true" and "True" are separate entries because this index is case-sensitive and languages differ
// in the spelling.
constexpr std::string_view literals[] = {
    "true", "false", "null", "nil", "None", "True", "False", "undefined",
};
constexpr auto index = make_word_index<128>(
    {WordList(keywords), WordList(), WordList(literals), WordList(), WordList(), WordList()},
    false);
}  // namespace none

}  // namespace

constexpr LanguageRules kRustRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .string_prefixes = rust::string_prefixes,
    .keywords = rust::keywords,
    .types = rust::types,
    .literals = rust::literals,
    .function_after = rust::function_after,
    .type_after = rust::type_after,
    .char_literals = CharLiterals::CharsAndLabels,
    .nested_block_comments = true,
    .multiline_strings = true,
    .raw_strings = true,
    .attributes = true,
    .macro_bang = true,
    .caps_heuristic = true,
    .word_index = rust::index.slots,
    .longest_word = rust::index.longest,
};

// Single quotes delimit ordinary strings here, unlike in the C family, and backticks delimit
// template strings. Decorators such as @Component are the language's annotations.
constexpr LanguageRules kTypeScriptRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = typescript::keywords,
    .types = typescript::types,
    .literals = typescript::literals,
    .function_after = typescript::function_after,
    .type_after = typescript::type_after,
    .char_literals = CharLiterals::Strings,
    .backtick_strings = true,
    .annotations = true,
    .caps_heuristic = true,
    .word_index = typescript::index.slots,
    .longest_word = typescript::index.longest,
};

// Has the same flags as the TypeScript table and differs in its words. No types member is set, in
// line with the empty place in the index.
constexpr LanguageRules kJavaScriptRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = javascript::keywords,
    .literals = javascript::literals,
    .function_after = javascript::function_after,
    .type_after = javascript::type_after,
    .char_literals = CharLiterals::Strings,
    .backtick_strings = true,
    .annotations = true,
    .caps_heuristic = true,
    .word_index = javascript::index.slots,
    .longest_word = javascript::index.longest,
};

// Python has no block comments, so the open and close markers keep their defaults.
// multiline_strings is not set, because an ordinary Python string ends on its line; strings over
// several lines use triple quotes.
constexpr LanguageRules kPythonRules{
    .line_comments = kHashComment,
    .string_prefixes = python::string_prefixes,
    .keywords = python::keywords,
    .types = python::types,
    .literals = python::literals,
    .builtins = python::builtins,
    .function_after = python::function_after,
    .type_after = python::type_after,
    .char_literals = CharLiterals::Strings,
    .triple_quotes = true,
    .annotations = true,
    .caps_heuristic = true,
    .word_index = python::index.slots,
    .longest_word = python::index.longest,
};

// Single quotes hold one rune, and backticks hold raw strings. caps_heuristic is not set: in Go a
// capital first letter marks any exported name, functions included, and so says nothing about
// types.
constexpr LanguageRules kGoRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = go::keywords,
    .types = go::types,
    .literals = go::literals,
    .builtins = go::builtins,
    .function_after = go::function_after,
    .type_after = go::type_after,
    .char_literals = CharLiterals::Chars,
    .backtick_strings = true,
    .word_index = go::index.slots,
    .longest_word = go::index.longest,
};

constexpr LanguageRules kJavaRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = java::keywords,
    .types = java::types,
    .literals = java::literals,
    .type_after = java::type_after,
    .char_literals = CharLiterals::Chars,
    .triple_quotes = true,
    .annotations = true,
    .caps_heuristic = true,
    .word_index = java::index.slots,
    .longest_word = java::index.longest,
};

constexpr LanguageRules kKotlinRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = kotlin::keywords,
    .literals = kotlin::literals,
    .function_after = kotlin::function_after,
    .type_after = kotlin::type_after,
    .char_literals = CharLiterals::Chars,
    .nested_block_comments = true,
    .triple_quotes = true,
    .annotations = true,
    .caps_heuristic = true,
    .word_index = kotlin::index.slots,
    .longest_word = kotlin::index.longest,
};

// CharLiterals::None fits Swift, where a single quote opens no literal and characters are written
// in double quotes. hash_words is set only here, for words such as #available and #selector.
constexpr LanguageRules kSwiftRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = swift::keywords,
    .literals = swift::literals,
    .function_after = swift::function_after,
    .type_after = swift::type_after,
    .char_literals = CharLiterals::None,
    .nested_block_comments = true,
    .triple_quotes = true,
    .hash_words = true,
    .annotations = true,
    .caps_heuristic = true,
    .word_index = swift::index.slots,
    .longest_word = swift::index.longest,
};

// preprocessor is set for lines such as "#include <stdio.h>", where '#' opens a directive and not
// a comment.
constexpr LanguageRules kCRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = c::keywords,
    .types = c::types,
    .literals = c::literals,
    .type_after = c::type_after,
    .char_literals = CharLiterals::Chars,
    .preprocessor = true,
    .word_index = c::index.slots,
    .longest_word = c::index.longest,
};

// Carries the same flags as the C table; the two differ only in their word lists and index.
constexpr LanguageRules kCppRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = cpp::keywords,
    .types = cpp::types,
    .literals = cpp::literals,
    .type_after = cpp::type_after,
    .char_literals = CharLiterals::Chars,
    .preprocessor = true,
    .word_index = cpp::index.slots,
    .longest_word = cpp::index.longest,
};

// Verbatim strings such as @"C:\x" keep the backslash as a plain character, so C# has a flag of
// its own for them. Triple quotes are its raw strings, and preprocessor covers lines such as
// #region.
constexpr LanguageRules kCSharpRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashComment,
    .keywords = csharp::keywords,
    .types = csharp::types,
    .literals = csharp::literals,
    .type_after = csharp::type_after,
    .char_literals = CharLiterals::Chars,
    .triple_quotes = true,
    .verbatim_strings = true,
    .preprocessor = true,
    .caps_heuristic = true,
    .word_index = csharp::index.slots,
    .longest_word = csharp::index.longest,
};

// case_insensitive must stay in step with the true passed to php::index. If only one of the two
// changed, the index and the scan would disagree about case. multiline_strings is set because both
// kinds of PHP quotes may span lines.
constexpr LanguageRules kPhpRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashHashComments,
    .keywords = php::keywords,
    .types = php::types,
    .literals = php::literals,
    .function_after = php::function_after,
    .type_after = php::type_after,
    .char_literals = CharLiterals::Strings,
    .multiline_strings = true,
    .dollar_variables = true,
    .case_insensitive = true,
    .caps_heuristic = true,
    .word_index = php::index.slots,
    .longest_word = php::index.longest,
};

// Ruby marks variables by their first character: @name belongs to an object and $name is global.
// colon_symbols covers names such as :id, which are values and not labels.
constexpr LanguageRules kRubyRules{
    .line_comments = kHashComment,
    .keywords = ruby::keywords,
    .literals = ruby::literals,
    .builtins = ruby::builtins,
    .function_after = ruby::function_after,
    .type_after = ruby::type_after,
    .char_literals = CharLiterals::Strings,
    .multiline_strings = true,
    .at_variables = true,
    .dollar_variables = true,
    .colon_symbols = true,
    .caps_heuristic = true,
    .word_index = ruby::index.slots,
    .longest_word = ruby::index.longest,
};

// dollar_variables and colon_symbols are set here too, as SQL placeholders have the same shapes,
// for example $1 and :id. case_insensitive matches the true given to sql::index.
constexpr LanguageRules kSqlRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kDashComment,
    .keywords = sql::keywords,
    .types = sql::types,
    .literals = sql::literals,
    .char_literals = CharLiterals::Strings,
    .dollar_variables = true,
    .colon_symbols = true,
    .case_insensitive = true,
    .word_index = sql::index.slots,
    .longest_word = sql::index.longest,
};

// A '#' inside a shell word, as in a#b, starts no comment, hence hash_comment_needs_space.
// scan_dockerfile uses this table for the text behind an instruction, so a change here also shows
// in Dockerfiles.
constexpr LanguageRules kShellRules{
    .line_comments = kHashComment,
    .keywords = shell::keywords,
    .literals = shell::literals,
    .builtins = shell::builtins,
    .function_after = shell::function_after,
    .char_literals = CharLiterals::Strings,
    .hash_comment_needs_space = true,
    .multiline_strings = true,
    .dollar_variables = true,
    .dash_options = true,
    .word_index = shell::index.slots,
    .longest_word = shell::index.longest,
};

// ini_keys is set only in this table, for lines of the form "name = value". With no keywords, its
// word index serves just the four literals.
constexpr LanguageRules kTomlRules{
    .line_comments = kHashSemicolonComments,
    .literals = toml::literals,
    .char_literals = CharLiterals::Strings,
    .triple_quotes = true,
    .ini_keys = true,
    .word_index = toml::index.slots,
    .longest_word = toml::index.longest,
};

constexpr LanguageRules kNoneRules{
    .block_comment_open = "/*",
    .block_comment_close = "*/",
    .line_comments = kSlashHashComments,
    .keywords = none::keywords,
    .literals = none::literals,
    .char_literals = CharLiterals::Strings,
    .hash_comment_needs_space = true,
    .backtick_strings = true,
    .word_index = none::index.slots,
    .longest_word = none::index.longest,
};

// Returns a pointer to a constant that lives as long as the program, so callers may keep it and
// must not free it. Null means that the language has no rule table; a caller that passes a
// variable language has to check for it. CodeLanguage::None is not such a case, as it has the
// fallback table.
const LanguageRules* code_rules_for(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Rust:
      return &kRustRules;
    case CodeLanguage::TypeScript:
      return &kTypeScriptRules;
    case CodeLanguage::JavaScript:
      return &kJavaScriptRules;
    case CodeLanguage::Python:
      return &kPythonRules;
    case CodeLanguage::Go:
      return &kGoRules;
    case CodeLanguage::Java:
      return &kJavaRules;
    case CodeLanguage::Kotlin:
      return &kKotlinRules;
    case CodeLanguage::Swift:
      return &kSwiftRules;
    case CodeLanguage::C:
      return &kCRules;
    case CodeLanguage::Cpp:
      return &kCppRules;
    case CodeLanguage::CSharp:
      return &kCSharpRules;
    case CodeLanguage::Php:
      return &kPhpRules;
    case CodeLanguage::Ruby:
      return &kRubyRules;
    case CodeLanguage::Sql:
      return &kSqlRules;
    case CodeLanguage::Shell:
      return &kShellRules;
    case CodeLanguage::Toml:
      return &kTomlRules;
    case CodeLanguage::None:
      return &kNoneRules;
    // A new CodeLanguage value without a case ends up here and gives null. With a default label,
    // compilers usually do not warn about the missing case, so add it together with the table.
    default:
      return nullptr;
  }
}

}  // namespace talvenor::views::detail
