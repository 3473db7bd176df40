/*
 * Turns key and signature texts into fixed-size values, then checks them with two libraries:
 * libsodium hashes the file and OpenSSL checks the Ed25519 signatures. Both parsers work from the
 * outside in: lines, base64, exact length, two algorithm letters, then fields at fixed offsets.
 * The file's bytes go through Blake2b512, and its digest goes to verify with the parsed key and
 * signature; verify_file runs that chain for bytes in memory. The first step that fails ends the
 * work, and its error text names the part at fault.
 */
#include "shell/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

namespace talvenor::shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Blake2b512 keeps the libsodium state in a raw 384-byte buffer aligned to 64 and casts to it. A
// libsodium whose state is larger or more strictly aligned must stop the build here, or init would
// write past the buffer.
static_assert(sizeof(crypto_generichash_state) <= 384);
static_assert(alignof(crypto_generichash_state) <= 64);

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits text into its lines; each must end in a line feed except, possibly, the last.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines. A carriage
  // return stays in its line. The views point into text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_exact(std::string_view text,
                                                                    std::string_view what) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(std::string(what) + ": " + bytes.error());
  // The memcpy below reads N bytes, so a shorter result must not get past this test.
  if (bytes->size() != N)
    return std::unexpected(std::string(what) + ": " + std::to_string(bytes->size()) +
                           " bytes, not " + std::to_string(N));
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

bool ed25519_holds(const std::array<std::uint8_t, 32>& public_key,
                   std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) {
  // The digest argument of EVP_DigestVerifyInit is null because Ed25519 does its own hashing,
  // which is also why the message goes in with one call. Each failure, from a refused key to a
  // failed allocation, counts as a signature that does not hold.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("bad base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' may stand only in the last two places of the last group; once one is seen, the pad
      // test below refuses any other character after it, as in "ab=c".
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = sextet(c)) < 0) return std::unexpected("bad base64");
    }
    // Four sextets make 24 bits. "TQ==" is 19 and 16, so n is 0x4D0000 and gives the one byte
    // 0x4D; "TR==" gives 0x4D1000, whose leftover bits get it refused.
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Bits below the last byte must be zero, so one text means one value.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::unexpected("bad base64");
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return std::unexpected("public key: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected("public key: not a minisign public key file");
  // 42 bytes: two algorithm letters, an 8-byte key id and the 32-byte key, hence the offsets 2 and
  // 10 below.
  auto raw = decode_exact<42>(lines[1], "public key");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("public key: not an Ed25519 key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() != 4) return std::unexpected("signature: not four lines");
  if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("signature: comment lines missing");
  // 74 bytes: two algorithm letters, an 8-byte key id and the 64-byte signature.
  auto raw = decode_exact<74>(lines[1], "signature");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D')
    return std::unexpected("signature: only prehashed (ED) signatures are accepted");
  auto global = decode_exact<64>(lines[3], "global signature");
  if (!global) return std::unexpected(global.error());
  MinisignSignature sig;
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment.assign(lines[2].substr(kTrusted.size()));
  sig.global_signature = *global;
  return sig;
}

Blake2b512::Blake2b512() {
  // Picks the fastest implementation for this processor; safe to call again.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // No key is passed, and the length 64 must stay the same as the size asked for in final.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          64);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            bytes.data(), bytes.size());
}

void Blake2b512::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Ends the hash: the state cannot take more bytes or be finished again, so each file needs a new
// object.
Blake2bDigest Blake2b512::final() {
  Blake2bDigest d;
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), d.data(),
                           d.size());
  return d;
}

std::expected<void, std::string> verify(const MinisignKey& key, const MinisignSignature& sig,
                                        const Blake2bDigest& digest) {
  if (sig.key_id != key.key_id) return std::unexpected("signature: made with another key");
  if (!ed25519_holds(key.public_key, sig.signature, digest))
    return std::unexpected("signature: does not match the file");
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " prefix, which ties the comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_holds(key.public_key, sig.global_signature, global))
    return std::unexpected("signature: the trusted comment was changed");
  return {};
}

std::expected<void, std::string> verify_file(const MinisignKey& key, std::string_view minisig,
                                             std::string_view bytes) {
  auto sig = parse_signature(minisig);
  if (!sig) return std::unexpected(sig.error());
  Blake2b512 h;
  h.update(bytes);
  return verify(key, *sig, h.final());
}

}  // namespace talvenor::shell
