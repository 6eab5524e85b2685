/*
 * Checks the sealing of an intent under a cluster key, bound to the appliance's name. A sealed
 * intent is a 12-byte nonce, the ciphertext of the intent's JSON and a tag; the name is
 * authenticated with it but not stored. Some tests seal and open with the agent's own functions,
 * others exchange files in a temporary directory with a Python script, so that both directions are
 * held against a second implementation. Failures are told apart by kind: Invalid for input too
 * short to hold a nonce, Cipher for failed authentication, Json for authentic text that is no
 * intent.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/lib/sealing.hpp>

#include "intent_fixture.hpp"

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;

// Builds a repeatable key of the right length from one number: first = 1 gives 1, 8, 15 and so on.
// Two different values of first give keys that differ in every byte.
std::vector<std::uint8_t> key_bytes(std::uint8_t first) {
  std::vector<std::uint8_t> bytes(kClusterKeySize);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

// May dereference the result unchecked because key_bytes has exactly the length get_cluster_key
// accepts.
ClusterKey make_key(std::uint8_t first = 1) {
  return *get_cluster_key(key_bytes(first));
}

// Writes two digits per byte, high half first and with leading zeros, so 8 becomes "08";
// bytes.fromhex in the scripts reads this form.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // Must be a writable string, since mkdtemp replaces the six X in place with the name it has
    // chosen.
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-seal.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends, before
// Python opens it. Opening also truncates, so a shorter text leaves no tail of a longer one.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads unformatted bytes, so zeros and white space in a sealed file survive; a file that cannot
// be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the system Python with the `cryptography` package as an independent implementation of the AEAD.
int run_python(const std::string& script, const std::vector<std::string>& args) {
  // Script and arguments stand in single quotes for the shell, so neither may contain one; that is
  // why the scripts use double quotes throughout.
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& arg : args)
    command += " '" + arg + "'";
  // Zero only when the script ran to its end: an uncaught Python exception, such as a tag that
  // does not match, gives a nonzero status.
  return std::system(command.c_str());
}

// Arguments are the key in hex, the appliance name, the sealed file and the output file. What
// follows the 12-byte nonce goes to decrypt whole, as it expects the tag at the end of the
// ciphertext.
constexpr const char* kPythonOpen =
    "import sys\n"
    "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
    "key = bytes.fromhex(sys.argv[1]); aad = sys.argv[2].encode()\n"
    "blob = open(sys.argv[3], \"rb\").read()\n"
    "open(sys.argv[4], \"wb\").write(ChaCha20Poly1305(key).decrypt(blob[:12], blob[12:], aad))\n";

// Same arguments with plain text as input. encrypt appends the tag itself, so putting the nonce in
// front completes the layout.
constexpr const char* kPythonSeal =
    "import os, sys\n"
    "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
    "key = bytes.fromhex(sys.argv[1]); aad = sys.argv[2].encode()\n"
    "text = open(sys.argv[3], \"rb\").read(); nonce = os.urandom(12)\n"
    "open(sys.argv[4], \"wb\").write(nonce + ChaCha20Poly1305(key).encrypt(nonce, text, aad))\n";

TEST(GetClusterKey, OnlyThirtyTwoBytes) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    // The filling is arbitrary; only the length decides.
    const std::vector<std::uint8_t> bytes(size, 7);
    const auto key = get_cluster_key(bytes);
    ASSERT_FALSE(key.has_value()) << size;
    EXPECT_EQ(key.error().display(), "could not convert slice to array");
  }
  const auto bytes = key_bytes(3);
  const auto key = get_cluster_key(bytes);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), bytes.begin()));
}

TEST(SealIntent, LayoutAndRoundTrip) {
  const auto key = make_key();
  const Intent intent = testing::full_intent();
  const auto first = seal_intent(key, "shop-1", intent);
  const auto second = seal_intent(key, "shop-1", intent);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // The cipher keeps the length of its text, so the exact sum shows that there is no header or
  // padding.
  EXPECT_EQ(first->size(), kSealNonceSize + write_intent_json(intent).size() + kSealTagSize);
  EXPECT_NE(*first, *second) << "every seal draws a new nonce";
  // Compares the nonces alone, since the sealed texts could also differ elsewhere.
  EXPECT_FALSE(std::equal(first->begin(), first->begin() + 12, second->begin()));
  for (const auto* sealed : {&*first, &*second}) {
    const auto opened = open_sealed_intent(key, "shop-1", *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, intent);
  }
  // An empty name is valid too, as long as opening uses the same one.
  const auto empty = seal_intent(key, "", new_intent(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*open_sealed_intent(key, "", *empty), new_intent(""));
}

TEST(OpenSealedIntent, Refusals) {
  const auto key = make_key();
  const auto sealed = *seal_intent(key, "shop-1", testing::full_intent());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string name;
    std::uint8_t key_first;
    ApplianceError::Kind kind;
  };
  // The first 12 bytes decide the kind: 11 cannot hold a nonce and are Invalid, while 12 already
  // count as a failed decryption. 27 is one byte short of nonce and tag together, 12 + 16. A wrong
  // name gives the same error as a wrong key.
  const Case cases[] = {
      {"empty", {}, "shop-1", 1, ApplianceError::Kind::Invalid},
      {"11 bytes", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 11), "shop-1", 1,
       ApplianceError::Kind::Invalid},
      {"12 bytes", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 12), "shop-1", 1,
       ApplianceError::Kind::Cipher},
      {"27 bytes", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 27), "shop-1", 1,
       ApplianceError::Kind::Cipher},
      {"truncated tag", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), "shop-1", 1,
       ApplianceError::Kind::Cipher},
      {"other appliance name", sealed, "shop-2", 1, ApplianceError::Kind::Cipher},
      {"empty appliance name", sealed, "", 1, ApplianceError::Kind::Cipher},
      {"other key", sealed, "shop-1", 2, ApplianceError::Kind::Cipher},
  };
  for (const auto& c : cases) {
    const auto opened = open_sealed_intent(make_key(c.key_first), c.name, c.bytes);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.what;
    EXPECT_EQ(opened.error().display(),
              c.kind == ApplianceError::Kind::Invalid
                  ? "unsupported or invalid appliance command: invalid sealed intent"
                  : "intent key is missing or ciphertext is corrupt")
        << c.what;
  }
}

TEST(OpenSealedIntent, AnyChangedByteFailsAuthentication) {
  const auto key = make_key();
  const auto sealed = *seal_intent(key, "a", new_intent("a"));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Flips the lowest and the highest bit of each byte in turn, which covers nonce, ciphertext
    // and tag; each try starts from a fresh copy, so a single bit differs.
    for (std::uint8_t flip : {0x01, 0x80}) {
      auto changed = sealed;
      changed[i] ^= flip;
      const auto opened = open_sealed_intent(key, "a", changed);
      ASSERT_FALSE(opened.has_value()) << "byte " << i;
      EXPECT_EQ(opened.error().kind(), ApplianceError::Kind::Cipher) << "byte " << i;
    }
  }
}

TEST(SealIntent, PythonCryptographyOpensWhatWeSeal) {
  TempDir dir;
  const auto key = key_bytes(9);
  const Intent intent = testing::full_intent();
  const auto sealed = *seal_intent(*get_cluster_key(key), "shop-1", intent);
  write_file(dir.path() / "sealed",
             std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  ASSERT_EQ(run_python(kPythonOpen, {hex(key), "shop-1", (dir.path() / "sealed").string(),
                                     (dir.path() / "plain").string()}),
            0);
  // The decrypted bytes must be the golden JSON exactly, so nothing else may be sealed along with
  // it.
  EXPECT_EQ(read_file(dir.path() / "plain"), testing::kFullIntentJson);
}

TEST(OpenSealedIntent, OpensWhatPythonCryptographySeals) {
  TempDir dir;
  const auto key = key_bytes(11);
  // The golden text with white space after it, as another writer might leave it.
  write_file(dir.path() / "plain", std::string(testing::kFullIntentJson) + " \n");
  ASSERT_EQ(run_python(kPythonSeal, {hex(key), "shop-1", (dir.path() / "plain").string(),
                                     (dir.path() / "sealed").string()}),
            0);
  const std::string sealed = read_file(dir.path() / "sealed");
  // Only a view of the string's bytes, so sealed has to outlive it.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
  const auto opened = open_sealed_intent(*get_cluster_key(key), "shop-1", bytes);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, testing::full_intent());

  // A name that is merely the beginning of the right one must fail as well.
  const auto wrong_name = open_sealed_intent(*get_cluster_key(key), "shop", bytes);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().kind(), ApplianceError::Kind::Cipher);
}

// Python does the sealing here because seal_intent takes an Intent and so cannot be given such
// texts. The tag is valid, which lets the failure come from the JSON reader and not from the
// cipher.
TEST(OpenSealedIntent, AuthenticTextThatIsNotAnIntentIsAJsonError) {
  TempDir dir;
  const auto key = key_bytes(13);
  struct Case {
    std::string plaintext;
    std::string display;
  };
  const Case cases[] = {
      {"{}", "serialization: missing field `appliance` at line 1 column 2"},
      {"[1,2]", "serialization: invalid type: integer `1`, expected a sequence at line 1 column 2"},
      // The texts of pure syntax errors are the reader's own; only their frame is fixed.
      {"{\"appliance\"", ""},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "plain", c.plaintext);
    ASSERT_EQ(run_python(kPythonSeal,
                         {hex(key), "x", (dir.path() / "plain").string(), (dir.path() / "sealed").string()}),
              0);
    const std::string sealed = read_file(dir.path() / "sealed");
    const auto opened =
        open_sealed_intent(*get_cluster_key(key), "x",
                           std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), ApplianceError::Kind::Json) << c.plaintext;
    if (c.display.empty()) {
      EXPECT_TRUE(opened.error().display().starts_with("serialization: ")) << opened.error().display();
      EXPECT_TRUE(opened.error().display().find(" at line 1 column ") != std::string::npos);
    } else {
      EXPECT_EQ(opened.error().display(), c.display) << c.plaintext;
    }
  }
}

}  // namespace
}  // namespace tolvane::agent
