/*
 * Checks, stores and reloads two JSON records: the node's credential bundle and the record of a
 * pending enrollment. A bundle must pass validate_credential_bundle both before it is written and
 * after it is read back, while a pending record is written without such a check. Both go to disk
 * through write_durably, which fills a temporary file and commits it onto the target. Failures of
 * the PEM reader, the JSON codec and the file layer are turned into CredentialError, and the store
 * and load paths wipe the serialized text as soon as they have used it.
 */
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <tolvane/json/record.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/platform/x509.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::zor_client {

namespace pem = platform::x509;

void wipe(Bytes& bytes) noexcept {
  platform::wipe_bytes(bytes.data(), bytes.size());
}
void wipe(std::string& bytes) noexcept {
  platform::wipe_string(bytes);
}

// Clears the two secret fields before their memory is released; the identifiers, certificate and
// CA chain get ordinary destruction. A new secret field has to be added here as well as to the
// JSON record.
CredentialBundle::~CredentialBundle() {
  wipe(private_key);
  wipe(cluster_secret_key);
}

Pending::~Pending() {
  wipe(private_key);
}

// The quoted names are the keys in the stored file, so changing one breaks the match with bundles
// already on disk.
constexpr auto json_kind(std::type_identity<CredentialBundle>) {
  using json::field;
  return json::record<CredentialBundle>(
      "CredentialBundle", json::Unknown::Skip, field("node_id", &CredentialBundle::node_id),
      field("cluster_uuid", &CredentialBundle::cluster_uuid),
      field("private_key", &CredentialBundle::private_key),
      field("certificate", &CredentialBundle::certificate), field("ca_chain", &CredentialBundle::ca_chain),
      field("cluster_secret_key", &CredentialBundle::cluster_secret_key));
}

constexpr auto json_kind(std::type_identity<Pending>) {
  using json::field;
  return json::record<Pending>("Pending", json::Unknown::Skip, field("identity", &Pending::identity),
                               field("private_key", &Pending::private_key),
                               field("attempted", &Pending::attempted));
}

// Joins the system's text and the number: on Linux, 2 becomes "No such file or directory (os error
// 2)".
CredentialError CredentialError::io_errno(int error_number) {
  return io(fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

std::string CredentialError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "credential IO: " + detail_;
    case Kind::Encoding:
      return "credential encoding: " + detail_;
    case Kind::Invalid:
      return "invalid certificate bundle: " + detail_;
    case Kind::UncertainEnrollment:
      // The detail is left out for this kind, here and in debug(), so anything put there is not
      // shown.
      return "enrollment may have consumed token; explicit fresh-token recovery required";
    case Kind::Rejected:
      return "enrollment rejected: " + detail_;
  }
  return detail_;
}

std::string CredentialError::debug() const {
  // Indexed by the numeric value of Kind, so the names must stay in the order of its enumerators
  // and a new kind needs an entry here.
  static constexpr std::string_view kNames[] = {"Io", "Encoding", "Invalid", "UncertainEnrollment",
                                                "Rejected"};
  const std::string_view name = kNames[static_cast<int>(kind_)];
  if (kind_ == Kind::UncertainEnrollment) return std::string(name);
  // Only quotes and backslashes are escaped, other characters pass unchanged: an Io error with
  // detail a"b prints as Io("a\"b").
  std::string quoted = "\"";
  for (char c : detail_) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return std::string(name) + "(" + quoted + "\")";
}

std::string pending_enrollment_path(std::string_view credentials_path) {
  return platform::path::with_extension(credentials_path, "pending.json");
}

namespace {

std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A PEM text that cannot be read at all is an I/O failure of the bundle; content OpenSSL refuses is an
// invalid bundle.
CredentialError from_failure(const pem::Failure& failure) {
  return failure.malformed ? CredentialError::io(failure.text) : CredentialError::invalid(failure.text);
}

// Adds the CA certificates to a fresh trust store, as the channel will trust them; a certificate the store
// refuses fails with the library's text.
std::expected<std::size_t, std::string> add_to_trust_store(
    const std::vector<pem::Certificate>& certificates) {
  // The store lives only for this check and is dropped on return. What the caller gets is the
  // number of certificates, so an empty list succeeds with 0 and the caller has to treat that as
  // an error.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(pem::take_library_error("cannot make a trust store"));
  for (const auto& certificate : certificates)
    if (X509_STORE_add_cert(store.get(), certificate.get()) != 1)
      return std::unexpected(pem::take_library_error("CA certificate refused"));
  return certificates.size();
}

// The credential error of a durable-file step on `file`. An I/O failure names the credential file the
// operator knows (not a temporary name beside it), so the text says what failed and where.
CredentialError from_file_error(const platform::FileError& error, const std::filesystem::path& file) {
  switch (error.step) {
    case platform::FileError::Step::Name:
      // In this step the error number is worded as a failure of the random source, and the file is
      // not named.
      return CredentialError::io(platform::RandomError{error.os_error}.display());
    case platform::FileError::Step::Read:
      // A read that fails once the file is open is a failure while parsing.
      return CredentialError::encoding(platform::os_error_text(error.os_error));
    default:
      return CredentialError::io(platform::FileError{error.step, error.os_error, file}.display());
  }
}

// The durable write of both records (platform::TemporaryFile: owner-only from the start, the content is a
// private key or the cluster key; the directory is flushed so the rename survives a crash, as a spent
// join token must not be lost with it).
template <class Record>
CredentialResult<void> write_durably(const Record& record, const std::filesystem::path& target,
                                     platform::Replace replace) {
  // The target must have a file name. An empty parent, as a bare file name has, stands for the
  // current directory.
  const std::string text = target.string();
  auto parent = platform::path::parent(text);
  if (!parent || !platform::path::file_name(text))
    return std::unexpected(CredentialError::invalid("missing parent"));
  const std::filesystem::path dir =
      parent->empty() ? std::filesystem::path(".") : std::filesystem::path(*parent);

  // The temporary file is made in the target's own directory because a rename cannot cross file
  // systems.
  auto temp = platform::TemporaryFile::create(dir);
  if (!temp) return std::unexpected(from_file_error(temp.error(), target));
  auto bytes = json::to_json(record);
  if (!bytes) return std::unexpected(CredentialError::encoding(bytes.error().display()));
  auto written = temp->write(*bytes);
  // Wiped before the result is looked at, so the plain text is cleared whether the write succeeded
  // or failed.
  platform::wipe_string(*bytes);
  if (!written) return std::unexpected(from_file_error(written.error(), target));
  if (auto committed = temp->commit(target, replace); !committed)
    return std::unexpected(from_file_error(committed.error(), target));
  return {};
}

CredentialResult<std::string> read_whole(const std::filesystem::path& path) {
  auto text = platform::read_file_limited(path, kCredentialFileLimit, {.secret = true});
  if (!text) return std::unexpected(from_file_error(text.error(), path));
  return std::move(*text);
}

}  // namespace

std::string credential_bundle_json(const CredentialBundle& bundle) {
  // A record that cannot be encoded yields an empty string instead of an error. Otherwise the text
  // contains the private key, and wiping it is up to the caller.
  return json::to_json(bundle).value_or("");
}

std::string pending_json(const Pending& record) {
  return json::to_json(record).value_or("");
}

// The checks stop at the first failure, so their order decides which error is reported: a bundle
// lacking both key and certificates is reported as "missing key".
CredentialResult<void> validate_credential_bundle(const CredentialBundle& bundle) {
  auto chain = pem::read_certificates(text_of(bundle.certificate));
  if (!chain) return std::unexpected(from_failure(chain.error()));
  auto key = pem::read_first_private_key(text_of(bundle.private_key));
  if (!key) return std::unexpected(from_failure(key.error()));
  if (!*key) return std::unexpected(CredentialError::invalid("missing key"));
  if (chain->empty()) return std::unexpected(CredentialError::invalid("certificate chain is empty"));
  // The key is compared with the first certificate only, so the node's own certificate must lead
  // the chain. front() relies on the check for an empty chain above.
  if (auto paired = pem::key_matches(key->get(), chain->front().get()); !paired)
    return std::unexpected(CredentialError::invalid(paired.error().text));
  auto ca = pem::read_certificates(text_of(bundle.ca_chain));
  if (!ca) return std::unexpected(from_failure(ca.error()));
  auto added = add_to_trust_store(*ca);
  if (!added) return std::unexpected(CredentialError::invalid(added.error()));
  // An empty CA list, an empty node id or cluster UUID, and a cluster key of the wrong length all
  // share one message.
  if (*added == 0 || bundle.node_id.empty() || bundle.cluster_uuid.empty() ||
      bundle.cluster_secret_key.size() != kClusterKeySize)
    return std::unexpected(CredentialError::invalid(std::string(kMissingIdentityMessage)));
  return {};
}

CredentialResult<CredentialBundle> load_credential_bundle(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bundle = json::from_json<CredentialBundle>(*text);
  // The text holds the private key and the cluster key, so it is wiped before the parse result is
  // examined and an early return cannot skip it.
  platform::wipe_string(*text);
  if (!bundle) return std::unexpected(CredentialError::encoding(bundle.error().display()));
  if (auto valid = validate_credential_bundle(*bundle); !valid)
    return std::unexpected(std::move(valid.error()));
  return std::move(*bundle);
}

CredentialResult<void> save_credential_bundle(const CredentialBundle& bundle,
                                              const std::filesystem::path& path) {
  // Validation comes before any file is touched, so a refused bundle leaves the one already on
  // disk as it was.
  if (auto valid = validate_credential_bundle(bundle); !valid) return valid;
  return write_durably(bundle, path, platform::Replace::Yes);
}

CredentialResult<PendingEnrollment> save_pending_enrollment(const std::filesystem::path& path,
                                                            std::string identity, Bytes private_key) {
  PendingEnrollment pending{path, Pending{}};
  pending.record.identity = std::move(identity);
  // The key is moved into the record, whose destructor wipes it if the write below fails.
  pending.record.private_key = std::move(private_key);
  pending.record.attempted = false;
  // Replace::No, unlike the other two writers: a first record must not take the place of one
  // already there, which may hold the key of an earlier attempt.
  if (auto written = write_durably(pending.record, path, platform::Replace::No); !written)
    return std::unexpected(std::move(written.error()));
  return pending;
}

// Overwrites the record at this path, for instance with a changed attempted flag. The record is
// stored as given, so the caller must pass the identity and key along with it.
CredentialResult<void> write_pending_enrollment(const std::filesystem::path& path, const Pending& record) {
  return write_durably(record, path, platform::Replace::Yes);
}

}  // namespace tolvane::zor_client
