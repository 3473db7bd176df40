#pragma once
// Whether every text in an encoded row is UTF-8. The row readers refuse a text that is not, or,
// inside an attachment of a known kind, quietly keep the attachment as one of unknown kind; the
// row encoders check their output with this so that neither happens to a row they wrote.

#include <string_view>

namespace talvenor::store::detail {

// False also for bytes that are not whole MessagePack values.
bool row_texts_are_utf8(std::string_view row);

}  // namespace talvenor::store::detail
