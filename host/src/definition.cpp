// The stored form of a definition, declared once as a record of the JSON engine.

#include <openssl/evp.h>

#include <tolvane/host/definition.hpp>
#include <tolvane/json/record.hpp>

namespace tolvane::host {

constexpr auto json_kind(std::type_identity<Check>) {
  return json::variant_enum("Check", &Check::value, {"Directory", "Volume", "NonEmptyFile"});
}

constexpr auto json_kind(std::type_identity<Definition>) {
  return json::record<Definition>(
      "Definition", json::Unknown::Skip, json::field("name", &Definition::name),
      json::field("image", &Definition::image), json::field("options", &Definition::options),
      json::field("env", &Definition::env), json::field("env_secrets", &Definition::env_secrets),
      json::field("command", &Definition::command), json::field("checks", &Definition::checks),
      json::field("boot", &Definition::boot));
}

namespace {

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

std::expected<std::string, HostError> definition_digest(const Definition& definition) {
  auto compact = serialize_definition_compact(definition);
  if (!compact) return std::unexpected(compact.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(compact->data(), compact->size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace tolvane::host
