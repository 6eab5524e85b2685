// The licence inventory: what the build carried, its lock digest, and the Licences page's filter and
// detail text on a small inventory of its own.
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <tolvane/console/licences/inventory.hpp>
#include <tolvane/harness/harness.hpp>

namespace tolvane::console {
namespace {

// Uses EXPECT because ASSERT cannot return from a function that yields a value. Bad text is
// recorded as a failure with the parser's message, and a default value is returned.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().display());
  return v ? *v : json::Value();
}

// Static, because the list functions return pointers into the inventory. The components cover the
// odd shapes: beta has a null repository and an empty file array, Gamma has neither repository nor
// files, and delta has a string where the file array belongs.
const json::Value& small() {
  static const json::Value inventory =
      parsed(R"({"schema":1,"scope":"S","targets":["t1","t2"],"lock_sha256":"0",
    "components":[
      {"name":"alpha","version":"1.0.0","license":"MIT","repository":"https://a.example","files":[
        {"file":"LICENSE","source":"crate","text":"MIT text\n"},{"file":"NOTICE","source":"x","text":"n"}]},
      {"name":"beta","version":"2.1.0","license":"Apache-2.0 OR MIT","repository":null,"files":[]},
      {"name":"Gamma","version":"0.3.1-pre","license":"BSD-3-Clause"},
      {"name":"delta","version":"1.0.0","license":"ISC","repository":"r","files":"none"}]})");
  return inventory;
}

std::vector<std::string> names(const std::vector<const json::Value*>& list) {
  std::vector<std::string> out;
  for (const auto* c : list)
    out.push_back(*c->find("name")->as_string());
  return out;
}

// Each row pairs a filter with the names expected, in inventory order. A lone quote finds all four
// because names are written as JSON strings, and mit finds beta through Apache-2.0 OR MIT.
TEST(ConsoleLicenceList, FilterTable) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> rows[] = {
      {"", V{"alpha", "beta", "Gamma", "delta"}},
      {"mit", V{"alpha", "beta"}},
      {"MIT", V{"alpha", "beta"}},
      {"gamma", V{"Gamma"}},
      {"\"", V{"alpha", "beta", "Gamma", "delta"}},
      // Across the end of a name, its closing quote, the blank and the next opening quote.
      {"ta\" \"2.1", V{"beta"}},
      {"1.0.0\" \"isc", V{"delta"}},
      {"zzz", V{}},
  };
  for (const auto& [filter, expected] : rows)
    EXPECT_EQ(names(list_licence_components(small(), filter)), expected) << filter;
  // This component is searched as "x" null null, so the absent version and licence are found as
  // null.
  EXPECT_TRUE(licence_component_matches("null", parsed(R"({"name":"x"})")));
}

// The first text of alpha ends in its own newline; the formatter adds one after it and one before
// the next file, which makes two blank lines ahead of NOTICE.
TEST(ConsoleLicenceList, DetailText) {
  const auto& components = *small().find("components")->as_array();
  EXPECT_EQ(format_licence_component(components[0]),
            "alpha 1.0.0\nMIT\nhttps://a.example\n\nLICENSE\nSource: crate\n\nMIT text\n\n\nNOTICE\nSource: "
            "x\n\nn\n");
  // A null repository is an empty third line; missing or odd files give the header alone.
  EXPECT_EQ(format_licence_component(components[1]), "beta 2.1.0\nApache-2.0 OR MIT\n\n");
  EXPECT_EQ(format_licence_component(components[2]), "Gamma 0.3.1-pre\nBSD-3-Clause\n\n");
  EXPECT_EQ(format_licence_component(components[3]), "delta 1.0.0\nISC\nr\n");
}

// The empty repository of beta and the empty piece after it give the two blank lines before the
// next rule. The notice ends in a newline because the last piece of delta is empty.
TEST(ConsoleLicenceNotice, LayoutOfTheSmallInventory) {
  EXPECT_EQ(render_licence_notice(small()),
            "S\n\nTargets: t1, t2\n\n" + std::string(72, '=') +
                "\nalpha 1.0.0 \u2014 MIT\nhttps://a.example\n\n--- LICENSE (crate) ---\nMIT text\n\n\n--- "
                "NOTICE (x) ---\nn\n\n" +
                std::string(72, '=') + "\nbeta 2.1.0 \u2014 Apache-2.0 OR MIT\n\n\n" + std::string(72, '=') +
                "\nGamma 0.3.1-pre \u2014 BSD-3-Clause\n\n\n" + std::string(72, '=') +
                "\ndelta 1.0.0 \u2014 ISC\nr\n");
}

TEST(ConsoleCarriedInventory, TheBuildsTextParsedOnceFromAnyThread) {
  EXPECT_EQ(licence_inventory_text(), harness::read_file(TOLVANE_LICENCE_INVENTORY));
  // Sized before the threads start, so each thread writes its own element and no reference moves.
  std::vector<const json::Value*> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] { s = &licence_inventory(); });
  for (auto& t : threads)
    t.join();
  for (const auto* s : seen)
    EXPECT_EQ(s, &licence_inventory());
  const auto& inventory = licence_inventory();
  EXPECT_EQ(inventory.find("schema")->as_u64(), 1u);
  // An empty filter lists every component, so the sizes must agree. The strict comparison below
  // also fails when two neighbours share a name.
  const auto all = list_licence_components("");
  EXPECT_EQ(all.size(), inventory.find("components")->as_array()->size());
  // Ordered by name, then version; every component has its files.
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    EXPECT_LT(*all[i]->find("name")->as_string(), *all[i + 1]->find("name")->as_string());
  for (const auto* c : all) {
    const auto* files = c->find("files")->as_array();
    ASSERT_NE(files, nullptr);
    EXPECT_GE(files->size(), 1u);
    EXPECT_LE(files->size(), 6u);
  }
  EXPECT_EQ(&licence_notice(), &licence_notice());
  EXPECT_EQ(licence_notice(), render_licence_notice(inventory));
}

// Rebuilds the digest from the packages installed where the test runs, so it needs dpkg-query and
// the same versions as the inventory.
TEST(ConsoleCarriedInventory, LockDigestOfTheListedPackagesVersions) {
  std::istringstream listed(harness::read_file(TOLVANE_LICENCE_PACKAGES));
  // The set sorts the lines and drops repeats, so the order of the package list does not affect
  // the digest.
  std::set<std::string> lines;
  std::string name;
  while (std::getline(listed, name)) {
    if (name.empty() || name[0] == '#') continue;
    auto version = harness::run_program({"dpkg-query", "-W", "-f=${Version}", name});
    ASSERT_EQ(version.exit_code, 0) << name << ": " << version.err;
    lines.insert(name + "=" + version.out + "\n");
  }
  std::string joined;
  for (const auto& l : lines)
    joined += l;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    // Each byte gives two digits, high half first: 0xa7 becomes a7 and 0x05 becomes 05.
    static const char* d = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  EXPECT_EQ(*licence_inventory().find("lock_sha256")->as_string(), hex);
  EXPECT_EQ(licence_inventory().find("components")->as_array()->size(), lines.size());
}

}  // namespace
}  // namespace tolvane::console
