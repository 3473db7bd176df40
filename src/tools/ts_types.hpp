#pragma once
// TypeScript declarations of the records the page receives, taken from the same field
// descriptions the JSON writer walks: a renamed member, a key rule or an omission changes the
// generated file, and the page's type check then fails where an adapter reads the old shape.
//
//   TsTypes ts;
//   ts.alias<views::AccountsView>();   // declares AccountsView and everything it holds
//   std::string text = ts.text();      // "export interface AccountsView {\n  accounts: …"
//
// Records map field by field (key, optional when the writer can leave it out, `T | null` when it
// writes null); enumerations become unions of their texts. Types the writer handles by hand
// (codec::ValueCodec) need a TsShape specialization; a missing one fails the build.
//
// Single-threaded: build one per generation.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "codec/record.hpp"

namespace talvenor::tools {

class TsTypes;

// The shape of a type whose JSON is written by hand: `static std::string emit(TsTypes&)` returns
// its type expression (usually after declaring a named type).
template <class T>
struct TsShape;

// A name other than the record's own for its TypeScript declaration.
template <class T>
inline constexpr std::string_view ts_name = {};

class TsTypes {
 public:
  // The TypeScript type of a value of T, declaring the named types it needs.
  template <class T>
  std::string type() {
    if constexpr (requires { TsShape<T>::emit(*this); }) {
      return TsShape<T>::emit(*this);
    } else if constexpr (codec::CustomValue<T>) {
      static_assert(sizeof(T) == 0, "a type written by hand needs a TsShape");
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      return "string";
    } else if constexpr (std::is_same_v<T, common::Uuid>) {
      declare_once("Uuid", "/** 36 characters, lower-case, hyphenated. */\nexport type Uuid = string;");
      return "Uuid";
    } else if constexpr (std::is_same_v<T, common::Timestamp>) {
      declare_once("Timestamp", "/** UTC, RFC 3339. */\nexport type Timestamp = string;");
      return "Timestamp";
    } else if constexpr (std::is_same_v<T, codec::JsonValue> ||
                         std::is_same_v<T, codec::DecodedValue>) {
      return "unknown";
    } else if constexpr (codec::is_optional<T>::value || codec::is_unique_ptr<T>::value) {
      return type<std::remove_cvref_t<decltype(*std::declval<T>())>>() + " | null";
    } else if constexpr (codec::is_vector<T>::value) {
      return element(type<typename T::value_type>()) + "[]";
    } else if constexpr (codec::Enumeration<T>) {
      return enumeration<T>(false);
    } else if constexpr (codec::is_open_enum<T>::value) {
      return enumeration<decltype(std::declval<T>().value)>(true);
    } else if constexpr (codec::Record<T>) {
      return record<T>();
    } else {
      static_assert(sizeof(T) == 0, "no TypeScript form for this type");
    }
  }

  // Declares T under its own name (for a root the page names in its adapters).
  template <class T>
  void alias() {
    (void)type<T>();
  }

  // The "{ key: T; … }" body of a record's fields, as the writer writes them.
  template <class T>
  std::string fields() {
    constexpr const auto& spec = codec::spec_of<T>();
    std::string out;
    std::size_t i = 0;
    boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) {
      const codec::FieldSpec& f = spec.fields[i++];
      using V = std::remove_cvref_t<decltype(std::declval<T>().*D.pointer)>;
      constexpr bool nullable = codec::is_optional<V>::value || codec::is_unique_ptr<V>::value;
      // Left out: an absent optional (unless always written), a false or an empty value the
      // record's rule drops. Written as null only by an always-written optional.
      const bool may_miss = (nullable && f.omit != codec::Omit::Never) ||
                            f.omit == codec::Omit::WhenFalse || f.omit == codec::Omit::WhenEmpty;
      std::string t;
      if constexpr (nullable) {
        using E = std::remove_cvref_t<decltype(*std::declval<V>())>;
        t = type<E>();
        if (f.omit == codec::Omit::Never) t += " | null";
      } else {
        t = type<V>();
      }
      out += "  ";
      out += f.key;
      out += may_miss ? "?: " : ": ";
      out += t;
      out += ";\n";
    });
    return out;
  }

  // A union of records tagged by "type" ({"type": text, then the alternative's keys}); `types`
  // holds each alternative's text, empty for one the page never receives.
  template <class Variant>
  std::string tagged(std::string_view name, const std::vector<std::string>& types) {
    constexpr std::size_t N = std::variant_size_v<Variant>;
    if (types.size() != N) throw std::logic_error("a type text per alternative of " + std::string(name));
    if (begin(name, typeid(Variant))) {
      std::string body = "export type " + std::string(name) + " =";
      boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
        if (types[I].empty()) return;
        using A = std::variant_alternative_t<I, Variant>;
        body += "\n  | ({ type: '" + types[I] + "' } & " + type<A>() + ")";
      });
      body += ";";
      finish(name, std::move(body));
    }
    return std::string(name);
  }

  // A named type written out by hand; declared once.
  void declare_once(std::string_view name, std::string text) {
    if (begin(name, typeid(void))) finish(name, std::move(text));
  }

  // Declares a named type whose body the caller gives; false when it already is.
  bool begin(std::string_view name, const std::type_info& of) {
    const std::string key(name);
    if (auto it = owners_.find(key); it != owners_.end()) {
      if (it->second != std::type_index(of))
        throw std::logic_error("two types share the TypeScript name " + key);
      return false;
    }
    owners_.emplace(key, std::type_index(of));
    decls_[key];  // reserved while its members are declared
    return true;
  }
  void finish(std::string_view name, std::string text) { decls_[std::string(name)] = std::move(text); }

  // A record under its own name (or its ts_name), declared once.
  template <class T>
  std::string record() {
    const std::string name =
        ts_name<T>.empty() ? clean_name(codec::spec_of<T>().name) : std::string(ts_name<T>);
    if (begin(name, typeid(T))) {
      std::string body = fields<T>();
      // A record without keys stays an empty interface, so that a tag can be added to it.
      finish(name, body.empty() ? "export interface " + name + " {}"
                                : "export interface " + name + " {\n" + body + "}");
    }
    return name;
  }

  // Every declaration, by name.
  std::string text() const {
    std::string out;
    for (const auto& [name, text] : decls_) {
      out += text;
      out += "\n\n";
    }
    return out;
  }

 private:
  static std::string element(std::string t) {
    return t.find_first_of(" |&") == std::string::npos ? t : "(" + t + ")";
  }

  // "SpanView::Text" → "SpanViewText"; "struct CallStartedView" → "CallStartedView".
  static std::string clean_name(std::string_view spec_name) {
    for (std::string_view prefix : {"struct ", "variant "})
      if (spec_name.starts_with(prefix)) spec_name.remove_prefix(prefix.size());
    std::string out;
    for (char c : spec_name)
      if (c != ':' && c != ' ') out += c;
    return out;
  }

  template <class E>
  std::string enumeration(bool open) {
    std::string name(codec::EnumTraits<E>::name);
    if (open) name += "Open";
    if (begin(name, typeid(E))) {
      std::string body = "export type " + name + " =";
      const char* sep = " ";
      for (std::string_view n : codec::EnumTraits<E>::names) {
        body += sep + ("'" + std::string(n) + "'");
        sep = " | ";
      }
      if (open) body += " | (string & {})";
      finish(name, body + ";");
    }
    return name;
  }

  std::map<std::string, std::string> decls_;
  std::map<std::string, std::type_index> owners_;
};

}  // namespace talvenor::tools
