// The interface list from the kernel's routing socket: one dump of the links for their names, one dump of
// the addresses with their flags. getifaddrs would do for the names and addresses, but it drops the flags
// that tell a preferred IPv6 address from a tentative or deprecated one.
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvane/platform/interfaces.hpp>
#include <tolvane/platform/socket.hpp>

namespace tolvane::platform {
namespace {

std::unexpected<InterfaceError> failure(int error_number, std::string_view what) {
  return std::unexpected(
      InterfaceError{error_number, std::string(what) + ": " + os_error_text(error_number)});
}

// Sends one dump request of `type` and hands every answered message to `each`, until the dump ends.
template <class Each>
std::expected<void, InterfaceError> dump(int fd, std::uint16_t type, std::uint32_t sequence, Each&& each) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
    } body;
  } request{};
  const bool links = type == RTM_GETLINK;
  request.header.nlmsg_len = NLMSG_LENGTH(links ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  if (links) {
    request.body.link.ifi_family = AF_UNSPEC;
  } else {
    request.body.address.ifa_family = AF_UNSPEC;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return failure(errno, "netlink request");
  }
  // A dump piece is at most 32 KiB (the kernel's largest netlink message for dumps); twice that holds any.
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno, "netlink answer");
    }
    auto remaining = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failure(EPROTO, "netlink answer");
        if (error->error == 0) return {};
        return failure(-error->error, "netlink dump");
      }
      each(*message);
    }
  }
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, InterfaceError> host_interfaces() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return failure(errno, "netlink socket");

  std::map<std::uint32_t, std::string> names;
  auto links = dump(fd.get(), RTM_GETLINK, 1, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    unsigned length = IFLA_PAYLOAD(&message);
    for (const auto* attribute = IFLA_RTA(link); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type != IFLA_IFNAME) continue;
      const auto* text = static_cast<const char*>(RTA_DATA(attribute));
      names[static_cast<std::uint32_t>(link->ifi_index)] =
          std::string(text, ::strnlen(text, RTA_PAYLOAD(attribute)));
    }
  });
  if (!links) return std::unexpected(links.error());

  std::vector<InterfaceAddress> out;
  auto addresses = dump(fd.get(), RTM_GETADDR, 2, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWADDR || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* header = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    if (header->ifa_family != AF_INET && header->ifa_family != AF_INET6) return;
    std::uint32_t flags = header->ifa_flags;
    const void* local = nullptr;
    const void* address = nullptr;
    unsigned length = IFA_PAYLOAD(&message);
    for (const auto* attribute = IFA_RTA(header); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      switch (attribute->rta_type) {
        case IFA_FLAGS:  // the full 32 bits of flags, when the kernel sends them
          if (RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) std::memcpy(&flags, RTA_DATA(attribute), 4);
          break;
        case IFA_LOCAL:
          local = RTA_DATA(attribute);
          break;
        case IFA_ADDRESS:
          address = RTA_DATA(attribute);
          break;
        default:
          break;
      }
    }
    if (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) return;
    InterfaceAddress entry;
    entry.index = header->ifa_index;
    if (auto name = names.find(entry.index); name != names.end()) {
      entry.name = name->second;
    } else {
      std::array<char, IF_NAMESIZE> text{};
      if (::if_indextoname(entry.index, text.data()) == nullptr) return;
      entry.name = text.data();
    }
    if (header->ifa_family == AF_INET) {
      // On a point-to-point link IFA_ADDRESS is the peer; the own address is IFA_LOCAL.
      const void* own = local != nullptr ? local : address;
      if (own == nullptr) return;
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), own, 4);
      entry.address = SocketAddress::v4(octets, 0);
    } else {
      if (address == nullptr) return;
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), address, 16);
      entry.address = SocketAddress::v6(bytes, 0);
    }
    out.push_back(std::move(entry));
  });
  if (!addresses) return std::unexpected(addresses.error());
  return out;
}

}  // namespace tolvane::platform
