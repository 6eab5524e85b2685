// DNS packets arrive from anyone on the local network: none may crash the reader or make it read outside
// the packet, and what it reads writes back into a packet that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <tolvane/host/dns_message.hpp>

using namespace tolvane::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = parse_dns_message(std::span(data, size));
  if (!message) return 0;
  DnsWriter writer(message->id, message->flags);
  for (const DnsQuestion& question : message->questions)
    writer.add_question(question);
  for (const DnsRecord& record : message->answers)
    writer.add_record(DnsWriter::Section::Answer, record);
  for (const DnsRecord& record : message->additionals)
    writer.add_record(DnsWriter::Section::Additional, record);
  auto again = parse_dns_message(writer.bytes());
  if (!again || again->questions.size() != message->questions.size() ||
      again->answers.size() != message->answers.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < message->questions.size(); ++i) {
    if (!same_dns_name(again->questions[i].name, message->questions[i].name)) std::abort();
  }
  for (std::size_t i = 0; i < message->answers.size(); ++i) {
    if (!same_dns_name(again->answers[i].name, message->answers[i].name) ||
        !same_dns_name(again->answers[i].target, message->answers[i].target)) {
      std::abort();
    }
  }
  return 0;
}
