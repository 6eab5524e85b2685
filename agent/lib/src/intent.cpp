/*
 * Turns an Intent and the databases map into JSON text and back, with one json_kind field list per
 * record type serving both directions. Writing an Intent first adds up an upper bound of its text,
 * reserves that much and then appends. The bound functions follow the records by hand, so a new
 * field has to be added to the field list and, unless kRecordOverhead covers it, to the bound as
 * well.
 */
#include <tolvane/agent/lib/intent.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

// Every record of the Intent family skips keys it does not know, so an Intent sealed by a newer agent
// still opens.
using json::field;
using json::Presence;
using json::Unknown;

constexpr auto json_kind(std::type_identity<InlineFile>) {
  return json::record<InlineFile>("InlineFile", Unknown::Skip, field("content", &InlineFile::content),
                                  field("mode", &InlineFile::mode), field("uid", &InlineFile::uid),
                                  field("gid", &InlineFile::gid));
}

constexpr auto json_kind(std::type_identity<Credential>) {
  return json::record<Credential>("Credential", Unknown::Skip, field("server", &Credential::server),
                                  field("username", &Credential::username),
                                  field("password", &Credential::password));
}

constexpr auto json_kind(std::type_identity<App>) {
  // Only `registry` may be absent here; intent_bound tests for it in the same way before counting
  // its credential.
  return json::record<App>(
      "App", Unknown::Skip, field("name", &App::name), field("image", &App::image), field("env", &App::env),
      field("ports", &App::ports), field("volumes", &App::volumes), field("files", &App::files),
      field("registry", &App::registry, Presence::Optional), field("readiness_port", &App::readiness_port));
}

constexpr auto json_kind(std::type_identity<Database>) {
  return json::record<Database>("Database", Unknown::Skip, field("engine", &Database::engine),
                                field("image", &Database::image), field("version", &Database::version),
                                field("config", &Database::config));
}

constexpr auto json_kind(std::type_identity<Domain>) {
  return json::record<Domain>("Domain", Unknown::Skip, field("tls", &Domain::tls),
                              field("mdns", &Domain::mdns), field("http", &Domain::http),
                              field("tcp", &Domain::tcp));
}

// `adoption` and `postgres_refresh` take their defaults also when the array form ends before them.
constexpr auto json_kind(std::type_identity<Intent>) {
  return json::record<Intent>(
      "Intent", Unknown::Skip, field("adoption", &Intent::adoption, Presence::Defaulted),
      field("postgres_refresh", &Intent::postgres_refresh, Presence::Defaulted),
      field("appliance", &Intent::appliance), field("revision", &Intent::revision),
      field("app_name", &Intent::app_name), field("app", &Intent::app, Presence::Optional),
      field("databases", &Intent::databases), field("registries", &Intent::registries),
      field("domains", &Intent::domains));
}

namespace {

// An upper bound of the compact text's length, so the writer's buffer never grows: a grown buffer would
// leave earlier copies of the secrets it holds in freed memory, where no cleanse reaches them.
constexpr std::size_t kRecordOverhead = 256;  // keys, quotes, colons, commas and brackets of one record
constexpr std::size_t text_bound(std::string_view s) {
  return 2 + 6 * s.size() + 1;
}
// Room for a list of decimal numbers: three digits and a comma for each byte, plus the brackets
// and a separator. Two bytes of 255 give a bound of 11 and take 10 with the trailing comma.
constexpr std::size_t bytes_bound(const Bytes& b) {
  return 3 + 4 * b.size();
}

std::size_t text_map_bound(const TextMap& map) {
  // Starts with the two braces. Each entry's colon and comma are already inside text_bound, so the
  // extra 1 is slack.
  std::size_t n = 2;
  for (const auto& [k, v] : map)
    n += text_bound(k) + text_bound(v) + 1;
  return n;
}

std::size_t credential_bound(const Credential& c) {
  return kRecordOverhead + text_bound(c.server) + text_bound(c.username) + text_bound(c.password);
}

std::size_t container_bound(const appliance::Container& c) {
  // An absent generated_resolv_conf is counted as an empty string; kRecordOverhead absorbs the
  // little that a null needs beyond that. The temporary string from value_or lives until the
  // statement ends, long enough for its size to be read.
  std::size_t n = kRecordOverhead + text_bound(c.generated_resolv_conf.value_or("")) + text_bound(c.role) +
                  text_bound(c.name) + text_bound(c.image) + text_map_bound(c.env) + text_bound(c.user);
  for (const auto& m : c.mounts)
    n += kRecordOverhead + text_bound(m.kind) + text_bound(m.source) + text_bound(m.target);
  for (const auto& arg : c.command)
    n += text_bound(arg);
  return n;
}

// Too high a result only costs memory, while too low a one lets the buffer grow in the middle of
// writing. Each nested record therefore brings its own kRecordOverhead, which also has to cover
// numbers and flags.
std::size_t intent_bound(const Intent& intent) {
  std::size_t n = kRecordOverhead + text_bound(intent.appliance) + text_bound(intent.revision) +
                  text_bound(intent.app_name);
  if (intent.adoption) {
    for (const auto& c : *intent.adoption)
      n += container_bound(c);
  }
  if (intent.app) {
    const App& app = *intent.app;
    // Six bytes for each port hold five digits and a comma, as in "65535,".
    n += kRecordOverhead + text_bound(app.name) + text_bound(app.image) + text_map_bound(app.env) +
         6 * app.ports.size() + text_map_bound(app.volumes);
    // The mode, uid and gid of a file are not counted one by one; they fall under the overhead.
    for (const auto& [path, file] : app.files)
      n += kRecordOverhead + text_bound(path) + bytes_bound(file.content);
    if (app.registry) n += credential_bound(*app.registry);
  }
  for (const auto& [name, db] : intent.databases) {
    n += kRecordOverhead + text_bound(name) + text_bound(db.engine) + text_bound(db.image) +
         text_bound(db.version) + text_map_bound(db.config);
  }
  // The server name is counted twice, since it is written as the map's key and `server` is written
  // again inside the credential.
  for (const auto& [server, credential] : intent.registries)
    n += text_bound(server) + credential_bound(credential);
  for (const auto& [host, domain] : intent.domains) {
    n += kRecordOverhead + text_bound(host) + bytes_bound(domain.tls);
    // Both maps hold byte values, so each entry needs a text bound for its key and a number list
    // for its value.
    for (const auto& [k, v] : domain.http)
      n += text_bound(k) + bytes_bound(v);
    for (const auto& [k, v] : domain.tcp)
      n += text_bound(k) + bytes_bound(v);
  }
  return n;
}

}  // namespace

Intent new_intent(std::string appliance) {
  Intent intent;
  intent.appliance = std::move(appliance);
  return intent;
}

void append_intent_json(std::string& out, const Intent& intent) {
  // Text already in `out` is kept and the Intent goes after it, so the reservation covers both.
  // Any move of the buffer happens here, before the first byte of the Intent is written.
  out.reserve(out.size() + std::max<std::size_t>(128, intent_bound(intent)));
  json::CompactOutput output(out);
  // An Intent holds no path, the only value whose writing can fail.
  (void)json::kind_of<Intent>().write(output, intent);
}

// The result holds passwords and file contents in plain text, and clearing it is left to the
// caller.
std::string write_intent_json(const Intent& intent) {
  std::string out;
  append_intent_json(out, intent);
  return out;
}

// Malformed text comes back as an error in the result, so callers must test it before using the
// Intent.
json::Result<Intent> read_intent_json(std::string_view text) {
  return json::from_json<Intent>(text);
}

std::string write_databases_json(const std::map<std::string, Database>& databases) {
  // Databases hold no path, the only value whose writing can fail.
  return *json::to_json(databases);
}

json::Result<std::map<std::string, Database>> read_databases_json(std::string_view text) {
  return json::from_json<std::map<std::string, Database>>(text);
}

}  // namespace tolvane::agent
