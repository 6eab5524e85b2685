/*
 * Fetches the published version over HTTPS and words the result for display. check_for_update
 * configures one curl transfer, gathers the reply through on_body under a size limit and passes it
 * to parse_update_body. A failure on that path ends in the same unavailable() error, so callers
 * cannot tell the causes apart. update_text then compares the outcome with the agent's own
 * version.
 */
#include <mutex>

#include <curl/curl.h>

#include <tolvane/console/updates/update_check.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/platform/trust_roots.hpp>

namespace tolvane::console::updates {
namespace {

UpdateOutcome unavailable() {
  return std::unexpected(std::string(kUpdateUnavailable));
}

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_long = false;
};

// curl may deliver a reply in several pieces. The size is tested before appending, so the kept
// bytes never exceed the limit, and returning less than n makes curl fail the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body.bytes.size() + n > body.limit) {
    body.too_long = true;
    return 0;  // stops the transfer
  }
  body.bytes.append(data, n);
  return n;
}

struct Easy {
  CURL* handle = curl_easy_init();
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

UpdateCheckOptions default_update_options() {
  UpdateCheckOptions options;
  options.base_url = TOLVANE_UPDATE_URL;
  return options;
}

UpdateOutcome parse_update_body(std::string_view body) {
  if (!platform::valid_utf8(body)) return unavailable();
  // Trimming comes before the prefix test so that " v1.3.0" works. Just one lower-case 'v' is
  // removed; "vv1.3.0" leaves "v1.3.0", which the parser refuses.
  auto text = platform::trim_white_space(body);
  if (text.starts_with('v')) text.remove_prefix(1);
  auto version = parse_semver(text);
  if (!version) return unavailable();
  return std::move(*version);
}

UpdateOutcome check_for_update(const UpdateCheckOptions& options) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto roots = platform::load_trust_roots_pem();
  if (!roots) return unavailable();
  Easy easy;
  if (!easy.handle) return unavailable();
  CURL* h = easy.handle;
  const std::string url = options.base_url + std::string(kUpdatePath);
  // NOCOPY makes curl read the certificates straight from `roots`, which must stay alive and
  // unchanged until the transfer is over.
  curl_blob blob{roots->data(), roots->size(), CURL_BLOB_NOCOPY};
  Body body;
  body.limit = options.max_body;
  // After the first option that fails, the rest are skipped and no request is sent, so a transfer
  // never runs with part of its settings.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  // A hop to plain HTTP would skip the certificate check and let anyone on the path pick the version.
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects) == CURLE_OK;
  // No proxy from the environment: the host's trust roots decide alone.
  ok = ok && curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
  // Clears curl's built-in certificate file and directory, leaving the blob as the source of
  // roots.
  ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  if (!ok) return unavailable();
  if (curl_easy_perform(h) != CURLE_OK || body.too_long) return unavailable();
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return unavailable();
  // curl counts a 404 as a successful transfer unless told otherwise, so error statuses are
  // refused here. An empty 204 passes this line and fails in the parser.
  if (status >= 400 && status <= 599) return unavailable();
  return parse_update_body(body.bytes);
}

std::string update_text(std::string_view agent_version, const std::optional<UpdateOutcome>& update) {
  if (!update) return "Checking for updates\u2026";
  if (!*update) return std::string(kUpdateUnavailable);
  const auto& published = **update;
  const auto agent = parse_semver(agent_version);
  // An agent version that does not parse, such as "" or "v1.0.0", never leads to an update notice;
  // the published version is then just shown.
  if (agent && compare_semver(published, *agent) > 0) return "Update available: " + published.text();
  return "Latest published: " + published.text();
}

}  // namespace tolvane::console::updates
