#pragma once
// A simulated appliance for the Snapshot builder's tests: a host root with the wslc stand-in first on
// PATH, the state directory, a real state database, a credential bundle and sealed intents written as the
// executor leaves them, and a route server whose answers the test sets.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <tolvane/agent/control/control_state.hpp>
#include <tolvane/agent/control/snapshot.hpp>
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/agent/lib/sealing.hpp>
#include <tolvane/appliance/journal.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/harness/http.hpp>
#include <tolvane/harness/stand_in.hpp>
#include <tolvane/harness/test_certificates.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/clock.hpp>
#include <tolvane/store/queue.hpp>
#include <tolvane/zor-client/credentials.hpp>
#include <tolvane/zor-proto/domain.hpp>

#include "tolvane/v1/domain.pb.h"

namespace tolvane::snapshot_test {

namespace fs = std::filesystem;
using agent::Bytes;

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Answers every request on 127.0.0.1 with the response text of the moment; `hold` keeps the connection
// after it until the client lets go, as a body that never ends.
class RouteServer {
 public:
  RouteServer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        platform::UniqueFd conn = listener_.accept(std::chrono::milliseconds(200));
        if (!conn) continue;
        ++requests_;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        std::string response;
        bool hold = false;
        {
          std::lock_guard lock(mutex_);
          response = response_;
          hold = hold_;
        }
        (void)::send(conn.get(), response.data(), response.size(), MSG_NOSIGNAL);
        while (hold && !stop_ && ::recv(conn.get(), buf, sizeof buf, 0) > 0) {
        }
      }
    });
  }
  ~RouteServer() {
    stop_ = true;
    listener_.shutdown();
    thread_.join();
  }
  void answer(std::string response, bool hold = false) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
    hold_ = hold;
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/";
  }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  harness::LoopbackListener listener_;
  std::mutex mutex_;
  std::string response_ = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  bool hold_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class SnapshotFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartMs = 1'800'000'000'000;

  void SetUp() override {
    sim_path_ = std::string(TOLVANE_BINARY_DIR "/sim/bin:") + std::getenv("PATH");
    ::setenv("PATH", sim_path_.c_str(), 1);
    ::setenv("TOLVANE_HOST_ROOT", root_.path().c_str(), 1);
    state_dir_ = root_.path() / "state";
    fs::create_directories(state_dir_);
    config_.endpoint = "https://zor.example";
    config_.tls_domain = "zor.example";
    config_.cluster_id = "cluster-1";
    config_.appliance = "shop-1";
    config_.credentials = root_.path() / "identity.json";
    config_.database = state_dir_ / "state.db";
    config_.state_dir = state_dir_;
    config_.proxy_state_dir = root_.path() / "proxy";
    config_.allowed_ingress_ports = {443, 80};
    config_.route_probe_url = "";
  }

  // The container program cannot be found at all.
  void runtime_off_path() {
    fs::create_directories(root_.path() / "empty-bin");
    ::setenv("PATH", (root_.path() / "empty-bin").c_str(), 1);
  }

  agent::ControlState& state() {
    if (!state_) state_ = std::make_unique<agent::ControlState>(agent::new_control_state(config_, clock_));
    return *state_;
  }

  json::Value build() {
    auto built = agent::build_local_snapshot(state());
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    return built ? std::move(*built) : json::Value();
  }

  // The document with what depends on the host or the build masked, as compact text: the network view,
  // the version, the proposed DNS address, the built-in endpoint, the counters and the unit entries.
  static std::string masked(json::Value document) {
    auto mask = [](json::Value& parent, std::string_view key, std::string_view as) {
      if (json::Value* member = parent.find(key)) *member = json::Value(as);
    };
    mask(document, "network", "<network>");
    mask(document, "version", "<version>");
    if (json::Value* defaults = document.find("setup") ? document["setup"].find("defaults") : nullptr) {
      mask(*defaults, "dns_ip", "<dns>");
      mask(*defaults, "bootstrap_endpoint", "<bootstrap>");
    }
    if (json::Value* zor = document.find("zor")) mask(*zor, "proxy_metrics", "<counters>");
    // The unit entries have tests of their own; here only which units there are.
    if (json::Value* units = document.find("units")) {
      json::Array names;
      for (const auto& [name, entry] : *units->as_object())
        names.emplace_back(name);
      *units = json::Value(std::move(names));
    }
    return json::write_compact(document);
  }

  void enroll() {
    zor_client::CredentialBundle bundle;
    bundle.node_id = "node-1";
    bundle.cluster_uuid = "cluster-1";
    bundle.private_key = bytes_of(leaf_.key.pkcs8_pem());
    bundle.certificate = bytes_of(leaf_.chain_pem);
    bundle.ca_chain = bytes_of(ca_.cert_pem());
    bundle.cluster_secret_key = Bytes(32, 7);
    ASSERT_TRUE(zor_client::save_credential_bundle(bundle, config_.credentials));
  }

  static Bytes tls_bytes(int mode, const std::string& cert = {}, const std::string& key = {}) {
    v1::DomainTlsConfig tls;
    tls.set_mode(mode);
    tls.set_cert_pem(cert);
    tls.set_key_pem(key);
    return bytes_of(zor_proto::encode_domain_tls_config(tls));
  }

  // The release of the tests: the app, PostgreSQL, and a plain HTTP route for shop.example.
  static agent::Intent release(std::string revision, std::string image = "registry.test/shop/web:1") {
    agent::Intent intent = agent::new_intent("shop-1");
    intent.revision = std::move(revision);
    intent.app_name = "shop";
    agent::App app;
    app.name = "web";
    app.image = std::move(image);
    app.env = {{"SECRET_TOKEN", "do-not-show"}, {"MODE", "production"}};
    app.ports = {8080};
    app.volumes = {{"/srv/data", "data"}};
    app.files = {{"/etc/shop/app.conf", agent::InlineFile{}}};
    intent.app = app;
    intent.databases["postgres"] =
        agent::Database{.engine = "postgres", .image = "postgres:15", .version = "15"};
    agent::Domain domain;
    domain.tls = tls_bytes(3);
    v1::DomainHttpRoute route;
    route.set_path_prefix("/");
    route.set_service_path("shop/web");
    route.set_target_port(8080);
    route.set_tls_mode(1);
    domain.http["/"] = bytes_of(zor_proto::encode_domain_http_route(route));
    intent.domains["shop.example"] = domain;
    return intent;
  }

  // A manual certificate for `name`, valid until `not_after`.
  agent::Domain manual_domain(const std::string& name, std::int64_t not_after) const {
    harness::LeafSpec spec;
    spec.dns_names = {name};
    spec.not_before = not_after - 86400;
    spec.not_after = not_after;
    harness::Issued issued = ca_.issue(spec);
    agent::Domain domain;
    domain.tls = tls_bytes(2, issued.chain_pem, issued.key.pkcs8_pem());
    return domain;
  }

  store::Store open_store() {
    auto store = store::open_store(config_.database, store::kDefaultCapacity);
    EXPECT_TRUE(store);
    return std::move(*store);
  }

  // Admits `intent` as control-plane command `command`; `finish` completes it with a journal.
  std::int64_t admit(std::string_view command, const agent::Intent& intent, bool finish) {
    auto key = agent::get_cluster_key(Bytes(32, 7));
    auto sealed = agent::seal_intent(*key, "shop-1", intent);
    EXPECT_TRUE(sealed);
    auto store = open_store();
    auto admitted = store::accept_operation(
        store, store::AdmissionRequest{"shop-1", std::string(command), "corr-" + std::string(command),
                                       Bytes(32, 1), *sealed});
    EXPECT_TRUE(admitted);
    if (finish) {
      appliance::OperationJournal journal;
      journal.revision = intent.revision;
      journal.operation_id = admitted->operation;
      const std::string text = appliance::serialize_operation_journal(journal);
      EXPECT_TRUE(store::finish_operation(store, admitted->operation, true, bytes_of(text)));
    }
    return admitted->operation;
  }

  harness::TempDir root_;
  std::string sim_path_;
  fs::path state_dir_;
  agent::Config config_;
  platform::FakeClock clock_{kStartMs};
  harness::TestCa ca_;
  harness::Issued leaf_ = ca_.issue({"node-1"});
  std::unique_ptr<agent::ControlState> state_;
};

}  // namespace tolvane::snapshot_test
