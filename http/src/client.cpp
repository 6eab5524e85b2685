#include <tolvane/http/client.hpp>

namespace tolvane::http {
namespace {

class UnbuiltClient final : public Client {
 public:
  explicit UnbuiltClient(ClientSettings settings) : settings_(settings) {}
  const ClientSettings& settings() const override { return settings_; }
  boost::asio::awaitable<std::expected<Response, HttpError>> send(Request) override {
    co_return std::unexpected(HttpError::io("the upstream client is not available in this build"));
  }

 private:
  ClientSettings settings_;
};

}  // namespace

std::shared_ptr<Client> Client::create(ClientSettings settings) {
  return std::make_shared<UnbuiltClient>(settings);
}

}  // namespace tolvane::http
