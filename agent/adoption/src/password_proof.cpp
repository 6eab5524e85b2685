/*
 * Proves that the legacy PostgreSQL data accepts the manifest's password over TCP, by running a
 * temporary server on that data and calling psql from further containers. verify_legacy_postgres
 * first has the stopped writers and the evidence checked, then removes leftovers, registers the
 * secrets, starts the server, probes it and takes everything down again. Server container and
 * network share one name, which is also the host psql connects to, so only one such run can exist
 * on a host at a time.
 */
#include <thread>

#include <fmt/format.h>

#include <tolvane/agent/adoption/evidence.hpp>
#include <tolvane/agent/adoption/password_proof.hpp>
#include <tolvane/agent/adoption/source.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/platform/log.hpp>
#include <tolvane/platform/text.hpp>

namespace tolvane::agent {
namespace {

using namespace std::chrono_literals;

const std::string kName(kVerificationName);
constexpr std::string_view kProbePrefix = "invalid-";

AdoptionError rejected(const char* message) {
  return AdoptionError::rejected(message);
}

AdoptionError from_runtime(const appliance::ApplianceError& error) {
  return {AdoptionError::Kind::Runtime, error.display()};
}

// The fingerprint as label value ties the container and network to one manifest, so owned() also
// turns down leftovers from the adoption of a different source.
std::string owner_label(const Manifest& manifest) {
  return std::string(kAdoptionLabel) + "=" + manifest.source_fingerprint;
}

// Whether the first element of an inspect answer carries our label, under `path` ("Config", "Labels" for a
// container; "labels" for a network).
std::expected<bool, AdoptionError> owned(const std::string& output,
                                         std::initializer_list<std::string_view> path,
                                         const Manifest& manifest) {
  auto parsed = json::parse(output);
  if (!parsed) return std::unexpected(AdoptionError{AdoptionError::Kind::Json, parsed.error().display()});
  const auto* array = parsed->as_array();
  // An answer without a record counts as not ours, which the callers turn into a refusal rather
  // than treating the name as free.
  if (array == nullptr || array->empty()) return false;
  const json::Value* at = &(*array)[0];
  for (auto key : path) {
    at = at->find(key);
    if (at == nullptr) return false;
  }
  const json::Value* label = at->find(kAdoptionLabel);
  return label != nullptr && label->as_string() != nullptr &&
         *label->as_string() == manifest.source_fingerprint;
}

// With -tA psql prints the bare value, so SELECT 1 gives exactly "1" and a newline; a zero exit
// status alone does not count as an answer.
bool prints_one(const host::CommandOutput& out) {
  return out.success && out.stdout_bytes == "1\n";
}

// Removes what an interrupted run left, refusing what someone else made under our names.
std::expected<void, AdoptionError> take_over_leftovers(const Manifest& manifest) {
  auto container = run_podman_with_deadline({"container", "inspect", kName}, 30s);
  if (!container) return std::unexpected(std::move(container.error()));
  // Inspecting a name that does not exist makes podman fail, so failure is an ordinary outcome
  // here and the strict run_podman would not do.
  if (container->success) {
    auto ours = owned(container->stdout_bytes, {"Config", "Labels"}, manifest);
    if (!ours) return std::unexpected(std::move(ours.error()));
    if (!*ours) return std::unexpected(rejected("unowned verification container exists"));
    platform::log_message("adoption: removing the verification container of an earlier run");
    // A time of -1 makes podman wait for the server to shut down instead of killing it, which
    // leaves the data in order; the deadline in run_podman still applies to the call.
    if (auto r = run_podman({"stop", "--time=-1", kName}); !r) return std::unexpected(std::move(r.error()));
    if (auto r = run_podman({"rm", kName}); !r) return std::unexpected(std::move(r.error()));
  }
  // Unlike the container, whose name must be free for the coming run, a network of ours is kept
  // and used again.
  auto network = run_podman_with_deadline({"network", "inspect", kName}, 30s);
  if (!network) return std::unexpected(std::move(network.error()));
  if (network->success) {
    auto ours = owned(network->stdout_bytes, {"labels"}, manifest);
    if (!ours) return std::unexpected(std::move(ours.error()));
    if (!*ours) return std::unexpected(rejected("unowned verification network exists"));
    return {};
  }
  // An internal network has no route to the outside, so the probe traffic stays among the
  // containers joined to it.
  if (auto r = run_podman({"network", "create", "--internal", "--label", owner_label(manifest), kName}); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, AdoptionError> start_verification_container(const Manifest& manifest,
                                                                const appliance::Container& pg,
                                                                const LinuxRuntime& context,
                                                                const std::string& real_secret) {
  std::vector<std::string> args = {"run",
                                   "-d",
                                   "--name",
                                   kName,
                                   "--network=" + kName,
                                   "--label",
                                   owner_label(manifest),
                                   "--secret",
                                   real_secret + ",type=env,target=PGPASSWORD"};
  // These are the legacy mounts themselves, not copies, and writable ones are passed as rw. The
  // server therefore works on the real data, which is why the legacy writers must be stopped
  // first.
  for (const auto& mount : pg.mounts) {
    args.push_back("--volume");
    args.push_back(mount.source + ":" + mount.target + ":" + (mount.read_only ? "ro" : "rw"));
  }
  // Environment values may be secrets as well: none goes through an argument.
  for (const auto& [key, value] : pg.env) {
    // The value travels as a podman secret and only its reference and the variable's name appear
    // in the arguments.
    auto secret = ensure_podman_secret(context, value);
    if (!secret) return std::unexpected(from_runtime(secret.error()));
    args.push_back("--secret");
    args.push_back(*secret + ",type=env,target=" + key);
  }
  if (!pg.user.empty()) {
    args.push_back("--user");
    args.push_back(pg.user);
  }
  // Podman takes what follows the image as the container's command, so all options must be in
  // place before this.
  args.push_back(pg.image);
  args.insert(args.end(), pg.command.begin(), pg.command.end());
  if (auto r = run_podman(args); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// The network's name also serves as the host, which works because the server container bears the
// same name. Giving -h makes psql use TCP rather than a local socket, and -w makes it fail instead
// of prompting when the password is not accepted.
std::vector<std::string> password_probe_arguments(std::string_view network, std::string_view image,
                                                  std::string_view secret) {
  return {"run",
          "--rm",
          "--network=" + std::string(network),
          "--env=LC_ALL=C",
          "--secret",
          std::string(secret) + ",type=env,target=PGPASSWORD",
          "--entrypoint=psql",
          std::string(image),
          "-w",
          "-h",
          std::string(network),
          "-U",
          "postgres",
          "-d",
          "postgres",
          "-tAc",
          "SELECT 1"};
}

// Depends only on the fingerprint, so a repeated run with the same manifest probes with the same
// wrong password.
std::string probe_password(const Manifest& manifest) {
  return std::string(kProbePrefix) + manifest.source_fingerprint;
}

// Tries the right password, then a wrong one, then the right one again. The first success shows
// that the server is up, so the refusal that follows cannot be put down to start-up, and the last
// success shows that it was still answering afterwards.
std::expected<void, AdoptionError> probe_postgres_password(const appliance::Container& postgres,
                                                           std::string_view real_secret,
                                                           std::string_view probe_secret,
                                                           const ProbeTiming& timing) {
  const auto real = password_probe_arguments(kName, postgres.image, real_secret);
  const auto started = std::chrono::steady_clock::now();
  auto last_report = started;
  bool accepted = false;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    auto out = run_podman_with_deadline(real, timing.attempt_deadline);
    // An error from the host ends the wait at once, while a psql that merely fails is tried again,
    // since the server may still be starting.
    if (!out) return std::unexpected(std::move(out.error()));
    if (prints_one(*out)) {
      accepted = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Keeps the log to one line in ten seconds at most. With 30 attempts, a report after the third
    // failure (attempt 2) says 30 - 2 - 1 = 27 left.
    if (now - last_report >= 10s) {
      last_report = now;
      platform::log_message(
          fmt::format("adoption: waiting for the legacy PostgreSQL to accept its password; {} of {} "
                      "attempts left",
                      timing.attempts - attempt - 1, timing.attempts));
    }
    std::this_thread::sleep_for(timing.pause);
  }
  // Also the outcome when timing allows no attempts, since the loop then never runs.
  if (!accepted) return std::unexpected(rejected("existing PostgreSQL password authentication failed"));

  auto wrong = run_podman_with_deadline(password_probe_arguments(kName, postgres.image, probe_secret), 30s);
  if (!wrong) return std::unexpected(std::move(wrong.error()));
  // A server that lets the wrong password in, as PostgreSQL's trust method does, makes the earlier
  // success worthless as proof.
  if (wrong->success)
    return std::unexpected(rejected("PostgreSQL TCP authentication trusts invalid password"));
  // An unreachable server fails as well, so the refusal must name password authentication. Lossy
  // decoding lets the search go on past bytes that are not valid UTF-8.
  if (platform::decode_utf8_lossy(wrong->stderr_bytes).find(U"password authentication failed") ==
      std::u32string::npos)
    return std::unexpected(rejected("wrong-password probe did not demonstrate password authentication"));

  auto confirmed = run_podman(real);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (*confirmed != "1\n") return std::unexpected(rejected("password authentication confirmation failed"));
  return {};
}

std::expected<void, AdoptionError> verify_legacy_postgres(const Manifest& manifest, const Intent& intent,
                                                          const LinuxRuntime& context,
                                                          const ProbeTiming& timing) {
  // Must come before the evidence and the temporary server, since both deal with data that a
  // running writer could still change.
  if (auto r = check_legacy_writers_stopped(manifest.containers); !r) return r;
  if (auto r = collect_legacy_evidence(manifest, intent); !r) return r;
  // The adopted copy carries PGDATA as the manifest establishes it, so the check runs on that directory.
  const appliance::Container* pg = nullptr;
  if (intent.adoption)
    for (const auto& c : *intent.adoption)
      if (c.role == "postgres") pg = &c;
  if (pg == nullptr) pg = container_with_role(manifest, "postgres");
  if (pg == nullptr)
    return std::unexpected(AdoptionError::rejected("legacy adoption rejected: container role missing"));
  if (const appliance::Container* legacy = container_with_role(manifest, "postgres"); legacy != nullptr) {
    // A legacy container without this variable is no conflict; the manifest's password then stands
    // alone.
    auto it = legacy->env.find("POSTGRES_PASSWORD");
    if (it != legacy->env.end() && it->second != manifest.postgres.password)
      return std::unexpected(rejected("effective and established PostgreSQL passwords conflict"));
  }
  if (auto r = take_over_leftovers(manifest); !r) return r;
  auto real_secret = ensure_podman_secret(context, manifest.postgres.password);
  if (!real_secret) return std::unexpected(from_runtime(real_secret.error()));
  auto probe_secret = ensure_podman_secret(context, probe_password(manifest));
  if (!probe_secret) return std::unexpected(from_runtime(probe_secret.error()));

  platform::log_message("adoption: verifying the legacy PostgreSQL password");
  std::expected<void, AdoptionError> result =
      start_verification_container(manifest, *pg, context, *real_secret);
  // A failed start skips the probe but still reaches the clean-up, as the container may exist by
  // then.
  if (result) result = probe_postgres_password(*pg, *real_secret, *probe_secret, timing);
  // The clean-up runs whatever the probe said; its first failure is the answer, since what it leaves
  // behind must be seen before the next run.
  for (const auto& step :
       {std::vector<std::string>{"stop", "--time=-1", kName}, std::vector<std::string>{"rm", kName},
        std::vector<std::string>{"network", "rm", kName}}) {
    // The container goes before the network, which podman will not remove while in use. A failing
    // step leaves the later ones undone, and take_over_leftovers deals with what remains on the
    // next run.
    if (auto r = run_podman(step); !r) return std::unexpected(std::move(r.error()));
  }
  return result;
}

}  // namespace tolvane::agent
