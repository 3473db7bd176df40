/*
 * Builds, searches and converts JSON trees. An object is a vector of entries sorted by key:
 * object() sets up that order, and find() and set() depend on it for their binary searches.
 * Parsing runs a JsonReader over the text to fill a tree. Writing walks a tree, or a DecodedValue
 * directly, by recursion and leaves commas and indents to the JsonWriter, while to_decoded() takes
 * a tree apart by moving its contents.
 */
#include "codec/json_value.hpp"

#include <algorithm>

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

namespace talvenor::codec {

JsonValue JsonValue::object(Object entries) {
  // The sort must be stable: equal keys then stay in input order, so overwriting the back entry
  // below keeps the last. Entries b:1, a:2, b:3 sort to a:2, b:1, b:3 and end as a:2, b:3.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Object unique;
  unique.reserve(entries.size());
  for (auto& e : entries) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back().second = std::move(e.second);
    } else {
      unique.push_back(std::move(e));
    }
  }
  JsonValue v;
  v.kind_ = Kind::Object;
  v.o_ = std::move(unique);
  return v;
}

// The pointer refers into o_, so a later set() that inserts an entry can leave it dangling.
const JsonValue* JsonValue::find(std::string_view key) const {
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  if (it != o_.end() && it->first == key) return &it->second;
  return nullptr;
}

void JsonValue::set(std::string key, JsonValue v) {
  // A value of another kind is dropped and replaced by an empty object before the insert.
  if (kind_ != Kind::Object) {
    *this = JsonValue::object({});
  }
  auto it = std::lower_bound(o_.begin(), o_.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != o_.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    // lower_bound gave the first entry not below key, so inserting there keeps the order: b goes
    // before c in a, c.
    o_.emplace(it, std::move(key), std::move(v));
  }
}

Result<JsonValue> parse_json_value(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  TV_TRY(r.read_json_value(v));
  TV_TRY(r.finish());
  return v;
}

namespace {
// The accessors return their field without checking the kind, so each case must read its own:
// as_u64() on -5 gives 0.
void write_tree(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      w.null();
      return;
    case JsonValue::Kind::Bool:
      w.boolean(v.as_bool());
      return;
    case JsonValue::Kind::UInt:
      w.uint(v.as_u64());
      return;
    case JsonValue::Kind::Int:
      w.sint(v.as_i64());
      return;
    case JsonValue::Kind::Double:
      w.number(v.as_double());
      return;
    case JsonValue::Kind::String:
      w.string(v.as_string());
      return;
    case JsonValue::Kind::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_tree(w, e);
      w.end_array();
      return;
    case JsonValue::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_tree(w, e);
      }
      w.end_object();
      return;
  }
}
}  // namespace

// Appends to out and keeps what it already holds.
void write_json_value_tree(const JsonValue& v, std::string& out, int indent) {
  JsonWriter w(out, indent);
  write_tree(w, v);
}

// Goes on from the state of w, so the tree can be an element or a keyed value inside an open
// container.
void write_json_tree(JsonWriter& w, const JsonValue& v) { write_tree(w, v); }

void write_decoded_json(JsonWriter& w, const DecodedValue& v) {
  using K = DecodedValue::Kind;
  switch (v.kind) {
    case K::Nil:
      w.null();
      return;
    case K::Bool:
      w.boolean(v.b);
      return;
    case K::UInt:
      w.uint(v.u);
      return;
    case K::Int:
      w.sint(v.i);
      return;
    case K::F32:
    case K::F64:
      w.number(v.f);
      return;
    case K::Str:
      w.string(v.bytes);
      return;
    case K::Bin:
    case K::Ext:
      w.begin_array();
      // Unsigned, so that byte 0xff is written as 255 and not sign-extended.
      for (unsigned char c : v.bytes) w.uint(c);
      w.end_array();
      return;
    case K::Array:
      w.begin_array();
      for (const auto& e : v.items) write_decoded_json(w, e);
      w.end_array();
      return;
    case K::Map:
      w.begin_object();
      for (std::size_t i = 0; i < v.map_size(); ++i) {
        const DecodedValue& k = v.key(i);
        if (k.kind == K::Str || k.kind == K::Bin) {
          w.key(k.bytes);
        } else {
          // A JSON key must be a string, so other keys are first written as compact JSON into a
          // scratch buffer, then quoted: 7 becomes "7". A separate writer keeps the state of w
          // unchanged until key().
          std::string text;
          JsonWriter kw(text);
          write_decoded_json(kw, k);
          w.key(text);
        }
        write_decoded_json(w, v.value(i));
      }
      w.end_object();
      return;
  }
}

std::string describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return std::string(kFoundJsonNull);
    case JsonValue::Kind::Bool:
      return describe_bool(v.as_bool());
    case JsonValue::Kind::UInt:
      return describe_unsigned(v.as_u64());
    case JsonValue::Kind::Int:
      return describe_signed(v.as_i64());
    case JsonValue::Kind::Double:
      return describe_float(v.as_double());
    case JsonValue::Kind::String:
      return describe_string(v.as_string());
    case JsonValue::Kind::Array:
      return std::string(kFoundSeq);
    case JsonValue::Kind::Object:
      return std::string(kFoundMap);
  }
  return {};
}

// Leaves v with moved-from strings, keys included, so it must not be searched afterwards.
DecodedValue to_decoded(JsonValue&& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return DecodedValue::nil();
    case JsonValue::Kind::Bool:
      return DecodedValue::boolean(v.as_bool());
    case JsonValue::Kind::UInt:
      return DecodedValue::uint(v.as_u64(), 64);
    case JsonValue::Kind::Int:
      return DecodedValue::sint(v.as_i64(), 64);
    case JsonValue::Kind::Double:
      return DecodedValue::f64(v.as_double());
    case JsonValue::Kind::String:
      return DecodedValue::str(std::move(v.as_string()));
    case JsonValue::Kind::Array: {
      std::vector<DecodedValue> items;
      items.reserve(v.as_array().size());
      for (auto& e : v.as_array()) items.push_back(to_decoded(std::move(e)));
      return DecodedValue::array(std::move(items));
    }
    case JsonValue::Kind::Object: {
      std::vector<DecodedValue> items;
      // Keys and values alternate in one flat vector: {"a":1,"b":2} gives four items, a, 1, b, 2.
      items.reserve(v.as_object().size() * 2);
      for (auto& [k, e] : v.as_object()) {
        items.push_back(DecodedValue::str(std::move(k)));
        items.push_back(to_decoded(std::move(e)));
      }
      return DecodedValue::map(std::move(items));
    }
  }
  return {};
}

}  // namespace talvenor::codec
