#pragma once
// The rule tables of the generic code scanner, one constant table per language it colours
// (Rust, TypeScript, JavaScript, Python, Go, Java, Kotlin, Swift, C, C++, C#, PHP, Ruby, SQL,
// Shell, TOML, and None for unknown languages).
//
//   scan_with_rules(*code_rules_for(CodeLanguage::Shell), line, from, to, spans);
//
// Constants: any thread.

#include "views/detail/code_scan.hpp"
#include "views/highlight.hpp"

namespace talvenor::views::detail {

// The table of a language the generic scanner colours; nullptr for those with scanners of their
// own (JSON, YAML, HTML, XML, CSS, Diff, Dockerfile).
const LanguageRules* code_rules_for(CodeLanguage language);

}  // namespace talvenor::views::detail
