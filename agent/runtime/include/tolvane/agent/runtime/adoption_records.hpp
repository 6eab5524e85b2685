#pragma once
// The adoption source document of a legacy installation and the progress record of its adoption.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tolvane/appliance/legacy_container.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::agent {

struct LegacyIdentity {
  std::string node_id;
  std::string cluster_uuid;
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> ca_chain;
  std::vector<uint8_t> cluster_secret_key;
};

struct LegacyPostgres {
  std::string password;  // a secret: never logged or shown
  std::string pgdata;
};

struct Receipt {
  std::string command_id;
  std::string correlation_id;
  std::vector<uint8_t> payload_identity;
};

struct Manifest {
  uint32_t version = 0;
  std::string appliance;
  std::string cluster_id;
  std::string node_id;
  std::string endpoint;
  std::string source_fingerprint;
  LegacyIdentity identity;
  std::vector<uint8_t> command;
  std::vector<appliance::Container> containers;
  LegacyPostgres postgres;
  std::vector<Receipt> receipts;
  std::vector<std::string> unsupported;
  std::map<std::string, std::string> connection_rewrites;
};

// The manifest refuses keys it does not know: it is made by a tool, and a misspelt key must not drop a
// setting unnoticed.
constexpr auto json_kind(std::type_identity<LegacyIdentity>) {
  return json::record<LegacyIdentity>("Identity", json::Unknown::Refuse,
                                      json::field("node_id", &LegacyIdentity::node_id),
                                      json::field("cluster_uuid", &LegacyIdentity::cluster_uuid),
                                      json::field("private_key", &LegacyIdentity::private_key),
                                      json::field("certificate", &LegacyIdentity::certificate),
                                      json::field("ca_chain", &LegacyIdentity::ca_chain),
                                      json::field("cluster_secret_key", &LegacyIdentity::cluster_secret_key));
}

constexpr auto json_kind(std::type_identity<LegacyPostgres>) {
  return json::record<LegacyPostgres>("Postgres", json::Unknown::Refuse,
                                      json::field("password", &LegacyPostgres::password),
                                      json::field("pgdata", &LegacyPostgres::pgdata));
}

constexpr auto json_kind(std::type_identity<Receipt>) {
  return json::record<Receipt>("Receipt", json::Unknown::Refuse,
                               json::field("command_id", &Receipt::command_id),
                               json::field("correlation_id", &Receipt::correlation_id),
                               json::field("payload_identity", &Receipt::payload_identity));
}

constexpr auto json_kind(std::type_identity<Manifest>) {
  return json::record<Manifest>(
      "Manifest", json::Unknown::Refuse, json::field("version", &Manifest::version),
      json::field("appliance", &Manifest::appliance), json::field("cluster_id", &Manifest::cluster_id),
      json::field("node_id", &Manifest::node_id), json::field("endpoint", &Manifest::endpoint),
      json::field("source_fingerprint", &Manifest::source_fingerprint),
      json::field("identity", &Manifest::identity), json::field("command", &Manifest::command),
      json::field("containers", &Manifest::containers), json::field("postgres", &Manifest::postgres),
      json::field("receipts", &Manifest::receipts), json::field("unsupported", &Manifest::unsupported),
      json::field("connection_rewrites", &Manifest::connection_rewrites, json::Presence::Defaulted));
}

enum class AdoptionPhase : uint8_t {
  Discovered,
  Validated,
  Protected,
  CredentialsVerified,
  Staged,
  DatabasesReady,
  AppReady,
  IngressReady,
  Committed,
};

struct AdoptionJournal {
  std::string fingerprint;
  AdoptionPhase phase = AdoptionPhase::Discovered;
  friend bool operator==(const AdoptionJournal&, const AdoptionJournal&) = default;
};

// Declared here so that the records that carry a journal (the resume record) read and write it the same way.
constexpr auto json_kind(std::type_identity<AdoptionPhase>) {
  using P = AdoptionPhase;
  return json::unit_enum<P>("Phase", {{P::Discovered, "Discovered"},
                                      {P::Validated, "Validated"},
                                      {P::Protected, "Protected"},
                                      {P::CredentialsVerified, "CredentialsVerified"},
                                      {P::Staged, "Staged"},
                                      {P::DatabasesReady, "DatabasesReady"},
                                      {P::AppReady, "AppReady"},
                                      {P::IngressReady, "IngressReady"},
                                      {P::Committed, "Committed"}});
}

constexpr auto json_kind(std::type_identity<AdoptionJournal>) {
  return json::record<AdoptionJournal>("Journal", json::Unknown::Refuse,
                                       json::field("fingerprint", &AdoptionJournal::fingerprint),
                                       json::field("phase", &AdoptionJournal::phase));
}

// The whole adoption source document; only its shape is checked here.
[[nodiscard]] json::Result<Manifest> manifest_from_json(std::string_view bytes);

// Value readers, from an input positioned at the value.
[[nodiscard]] json::Result<void> deserialize_manifest(json::Input& in, Manifest& out);
[[nodiscard]] json::Result<void> deserialize_legacy_identity(json::Input& in, LegacyIdentity& out);
[[nodiscard]] json::Result<void> deserialize_postgres(json::Input& in, LegacyPostgres& out);
[[nodiscard]] json::Result<void> deserialize_receipt(json::Input& in, Receipt& out);
[[nodiscard]] json::Result<void> deserialize_adoption_journal(json::Input& in, AdoptionJournal& out);
[[nodiscard]] json::Result<void> deserialize_adoption_phase(json::Input& in, AdoptionPhase& out);

// Appends the compact JSON of the journal: "fingerprint" first, then "phase" as its word.
void serialize_adoption_journal(std::string& out, const AdoptionJournal& journal);

// Rewrites the app's environment for the managed services: a value that is a legacy host name, or a URL
// whose host is one, is mapped; a value that still names a legacy host anywhere else is refused with
// "unmapped embedded legacy service address".
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> rewrite_legacy_connections(
    const std::map<std::string, std::string>& env, const std::map<std::string, std::string>& rewrites);

// A host path of a legacy installation that the agent may hand to its container runtime as it is: at
// least two characters, beginning with "/", only ASCII letters, digits, '-', '.', '/' and '_', and no
// component "." or ".." (empty components, of doubled slashes, do no harm).
[[nodiscard]] bool is_safe_absolute_path(std::string_view path) noexcept;

}  // namespace tolvane::agent
