// The snapshot digest against an independent writer: python3's json with sorted keys and hashlib.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/proxy/snapshot_json.hpp>

namespace tolvane::proxy_control {
namespace {

// A deterministic generator of snapshot-like values: objects with routes, hosts, certificates (PEM text
// with line feeds), ports, switches, nested arrays, and texts with escapes and non-ASCII letters.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  json::Value value(int depth) {
    switch (depth <= 0 ? next() % 4 : next() % 7) {
      case 0:
        return json::Value(next() % 70000);
      case 1:
        return json::Value(text());
      case 2:
        return json::Value(next() % 2 == 0);
      case 3:
        return json::Value();
      case 4: {
        json::Array array;
        for (std::uint64_t i = next() % 4; i > 0; --i)
          array.push_back(value(depth - 1));
        return json::Value(std::move(array));
      }
      default: {
        json::Object object;
        for (std::uint64_t i = next() % 5 + 1; i > 0; --i)
          object.insert_or_assign(text(), value(depth - 1));
        return json::Value(std::move(object));
      }
    }
  }

 private:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  std::string text() {
    static const std::vector<std::string> kPieces = {
        "listen_port",
        "hosts",
        "app.example.com",
        "*.local",
        "-----BEGIN CERTIFICATE-----\nMIIB\n",
        "\"q\"",
        "back\\sl",
        "tab\there",
        "ctl\x01\x1f",
        "caf\xc3\xa9",
        "\xe2\x82\xac",
        "/path/",
        "\x7f",
        "Z",
        "a",
        "",
    };
    return kPieces[next() % kPieces.size()] + kPieces[next() % kPieces.size()];
  }
  std::uint64_t state_;
};

TEST(SnapshotDigest, EqualsThePythonOracle) {
  harness::TempDir dir;
  std::string lines;
  std::vector<std::string> ours;
  Generator generator(7);
  for (int i = 0; i < 40; ++i) {
    const json::Value v = generator.value(4);
    // The oracle reads the pretty text, so the digest cannot lean on our own compact writer.
    lines += json::write_compact(*json::parse(json::write_json_value(v))) + "\n";
    ours.push_back(proxy::snapshot_digest(v));
  }
  harness::write_file(dir.path() / "values.jsonl", lines);
  const std::string script =
      "import hashlib, json, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    v = json.loads(line)\n"
      "    t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "    print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n";
  auto oracle = harness::run_program({"python3", "-c", script, (dir.path() / "values.jsonl").string()});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::string expected;
  for (const auto& d : ours)
    expected += d + "\n";
  EXPECT_EQ(oracle.out, expected);
}

}  // namespace
}  // namespace tolvane::proxy_control
