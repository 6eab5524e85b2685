#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/random.h>

#include <tolvane/platform/random.hpp>

namespace tolvane::platform {

std::string RandomError::display() const {
  return fmt::format("random number generator failed: {}", std::strerror(os_error));
}

std::expected<void, RandomError> fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call and may be interrupted; loop until full.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomError{errno});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) {
  return fill_random(std::as_writable_bytes(out));
}

std::expected<std::uint32_t, RandomError> random_u32() {
  std::uint32_t value = 0;
  if (auto r = fill_random(std::as_writable_bytes(std::span(&value, 1))); !r)
    return std::unexpected(r.error());
  return value;
}

}  // namespace tolvane::platform
