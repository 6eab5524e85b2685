// Feeds arbitrary bytes to the snapshot reader by both paths (text, and a value parsed from the text) and
// checks that what is accepted writes and reads back to the same record, and that validation of it does
// not crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tolvane/proxy/snapshot_json.hpp>
#include <tolvane/proxy/validate.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tolvane::json;
  namespace proxy = tolvane::proxy;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto from_text = proxy::snapshot_from_json(text);
  if (auto value = json::parse(text)) {
    auto from_value = proxy::snapshot_from_value(*value);
    // The value path differs only in that it cannot see a repeated key, so it accepts at least as much.
    if (from_text && (!from_value || *from_value != *from_text)) std::abort();
  } else if (from_text) {
    std::abort();
  }
  if (!from_text) {
    if (!from_text.error().has_position()) std::abort();
    return 0;
  }

  const proxy::Snapshot& snapshot = *from_text;
  auto typed = proxy::snapshot_from_json(proxy::snapshot_to_json(snapshot));
  if (!typed || *typed != snapshot) std::abort();
  const json::Value value = proxy::snapshot_to_value(snapshot);
  auto generic = proxy::snapshot_from_value(value);
  if (!generic || *generic != snapshot) std::abort();
  if (proxy::snapshot_digest(value).size() != 64) std::abort();

  auto table = proxy::validate_snapshot(snapshot, false);
  if (table && table->snapshot() != snapshot) std::abort();
  return 0;
}
