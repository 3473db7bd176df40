#include "codec/json_writer.hpp"

#include <fmt/format.h>

namespace talvenor::codec {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0a:
        out.append("\\n");
        break;
      case 0x0c:
        out.append("\\f");
        break;
      case 0x0d:
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

void JsonWriter::newline(std::size_t level) {
  out_->push_back('\n');
  out_->append(level * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_->push_back(',');
  has_items_.back() = true;
  if (indent_) newline(has_items_.size());
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(*out_, k);
  out_->push_back(':');
  if (indent_) out_->push_back(' ');
  after_key_ = true;
}

void JsonWriter::open(char c) {
  before_value();
  out_->push_back(c);
  has_items_.push_back(false);
}

void JsonWriter::close(char c) {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (indent_ && had) newline(has_items_.size());
  out_->push_back(c);
}

void JsonWriter::uint(std::uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(*out_), "{}", v);
}

void JsonWriter::sint(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(*out_), "{}", v);
}

void JsonWriter::number(double v) {
  before_value();
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  out_->append(text);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(*out_, s);
}

void JsonWriter::uuid(const common::Uuid& u) {
  before_value();
  auto text = common::format_uuid(u);
  out_->push_back('"');
  out_->append(text.data(), text.size());
  out_->push_back('"');
}

void JsonWriter::timestamp(common::Timestamp t) {
  before_value();
  auto text = common::format_rfc3339(t);
  out_->push_back('"');
  out_->append(common::rfc3339_text_as_str(text));
  out_->push_back('"');
}

}  // namespace talvenor::codec
