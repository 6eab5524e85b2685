// Feeds arbitrary bytes to the reader, both into a free value and through the streaming record
// reader, and checks that whatever is accepted writes and reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/json/record.hpp>

namespace fuzz {

namespace json = tolvane::json;

struct Check {
  std::variant<std::filesystem::path, std::string, json::Unit> value;
};
constexpr auto json_kind(std::type_identity<Check>) {
  return json::variant_enum("Check", &Check::value, {"Directory", "Volume", "None"});
}

enum class Mode { On, Off };
constexpr auto json_kind(std::type_identity<Mode>) {
  return json::unit_enum<Mode>("Mode", {{Mode::On, "on"}, {Mode::Off, "off"}});
}

struct Inner {
  std::uint16_t port = 0;
  std::optional<std::int64_t> offset;
};
constexpr auto json_kind(std::type_identity<Inner>) {
  return json::record("Inner", json::Unknown::Refuse, json::field("port", &Inner::port),
                      json::field("offset", &Inner::offset, json::Presence::Optional));
}

struct Outer {
  std::string name;
  std::vector<Check> checks;
  std::map<std::string, std::string> env;
  std::optional<Inner> inner;
  Mode mode = Mode::Off;
  json::Value extra;
  std::vector<std::uint8_t> bytes;
  bool flag = false;
};
constexpr auto json_kind(std::type_identity<Outer>) {
  return json::record("Outer", json::Unknown::Skip, json::field("name", &Outer::name),
                      json::field("checks", &Outer::checks, json::Presence::Defaulted),
                      json::field("env", &Outer::env, json::Presence::Defaulted),
                      json::field("inner", &Outer::inner, json::Presence::Optional),
                      json::field("mode", &Outer::mode, json::Presence::Defaulted),
                      json::field("extra", &Outer::extra, json::Presence::Defaulted),
                      json::field("bytes", &Outer::bytes, json::Presence::Defaulted),
                      json::field("flag", &Outer::flag, json::Presence::Defaulted));
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tolvane::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    const std::string compact = json::write_compact(*value);
    auto again = json::parse(compact);
    if (!again || json::write_compact(*again) != compact) std::abort();
    auto pretty = json::parse(json::write_json_value(*value));
    if (!pretty || json::write_compact(*pretty) != compact) std::abort();
    // A record read from the text reads the same from the free value (the reverse need not hold: a
    // free value has already dropped a defined key given twice, which the text refuses).
    auto from_value = json::from_value<fuzz::Outer>(*value);
    auto from_text = json::from_json<fuzz::Outer>(text);
    if (from_text && (!from_value || json::to_json(*from_value) != json::to_json(*from_text))) std::abort();
    if (from_text) {
      auto written = json::to_json(*from_text);
      if (written) {
        auto back = json::from_json<fuzz::Outer>(*written);
        if (!back || json::to_json(*back) != written) std::abort();
      }
    }
  } else {
    if (json::from_json<fuzz::Outer>(text)) std::abort();
    if (value.error().display().find(" at line ") == std::string::npos) std::abort();
  }
  return 0;
}
