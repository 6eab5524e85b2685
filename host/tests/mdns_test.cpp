// mDNS announcements: the naming and selection rules, the DNS reader against hostile packets, and the
// responder on a network the test made (two namespaces joined by veth pairs), seen by independent clients:
// python3-zeroconf browsing and resolving, dig asking by unicast, and a dnspython listener on the group.
#include <fstream>
#include <regex>
#include <sstream>

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/harness/background.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/netns.hpp>
#include <tolvane/host/dns_message.hpp>
#include <tolvane/host/mdns.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>

namespace tolvane::host {
namespace {

using platform::SocketAddress;

// Tries IPv4 first, then IPv6, and sets port 0. The second result is dereferenced unchecked, so
// the text must be a valid address literal.
SocketAddress ip(std::string_view text) {
  if (auto v4 = platform::parse_ipv4(text)) return SocketAddress::v4(*v4, 0);
  return SocketAddress::v6(*platform::parse_ipv6(text), 0);
}

TEST(MdnsNames, InstanceHostAndFullNames) {
  struct Row {
    const char* hostname;
    const char* instance;
  };
  // Trailing ".local" parts are dropped, even repeated ones, and the dots that remain become
  // hyphens: "shop.example.local" gives "shop-example". A name without that suffix keeps all its
  // parts, so "site.example.com" gives "site-example-com".
  for (const Row& row : {Row{"printer.local", "printer"}, Row{"shop.example.local", "shop-example"},
                         Row{"a.local.local", "a"}, Row{"site.example.com", "site-example-com"}}) {
    EXPECT_EQ(mdns_instance_name(row.hostname), row.instance) << row.hostname;
  }
  // The host name keeps its dots and only gains the final one, while the full name is built from
  // the instance name plus the service type. Passing no interface list leaves the field unset.
  const MdnsService service = mdns_service_for("printer.local", std::nullopt);
  EXPECT_EQ(service.host_name, "printer.local.");
  EXPECT_EQ(service.full_name, "printer._http._tcp.local.");
  EXPECT_EQ(service.port, 80);
  EXPECT_FALSE(service.interfaces);
}

TEST(MdnsNames, InterfaceSelectionRule) {
  struct Row {
    MdnsSelection selection;
    const char* name;
    const char* address;
    bool used;
  };
  const std::vector<Row> rows = {
      {{{"*"}, {ip("0.0.0.0")}}, "eth0", "10.0.0.5", true},
      {{{"*"}, {ip("0.0.0.0")}}, "eth0", "fd00::5", false},
      {{{"eth0"}, {ip("::")}}, "eth0", "fd00::5", true},
      {{{"eth0"}, {ip("::")}}, "eth0", "fe80::1", true},
      {{{"eth0"}, {ip("::")}}, "eth0", "10.0.0.5", false},
      {{{"eth0"}, {ip("::")}}, "eth1", "fd00::5", false},
      {{{"eth0"}, {ip("10.0.0.5")}}, "eth0", "10.0.0.5", true},
      {{{"eth0"}, {ip("10.0.0.5")}}, "eth0", "10.0.0.6", false},
      {{{"ETH0"}, {ip("0.0.0.0")}}, "eth0", "10.0.0.5", false},
      {{{}, {ip("0.0.0.0")}}, "eth0", "10.0.0.5", false},
      {{{"*"}, {}}, "eth0", "10.0.0.5", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(interface_selection_matches(row.selection, row.name, ip(row.address)), row.used)
        << row.name << " " << row.address;
  }
}

TEST(MdnsAnnouncer, EmptyWantedSetWithoutResponderIsANoOp) {
  MdnsAnnouncer announcer;
  // An empty set is a success and must not start a responder just to have nothing to announce.
  EXPECT_TRUE(build_mdns_announcements(announcer, {}));
  EXPECT_FALSE(announcer.responder);
  EXPECT_TRUE(registered_hostnames(announcer).empty());
}

// Builds the 12-byte DNS header with id 0x1234, no flags and the last two counts zero. Counts are
// 16-bit big-endian and only the low byte is filled, so they must stay below 256. The first name
// therefore starts at offset 12, which the pointers in the rows below rely on.
std::vector<std::uint8_t> header(std::uint16_t questions, std::uint16_t answers = 0) {
  return {0x12, 0x34, 0, 0, 0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers),
          0,    0,    0, 0};
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DnsMessage, HostilePacketsAreRefused) {
  // Type A and class IN, the four bytes that follow the name in a question.
  const std::vector<std::uint8_t> type_class = {0, 1, 0, 1};
  std::vector<std::uint8_t> long_name;
  // Each label of 63 bytes is legal by itself. Five of them with their length bytes and the final
  // zero make 5 * 64 + 1 = 321 bytes, over the 255 that a DNS name may have.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  struct Row {
    const char* label;
    std::vector<std::uint8_t> packet;
  };
  // A byte with its top two bits set starts a compression pointer, and the next byte is the offset
  // here. 0xc0 12 at offset 12 points to itself. 0xc0 18 points past the pointer (12 + 2) and the
  // type and class (4) to the name behind them. 0x41 has the top bits 01, which are neither label
  // nor pointer. In the last row the target lies inside the packet but runs past its declared data
  // length of 1.
  const std::vector<Row> rows = {
      {"shorter than a header", {0, 1, 2}},
      {"pointer to itself", cat(cat(header(1), {0xc0, 12}), type_class)},
      {"pointer forwards", cat(cat(header(1), {0xc0, 18}), cat(type_class, {1, 'a', 0}))},
      {"loop through a label", cat(cat(header(1), {1, 'a', 0xc0, 12}), type_class)},
      {"pointer cut off", cat(header(1), {0xc0})},
      {"label past the end", cat(header(1), {7, 'p', 'r', 'i'})},
      {"reserved label type", cat(cat(header(1), {0x41, 'a', 0}), type_class)},
      {"name of 321 bytes", cat(cat(header(1), long_name), type_class)},
      {"more questions than bytes", cat(cat(header(40), {0}), type_class)},
      {"question without class", cat(header(1), {0, 0, 1})},
      {"record data past the end", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 9, 1, 2})},
      {"PTR target outside its data",
       cat(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 1, 3, 'a', 'b', 'c', 0})},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(parse_dns_message(row.packet)) << row.label;
  }
  // A pointer backwards into an earlier name is the normal case.
  const auto good =
      cat(cat(cat(cat(header(2), {7, 'p', 'r', 'i', 'n', 't', 'e', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0}),
                  type_class),
              {1, 'x', 0xc0, 12}),
          type_class);
  // The first name takes 15 bytes from offset 12 and its type and class 4 more, so the second name
  // starts at 31 and its pointer leads back to 12.
  auto message = parse_dns_message(good);
  ASSERT_TRUE(message) << message.error().message;
  ASSERT_EQ(message->questions.size(), 2u);
  EXPECT_EQ(dns_name_text(message->questions[1].name), "x.printer.local.");
}

// The writer's packets read back by dnspython, with the compressed names expanded.
TEST(DnsMessage, WriterOutputReadsInDnspython) {
  DnsWriter writer(0, kDnsFlagResponse | kDnsFlagAuthoritative);
  const DnsName type = *dns_name_from_text("_http._tcp.local.");
  const DnsName full = *dns_name_from_text("printer._http._tcp.local.");
  const DnsName host = *dns_name_from_text("printer.local.");
  // The record's fields are used by type: PTR and SRV carry a target name, SRV also the port, and
  // A carries its address as raw bytes. The fields a type does not use stay empty or zero.
  writer.add_record(DnsWriter::Section::Answer,
                    DnsRecord{type, dns_type::kPtr, kDnsClassIn, false, 4500, {}, full, 0});
  // dnspython knows nothing of the cache-flush bit, so these records go without it.
  writer.add_record(DnsWriter::Section::Answer,
                    DnsRecord{full, dns_type::kSrv, kDnsClassIn, false, 120, {}, host, 80});
  writer.add_record(DnsWriter::Section::Additional,
                    DnsRecord{host, dns_type::kA, kDnsClassIn, false, 120, {10, 77, 0, 1}, {}, 0});
  std::string hex;
  // The packet holds zero bytes, which a program argument cannot carry, so it is passed as hex
  // with the high half of each byte first.
  for (std::uint8_t b : writer.bytes()) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  auto result =
      harness::run_program({"/usr/bin/python3", "-c",
                            "import sys,dns.message\nm=dns.message.from_wire(bytes.fromhex(sys.argv[1]))\n"
                            "print('\\n'.join(r.to_text() for s in (m.answer,m.additional) for r in s))",
                            hex});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "_http._tcp.local. 4500 IN PTR printer._http._tcp.local.\n"
            "printer._http._tcp.local. 120 IN SRV 0 0 80 printer.local.\n"
            "printer.local. 120 IN A 10.77.0.1\n");
  // With every name written out the packet would take 152 bytes: 12 for the header, then 54, 57
  // and 29 for the three records.
  EXPECT_LT(writer.size(), 110u) << "names are compressed";

  // The same bytes go through our own reader, which must follow the writer's pointers to get the
  // SRV target back.
  auto again = parse_dns_message(writer.bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers[1].port, 80);
  EXPECT_TRUE(same_dns_name(again->answers[1].target, host));

  // The cache-flush flag travels as the top bit of the class field. The reader has to split it off
  // again, so the class must still compare equal to plain IN while the flag is reported
  // separately.
  DnsWriter flushed(0, kDnsFlagResponse);
  flushed.add_record(DnsWriter::Section::Answer,
                     DnsRecord{full, dns_type::kTxt, kDnsClassIn, true, 4500, {0}, {}, 0});
  auto txt = parse_dns_message(flushed.bytes());
  ASSERT_TRUE(txt);
  EXPECT_TRUE(txt->answers[0].cache_flush);
  EXPECT_EQ(txt->answers[0].klass, kDnsClassIn);
  EXPECT_EQ(txt->answers[0].data, std::vector<std::uint8_t>{0});
}

// --- on a network made by the test ------------------------------------------------------------------

std::filesystem::path client_script() {
  return std::filesystem::path(TOLVANE_HOST_TEST_DATA) / "mdns_client.py";
}

// Lines that do not parse are skipped. A listener's file is read while the program still writes
// it, so a half-written last line is left out now and picked up by a later read.
std::vector<json::Value> json_lines(const std::string& text) {
  std::vector<json::Value> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto value = json::parse(line)) out.push_back(std::move(*value));
  }
  return out;
}

// Counts raw entries, including "." and "..", and for /proc/self/fd also the descriptor that
// opendir itself holds. The extras are the same on each call, so the numbers serve for comparing
// two counts, not as exact totals. A directory that cannot be opened gives 0.
std::size_t count_entries(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (::readdir(dir) != nullptr)
      ++count;
    ::closedir(dir);
  }
  return count;
}

// The responder's namespace R and a client's namespace C, joined by tv0 (10.77.0.0/24, fd77::/64) and tv1
// (10.78.0.0/24, fd78::/64); the test's thread works inside R.
class MdnsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    r_ = harness::NetworkNamespace::create("tvmr", why);
    // The second namespace is tried only if the first was made, so `why` still holds the reason of
    // the step that failed.
    if (r_) c_ = harness::NetworkNamespace::create("tvmc", why);
    if (!r_ || !c_) TOLVANE_NAMESPACE_UNAVAILABLE(why);
    // The whole list is evaluated, in order, before the first result is looked at, so the veth
    // pairs exist by the time addresses are put on them and the first failure is the one reported.
    // "nodad" skips duplicate address detection, without which the IPv6 addresses would not be
    // usable at once.
    for (auto failed :
         {harness::add_veth(*r_, "tv0", *c_, "tv0c"), harness::add_veth(*r_, "tv1", *c_, "tv1c"),
          r_->ip({"addr", "add", "10.77.0.1/24", "dev", "tv0"}),
          r_->ip({"addr", "add", "fd77::1/64", "dev", "tv0", "nodad"}),
          r_->ip({"addr", "add", "10.78.0.1/24", "dev", "tv1"}),
          r_->ip({"addr", "add", "fd78::1/64", "dev", "tv1", "nodad"}),
          c_->ip({"addr", "add", "10.77.0.2/24", "dev", "tv0c"}),
          c_->ip({"addr", "add", "fd77::2/64", "dev", "tv0c", "nodad"}),
          c_->ip({"addr", "add", "10.78.0.2/24", "dev", "tv1c"}),
          c_->ip({"addr", "add", "fd78::2/64", "dev", "tv1c", "nodad"})}) {
      if (failed) TOLVANE_NAMESPACE_UNAVAILABLE(*failed);
    }
    // Entering a network namespace affects the calling thread, and threads it starts later inherit
    // it, so the responder's sockets belong to R. The object is a member because the test has to
    // stay inside until TearDown.
    enter_ = std::make_unique<harness::EnterNamespace>(*r_);
    if (!enter_->entered()) TOLVANE_NAMESPACE_UNAVAILABLE("setns into " + r_->name() + " failed");
    // Must be set before a responder is built. The tests wait for the second announcement, which
    // comes one interval after the first.
    announcer_.settings.announce_interval = std::chrono::milliseconds(200);
  }

  void TearDown() override {
    // The listeners stop first, then the responder goes while the thread is still inside R, and
    // only then is the namespace left. After a SetUp that gave up early these are empty and the
    // resets do nothing.
    listeners_.clear();
    announcer_.responder.reset();
    enter_.reset();
  }

  // A dnspython listener on the group of the client's end `ifaddr`; its lines are read with `heard`.
  std::size_t listen(const std::string& ifaddr) {
    // The listener's index doubles as its file number, and `heard` rebuilds the same path from the
    // id. This holds as long as no listener is removed during a test.
    const auto prefix = dir_.path() / ("listener" + std::to_string(listeners_.size()));
    // The test's thread is inside R, so the command needs this prefix to run in C.
    std::vector<std::string> argv = c_->exec_prefix();
    for (const std::string& arg : {std::string("/usr/bin/python3"), client_script().native(),
                                   std::string("listen"), ifaddr, std::string("60")})
      argv.push_back(arg);
    listeners_.push_back(std::make_unique<harness::BackgroundProgram>(argv, prefix));
    const std::size_t id = listeners_.size() - 1;
    // Waits for the script's first line, since an announcement sent before it listens would be
    // missed and the exact counts would be wrong. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    EXPECT_TRUE(harness::wait_until([&] { return !heard(id).empty(); })) << "listener did not start";
    return id;
  }

  std::vector<json::Value> heard(std::size_t id) const {
    const auto path = dir_.path() / ("listener" + std::to_string(id) + ".out");
    // A file that does not exist yet reads as no lines, so this can be polled from the moment the
    // program is started.
    return std::filesystem::exists(path) ? json_lines(harness::read_file(path)) : std::vector<json::Value>{};
  }

  // Records (name, ttl) of type `type` the listener saw.
  std::vector<std::pair<std::string, std::uint64_t>> heard_records(std::size_t id,
                                                                   std::string_view type) const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const json::Value& line : heard(id)) {
      // Not every line describes a packet; those without "records" are passed over.
      const json::Value* records = line.find("records");
      if (records == nullptr) continue;
      for (const json::Value& record : *records->as_array()) {
        if (*record.find("type")->as_string() != type) continue;
        const std::string& data = *record.find("data")->as_string();
        // A PTR record's own name is the service type shared by all instances, so its data, the
        // instance name, is returned instead.
        out.emplace_back(type == "PTR" ? data : *record.find("name")->as_string(),
                         *record.find("ttl")->as_u64());
      }
    }
    return out;
  }

  // A goodbye is a record sent with TTL 0. The comparison counts goodbyes when `goodbye` is true
  // and ordinary announcements when it is false, so neither is mistaken for the other.
  std::size_t count_ptr(std::size_t id, std::string_view full_name, bool goodbye) const {
    std::size_t n = 0;
    for (const auto& [name, ttl] : heard_records(id, "PTR"))
      if (name == full_name && (ttl == 0) == goodbye) ++n;
    return n;
  }

  // Runs the script once in C and gathers its output lines into one array, so that a test can
  // compare the whole run with a single compact text. A failed run is reported here, but the test
  // goes on with whatever was printed.
  json::Value client(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/python3", client_script().native()};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    auto result = c_->exec(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto lines = json_lines(result.out);
    json::Array array(lines.begin(), lines.end());
    return json::Value(std::move(array));
  }

  // Sets which interfaces and addresses are used. A selection that differs from the current one
  // drops a running responder with its registrations, so build_mdns_announcements has to be called
  // again afterwards.
  void select(const std::vector<std::string>& names, const std::vector<std::string>& addresses) {
    std::vector<SocketAddress> list;
    for (const auto& text : addresses)
      list.push_back(ip(text));
    apply_mdns_set(announcer_, names, list);
  }

  // Members are destroyed in reverse order, so the directory outlives the programs that write into
  // it and the namespaces outlive the object that entered one of them.
  harness::TempDir dir_;
  std::unique_ptr<harness::NetworkNamespace> r_;
  std::unique_ptr<harness::NetworkNamespace> c_;
  std::unique_ptr<harness::EnterNamespace> enter_;
  std::vector<std::unique_ptr<harness::BackgroundProgram>> listeners_;
  MdnsAnnouncer announcer_;
};

TEST_F(MdnsLab, ClientsBrowseResolveAndSeeOnlyTheGoodbyeOfWhatWasRemoved) {
  select({"tv0"}, {"0.0.0.0"});
  // Started before anything is registered, so that it hears both announcements of each name.
  const std::size_t listener = listen("10.77.0.2");
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"printer.local", "shop.example.local"}));
  EXPECT_EQ(registered_hostnames(announcer_), (std::set<std::string>{"printer.local", "shop.example.local"}));

  // Announced twice, an interval apart.
  EXPECT_TRUE(
      harness::wait_until([&] { return count_ptr(listener, "printer._http._tcp.local.", false) >= 2; }));
  EXPECT_TRUE(
      harness::wait_until([&] { return count_ptr(listener, "shop-example._http._tcp.local.", false) >= 2; }));

  const json::Value resolved =
      client({"resolve", "10.77.0.2", "printer._http._tcp.local.", "shop-example._http._tcp.local."});
  EXPECT_EQ(
      json::write_compact(resolved),
      R"([{"browsed":["printer._http._tcp.local.","shop-example._http._tcp.local."]},)"
      R"({"addresses":["10.77.0.1"],"name":"printer._http._tcp.local.","port":80,"resolved":true,"server":"printer.local."},)"
      R"({"addresses":["10.77.0.1"],"name":"shop-example._http._tcp.local.","port":80,"resolved":true,"server":"shop.example.local."}])");

  // A simple resolver's unicast question is answered to its own port, with its id and question.
  auto dig =
      c_->exec({"dig", "@10.77.0.1", "-p", "5353", "printer.local", "A", "+short", "+time=2", "+tries=2"});
  EXPECT_EQ(dig.exit_code, 0) << dig.err;
  EXPECT_EQ(dig.out, "10.77.0.1\n");
  // This client asks from an ordinary port, so the answer repeats the question and carries a TTL
  // of only 10 seconds: mDNS keeps it short for simple resolvers, which do not follow later
  // changes on the group.
  const json::Value unicast = client({"query", "10.77.0.1", "shop.example.local.", "A"});
  EXPECT_EQ(json::write_compact(unicast),
            R"([{"answers":[{"data":"10.77.0.1","name":"shop.example.local.","ttl":10,"type":"A"}],)"
            R"("id_matches":true,"question":["shop.example.local. IN A"]}])");

  // A name is withdrawn by leaving it out of the wanted set; there is no separate call to remove
  // it.
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"shop.example.local"}));
  EXPECT_TRUE(
      harness::wait_until([&] { return count_ptr(listener, "printer._http._tcp.local.", true) == 1; }));
  EXPECT_EQ(count_ptr(listener, "shop-example._http._tcp.local.", true), 0u);
  EXPECT_EQ(registered_hostnames(announcer_), std::set<std::string>{"shop.example.local"});
}

TEST_F(MdnsLab, OneInterfaceWithIpv6WildcardAnswersOnlyThereAndOnlyWithIpv6) {
  select({"tv0"}, {"::"});
  // Two listeners sit on the far side of tv1, one for each address family, and the third on the
  // selected side of tv0.
  const std::size_t other = listen("10.78.0.2");
  const std::size_t other6 = listen("fd78::2");
  const std::size_t same6 = listen("fd77::2");
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"printer.local"}));
  // Once both announcements have been heard on tv0, silence at the other two listeners means
  // something.
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(same6, "printer._http._tcp.local.", false) >= 2; }));

  const json::Value aaaa = client({"query", "fd77::1", "printer.local.", "AAAA"});
  const std::string text = json::write_compact(aaaa);
  // The kernel gives tv0 its link-local address, so the answer cannot be compared as a whole and
  // is searched for its parts.
  EXPECT_NE(text.find(R"("data":"fd77::1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("data":"fe80::)"), std::string::npos)
      << "the link-local address of tv0 too: " << text;
  EXPECT_EQ(text.find("fd78"), std::string::npos) << text;
  // The question reaches a selected address, but "::" leaves the name without any IPv4 address.
  // The responder then stays silent instead of sending an empty answer.
  EXPECT_EQ(json::write_compact(client({"query", "fd77::1", "printer.local.", "A"})),
            R"([{"timeout":true}])");
  EXPECT_EQ(json::write_compact(client({"query", "10.77.0.1", "printer.local.", "AAAA"})),
            R"([{"timeout":true}])")
      << "IPv4 is not selected";
  EXPECT_EQ(json::write_compact(client({"query", "fd78::1", "printer.local.", "AAAA"})),
            R"([{"timeout":true}])")
      << "tv1 is not selected";
  for (std::size_t id : {other, other6}) {
    EXPECT_TRUE(heard_records(id, "PTR").empty())
        << "the unselected interface heard an announcement: " << json::write_compact(json::Array(heard(id)));
  }
}

TEST_F(MdnsLab, ReorderedNamesRestartTheResponderAndOnlyTheDifferenceIsRegistered) {
  select({"tv0", "tv1"}, {"0.0.0.0"});
  const std::size_t listener = listen("10.77.0.2");
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"a.local", "b.local"}));
  // Kept only to compare identity: an equal pointer after the second call shows that the responder
  // was not replaced.
  const MdnsResponder* first = announcer_.responder.get();
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(listener, "b._http._tcp.local.", false) >= 2; }));

  // The same set again touches nothing.
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"a.local", "b.local"}));
  EXPECT_EQ(announcer_.responder.get(), first);

  // {a, b} -> {b, c}: a's goodbye and c's announcement, nothing for b.
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"b.local", "c.local"}));
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(listener, "c._http._tcp.local.", false) >= 2; }));
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(listener, "a._http._tcp.local.", true) == 1; }));
  // These are the two announcements from the first build. By now c has been announced twice and a
  // has said goodbye, so registering b again would have raised the count.
  EXPECT_EQ(count_ptr(listener, "b._http._tcp.local.", false), 2u);
  EXPECT_EQ(count_ptr(listener, "b._http._tcp.local.", true), 0u);
  EXPECT_EQ(count_ptr(listener, "c._http._tcp.local.", true), 0u);

  // Only the order of the names changes: a new selection, so the responder goes (saying goodbye) and
  // everything is registered again.
  select({"tv1", "tv0"}, {"0.0.0.0"});
  EXPECT_FALSE(announcer_.responder);
  EXPECT_TRUE(registered_hostnames(announcer_).empty());
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(listener, "b._http._tcp.local.", true) == 1; }));
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"b.local", "c.local"}));
  // Two announcements from the first responder and two from its successor make four.
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(listener, "b._http._tcp.local.", false) >= 4; }));

  // An empty set shuts the responder down.
  ASSERT_TRUE(build_mdns_announcements(announcer_, {}));
  EXPECT_FALSE(announcer_.responder);
  // The first goodbye for c came when the order of the names changed, the second comes from this
  // shutdown.
  EXPECT_TRUE(harness::wait_until([&] { return count_ptr(listener, "c._http._tcp.local.", true) == 2; }));
}

TEST_F(MdnsLab, FailedRegistrationStopsThePassAndKeepsWhatWentBefore) {
  select({"*"}, {"0.0.0.0"});
  // With 64 bytes this label is one too long, so registering the name fails.
  const std::string bad = std::string(64, 'b') + ".local";  // a DNS label holds at most 63 bytes
  auto built = build_mdns_announcements(announcer_, {"a.local", bad, "c.local"});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, HostError::Kind::InvalidInput);
  // Having a.local here shows that the failure does not undo earlier registrations, and the
  // missing c.local that nothing after the bad name was tried.
  EXPECT_EQ(registered_hostnames(announcer_), std::set<std::string>{"a.local"});
  // The next turn tries the missing ones again and stops at the same place.
  EXPECT_FALSE(build_mdns_announcements(announcer_, {"a.local", bad, "c.local"}));
  EXPECT_EQ(registered_hostnames(announcer_), std::set<std::string>{"a.local"});
  // With the bad name gone the pass reaches the end: a.local is still registered and only c.local
  // is added.
  EXPECT_TRUE(build_mdns_announcements(announcer_, {"a.local", "c.local"}));
  EXPECT_EQ(registered_hostnames(announcer_), (std::set<std::string>{"a.local", "c.local"}));
}

TEST_F(MdnsLab, ConflictingAnswerIsLogged) {
  // This test's process keeps its log lines in a file it can read while the responder runs.
  const auto log = dir_.path() / "agent.log";
  // Set before the responder exists, so that its lines go to this file from the start.
  platform::set_log_file(log);
  select({"tv0"}, {"0.0.0.0"});
  ASSERT_TRUE(build_mdns_announcements(announcer_, {"printer.local"}));
  // Our own answers come back through the loop-back of multicast and are no conflict.
  const std::size_t listener = listen("10.77.0.2");
  (void)client({"resolve", "10.77.0.2", "printer._http._tcp.local."});
  (void)client({"claim", "10.77.0.2", "printer.local.", "10.77.0.99"});
  const auto logged = [&] {
    return std::filesystem::exists(log) && harness::read_file(log).find(
                                               "mDNS: another responder answers for "
                                               "printer.local. with other data") != std::string::npos;
  };
  EXPECT_TRUE(harness::wait_until(logged))
      << (std::filesystem::exists(log) ? harness::read_file(log) : "no log");
  // Looked at only after the conflict was logged. The claim concerned the host name alone, so the
  // service instance must not be reported.
  EXPECT_EQ(harness::read_file(log).find("answers for printer._http"), std::string::npos);
  EXPECT_FALSE(heard_records(listener, "A").empty());
}

// Shutdown is not awaited, yet each responder's thread ends and its sockets close.
TEST_F(MdnsLab, ManySelectionChangesLeakNoThreadOrSocket) {
  // Both counts are taken before the first responder exists and are the baseline for the end of
  // the test.
  const std::size_t threads = count_entries("/proc/self/task");
  const std::size_t fds = count_entries("/proc/self/fd");
  for (int round = 0; round < 40; ++round) {
    // The interface alternates, so each round is a new selection that drops the responder of the
    // round before.
    select({round % 2 ? "tv0" : "tv1"}, {"0.0.0.0", "::"});
    ASSERT_TRUE(build_mdns_announcements(announcer_, {"printer.local", "shop.local"}));
  }
  // The last round chose tv0, so "*" is one more change and drops the last responder without
  // building another.
  select({"*"}, {"0.0.0.0"});
  EXPECT_FALSE(announcer_.responder);
  // Polled because the threads end in their own time after the responder is dropped. Both counts
  // must return exactly to the baseline; a leak in each round would leave about 40 extra entries.
  EXPECT_TRUE(harness::wait_until([&] {
    return count_entries("/proc/self/task") == threads && count_entries("/proc/self/fd") == fds;
  })) << count_entries("/proc/self/task")
      << " threads (" << threads << " before), " << count_entries("/proc/self/fd") << " fds (" << fds
      << " before)";
}

}  // namespace
}  // namespace tolvane::host
