#pragma once
// The account component's error, in the least form the TLS set-up needs.

#include <string>

namespace talvenor::net {

struct AccountError {
  enum class Kind { Invalid, Network, Protocol };
  Kind kind = Kind::Invalid;
  std::string message;
};

}  // namespace talvenor::net
