// The stored form of a definition, declared once as a record of the JSON engine.

#include <tolvane/host/definition.hpp>
#include <tolvane/json/record.hpp>
#include <tolvane/platform/sha256.hpp>

namespace tolvane::host {

// The names are part of the stored text and so of what definition_digest hashes; changing one
// affects both reading older definitions and comparing digests.
constexpr auto json_kind(std::type_identity<Check>) {
  return json::variant_enum("Check", &Check::value, {"Directory", "Volume", "NonEmptyFile"});
}

// Field names and the shape of this record decide the compact text, so an edit here can change the
// digest of an unchanged definition. Fields the record does not know are skipped on reading and
// are gone when the definition is written again.
constexpr auto json_kind(std::type_identity<Definition>) {
  return json::record<Definition>(
      "Definition", json::Unknown::Skip, json::field("name", &Definition::name),
      json::field("image", &Definition::image), json::field("options", &Definition::options),
      json::field("env", &Definition::env), json::field("env_secrets", &Definition::env_secrets),
      json::field("command", &Definition::command), json::field("checks", &Definition::checks),
      json::field("boot", &Definition::boot));
}

namespace {

// Shared by reading and writing, so the error's kind decides the result, not the caller.
HostError json_error(const json::Error& error) {
  // A path that cannot be written is a refusal of the input; anything read is invalid data.
  if (error.kind == json::Error::Kind::Write) return invalid_input_error(error.display());
  return HostError::other(error.display());
}

}  // namespace

std::expected<Definition, HostError> deserialize_definition(std::string_view text) {
  auto definition = json::from_json<Definition>(text);
  if (!definition) return std::unexpected(json_error(definition.error()));
  return std::move(*definition);
}

std::expected<std::string, HostError> serialize_definition(const Definition& definition) {
  auto text = json::to_json_pretty(definition);
  if (!text) return std::unexpected(json_error(text.error()));
  return std::move(*text);
}

std::expected<std::string, HostError> serialize_definition_compact(const Definition& definition) {
  auto text = json::to_json(definition);
  if (!text) return std::unexpected(json_error(text.error()));
  return std::move(*text);
}

// Hashes the compact text rather than the stored bytes, so the same Definition gives the same
// digest whether its file was indented or not. A definition that cannot be written has no digest,
// and the write error is passed on.
std::expected<std::string, HostError> definition_digest(const Definition& definition) {
  auto compact = serialize_definition_compact(definition);
  if (!compact) return std::unexpected(compact.error());
  return platform::sha256_hex(*compact);
}

}  // namespace tolvane::host
