/*
 * Pins how image names, integer lists, digest lists, sizes with units and container inspect output
 * turn into values, without running a program. The tests share no state; most walk a table whose
 * rows hold an input and either the wanted value or the wanted refusal. Results are asserted
 * before they are dereferenced, so a wrong outcome ends that test instead of reading an absent
 * value. The inspect tests go one step further and hand the record to the routines that work out
 * where a slot can be reached.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/host/image_reference.hpp>
#include <tolvane/host/inspect.hpp>
#include <tolvane/host/text_routines.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/json/json.hpp>

namespace tolvane::host {
namespace {

TEST(ImageReference, Normalisation) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  // The first component is kept as the registry when it holds a dot or a colon or is exactly
  // "localhost"; otherwise docker.io goes in front. "valkey/valkey:8" thus gains docker.io, while
  // "registry:5000/app" stays as it is. The match is case-sensitive, as "Localhost/app" shows. A
  // name of one component also gains "library/". Tags and digests pass through unchanged.
  const std::vector<Case> cases = {
      {"postgres", "docker.io/library/postgres"},
      {"postgres:15", "docker.io/library/postgres:15"},
      {"library/app:1", "docker.io/library/app:1"},
      {"valkey/valkey:8", "docker.io/valkey/valkey:8"},
      {"Localhost/app", "docker.io/Localhost/app"},
      {"localhost/app", "localhost/app"},
      {"registry:5000/app", "registry:5000/app"},
      {"ghcr.io/acme/app:2", "ghcr.io/acme/app:2"},
      {"app@sha256:abc", "docker.io/library/app@sha256:abc"},
      {"ghcr.io/acme/app@sha256:0123", "ghcr.io/acme/app@sha256:0123"},
      {"", ""},
      {"-app", ""},
      {"/app", ""},
      {"app/", ""},
      {"a//b", ""},
      {"ghcr.io//b", ""},
      {"app name", ""},
      {"app#1", ""},
      {"caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    auto result = normalize_image_reference(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(result) << c.in;
      EXPECT_EQ(result.error().display(), "invalid image reference") << c.in;
      EXPECT_EQ(result.error().kind, HostError::Kind::InvalidInput);
    } else {
      ASSERT_TRUE(result) << c.in;
      EXPECT_EQ(*result, c.out) << c.in;
    }
  }
}

TEST(TextRoutines, WhitespaceIntegers) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> values;
    std::string error;
  };
  // The literal with the wide spaces is split because a hex escape takes in all hex digits that
  // follow it: "\xA03" would be one escape, not a byte and the digit 3. One bad item fails the
  // whole text, as in "12 x". The two limits of int64 are accepted, and one step beyond either
  // gives its own error.
  const std::vector<Case> cases = {
      {" 16\r\n8  1000\t500 \n", {16, 8, 1000, 500}, ""},
      {"", {}, ""},
      {" \t\n", {}, ""},
      {"+7 -0", {7, 0}, ""},
      {"\xC2\xA0"
       "3\xE3\x80\x80"
       "4",
       {3, 4},
       ""},  // no-break and ideographic spaces separate too
      {"9223372036854775807 -9223372036854775808", {INT64_MAX, INT64_MIN}, ""},
      {"9223372036854775808", {}, "number too large to fit in target type"},
      {"-9223372036854775809", {}, "number too small to fit in target type"},
      {"-", {}, "invalid digit found in string"},
      {"+", {}, "invalid digit found in string"},
      {"+-1", {}, "invalid digit found in string"},
      {"12 x", {}, "invalid digit found in string"},
      {"1.5", {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto result = parse_whitespace_integers(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.text << ": " << result.error();
      EXPECT_EQ(*result, c.values) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

TEST(TextRoutines, RepoDigestReferences) {
  const std::string digest = "0f0e";
  struct Case {
    std::string json;  // empty: the member is absent
    std::vector<std::string> references;
    bool fails;
  };
  // An absent member, null and an object all give an empty list. Inside an array, items that are
  // no strings or carry no digest are dropped. Equal results are kept twice: "app@" and
  // "library/app@" both become docker.io/library/app. A single bad name fails the whole list, even
  // after a good one.
  const std::vector<Case> cases = {
      {"", {}, false},
      {"null", {}, false},
      {"{}", {}, false},
      {R"([5, "app:latest", ""])", {}, false},
      {R"(["app@sha256:0f0e", "library/app@sha256:0f0e"])",
       {"docker.io/library/app@sha256:0f0e", "docker.io/library/app@sha256:0f0e"},
       false},
      {R"(["ghcr.io/a/b@sha256:", "x@sha256:1@sha256:2"])",
       {"ghcr.io/a/b@sha256:", "docker.io/library/x@sha256:1@sha256:2"},
       false},
      {R"(["app@sha256:0f0e", "-bad@sha256:0f0e"])", {}, true},
  };
  for (const auto& c : cases) {
    // The optional lets the call receive a null pointer for an absent member, which is a different
    // input from the JSON value null.
    std::optional<json::Value> value;
    if (!c.json.empty()) value = *json::parse(c.json);
    auto result = repo_digest_references(value ? &*value : nullptr);
    if (c.fails) {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().display(), "invalid image reference");
    } else {
      ASSERT_TRUE(result) << c.json;
      EXPECT_EQ(*result, c.references) << c.json;
    }
  }
}

TEST(Inspect, SizesWithUnits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // Units with an "i" count in powers of 1024, the others in powers of 1000: 12.5 x 1048576 =
  // 13107200, while 3KB is 3000. Negative sizes become 0 and sizes beyond 64 bits stop at
  // UINT64_MAX. A missing number, a missing unit, a unit outside the set and an exponent yield no
  // value.
  const std::vector<Case> cases = {
      {"12.5MiB", 13'107'200},
      {"1.5GiB", 1'610'612'736},
      {"100B", 100},
      {" 2 kB", 2000},
      {"3KB", 3000},
      {"1MB", 1'000'000},
      {"2GB", 2'000'000'000},
      {"1KiB", 1024},
      {"-5MiB", 0},
      {"99999999999GiB", UINT64_MAX},
      {"100", std::nullopt},
      {"1kiB", std::nullopt},
      {"1TB", std::nullopt},
      {"1TiB", std::nullopt},
      {"MiB", std::nullopt},
      {"1.2.3MiB", std::nullopt},
      {"1e3B", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_size_with_unit(c.text), c.bytes) << c.text;
}

TEST(Inspect, ParsesTheFirstRecord) {
  // Most port entries are there to be dropped: a udp port, an empty port number, one above 65535,
  // host ports that are empty or no number, a binding without an address, and null in place of a
  // list. The second record must not influence the result.
  const std::string output = R"([
    {"Id": "abc", "Config": {"Image": "img:1", "Labels": {"a": "1", "n": 5, "z": null, "e": ""}},
     "State": {"Running": true},
     "NetworkSettings": {"Networks": {"tolvane": {"IPAddress": "10.88.0.2"}, "other": {"IPAddress": "1.1.1.1"}},
       "Ports": {"8080/tcp": [{"HostIp": "0.0.0.0", "HostPort": "18080"}, {"HostIp": "127.0.0.1", "HostPort": "18081"}],
                 "53/udp": [{"HostIp": "0.0.0.0", "HostPort": "53"}],
                 "+80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "0"}],
                 "/tcp": [{"HostIp": "127.0.0.1", "HostPort": "1"}],
                 "70000/tcp": [{"HostIp": "127.0.0.1", "HostPort": "1"}],
                 "90/tcp": [{"HostIp": "127.0.0.1", "HostPort": ""}, {"HostIp": "127.0.0.1", "HostPort": "x"},
                            {"HostPort": "5"}],
                 "91/tcp": null}}},
    {"Id": "second"}
  ])";
  auto inspect = parse_container_inspect(output, "tolvane");
  ASSERT_TRUE(inspect) << inspect.error().display();
  EXPECT_EQ(inspect->id, "abc");
  EXPECT_EQ(inspect->image, "img:1");
  EXPECT_EQ(inspect->ip_address, "10.88.0.2");
  EXPECT_TRUE(inspect->running);
  // Labels whose value is no string ("n" and "z") are left out, while the empty string is a value
  // and stays.
  EXPECT_EQ(inspect->labels, (std::map<std::string, std::string>{{"a", "1"}, {"e", ""}}));
  // What remains is 8080 and "+80", whose sign the number parser accepts. Port 90 has no usable
  // binding left and so gets no entry at all.
  ASSERT_EQ(inspect->ports.size(), 2u);
  EXPECT_EQ(inspect->ports.at(80), (std::vector<PortBinding>{{"127.0.0.1", 0}}));
  EXPECT_EQ(inspect->ports.at(8080), (std::vector<PortBinding>{{"0.0.0.0", 18080}, {"127.0.0.1", 18081}}));

  auto address = loopback_readiness_address(*inspect, 8080);
  ASSERT_TRUE(address);
  EXPECT_EQ((*address)->to_string(), "127.0.0.1:18081");
  EXPECT_EQ(slot_readiness_address(*inspect, 8080)->port(), 18081);
  inspect->ports[8080].pop_back();
  auto missing = loopback_readiness_address(*inspect, 8080);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "running slot has no loopback readiness port");
  EXPECT_FALSE(slot_readiness_address(*inspect, 8080));
  // Port 0 and, below, a stopped slot are successes without an address, even though no loopback
  // binding exists.
  EXPECT_FALSE(loopback_readiness_address(*inspect, 0)->has_value());
  inspect->running = false;
  EXPECT_FALSE(loopback_readiness_address(*inspect, 8080)->has_value());
}

TEST(Inspect, SlotApplianceAddress) {
  struct Case {
    std::string name;
    bool running;
    std::optional<std::string> ip;
    std::uint16_t port;
    std::string outcome;  // the address, "none", or the error text
  };
  // Port 0 and a stopped container are settled before the address is looked at, hence "none" where
  // the address is missing. An IPv6 address gets brackets before the port is appended. The address
  // must be a bare IP: a host name or an address with its own port is refused.
  const std::vector<Case> cases = {
      {"IPv4", true, "10.88.0.2", 8080, "10.88.0.2:8080"},
      {"IPv6", true, "fd00::2", 8080, "[fd00::2]:8080"},
      {"port 0 of a running slot without address", true, std::nullopt, 0, "none"},
      {"stopped", false, "10.88.0.2", 8080, "none"},
      {"no address", true, std::nullopt, 8080, "running slot has no appliance IP"},
      {"empty address", true, "", 8080, "running slot has no appliance IP"},
      {"host name", true, "app-a", 8080, "invalid IP address syntax"},
      {"address with port", true, "10.88.0.2:80", 8080, "invalid IP address syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerInspect inspect;
    inspect.running = c.running;
    inspect.ip_address = c.ip;
    auto address = slot_appliance_address(inspect, c.port);
    // Folds the three outcomes into one text, so that a row can name any of them: the error's
    // text, "none" for a success without an address, or the address.
    const std::string outcome =
        !address ? address.error().display() : (*address ? (*address)->to_string() : "none");
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(Inspect, EmptyOrOddShapesAreAbsentFieldsButBrokenJsonFails) {
  for (const std::string output :
       {"[]", "{}", " [ ] \n", "[null]",
        "[{\"Ports\": {\"22/tcp\": [{\"HostIp\": \"0.0.0.0\", \"HostPort\": \"2222\"}]}}]"}) {
    auto inspect = parse_container_inspect(output, "tolvane");
    ASSERT_TRUE(inspect) << output;
    EXPECT_FALSE(inspect->running);
    EXPECT_FALSE(inspect->id);
    EXPECT_TRUE(inspect->labels.empty());
    // Ports at the top of the record count when NetworkSettings has none.
    EXPECT_EQ(inspect->ports.size(), output.find("2222") != std::string::npos ? 1u : 0u) << output;
  }
  // Text after a complete value fails as well: "[]x" is not read as an empty array.
  for (const std::string output : {"", "[", "[]x", "not json"})
    EXPECT_FALSE(parse_container_inspect(output, "tolvane"));
}

}  // namespace
}  // namespace tolvane::host
