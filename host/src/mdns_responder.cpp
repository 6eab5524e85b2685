// The multicast DNS responder: the protocol's part for the agent's own HTTP services. One thread owns the
// two sockets (IPv4 and IPv6, UDP 5353, shared with any other responder on the host through SO_REUSEADDR)
// and the registered services; the handle only queues commands for it and wakes it.
//
// It answers queries for the service type's PTR, the services' SRV and (empty) TXT records and the host
// names' A and AAAA records, with the addresses of the interface the query arrived on that the service's
// selection accepts; it announces a new service twice, an announce interval apart, and says goodbye (TTL 0)
// when a service is unregistered and when it shuts down. A query from another port than 5353 is a simple
// resolver's (dig, nss) and gets a unicast answer carrying its id and question. Probing and conflict
// resolution are not done: the names are the operator's own domains; a conflicting answer is logged.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/host/dns_message.hpp>
#include <tolvane/host/mdns.hpp>
#include <tolvane/platform/interfaces.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/socket.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

namespace {

using platform::SocketAddress;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::array<std::uint8_t, 4> kGroupV4 = {224, 0, 0, 251};
constexpr std::array<std::uint8_t, 16> kGroupV6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
// Lifetimes of the records: host-bound records (SRV, A, AAAA) short, the others long.
constexpr std::uint32_t kHostRecordTtl = 120;
constexpr std::uint32_t kOtherRecordTtl = 4500;
// A simple resolver caches answers; they must not outlive a change for long.
constexpr std::uint32_t kLegacyUnicastTtl = 10;
// An Ethernet frame's payload less the IPv6 and UDP headers.
constexpr std::size_t kMaxPacketBytes = 1452;
// How old the interface list may be when a packet needs it.
constexpr auto kInterfaceListAge = std::chrono::seconds(5);

struct Register {
  MdnsService service;
};
struct Unregister {
  std::string full_name;
};
using Command = std::variant<Register, Unregister>;

}  // namespace

struct MdnsResponder::State {
  MdnsResponderSettings settings;
  UniqueFd wake;  // eventfd: commands queued or shutdown asked
  std::mutex mutex;
  std::deque<Command> commands;      // guarded by mutex
  std::set<std::string> full_names;  // lower-case, registered or queued; guarded by mutex
  bool stop = false;                 // guarded by mutex
  bool ended = false;                // guarded by mutex

  void notify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }
};

namespace {

struct Service {
  MdnsService spec;
  DnsName full;
  DnsName host;
  DnsName type;
};

struct Due {
  Clock::time_point at;
  std::string key;  // lower-case full name
};

class Worker {
 public:
  Worker(std::shared_ptr<MdnsResponder::State> state, UniqueFd v4, UniqueFd v6)
      : state_(std::move(state)), v4_(std::move(v4)), v6_(std::move(v6)) {}

  void run() {
    for (;;) {
      std::array<pollfd, 3> fds{};
      fds[0] = {state_->wake.get(), POLLIN, 0};
      fds[1] = {v4_.get(), POLLIN, 0};
      fds[2] = {v6_.get(), POLLIN, 0};
      int timeout = -1;
      if (!due_.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due_.front().at - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        platform::log_message(fmt::format("mDNS responder: poll: {}", platform::os_error_text(errno)));
        break;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(state_->wake.get(), &count, sizeof count);
      }
      std::deque<Command> commands;
      bool stop = false;
      {
        std::lock_guard lock(state_->mutex);
        commands.swap(state_->commands);
        stop = state_->stop;
      }
      for (Command& command : commands)
        std::visit([&](auto& c) { handle(c); }, command);
      if (stop) break;
      if (fds[1].revents & POLLIN) receive(v4_.get(), AF_INET);
      if (fds[2].revents & POLLIN) receive(v6_.get(), AF_INET6);
      send_due();
    }
    for (const auto& [key, service] : services_)
      announce(service, true);
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->commands.clear();
  }

 private:
  // --- interfaces -------------------------------------------------------------------------------------

  void refresh_interfaces(bool force) {
    if (!force && Clock::now() - interfaces_at_ < kInterfaceListAge) return;
    interfaces_at_ = Clock::now();
    auto list = platform::host_interfaces();
    if (!list) {
      platform::log_message(fmt::format("mDNS responder: host interfaces: {}", list.error().message));
      return;
    }
    interfaces_ = std::move(*list);
    join_groups();
  }

  static bool accepts(const Service& service, const platform::InterfaceAddress& entry) {
    return !service.spec.interfaces ||
           interface_selection_matches(*service.spec.interfaces, entry.name, entry.address);
  }

  // The addresses of interface `index` that the service is announced with there.
  std::vector<SocketAddress> addresses_on(const Service& service, std::uint32_t index) const {
    std::vector<SocketAddress> out;
    for (const auto& entry : interfaces_)
      if (entry.index == index && accepts(service, entry)) out.push_back(entry.address);
    return out;
  }

  // The interfaces, by index, where some service has an accepted address of the family.
  std::set<std::uint32_t> interfaces_for(const Service& service, bool v4) const {
    std::set<std::uint32_t> out;
    for (const auto& entry : interfaces_)
      if (entry.address.is_v4() == v4 && accepts(service, entry)) out.insert(entry.index);
    return out;
  }

  void join_groups() {
    for (const auto& [key, service] : services_) {
      for (bool v4 : {true, false}) {
        for (std::uint32_t index : interfaces_for(service, v4)) {
          if (!joined_.insert({v4, index}).second) continue;
          int result = 0;
          if (v4) {
            ip_mreqn request{};
            std::memcpy(&request.imr_multiaddr, kGroupV4.data(), 4);
            request.imr_ifindex = static_cast<int>(index);
            result =
                v4_ ? ::setsockopt(v4_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) : -1;
          } else {
            ipv6_mreq request{};
            std::memcpy(&request.ipv6mr_multiaddr, kGroupV6.data(), 16);
            request.ipv6mr_interface = index;
            result =
                v6_ ? ::setsockopt(v6_.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) : -1;
          }
          if (result != 0 && errno != EADDRINUSE) {
            platform::log_message(fmt::format("mDNS responder: joining the group on interface {} failed: {}",
                                              index, platform::os_error_text(errno)));
          }
        }
      }
    }
  }

  // --- commands ---------------------------------------------------------------------------------------

  void handle(Register& command) {
    Service service;
    service.spec = std::move(command.service);
    service.full = *dns_name_from_text(service.spec.full_name);
    service.host = *dns_name_from_text(service.spec.host_name);
    service.type = *dns_name_from_text(kMdnsServiceType);
    const std::string key = platform::ascii_lowercase(service.spec.full_name);
    services_[key] = std::move(service);
    refresh_interfaces(true);
    announce(services_[key], false);
    due_.push_back(Due{Clock::now() + state_->settings.announce_interval, key});
    std::sort(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  }

  void handle(Unregister& command) {
    const std::string key = platform::ascii_lowercase(command.full_name);
    auto found = services_.find(key);
    if (found == services_.end()) return;
    announce(found->second, true);
    services_.erase(found);
    std::erase_if(due_, [&](const Due& due) { return due.key == key; });
  }

  void send_due() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      const std::string key = due_.front().key;
      due_.erase(due_.begin());
      if (auto found = services_.find(key); found != services_.end()) announce(found->second, false);
    }
  }

  // --- records ----------------------------------------------------------------------------------------

  // A goodbye is the record with TTL 0; otherwise each record gets its own lifetime.
  static DnsRecord ptr_record(const Service& service, bool goodbye) {
    DnsRecord record{
        service.type, dns_type::kPtr, kDnsClassIn, false, goodbye ? 0 : kOtherRecordTtl, {}, service.full, 0};
    return record;
  }
  static DnsRecord srv_record(const Service& service, bool goodbye) {
    return DnsRecord{service.full, dns_type::kSrv, kDnsClassIn,      true, goodbye ? 0 : kHostRecordTtl,
                     {},           service.host,   service.spec.port};
  }
  static DnsRecord txt_record(const Service& service, bool goodbye) {
    // An empty TXT record is one empty string.
    return DnsRecord{
        service.full, dns_type::kTxt, kDnsClassIn, true, goodbye ? 0 : kOtherRecordTtl, {0}, {}, 0};
  }
  static DnsRecord address_record(const Service& service, const SocketAddress& address, bool goodbye) {
    DnsRecord record{service.host,
                     address.is_v4() ? dns_type::kA : dns_type::kAaaa,
                     kDnsClassIn,
                     true,
                     goodbye ? 0 : kHostRecordTtl,
                     {},
                     {},
                     0};
    if (address.is_v4()) {
      const auto octets = address.v4_octets();
      record.data.assign(octets.begin(), octets.end());
    } else {
      record.data.assign(address.v6_bytes().begin(), address.v6_bytes().end());
    }
    return record;
  }

  // Announcement (or goodbye) of every record of the service on every interface that carries
  // it, over each family that has an accepted address there.
  void announce(const Service& service, bool goodbye) {
    for (bool v4 : {true, false}) {
      for (std::uint32_t index : interfaces_for(service, v4)) {
        std::vector<DnsRecord> answers = {ptr_record(service, goodbye), srv_record(service, goodbye),
                                          txt_record(service, goodbye)};
        for (const SocketAddress& address : addresses_on(service, index))
          answers.push_back(address_record(service, address, goodbye));
        send_multicast(v4, index, answers, {});
      }
    }
  }

  // --- sending ----------------------------------------------------------------------------------------

  void send_multicast(bool v4, std::uint32_t index, const std::vector<DnsRecord>& answers,
                      const std::vector<DnsRecord>& additionals) {
    sockaddr_storage target{};
    unsigned length = 0;
    int fd = -1;
    if (v4) {
      if (!v4_) return;
      ip_mreqn interface {};
      interface.imr_ifindex = static_cast<int>(index);
      if (::setsockopt(v4_.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) return;
      length = SocketAddress::v4(kGroupV4, kMdnsPort).to_sockaddr(target);
      fd = v4_.get();
    } else {
      if (!v6_) return;
      const unsigned int interface = index;
      if (::setsockopt(v6_.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &interface, sizeof interface) != 0) return;
      length = SocketAddress::v6(kGroupV6, kMdnsPort).with_scope_id(index).to_sockaddr(target);
      fd = v6_.get();
    }
    send_records(fd, target, length, nullptr, answers, additionals);
  }

  // Answers in as many packets as they need; additional records only as far as they fit into the last.
  // A legacy unicast answer (`query` set) is one packet with the query's id and question, truncated when
  // the answers do not fit.
  void send_records(int fd, const sockaddr_storage& target, unsigned length, const DnsMessage* query,
                    const std::vector<DnsRecord>& answers, const std::vector<DnsRecord>& additionals) {
    const std::uint16_t flags = kDnsFlagResponse | kDnsFlagAuthoritative;
    auto fresh = [&] {
      DnsWriter writer(query ? query->id : 0, flags);
      if (query)
        for (const DnsQuestion& question : query->questions)
          writer.add_question(question);
      return writer;
    };
    auto legacy = [&](DnsRecord record) {
      if (query) {
        record.ttl = std::min(record.ttl, kLegacyUnicastTtl);
        record.cache_flush = false;
      }
      return record;
    };
    DnsWriter writer = fresh();
    for (const DnsRecord& record : answers) {
      const std::size_t mark = writer.size();
      const auto counts =
          std::array{writer.count(DnsWriter::Section::Answer), writer.count(DnsWriter::Section::Authority),
                     writer.count(DnsWriter::Section::Additional)};
      writer.add_record(DnsWriter::Section::Answer, legacy(record));
      if (writer.size() <= kMaxPacketBytes || counts[0] == 0) continue;
      writer.truncate_to(mark, counts[0], counts[1], counts[2]);
      if (query) {
        writer.set_truncated(true);
        transmit(fd, target, length, writer.bytes());
        return;
      }
      transmit(fd, target, length, writer.bytes());
      writer = fresh();
      writer.add_record(DnsWriter::Section::Answer, legacy(record));
    }
    for (const DnsRecord& record : additionals) {
      const std::size_t mark = writer.size();
      const auto counts =
          std::array{writer.count(DnsWriter::Section::Answer), writer.count(DnsWriter::Section::Authority),
                     writer.count(DnsWriter::Section::Additional)};
      writer.add_record(DnsWriter::Section::Additional, legacy(record));
      if (writer.size() > kMaxPacketBytes) {
        writer.truncate_to(mark, counts[0], counts[1], counts[2]);
        break;
      }
    }
    if (writer.count(DnsWriter::Section::Answer) > 0) transmit(fd, target, length, writer.bytes());
  }

  static void transmit(int fd, const sockaddr_storage& target, unsigned length,
                       const std::vector<std::uint8_t>& bytes) {
    // A failed send (an interface gone down) is retried by the next query or announcement.
    [[maybe_unused]] const auto sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                                reinterpret_cast<const sockaddr*>(&target), length);
  }

  // --- receiving --------------------------------------------------------------------------------------

  void receive(int fd, int family) {
    // At most a bounded number of packets per wake-up, so commands are never starved.
    for (int i = 0; i < 64; ++i) {
      std::array<std::uint8_t, 9000> packet;
      sockaddr_storage source{};
      std::array<char, 256> control{};
      iovec vector{packet.data(), packet.size()};
      msghdr header{};
      header.msg_name = &source;
      header.msg_namelen = sizeof source;
      header.msg_iov = &vector;
      header.msg_iovlen = 1;
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      const ssize_t got = ::recvmsg(fd, &header, MSG_DONTWAIT);
      if (got < 0) return;
      std::uint32_t index = 0;
      bool to_group = true;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<std::uint32_t>(info.ipi_ifindex);
          to_group = std::memcmp(&info.ipi_addr, kGroupV4.data(), 4) == 0;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = info.ipi6_ifindex;
          to_group = std::memcmp(&info.ipi6_addr, kGroupV6.data(), 16) == 0;
        }
      }
      const auto from =
          SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&source), header.msg_namelen);
      if (index == 0 || !from) continue;
      auto message = parse_dns_message(std::span(packet.data(), static_cast<std::size_t>(got)));
      if (!message) continue;
      refresh_interfaces(false);
      if (message->is_response()) {
        check_conflicts(*message);
      } else {
        answer(fd, family, index, *from, to_group, source, header.msg_namelen, *message);
      }
    }
  }

  void answer(int fd, int family, std::uint32_t index, const SocketAddress& from, bool to_group,
              const sockaddr_storage& source, unsigned source_length, const DnsMessage& query) {
    if ((query.flags & 0x7800) != 0) return;  // only standard queries
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> additionals;
    bool unicast_asked = false;
    for (const DnsQuestion& question : query.questions) {
      if (question.klass != kDnsClassIn && question.klass != dns_type::kAny) continue;
      unicast_asked = unicast_asked || question.unicast_response;
      const bool any = question.type == dns_type::kAny;
      for (const auto& [key, service] : services_) {
        const auto addresses = addresses_on(service, index);
        // Answered only where announced: on the arrival interface, over the arrival family.
        if (std::none_of(addresses.begin(), addresses.end(),
                         [&](const SocketAddress& a) { return a.is_v4() == (family == AF_INET); })) {
          continue;
        }
        auto add_addresses = [&](std::vector<DnsRecord>& into, std::uint16_t only) {
          for (const SocketAddress& address : addresses) {
            const std::uint16_t type = address.is_v4() ? dns_type::kA : dns_type::kAaaa;
            if (only == dns_type::kAny || only == type)
              into.push_back(address_record(service, address, false));
          }
        };
        if (same_dns_name(question.name, service.type) && (any || question.type == dns_type::kPtr)) {
          answers.push_back(ptr_record(service, false));
          additionals.push_back(srv_record(service, false));
          additionals.push_back(txt_record(service, false));
          add_addresses(additionals, dns_type::kAny);
        }
        if (same_dns_name(question.name, service.full)) {
          if (any || question.type == dns_type::kSrv) {
            answers.push_back(srv_record(service, false));
            add_addresses(additionals, dns_type::kAny);
          }
          if (any || question.type == dns_type::kTxt) answers.push_back(txt_record(service, false));
        }
        if (same_dns_name(question.name, service.host)) {
          if (any || question.type == dns_type::kA || question.type == dns_type::kAaaa) {
            add_addresses(answers, question.type);
          }
        }
      }
    }
    if (answers.empty()) return;
    // An additional record that is already an answer is not repeated.
    std::erase_if(additionals, [&](const DnsRecord& extra) {
      return std::any_of(answers.begin(), answers.end(), [&](const DnsRecord& a) {
        return a.type == extra.type && same_dns_name(a.name, extra.name) && a.data == extra.data &&
               a.target == extra.target;
      });
    });
    if (from.port() != kMdnsPort) {
      send_records(fd, source, source_length, &query, answers, additionals);
    } else if (unicast_asked || !to_group) {
      send_records(fd, source, source_length, nullptr, answers, additionals);
    } else {
      send_multicast(family == AF_INET, index, answers, additionals);
    }
  }

  // Another responder's answer for one of our unique records (SRV, TXT, A, AAAA) with other data. Our own
  // answers come back to us through the loop-back of multicast and match what we send.
  void check_conflicts(const DnsMessage& message) {
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const DnsRecord& record : *section) {
        for (const auto& [key, service] : services_) {
          bool ours = true;
          if (same_dns_name(record.name, service.full) && record.type == dns_type::kSrv) {
            ours = same_dns_name(record.target, service.host) && record.port == service.spec.port;
          } else if (same_dns_name(record.name, service.full) && record.type == dns_type::kTxt) {
            ours = record.data == std::vector<std::uint8_t>{0};
          } else if (same_dns_name(record.name, service.host) &&
                     (record.type == dns_type::kA || record.type == dns_type::kAaaa)) {
            ours = std::any_of(interfaces_.begin(), interfaces_.end(),
                               [&](const platform::InterfaceAddress& entry) {
                                 return accepts(service, entry) &&
                                        address_record(service, entry.address, false).data == record.data &&
                                        address_record(service, entry.address, false).type == record.type;
                               });
          }
          if (!ours &&
              conflicts_logged_.insert(platform::ascii_lowercase(dns_name_text(record.name))).second) {
            platform::log_message(fmt::format("mDNS: another responder answers for {} with other data",
                                              dns_name_text(record.name)));
          }
        }
      }
    }
  }

  std::shared_ptr<MdnsResponder::State> state_;
  UniqueFd v4_;
  UniqueFd v6_;
  std::map<std::string, Service> services_;  // by lower-case full name
  std::vector<Due> due_;                     // ascending by time
  std::vector<platform::InterfaceAddress> interfaces_;
  Clock::time_point interfaces_at_{};
  std::set<std::pair<bool, std::uint32_t>> joined_;  // (IPv4?, interface index)
  std::set<std::string> conflicts_logged_;
};

std::expected<UniqueFd, int> open_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!fd) return std::unexpected(errno);
  const int on = 1;
  const int off = 0;
  const int hops = 255;
  // Another responder on the host may hold the port as well; both receive every multicast packet.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno);
  if (family == AF_INET) {
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return std::unexpected(errno);
    // Only the groups this socket joined, not every group some other socket of the host joined.
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
  } else {
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return std::unexpected(errno);
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
      return std::unexpected(errno);
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  }
  sockaddr_storage address{};
  const unsigned length = family == AF_INET ? SocketAddress::v4({0, 0, 0, 0}, kMdnsPort).to_sockaddr(address)
                                            : SocketAddress::v6({}, kMdnsPort).to_sockaddr(address);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return std::unexpected(errno);
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<MdnsResponder>, HostError> MdnsResponder::start(
    const MdnsResponderSettings& settings) {
  auto v4 = open_socket(AF_INET);
  auto v6 = open_socket(AF_INET6);
  // One family is enough: a host without IPv6 announces over IPv4 alone.
  if (!v4 && !v6) {
    return std::unexpected(HostError{
        HostError::Kind::Os,
        fmt::format("mDNS responder: UDP port {}: {}", kMdnsPort, platform::os_error_text(v4.error())),
        v4.error()});
  }
  auto state = std::make_shared<State>();
  state->settings = settings;
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return std::unexpected(HostError::from_errno(errno));
  auto worker =
      std::make_shared<Worker>(state, v4 ? std::move(*v4) : UniqueFd(), v6 ? std::move(*v6) : UniqueFd());
  // Nobody waits for the thread: it ends after its goodbyes, closing its sockets, and releases the state.
  std::thread([worker]() mutable {
    worker->run();
    worker.reset();
  }).detach();
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(state)));
}

MdnsResponder::~MdnsResponder() {
  shutdown();
}

std::expected<void, HostError> MdnsResponder::register_service(const MdnsService& service) {
  if (!dns_name_from_text(service.full_name) || !dns_name_from_text(service.host_name) ||
      service.instance_name.empty() || service.instance_name.size() > 63) {
    return std::unexpected(
        invalid_input_error(fmt::format("mDNS service name is not a DNS name: {}", service.full_name)));
  }
  std::lock_guard lock(state_->mutex);
  if (state_->stop || state_->ended)
    return std::unexpected(HostError::other("mDNS responder is not running"));
  if (!state_->full_names.insert(platform::ascii_lowercase(service.full_name)).second) {
    return std::unexpected(
        invalid_input_error(fmt::format("mDNS service is registered already: {}", service.full_name)));
  }
  state_->commands.emplace_back(Register{service});
  state_->notify();
  return {};
}

void MdnsResponder::unregister_service(std::string_view full_name) {
  std::lock_guard lock(state_->mutex);
  if (state_->stop || state_->ended) return;
  // Forgotten at once, so that the name can be registered again right after; the thread takes the
  // commands in order.
  state_->full_names.erase(platform::ascii_lowercase(full_name));
  state_->commands.emplace_back(Unregister{std::string(full_name)});
  state_->notify();
}

void MdnsResponder::shutdown() {
  std::lock_guard lock(state_->mutex);
  state_->stop = true;
  state_->notify();
}

}  // namespace tolvane::host
