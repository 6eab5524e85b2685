/*
 * Reads and writes the JSON records of an adoption and turns host and JSON failures into
 * AdoptionError. Both readers go through read_record, which loads the file as one string and
 * parses it into the requested type. The resume record takes the opposite path: it is serialized
 * in full first, then written by an atomic file write.
 */
#include <tolvane/agent/adoption/records.hpp>
#include <tolvane/host/atomic_file.hpp>
#include <tolvane/host/file_io.hpp>

namespace tolvane::agent {
namespace {

AdoptionError json_error(const json::Error& error) {
  return {AdoptionError::Kind::Json, error.display()};
}

// An unreadable file passes on the Io error made by read_whole_file, while text that does not
// parse as T becomes a Json error, so callers can tell the two apart.
template <class T>
std::expected<T, AdoptionError> read_record(const std::filesystem::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = json::from_json<T>(*bytes);
  if (!record) return std::unexpected(json_error(record.error()));
  return std::move(*record);
}

}  // namespace

std::expected<std::string, AdoptionError> read_whole_file(const std::filesystem::path& file) {
  auto bytes = host::read_file_if_exists(file);
  if (!bytes) return std::unexpected(AdoptionError{AdoptionError::Kind::Io, bytes.error().display()});
  // The host call reports a missing file as success with an empty optional. Here the file is
  // required, so that case becomes an Io error too.
  if (!*bytes)
    return std::unexpected(
        AdoptionError{AdoptionError::Kind::Io, "No such file or directory (os error 2): " + file.string()});
  return std::move(**bytes);
}

std::expected<std::string, AdoptionError> serialize_resume(const Resume& resume) {
  auto text = json::to_json(resume);
  if (!text) return std::unexpected(AdoptionError{AdoptionError::Kind::Io, text.error().message});
  return std::move(*text);
}

std::expected<void, AdoptionError> write_resume(const std::filesystem::path& state_dir,
                                                const Resume& resume) {
  auto text = serialize_resume(resume);
  if (!text) return std::unexpected(std::move(text.error()));
  // Serialization has already succeeded here, so a record that cannot be encoded leaves the file
  // on disk untouched.
  if (auto written = host::write_file_atomic(state_dir / kResumeFile, *text, true); !written)
    return std::unexpected(AdoptionError{AdoptionError::Kind::Io, written.error().display()});
  return {};
}

std::expected<Resume, AdoptionError> read_resume(const std::filesystem::path& file) {
  return read_record<Resume>(file);
}

std::expected<Protection, AdoptionError> read_protection(const std::filesystem::path& rollback_dir) {
  return read_record<Protection>(rollback_dir / kProtectionFile);
}

}  // namespace tolvane::agent
