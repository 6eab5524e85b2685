#pragma once
// Request bodies read whole before they go upstream: kept in memory up to the tuning's buffer size, then
// spilled into an anonymous temporary file that the system deletes when it is closed, under the worker's
// spool quota. The upstream then gets the body with its exact length.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tolvane/http/body.hpp>
#include <tolvane/http/headers.hpp>
#include <tolvane/proxy/tuning.hpp>

#include "runtime.hpp"

namespace tolvane::proxy {

namespace messages {
inline constexpr std::string_view kRequestBodyTooLarge = "request body too large";
inline constexpr std::string_view kRequestSpoolFull = "request spool full";
inline constexpr std::string_view kRequestBodyFailed = "request body failed";
inline constexpr std::string_view kSpoolTruncated = "spool truncated";
}  // namespace messages

struct CollectError {
  enum class Kind {
    TooLarge,    // more than max_request_body_bytes, declared or sent
    SpoolFull,   // the spool quota could not supply the bytes at once, or the disk is full
    BodyFailed,  // the client's body failed or ran past its deadline, or the spool file failed otherwise
  };
  Kind kind = Kind::BodyFailed;

  [[nodiscard]] std::string_view display() const;
  bool operator==(const CollectError&) const = default;
};

// A body in memory: its data as one frame (also when empty), then its trailers, if any.
class BufferedBody final : public http::Body {
 public:
  BufferedBody(std::string data, std::optional<http::HeaderMap> trailers);
  boost::asio::awaitable<http::FrameResult> next_frame() override;
  [[nodiscard]] std::optional<std::uint64_t> exact_size() const override;
  [[nodiscard]] bool is_buffered() const override { return true; }

 private:
  std::string data_;
  std::optional<http::HeaderMap> trailers_;
  bool data_taken_ = false;
};

class SpoolFile;

// A body in a spool file, read back in pieces of at most 16384 bytes, then its trailers. Dropping it
// closes (and so deletes) the file and returns its permits to the quota.
class SpooledBody final : public http::Body {
 public:
  SpooledBody(std::optional<http::HeaderMap> trailers, std::shared_ptr<SpoolFile> file, std::uint64_t size,
              Permit permits);
  ~SpooledBody() override;
  boost::asio::awaitable<http::FrameResult> next_frame() override;
  [[nodiscard]] std::optional<std::uint64_t> exact_size() const override;
  [[nodiscard]] std::uint64_t permits_held() const { return permits_.count(); }

 private:
  std::optional<http::HeaderMap> trailers_;
  std::shared_ptr<SpoolFile> file_;
  std::uint64_t remaining_;
  std::uint64_t offset_ = 0;
  Permit permits_;
};

struct CollectedBody {
  http::BodyPtr body;  // a BufferedBody or a SpooledBody
  std::uint64_t size = 0;
  bool spooled = false;
};

// Reads `body` to its end within the limits of `tuning`, taking one permit of `spool_permits` per byte
// once it spills to a file (including the bytes that were in memory), never waiting for permits.
[[nodiscard]] boost::asio::awaitable<std::expected<CollectedBody, CollectError>> collect_request_body(
    http::BodyPtr body, const Tuning& tuning, Semaphore& spool_permits);

// The directory spool files are made in: $TMPDIR, or /tmp when it is unset or empty.
[[nodiscard]] std::string spool_directory();

}  // namespace tolvane::proxy
