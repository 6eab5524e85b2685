#pragma once
// Calls of the local API's methods from the end-to-end tests, through the grpcio client on the agent's
// pipe: the request message in hexadecimal on the command line, one answer line per call.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/local-api/messages.hpp>

namespace tolvane::e2e {

inline const std::string kLocalCallsClient = TOLVANE_SOURCE_DIR "/local-api/tests/clients/grpc_calls.py";

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string from_hex_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// COUNT identical calls at once; one line each: "OK <hex>" or the status name and its text.
inline std::vector<std::string> local_calls(const harness::RunOptions& options,
                                            const std::filesystem::path& socket, std::string_view method,
                                            std::string_view message, int count = 1,
                                            std::optional<double> timeout = std::nullopt) {
  std::vector<std::string> argv = {"/usr/bin/python3",  kLocalCallsClient,     socket.string(),
                                   std::string(method), std::to_string(count), to_hex(message)};
  if (timeout) argv.push_back(std::to_string(*timeout));
  auto run = harness::run_program(argv, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(run.out.substr(start, end - start));
  return lines;
}

// The Document's JSON of an answered call, else the status line as it stands.
inline std::string document_or_status(const std::string& line) {
  if (!line.starts_with("OK ")) return line;
  auto doc = local_api::decode<local_api::Document>(from_hex_text(std::string_view(line).substr(3)));
  return doc ? doc->json : line;
}

}  // namespace tolvane::e2e
