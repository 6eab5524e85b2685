// Command envelopes come from the control plane and from files: whatever decodes must be judged by release
// validation without a crash, and what it accepts must be a whole appliance that survives its JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tolvane/agent/bootstrap/release_checks.hpp>
#include <tolvane/agent/lib/release.hpp>
#include <tolvane/zor-proto/command.hpp>

namespace {

using tolvane::agent::Intent;

void check_accepted(const tolvane::v1::CommandEnvelope& envelope, const Intent& intent) {
  if (intent.revision != envelope.id() || intent.appliance != "shop-1") std::abort();
  if (!tolvane::agent::require_fixed_appliance(intent)) std::abort();
  auto again = tolvane::agent::read_intent_json(tolvane::agent::write_intent_json(intent));
  if (!again || *again != intent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = tolvane::zor_proto::decode_command_envelope(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!envelope) return 0;
  auto first =
      tolvane::agent::validate_release("shop-1", nullptr, *envelope, tolvane::agent::release_checks());
  if (!first) return 0;
  check_accepted(*envelope, *first);
  // The accepted state is the base of the next release: the same envelope again, under another id.
  tolvane::v1::CommandEnvelope next = *envelope;
  next.set_id("next");
  if (auto second =
          tolvane::agent::validate_release("shop-1", &*first, next, tolvane::agent::release_checks()))
    check_accepted(next, *second);
  return 0;
}
