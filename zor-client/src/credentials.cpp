#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <unistd.h>

#include <tolvane/json/record.hpp>
#include <tolvane/platform/path.hpp>
#include <tolvane/platform/random.hpp>
#include <tolvane/platform/x509.hpp>
#include <tolvane/zor-client/credentials.hpp>

namespace tolvane::zor_client {

namespace pem = platform::x509;

void wipe(Bytes& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}
void wipe(std::string& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

CredentialBundle::~CredentialBundle() {
  wipe(private_key);
  wipe(cluster_secret_key);
}

Pending::~Pending() {
  wipe(private_key);
}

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
      return "enrollment may have consumed token; explicit fresh-token recovery required";
    case Kind::Rejected:
      return "enrollment rejected: " + detail_;
  }
  return detail_;
}

std::string CredentialError::debug() const {
  static constexpr std::string_view kNames[] = {"Io", "Encoding", "Invalid", "UncertainEnrollment",
                                                "Rejected"};
  const std::string_view name = kNames[static_cast<int>(kind_)];
  if (kind_ == Kind::UncertainEnrollment) return std::string(name);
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
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(pem::take_library_error("cannot make a trust store"));
  for (const auto& certificate : certificates)
    if (X509_STORE_add_cert(store.get(), certificate.get()) != 1)
      return std::unexpected(pem::take_library_error("CA certificate refused"));
  return certificates.size();
}

// The temporary file of one durable write: created owner-only and exclusively, removed on every failure.
class TemporaryFile {
 public:
  static CredentialResult<TemporaryFile> create(const std::filesystem::path& dir) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::uint8_t random[6];
      if (auto filled = platform::fill_random(std::span<std::uint8_t>(random)); !filled)
        return std::unexpected(CredentialError::io(filled.error().display()));
      std::string name = ".tmp";
      for (std::uint8_t r : random)
        name += kAlphabet[r % 62];
      std::filesystem::path path = dir / name;
      // 0600 from the start: the content is a private key or the cluster key.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return TemporaryFile(fd, std::move(path));
      if (errno != EEXIST) return std::unexpected(CredentialError::io_errno(errno));
    }
    return std::unexpected(CredentialError::io_errno(EEXIST));
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), keep_(other.keep_) {
    other.keep_ = true;
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void renamed() { keep_ = true; }

 private:
  TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool keep_ = false;
};

CredentialResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CredentialError::io_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Moves `from` to `to` unless `to` exists. renameat2 does it in one step; on a file system without it,
// a hard link refuses an existing name just the same.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

enum class Replace { Yes, No };

// The durable write of both records: temporary file in the target's directory, content flushed, rename,
// then the directory flushed so the rename survives a crash (a spent join token must not be lost with
// it).
template <class Record>
CredentialResult<void> write_durably(const Record& record, const std::filesystem::path& target,
                                     Replace replace) {
  const std::string text = target.string();
  auto parent = platform::path::parent(text);
  if (!parent || !platform::path::file_name(text))
    return std::unexpected(CredentialError::invalid("missing parent"));
  const std::filesystem::path dir =
      parent->empty() ? std::filesystem::path(".") : std::filesystem::path(*parent);

  auto temp = TemporaryFile::create(dir);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto bytes = json::to_json(record);
  if (!bytes) return std::unexpected(CredentialError::encoding(bytes.error().display()));
  auto written = write_all(temp->fd(), *bytes);
  wipe(*bytes);
  if (!written) return std::unexpected(std::move(written.error()));
  if (::fsync(temp->fd()) != 0) return std::unexpected(CredentialError::io_errno(errno));

  if (replace == Replace::Yes) {
    if (::rename(temp->path().c_str(), target.c_str()) != 0)
      return std::unexpected(CredentialError::io_errno(errno));
  } else if (int error = rename_no_replace(temp->path(), target); error != 0) {
    return std::unexpected(CredentialError::io_errno(error));
  }
  temp->renamed();

  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(CredentialError::io_errno(errno));
  const int synced = ::fsync(dir_fd);
  const int sync_error = errno;
  ::close(dir_fd);
  if (synced != 0) return std::unexpected(CredentialError::io_errno(sync_error));
  return {};
}

CredentialResult<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CredentialError::io_errno(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      wipe(text);
      // A read that fails once the file is open is a failure while parsing.
      return std::unexpected(
          CredentialError::encoding(fmt::format("{} (os error {})", std::strerror(error), error)));
    }
    if (n == 0) break;
    // Grow without leaving freed copies of the secret behind.
    if (text.size() + static_cast<std::size_t>(n) > text.capacity()) {
      std::string bigger;
      bigger.reserve((text.size() + static_cast<std::size_t>(n)) * 2);
      bigger.append(text);
      wipe(text);
      text.swap(bigger);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return text;
}

}  // namespace

std::string credential_bundle_json(const CredentialBundle& bundle) {
  return json::to_json(bundle).value_or("");
}

std::string pending_json(const Pending& record) {
  return json::to_json(record).value_or("");
}

CredentialResult<void> validate_credential_bundle(const CredentialBundle& bundle) {
  auto chain = pem::read_certificates(text_of(bundle.certificate));
  if (!chain) return std::unexpected(from_failure(chain.error()));
  auto key = pem::read_first_private_key(text_of(bundle.private_key));
  if (!key) return std::unexpected(from_failure(key.error()));
  if (!*key) return std::unexpected(CredentialError::invalid("missing key"));
  if (chain->empty()) return std::unexpected(CredentialError::invalid("certificate chain is empty"));
  if (auto paired = pem::key_matches(key->get(), chain->front().get()); !paired)
    return std::unexpected(CredentialError::invalid(paired.error().text));
  auto ca = pem::read_certificates(text_of(bundle.ca_chain));
  if (!ca) return std::unexpected(from_failure(ca.error()));
  auto added = add_to_trust_store(*ca);
  if (!added) return std::unexpected(CredentialError::invalid(added.error()));
  if (*added == 0 || bundle.node_id.empty() || bundle.cluster_uuid.empty() ||
      bundle.cluster_secret_key.size() != kClusterKeySize)
    return std::unexpected(CredentialError::invalid(std::string(kMissingIdentityMessage)));
  return {};
}

CredentialResult<CredentialBundle> load_credential_bundle(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bundle = json::from_json<CredentialBundle>(*text);
  wipe(*text);
  if (!bundle) return std::unexpected(CredentialError::encoding(bundle.error().display()));
  if (auto valid = validate_credential_bundle(*bundle); !valid)
    return std::unexpected(std::move(valid.error()));
  return std::move(*bundle);
}

CredentialResult<void> save_credential_bundle(const CredentialBundle& bundle,
                                              const std::filesystem::path& path) {
  if (auto valid = validate_credential_bundle(bundle); !valid) return valid;
  return write_durably(bundle, path, Replace::Yes);
}

CredentialResult<PendingEnrollment> save_pending_enrollment(const std::filesystem::path& path,
                                                            std::string identity, Bytes private_key) {
  PendingEnrollment pending{path, Pending{}};
  pending.record.identity = std::move(identity);
  pending.record.private_key = std::move(private_key);
  pending.record.attempted = false;
  if (auto written = write_durably(pending.record, path, Replace::No); !written)
    return std::unexpected(std::move(written.error()));
  return pending;
}

CredentialResult<void> write_pending_enrollment(const std::filesystem::path& path, const Pending& record) {
  return write_durably(record, path, Replace::Yes);
}

}  // namespace tolvane::zor_client
