/*
 * Answers a request for the last log lines of one source as a JSON object of lines, name and
 * truncated. read_local_logs first turns "app" into the slot named as candidate in the last
 * completed operation's journal. From there "proxy" is read from a file in the proxy's state
 * directory, and any other name goes to the container runtime. Both paths pass their bytes through
 * printable_log_tail before splitting them, and both report the resolved name, so a caller asking
 * for "app" learns which slot answered.
 */
#include <string>
#include <utility>

#include <tolvane/agent/control/frame.hpp>
#include <tolvane/agent/control/local_logs.hpp>
#include <tolvane/agent/lib/endpoint.hpp>
#include <tolvane/agent/runtime/journal_rules.hpp>
#include <tolvane/appliance/rollout.hpp>
#include <tolvane/host/wslc.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/store/queue.hpp>

namespace tolvane::agent {

namespace {

using local_api::Status;
using local_api::StatusCode;

json::Value logs_document(std::string_view name, const PrintableLogText& cleaned) {
  json::Array lines;
  for (auto& line : split_log_lines(cleaned.text))
    lines.emplace_back(std::move(line));
  return json::Object{{"lines", std::move(lines)}, {"name", name}, {"truncated", cleaned.truncated}};
}

// The slot the latest completed rollout left serving.
std::expected<std::string, Status> serving_app_slot(const Config& config) {
  auto store = store::open_store(config.database, store::kDefaultCapacity);
  if (!store) return std::unexpected(report_local_failure("store: " + store.error().display()));
  auto completed = store::last_completed_operation(*store, config.appliance);
  if (!completed) return std::unexpected(report_local_failure("store: " + completed.error().display()));
  // The lookup has two layers: a failed read is a local failure, while an empty result means that
  // no operation has completed yet, which the caller can act on.
  if (!*completed)
    return std::unexpected(Status{StatusCode::FailedPrecondition, std::string(kAppNotDeployedLogText)});
  auto journal = parse_journal((*completed)->journal);
  if (!journal)
    return std::unexpected(report_local_failure("operation journal: " + journal.error().display()));
  return std::string(appliance::slot_name(journal->rollout.candidate));
}

std::expected<json::Value, Status> proxy_logs(const Config& config, std::uint32_t tail) {
  if (tail < 1 || tail > kProxyLogTailLimit)
    return std::unexpected(Status{StatusCode::InvalidArgument, std::string(kInvalidTailText)});
  auto read = platform::read_file_tail(proxy_state_dir(config) / "proxy.log", kProxyLogReadLimit);
  if (!read) {
    // Only a log that cannot be opened counts as unavailable; a failure after opening is reported
    // as a local one.
    if (read.error().step == platform::FileError::Step::Open)
      return std::unexpected(Status{StatusCode::FailedPrecondition, std::string(kProxyLogsUnavailableText)});
    return std::unexpected(report_local_failure("proxy log: " + read.error().display()));
  }
  std::string_view bytes = read->bytes;
  // A read that began inside the file began inside a line: that partial line is no line of the log.
  if (!read->from_start) {
    // For example "ial\nnext\n" leaves "next\n". Without a newline the whole read is one partial
    // line and nothing remains.
    const std::size_t first_end = bytes.find('\n');
    bytes.remove_prefix(first_end == std::string_view::npos ? bytes.size() : first_end + 1);
  }
  PrintableLogText cleaned = printable_log_tail(bytes);
  // A read that left the file's beginning out answers only part of the log, as the cut does.
  if (!read->from_start) cleaned.truncated = true;
  std::vector<std::string> lines = split_log_lines(cleaned.text);
  json::Array kept;
  // With 5 lines and a tail of 2 the loop starts at index 3. With fewer lines than the tail it
  // starts at 0, which also keeps the unsigned subtraction from wrapping. Lines skipped here do
  // not set truncated.
  for (std::size_t i = lines.size() > tail ? lines.size() - tail : 0; i < lines.size(); ++i)
    kept.emplace_back(std::move(lines[i]));
  return json::Value(
      json::Object{{"lines", std::move(kept)}, {"name", "proxy"}, {"truncated", cleaned.truncated}});
}

}  // namespace

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // "a\n\nb\n" gives "a", "" and "b": blank lines inside are kept, and a final newline adds no
    // empty line.
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<json::Value, Status> read_local_logs(const ControlState& state, std::string_view name,
                                                   std::uint32_t tail) {
  auto config = clone_shared_status(state);
  if (!config) return std::unexpected(std::move(config.error()));
  std::string served(name);
  if (name == "app") {
    auto slot = serving_app_slot(*config);
    if (!slot) return std::unexpected(std::move(slot.error()));
    served = std::move(*slot);
  }
  if (served == "proxy") return proxy_logs(*config, tail);

  auto client = host::new_wslc_client(config->state_dir, config->slot_probe_ports, kLogsCommandTimeout);
  // The runtime refuses names outside its table and tails outside 1 to 2000; why it failed is not told.
  auto output = host::container_logs(*client, served, tail);
  if (!output)
    return std::unexpected(Status{StatusCode::FailedPrecondition, std::string(kLogsUnavailableText)});
  // The streams are not merged by time: standard output comes first, then standard error, and the
  // cut applies to the joined text.
  std::string joined = std::move(output->stdout_bytes);
  joined += output->stderr_bytes;
  return logs_document(served, printable_log_tail(joined));
}

}  // namespace tolvane::agent
