/*
 * Enrolls a node by trading a join token for a credential bundle that is then saved.
 * enroll_with_zor does the local work first (files, token, key, request, channel settings), then
 * writes a pending record, and only then makes the register call, because a token that may be
 * spent cannot be tried again blindly. build_register_request makes the new key and the request
 * that carries its signing request. Copies of the token and the keys are wiped as soon as the next
 * holder has them.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/local-api/address.hpp>
#include <tolvane/platform/durable_file.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/zor-client/channel.hpp>
#include <tolvane/zor-client/enrollment.hpp>

#include "csr.hpp"

namespace tolvane::zor_client {
namespace {

// For example, error 2 reads "No such file or directory (os error 2)".
std::string os_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

EnrollmentError io_error(int error) {
  return EnrollmentError::make(EnrollmentError::Kind::Io, os_text(error));
}

EnrollmentError refusal(std::string_view text) {
  return EnrollmentError::make(EnrollmentError::Kind::Refusal, std::string(text));
}

// The enrollment file, the token file and the CA file are small texts that outside hands write: each is
// read with a limit, the token as a secret.
constexpr std::size_t kEnrollmentInputLimit = 1 << 20;

std::expected<std::string, EnrollmentError> read_file(const std::filesystem::path& path,
                                                      bool secret = false) {
  auto text = platform::read_file_limited(path, kEnrollmentInputLimit, {.secret = secret});
  if (!text) return std::unexpected(io_error(text.error().os_error));
  return std::move(*text);
}

// Whether something is at `path`: none when it is certainly absent, the error when it cannot be told.
std::expected<bool, int> something_at(const std::filesystem::path& path) {
  // lstat does not follow a symbolic link, so a link whose target is gone still counts as present
  // and is not taken for a free path.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so nothing can be at the path
  // itself.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(errno);
}

Bytes as_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace

std::expected<RegisterRequestAndKey, EnrollmentError> build_register_request(std::string_view cluster_id,
                                                                             std::string_view token) {
  // Trimming drops the newline that often ends a token file. A token of white space alone is
  // refused before a key is made.
  const std::string_view trimmed = platform::trim_white_space(token);
  if (trimmed.empty()) return std::unexpected(refusal(kTokenRefusal));
  // "unconfigured" stands for no cluster: the request then goes out with an empty cluster id and
  // the certificate request without an organization.
  const std::string_view cluster = cluster_id == "unconfigured" ? std::string_view() : cluster_id;

  auto made = csr::make_key_and_request(cluster);
  if (!made) return std::unexpected(EnrollmentError::make(EnrollmentError::Kind::Certificate, made.error()));

  RegisterRequestAndKey out;
  out.request.set_cluster_id(std::string(cluster));
  out.request.set_join_token(std::string(trimmed));
  out.request.set_field_4(1);
  out.request.set_agent_version(std::string(kAgentCompatibilityVersion));
  out.request.set_field_6(1);
  out.request.set_csr(std::move(made->request_pem));
  out.request.set_node_address(std::string(kNodeAddress));
  // as_bytes copies, so the key text in `made` has to be wiped separately.
  out.private_key_pem = as_bytes(made->key_pem);
  wipe(made->key_pem);
  return out;
}

std::expected<void, EnrollmentError> enroll_with_zor(const EnrollmentTarget& target,
                                                     const std::filesystem::path& enrollment_file,
                                                     const EnrollmentFileReader& read_enrollment_file) {
  // 1. A bundle that exists is used as it is: a valid one means enrolled, a broken one is never
  //    overwritten here.
  auto bundle_present = something_at(target.credentials);
  // A path whose state cannot be told goes to the loader as well, so its error ends the run
  // instead of a second enrollment starting over a bundle that may exist.
  if (!bundle_present || *bundle_present) {
    auto bundle = load_credential_bundle(target.credentials);
    if (!bundle) return std::unexpected(EnrollmentError::of(std::move(bundle.error())));
    return {};
  }

  // 2. - 3.
  auto file_bytes = read_file(enrollment_file);
  if (!file_bytes) return std::unexpected(std::move(file_bytes.error()));
  auto file = read_enrollment_file(*file_bytes);
  if (!file)
    return std::unexpected(EnrollmentError::make(EnrollmentError::Kind::Json, std::move(file.error())));
  if (file->endpoint.size() < 8 || !file->endpoint.starts_with("https://") || file->tls_domain.empty())
    return std::unexpected(refusal(kHttpsRefusal));

  // 4. Only the record's existence counts; one whose existence cannot be told stops the enrollment too.
  const std::filesystem::path pending_path = pending_enrollment_path(target.credentials.string());
  auto pending_present = something_at(pending_path);
  if (!pending_present) return std::unexpected(io_error(pending_present.error()));
  if (*pending_present) return std::unexpected(refusal(kPendingRefusal));

  // 5.
  auto token = read_file(file->token_file, /*secret=*/true);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!platform::valid_utf8(*token))
    return std::unexpected(
        EnrollmentError::make(EnrollmentError::Kind::Io, "stream did not contain valid UTF-8"));
  auto built = build_register_request(target.cluster_id, *token);
  // Wiped before the result is looked at, so that the failure path leaves no copy in this string
  // either.
  wipe(*token);
  if (!built) return std::unexpected(std::move(built.error()));

  // 6.
  auto dns_ip = local_api::validate_dns_ip(file->dns_ip);
  if (!dns_ip) return std::unexpected(refusal(dns_ip.error()));
  built->request.set_dns_ip(*dns_ip);

  // 7. - 8.
  ChannelSettings settings;
  settings.endpoint = file->endpoint;
  settings.tls.server_name = file->tls_domain;
  if (file->ca_file) {
    auto ca = read_file(*file->ca_file);
    if (!ca) return std::unexpected(std::move(ca.error()));
    settings.tls.ca_pem = std::move(*ca);
  }
  // Made before the pending record is written, so settings that fail here leave neither a record
  // that blocks the next run nor a spent token.
  auto client = connect_channel(std::move(settings));
  if (!client)
    return std::unexpected(EnrollmentError::make(EnrollmentError::Kind::Transport, client.error().display()));

  // 9. - 10. The record goes to disk before the token goes out, and says so before the call.
  auto pending = save_pending_enrollment(pending_path, std::string(), built->private_key_pem);
  // The key lives on in the pending record, from which the bundle takes it below; this copy goes
  // whether or not the save worked.
  wipe(built->private_key_pem);
  if (!pending) return std::unexpected(EnrollmentError::of(std::move(pending.error())));
  pending->record.attempted = true;
  // If this write fails, the register call is not made and the token stays unspent.
  if (auto written = write_pending_enrollment(pending->path, pending->record); !written)
    return std::unexpected(EnrollmentError::of(std::move(written.error())));

  // 11. - 12. Any failure of the call may have spent the token.
  auto response = client->register_node(built->request, target.register_deadline);
  // A failed call does not tell whether the server acted on the request, so the caller gets the
  // uncertain outcome instead of the transport's text. An answer that is not ok is definite, and
  // its own error is passed on.
  if (!response) return std::unexpected(EnrollmentError::of(CredentialError::uncertain_enrollment()));
  if (!response->ok())
    return std::unexpected(EnrollmentError::of(CredentialError::rejected(response->error())));

  CredentialBundle bundle;
  bundle.node_id = response->node_id();
  bundle.cluster_uuid = response->cluster_uuid();
  bundle.certificate = as_bytes(response->signed_certificate());
  bundle.ca_chain = as_bytes(response->certificate_chain());
  bundle.cluster_secret_key = as_bytes(response->cluster_secret_key());
  bundle.private_key = pending->record.private_key;
  // The bundle has its own copy of the cluster secret key. The one in the response is wiped before
  // the save, so both outcomes are covered.
  std::string* key = response->mutable_cluster_secret_key();
  wipe(*key);
  if (auto saved = save_credential_bundle(bundle, target.credentials); !saved)
    return std::unexpected(EnrollmentError::of(std::move(saved.error())));
  return {};
}

}  // namespace tolvane::zor_client
