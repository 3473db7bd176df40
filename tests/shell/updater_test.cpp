// The updater's checks that need no network: signatures made by the minisign tool itself, the
// release area's bounds, and what a manifest offers.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "shell/minisign.hpp"
#include "shell/updater.hpp"

namespace talvenor::shell {
namespace {

namespace fs = std::filesystem;

// The whole stream buffer is copied in binary mode, so the bytes come back exact. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary and closes at the end of the statement, so the minisign command that
// runs next finds the whole file.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The encoding comes from the system's base64 tool, so the keys given to the parser do not depend
// on the decoder under test. -w0 keeps the output on one line. The path goes to the shell
// unquoted, so it must hold no spaces.
std::string base64_of(const fs::path& p) {
  std::string cmd = "base64 -w0 " + p.string();
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Input comes from /dev/null, so a tool that wants to prompt cannot hang the test. ASSERT_EQ
// returns from this function only: the failure is recorded, but the caller goes on to its next
// line.
void sh(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()), 0) << cmd; }

// Two keys (the release key and a wrong one) and a package, signed by minisign.
class Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/talvenor-minisign-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // -W makes a key without a password, so signing later needs no prompt.
    for (std::string k : {"good", "wrong"})
      sh("minisign -G -W -p " + path(k + ".pub") + " -s " + path(k + ".key"));
    // The fixed seed gives the same 300000 bytes on each run; the cast keeps the low eight bits of
    // each number.
    std::mt19937 rng(7);
    package_.resize(300000);
    for (char& c : package_) c = static_cast<char>(rng());
    write_file(path("pkg"), package_);
    // All three sign the same package, which must be on disk by now. With -l minisign signs the
    // file itself instead of its hash, the legacy form that the verifier must refuse even from the
    // right key.
    sign("good", "pkg.minisig", "");
    sign("wrong", "wrong.minisig", "");
    sign("good", "legacy.minisig", "-l");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The trusted comment is fixed so that a test can find "file:pkg" in the signature text and
  // change it.
  void sign(const std::string& key, const std::string& out, const std::string& extra) {
    sh("minisign -S " + extra + " -s " + path(key + ".key") + " -m " + path("pkg") + " -x " +
       path(out) + " -t 'timestamp:1 file:pkg'");
  }
  // The parser takes the base64 of the whole .pub file, with its comment line, and not the key
  // line alone.
  MinisignKey key(const std::string& name) const {
    return parse_public_key(base64_of(path(name + ".pub"))).value();
  }

  fs::path dir_;
  std::string package_;
};

TEST_F(Signed, OnlyTheReleaseKeysPrehashedSignatureOverTheExactBytesPasses) {
  const std::string good = read_file(path("pkg.minisig"));
  std::string flipped = package_;
  flipped[123456] ^= 0x01;
  std::string comment = good;
  // The replacement has the same length and leaves the signature lines alone, so only the global
  // signature, which covers the trusted comment, can reveal it.
  comment.replace(comment.find("file:pkg"), 8, "file:pkh");
  struct Case {
    std::string_view what;
    std::string signature, bytes;
    std::string_view error;  // empty: passes
  };
  // Each failing case departs from the good one in one way, and its error text shows which check
  // caught it. For the three-line cut, the search for a line break starts at size - 2 to skip the
  // final one; it finds the end of line three, and + 1 keeps that break. Cutting 10 characters
  // instead stays inside line four, so the line count still holds.
  const Case cases[] = {
      {"good", good, package_, ""},
      {"one flipped byte", good, flipped, "does not match"},
      {"the wrong key", read_file(path("wrong.minisig")), package_, "another key"},
      {"the legacy form", read_file(path("legacy.minisig")), package_, "prehashed"},
      {"a changed trusted comment", comment, package_, "trusted comment was changed"},
      {"truncated after three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       package_, "four lines"},
      {"truncated inside the global signature", good.substr(0, good.size() - 10), package_,
       "global signature"},
      {"a fifth line", good + "\n", package_, "four lines"},
  };
  const MinisignKey k = key("good");
  for (const Case& c : cases) {
    auto r = verify_file(k, c.signature, c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // Streamed in uneven pieces, the digest is the whole file's.
  Blake2b512 h;
  // 300000 bytes make 38 pieces of 7777 and a last one of 4474, which substr shortens by itself.
  // 7777 is no multiple of BLAKE2b's 128-byte block, so pieces end in the middle of blocks and the
  // hash must carry the rest over.
  for (std::size_t at = 0; at < package_.size(); at += 7777)
    h.update(std::string_view(package_).substr(at, 7777));
  EXPECT_TRUE(verify(k, parse_signature(good).value(), h.final()).has_value());
}

TEST_F(Signed, OnlyAMinisignPublicKeyRegistersTheUpdater) {
  const std::string pub = base64_of(path("good.pub"));
  // 152 characters are 38 groups of four, the base64 of 112 to 114 bytes, so the size stays the
  // same when the key id in the comment is one digit shorter.
  EXPECT_EQ(pub.size(), 152u);
  UpdaterConfig config = built_in_updater_config();
  config.public_key = pub;
  EXPECT_TRUE(Updates::create(config).has_value());
  EXPECT_TRUE(parse_public_key(built_in_updater_config().public_key).has_value());
  // The key file cut inside its key line. (A cut of its text's last characters can leave only the
  // final line break off, when the key id in the comment is one digit shorter.)
  {
    std::ifstream in(path("good.pub"), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The nine characters are the final line break and eight of the key line. Its 56 characters
    // become 48, still whole base64 groups but 36 bytes instead of 42, so valid encoding alone
    // must not be enough.
    std::ofstream(path("cut.pub"), std::ios::binary) << text.substr(0, text.size() - 9);
  }
  // The bad keys fail at different depths: no text, a key too short, a character outside the
  // alphabet, good base64 of a signature file, and plain words. Each must be refused when the
  // updater is created, with the same prefix before the parser's own reason.
  for (std::string bad : {std::string(""), base64_of(path("cut.pub")), pub.substr(0, 151) + "*",
                          base64_of(path("pkg.minisig")), std::string("not base64 at all")}) {
    config.public_key = bad;
    auto r = Updates::create(config);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("the updater's public key: ")) << r.error();
  }
}

TEST(Base64, StrictStandardForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  // An unset value means the text is refused, while "" is a successful decode to nothing. "Zg=="
  // and "Zh==" would both give "f": g is 100000 and h is 100001, and only the first two bits
  // belong to the byte. The other four must be zero, so "Zh==" is refused and each byte string has
  // one accepted text.
  const Case cases[] = {
      {"", ""},         {"Zg==", "f"},     {"Zm8=", "fo"},  {"Zm9v", "foo"},
      {"Zh==", {}},     {"Zm9", {}},       {"Zm=v", {}},    {"Zm9v\n", {}},
      {"Z-8=", {}},     {"Zg==Zg==", {}},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.bytes.has_value()) << c.text;
    if (r && c.bytes) {
      EXPECT_EQ(*r, *c.bytes) << c.text;
    }
  }
}

TEST(ReleaseArea, OnlyPackagesInsideTheArea) {
  // The area ends in a slash, so a prefix match stops at a whole path segment.
  const std::string area = release_area("https://127.0.0.1:4443");
  EXPECT_EQ(area, "https://127.0.0.1:4443/talvenor/updates/linux/releases/");
  struct Case {
    std::string_view url;
    bool inside;
  };
  // Escapes are judged by what they decode to: %31 is "1" and passes, while %2E is a dot and %5C a
  // backslash, so they count like the plain characters. An escape that is not hex, a fragment, a
  // space, a user name, another port or plain http is refused too.
  const Case cases[] = {
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/p1", true},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/0.1.12/p1?x=1", true},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/p%31", true},
      {"https://127.0.0.1:4443/talvenor/updates/linux/latest.json", false},
      {"https://127.0.0.1:4443/api/v1/files/p1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/../p1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/%2E%2E/p1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/%2e./p1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/./p1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/a/..", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/..%2Fp1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/..\\p1", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/%5C..", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/p1#x", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/p%zz", false},
      {"https://127.0.0.1:4443/talvenor/updates/linux/releases/p 1", false},
      {"https://u@127.0.0.1:4443/talvenor/updates/linux/releases/p1", false},
      {"https://127.0.0.1:4444/talvenor/updates/linux/releases/p1", false},
      {"http://127.0.0.1:4443/talvenor/updates/linux/releases/p1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_release_area(c.url, area), c.inside) << c.url;
}

TEST(Manifest, OffersAnyOtherSignedVersionForThisMachine) {
  struct Case {
    std::string_view what, json;
    std::string_view offered;  // the url offered, "none" for the running version, else the error
  };
  // The expected results put the running version at 0.1.11. Versions are compared for being
  // different, not newer: 0.1.10 is offered, and so is 0.1.11+2, though build metadata does not
  // count in semantic ordering.
  const Case cases[] = {
      {"newer, top level", R"({"version":"0.1.12","notes":"n","url":"u","signature":"s"})", "u"},
      {"older", R"({"version":"0.1.10","url":"u","signature":"s"})", "u"},
      {"build metadata differs", R"({"version":"0.1.11+2","url":"u","signature":"s"})", "u"},
      {"the running version", R"({"version":"0.1.11","url":"u","signature":"s"})", "none"},
      {"this machine's entry first",
       R"({"version":"1.0.0-rc.1","url":"u","signature":"s","platforms":{
            "linux-aarch64":{"url":"a","signature":"s"},"linux-x86_64":{"url":"x","signature":"s"}}})",
       "x"},
      {"another machine's entry only",
       R"({"version":"1.0.0","platforms":{"linux-aarch64":{"url":"a","signature":"s"}}})",
       "no url or signature"},
      {"no signature", R"({"version":"0.1.12","url":"u"})", "no url or signature"},
      {"not semantic", R"({"version":"0.1","url":"u","signature":"s"})", "no semantic version"},
      {"a leading zero", R"({"version":"0.01.2","url":"u","signature":"s"})", "no semantic"},
      {"not JSON", "{version", "manifest: "},
      {"not an object", "[]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    // The result has three outcomes: an error, a success holding nothing when the version is the
    // running one, and a success holding the offer.
    auto r = read_manifest(c.json, "x86_64");
    if (!r) {
      EXPECT_NE(r.error().find(c.offered), std::string::npos) << c.what << ": " << r.error();
    } else if (!*r) {
      EXPECT_EQ(c.offered, "none") << c.what;
    } else {
      EXPECT_EQ((*r)->url, c.offered) << c.what;
    }
  }
  // Machine "x" has no entry of its own, so the top-level url and signature are used.
  auto notes = read_manifest(R"({"version":"0.1.12","notes":"n","url":"u","signature":"s"})", "x");
  EXPECT_EQ(notes.value()->notes, "n");
  EXPECT_EQ(notes.value()->version, "0.1.12");
}

TEST(SemanticVersion, Forms) {
  for (std::string_view v : {"0.1.11", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x-y.z", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85"})
    EXPECT_TRUE(is_semantic_version(v)) << v;
  // "1.0.0-01" fails because a numeric pre-release part may not start with a zero, while
  // "1.0.0-0.3.7" above passes since a lone 0 is fine. Empty parts, a leading v and a trailing
  // space are refused as well.
  for (std::string_view v : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01",
                             "1.0.0+", "1.0.0-a..b", "v1.0.0", "1.0.0 ", "1.-1.0"})
    EXPECT_FALSE(is_semantic_version(v)) << v;
}

}  // namespace
}  // namespace talvenor::shell
