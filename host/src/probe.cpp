/*
 * Sends HTTP GET requests through libcurl and reduces the answers to a status, two header values
 * or a bounded body. The probes share get(), which makes a fresh curl handle per call and lets
 * collect_header fill an Answer while the transfer runs. The bearer request sets up its own handle
 * and gathers the body in a BodySink instead. Ending a transfer early from a callback makes curl
 * report a write error, so both paths look at a flag of their own before they treat that result as
 * a failure.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include <tolvane/host/probe.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::host {

namespace {

// stop_at_head is set by the caller before the transfer; head_complete is set by collect_header
// when it ends the transfer itself.
struct Answer {
  long status = 0;
  std::optional<std::string> slot;
  std::optional<std::string> location;
  bool stop_at_head = false;
  bool head_complete = false;
};

// The code of a status line "HTTP/x yyy ...", 0 when it is none.
long status_code(std::string_view line) {
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. The
  // size check keeps them inside the line: "HTTP/2 204" just meets it with 6 + 4 = 10.
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t discard_body(char*, size_t size, size_t count, void*) {
  // Curl takes a count other than the one it handed over as a failed write, so the full size keeps
  // the transfer going.
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * count);
  // A new status line (after an interim answer) starts a new header block.
  if (line.starts_with("HTTP/")) {
    // Values from an interim answer such as 103 must not pass for those of the final one.
    answer->slot.reset();
    answer->location.reset();
    answer->status = status_code(line);
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a final answer's head: refusing the rest ends the transfer before any body byte.
    if (answer->stop_at_head && answer->status >= 200) {
      // Tells get() that the write error curl is about to report was caused here.
      answer->head_complete = true;
      return 0;
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::optional<std::string>* target = nullptr;
  if (platform::ascii_iequals(line.substr(0, colon), "x-tolvane-slot"))
    target = &answer->slot;
  else if (platform::ascii_iequals(line.substr(0, colon), "location"))
    target = &answer->location;
  // The first occurrence within a header block wins, even one with an empty value, since the
  // optional is set from then on.
  if (target == nullptr || *target) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  // Curl passes the line with its line ending, which would otherwise spoil an exact comparison of
  // the value.
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  *target = std::string(value);
  return size * count;
}

// A 302 or 404 is an answer here, not an error; errors stand for requests that could not be
// completed. Without stop_at_head the body is still read to its end and dropped, so a connection
// lost halfway counts as a failure.
std::expected<Answer, HostError> get(const ProbeClient& client, std::string_view url,
                                     bool stop_at_head = false, const RoutedRequest* routed = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(HostError::other("probe client unavailable"));
  // Curl needs a null-terminated string, which a string_view does not promise.
  std::string url_text(url);
  Answer answer;
  answer.stop_at_head = stop_at_head;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, as those do not suit a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  // Curl keeps the pointer to this list without copying it, so the list has to outlive the
  // transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
  curl_blob roots{};
  if (routed != nullptr) {
    if (!routed->connect_to.empty()) {
      connect_to.reset(curl_slist_append(nullptr, routed->connect_to.c_str()));
      if (!connect_to) return std::unexpected(HostError::other("probe client unavailable"));
      curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect_to.get());
    }
    if (!routed->roots_pem.empty()) {
      roots.data = const_cast<char*>(routed->roots_pem.data());
      roots.len = routed->roots_pem.size();
      roots.flags = CURL_BLOB_COPY;
      curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &roots);
    }
  }
  CURLcode rc = curl_easy_perform(curl.get());
  // This has to come before the check of rc, which holds a write error after a deliberate stop.
  // The status is then the one collect_header parsed.
  if (answer.head_complete) return answer;
  if (rc != CURLE_OK) {
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? HostError::Kind::TimedOut : HostError::Kind::Other;
    return std::unexpected(
        HostError{kind, fmt::format("probe request failed: {}", curl_easy_strerror(rc)), 0});
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// body never grows beyond limit, so the subtraction in collect_body cannot wrap around.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool full = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  const size_t room = sink->limit - sink->body.size();
  // With a limit of 10 and 7 bytes held, room is 3: a chunk of 5 adds 3 bytes and ends the
  // transfer. A chunk of exactly 3 ends it too, because n < room is false.
  sink->body.append(data, std::min(n, room));
  if (n < room) return n;
  // The limit is reached: the rest is never read.
  sink->full = true;
  return 0;
}

}  // namespace

// A body that reaches max_body is returned as a success, cut to that size, and nothing in the
// result set here tells it from a complete one.
std::expected<BodyAnswer, HostError> http_get_with_bearer(const ProbeClient& client, std::string_view url,
                                                          std::string_view token, std::size_t max_body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(HostError::other("probe client unavailable"));
  std::string url_text(url);
  std::string header = "Authorization: Bearer " + std::string(token);
  curl_slist* list = curl_slist_append(nullptr, header.c_str());
  if (list == nullptr) return std::unexpected(HostError::other("probe client unavailable"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  BodySink sink;
  sink.limit = max_body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout().count()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl.get());
  // A write error counts as success only if the sink filled up; a timeout or a lost connection
  // still fails and discards the bytes gathered so far.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? HostError::Kind::TimedOut : HostError::Kind::Other;
    return std::unexpected(HostError{kind, fmt::format("request failed: {}", curl_easy_strerror(rc)), 0});
  }
  BodyAnswer answer;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

std::expected<ProbeClient, HostError> build_probe_client(std::chrono::milliseconds timeout) {
  // The static runs the global initialization once per process, and its result is kept: after a
  // failure, later calls fail as well.
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kInit != CURLE_OK) return std::unexpected(HostError::other("probe client unavailable"));
  return ProbeClient(timeout);
}

// False means that the server answered outside 200 to 299; a server that could not be reached
// gives an error instead.
std::expected<bool, HostError> http_get_status(const ProbeClient& client, std::string_view url) {
  auto answer = get(client, url);
  if (!answer) return std::unexpected(answer.error());
  return answer->status >= 200 && answer->status <= 299;
}

std::expected<ProbeHead, HostError> probe_head(const ProbeClient& client, std::string_view url) {
  auto answer = get(client, url, true);
  if (!answer) return std::unexpected(answer.error());
  return ProbeHead{answer->status, std::move(answer->slot)};
}

// A missing slot header or a different slot gives false, not an error. The value is compared
// exactly, case included, while the header name is matched without regard to case.
std::expected<bool, HostError> probe_slot_identity(const ProbeClient& client, std::string_view url,
                                                   std::string_view expected_slot) {
  auto answer = get(client, url);
  if (!answer) return std::unexpected(answer.error());
  return answer->status >= 200 && answer->status <= 299 && answer->slot && *answer->slot == expected_slot;
}

// Redirects are not followed, so location holds the target of a 3xx answer for the caller to
// judge.
std::expected<RoutedHead, HostError> probe_routed(const ProbeClient& client, const RoutedRequest& request) {
  auto answer = get(client, request.url, true, &request);
  if (!answer) return std::unexpected(answer.error());
  return RoutedHead{answer->status, std::move(answer->slot), std::move(answer->location)};
}

}  // namespace tolvane::host
