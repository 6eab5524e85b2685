#pragma once
// mDNS announcements of the application's hostnames: an HTTP service (`_http._tcp.local.`, port 80) per
// hostname, on the interfaces the operator selected, answered and announced by our own multicast DNS
// responder (no system daemon is relied on).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/host/error.hpp>
#include <tolvane/platform/socket_address.hpp>

namespace tolvane::host {

// The interfaces announcements go out on: interface names ("*" for any) and local addresses (a family's
// wildcard for all of that family).
struct MdnsSelection {
  std::vector<std::string> names;
  std::vector<platform::SocketAddress> addresses;  // ports are ignored
  bool operator==(const MdnsSelection&) const = default;
};

// Whether the interface `name` with one of its addresses is used: a selected name is "*" or `name`, and a
// selected address of the same family is that family's wildcard or the address itself. An empty list
// matches nothing.
[[nodiscard]] bool interface_selection_matches(const MdnsSelection& selection, std::string_view name,
                                               const platform::SocketAddress& address);

inline constexpr std::string_view kMdnsServiceType = "_http._tcp.local.";

struct MdnsService {
  std::string instance_name;  // "printer" for printer.local
  std::string host_name;      // "printer.local."
  std::string full_name;      // "printer._http._tcp.local."
  std::uint16_t port = 80;
  // The interfaces it is announced on; all of them without a selection.
  std::optional<MdnsSelection> interfaces;
};

// The hostname without every trailing ".local", its dots turned into '-'.
[[nodiscard]] std::string mdns_instance_name(std::string_view hostname);
[[nodiscard]] MdnsService mdns_service_for(std::string_view hostname,
                                           const std::optional<MdnsSelection>& selection);

struct MdnsResponderSettings {
  // Between the two announcements of a new service.
  std::chrono::milliseconds announce_interval{1000};
};

// The responder: one thread with a UDP socket per family on port 5353, which answers queries for the
// registered services on the interfaces that accept them, announces a service when it is registered and
// says goodbye when it is unregistered or the responder shuts down.
class MdnsResponder {
 public:
  struct State;

  [[nodiscard]] static std::expected<std::unique_ptr<MdnsResponder>, HostError> start(
      const MdnsResponderSettings& settings = {});
  // Shuts down without waiting (see shutdown()).
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Fails when a name of the service cannot be a DNS name, when its full name is registered already, or
  // when the responder is no longer running.
  [[nodiscard]] std::expected<void, HostError> register_service(const MdnsService& service);
  // Unregisters by full name; its goodbye goes out from the responder's thread.
  void unregister_service(std::string_view full_name);
  // Asks the thread to send its goodbyes, close its sockets and end; returns at once.
  void shutdown();

 private:
  explicit MdnsResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The operation worker's mDNS state, kept across its turns.
struct MdnsAnnouncer {
  std::optional<MdnsSelection> selection;
  std::unique_ptr<MdnsResponder> responder;
  std::map<std::string, std::string> registered;  // hostname -> service full name
  MdnsResponderSettings settings;
};

// A new selection (any difference, the order of names or addresses too) shuts the responder down and
// forgets what was registered, so that the next build registers everything under the new selection.
void apply_mdns_set(MdnsAnnouncer& announcer, const std::vector<std::string>& names,
                    const std::vector<platform::SocketAddress>& addresses);

// Registers and unregisters the difference between `wanted` and what is registered, in ascending order;
// stops at the first failed registration and keeps what was registered before it.
[[nodiscard]] std::expected<void, HostError> build_mdns_announcements(MdnsAnnouncer& announcer,
                                                                      const std::set<std::string>& wanted);

[[nodiscard]] std::set<std::string> registered_hostnames(const MdnsAnnouncer& announcer);

}  // namespace tolvane::host
