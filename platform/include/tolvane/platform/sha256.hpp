#pragma once
// SHA-256 in lower-case hexadecimal, the form every digest of the system takes (definition and snapshot
// digests, configuration revisions, artifact checks, file names of TLS material).

#include <memory>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The 64 hexadecimal digits of the bytes' SHA-256. SHA-256 of memory the process owns fails only when
// the library cannot allocate its context; the result is then empty, which no digest equals.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The same over bytes given in parts (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; empty when the library failed. The object is spent afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tolvane::platform
