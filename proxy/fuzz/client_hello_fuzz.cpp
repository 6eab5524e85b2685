// Feeds arbitrary bytes to the ClientHello parser, whole and again in pieces of a size taken from the
// first byte: however the bytes arrive, the verdict and the server name must be the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tolvane::proxy::ClientHelloParser;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  ClientHelloParser whole;
  const auto status = whole.feed(input);
  if (status != whole.status()) std::abort();

  const std::size_t step = size == 0 ? 1 : std::size_t{data[0]} % 64 + 1;
  ClientHelloParser pieces;
  for (std::size_t at = 0; at < input.size(); at += step)
    pieces.feed(input.substr(at, step));
  if (pieces.status() != status || pieces.server_name() != whole.server_name()) std::abort();

  // A name is only ever reported for a complete hello, and it is never empty.
  if (whole.server_name() && (status != ClientHelloParser::Status::Complete || whole.server_name()->empty()))
    std::abort();
  return 0;
}
