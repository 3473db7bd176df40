#pragma once
// Checks minisign signatures, the form the maker signs releases in: the update manifest and
// every package carry one made by the release key, and nothing else is installed. Only the
// prehashed form ("ED": Ed25519 over the BLAKE2b-512 of the file) is accepted; the legacy form
// ("Ed", over the whole file) would need the whole package in memory and is refused.
//
//   auto key = parse_public_key(kUpdatePublicKey);        // the base64 of the .pub file
//   auto sig = parse_signature(minisig_file_text);
//   Blake2b512 h; h.update(bytes); auto ok = verify(*key, *sig, h.final());
//
// Thread rules: pure functions and values; a Blake2b512 belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using Blake2bDigest = std::array<std::uint8_t, 64>;

// Strict RFC 4648 base64 with padding; none on any other character or a bad length.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The base64 text of a public-key file: its comment line and its key line.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file);

// The text of a signature file: untrusted comment, signature line, trusted comment, global
// signature, each ending in a line feed (the last one may not).
std::expected<MinisignSignature, std::string> parse_signature(std::string_view file);

// BLAKE2b with a 64-byte digest and no key, fed piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Blake2bDigest final();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_;
};

// The key id must be the key's, the signature over the digest and the global signature over
// the signature and the trusted comment must both hold.
std::expected<void, std::string> verify(const MinisignKey& key, const MinisignSignature& sig,
                                        const Blake2bDigest& digest);

// All of a small file in memory (a manifest): its signature file's text and its bytes.
std::expected<void, std::string> verify_file(const MinisignKey& key, std::string_view minisig,
                                             std::string_view bytes);

}  // namespace talvenor::shell
