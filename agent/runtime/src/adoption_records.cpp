/*
 * Reads and writes the adoption records as JSON, rewrites environment values from legacy service
 * addresses to managed ones, and checks the text of absolute paths. The rewriting parses a value
 * as a URL, swaps its host and puts the text together again, percent-encoding the user part, path,
 * query and fragment each by its own set of bytes. The functions share no state and can be called
 * in any order.
 */
#include <tolvane/agent/lib/url.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

namespace {

// `T` is deduced from `out`, so one body serves each typed reader below and the record's type
// picks the JSON kind.
template <class T>
json::Result<void> read_with_kind(json::Input& in, T& out) {
  return json::kind_of<T>().read(in, out);
}

// Percent-encodes the bytes of `text` that the URL serialiser encodes in that component.
std::string encode(std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (in_set(c)) {
      out += '%';
      // The high half of the byte comes first: 0xC3 gives 12 and 3, written %C3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes in DEL and the bytes from 0x80 up too, so UTF-8 text is encoded byte by byte. '%' is in
// none of the sets, which leaves an escape already in the text as it is.
bool c0_control(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
bool fragment_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}' || c == '^';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// The URL's serialisation with `host` in place of its own host.
std::string serialize_with_host(const Url& url, std::string_view host) {
  std::string out = url.scheme + ":";
  out += "//";
  // A password without a user name still needs this part, written as ":password@".
  if (!url.username.empty() || !url.password.empty()) {
    out += encode(url.username, userinfo_set);
    if (!url.password.empty()) out += ":" + encode(url.password, userinfo_set);
    out += "@";
  }
  // The new host goes in as given, without encoding; the port stays the URL's own.
  out += host;
  if (url.port) out += ":" + std::to_string(*url.port);
  if (url.opaque_path) {
    out += url.path_text();
  } else {
    for (const auto& segment : url.path)
      out += "/" + encode(segment, path_set);
  }
  if (url.query) out += "?" + encode(*url.query, query_set);
  if (url.fragment) out += "#" + encode(*url.fragment, fragment_set);
  return out;
}

}  // namespace

json::Result<Manifest> manifest_from_json(std::string_view bytes) {
  return json::from_json<Manifest>(bytes);
}

json::Result<void> deserialize_manifest(json::Input& in, Manifest& out) {
  return read_with_kind(in, out);
}
json::Result<void> deserialize_legacy_identity(json::Input& in, LegacyIdentity& out) {
  return read_with_kind(in, out);
}
json::Result<void> deserialize_postgres(json::Input& in, LegacyPostgres& out) {
  return read_with_kind(in, out);
}
json::Result<void> deserialize_receipt(json::Input& in, Receipt& out) {
  return read_with_kind(in, out);
}
json::Result<void> deserialize_adoption_journal(json::Input& in, AdoptionJournal& out) {
  return read_with_kind(in, out);
}
json::Result<void> deserialize_adoption_phase(json::Input& in, AdoptionPhase& out) {
  return read_with_kind(in, out);
}

void serialize_adoption_journal(std::string& out, const AdoptionJournal& journal) {
  // The journal holds no path, so writing cannot fail.
  out += json::to_json(journal).value_or(std::string());
}

std::expected<std::map<std::string, std::string>, std::string> rewrite_legacy_connections(
    const std::map<std::string, std::string>& env, const std::map<std::string, std::string>& rewrites) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) {
    if (auto direct = rewrites.find(value); direct != rewrites.end()) {
      out.emplace(name, direct->second);
      continue;
    }
    if (auto url = parse_url(value); url && url->host) {
      if (auto mapped = rewrites.find(*url->host); mapped != rewrites.end()) {
        out.emplace(name, serialize_with_host(*url, mapped->second));
        continue;
      }
    }
    // A legacy name anywhere else, as in "host=db port=5432", refuses the whole map rather than
    // leave an old address in use. The search is by substring, so "mydb" is refused too.
    for (const auto& [legacy, managed] : rewrites)
      if (value.find(legacy) != std::string::npos)
        return std::unexpected(std::string("unmapped embedded legacy service address"));
    out.emplace(name, value);
  }
  return out;
}

bool is_safe_absolute_path(std::string_view path) noexcept {
  if (path.size() < 2 || path.front() != '/') return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  std::size_t start = 1;
  // `<=` lets a trailing slash give one last empty component. Empty components pass; "/data/.." is
  // refused for its second one.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tolvane::agent
