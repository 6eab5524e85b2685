/*
 * Checks the rules for app and persistent-service descriptors and the container specs built from
 * them. The descriptor tables start each case from a fresh valid_app(), break it in one or two
 * places and compare the message that comes back, so they pin the order of the checks as well as
 * the rules. A good descriptor is then followed into the name, labels, mounts and limits of its
 * spec, where the app builder applies stricter rules of its own after validation. The last test
 * adds file secrets to a finished spec and requires a refused call to leave that spec as it was.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <tolvane/appliance/descriptor.hpp>

namespace tolvane::appliance {
namespace {

// Exactly 64 lower-case hex digits, the one digest length and case that the pinned-image rule
// accepts.
const std::string kDigest(64, 'a');
// Built from kDigest, so it has to stay below it: namespace-scope objects in one source file are
// initialised in order of definition.
const std::string kImage = "library/app@sha256:" + kDigest;

// Baseline that must pass validation unchanged, because the tables below credit any message to the
// edit made on top of it. It also holds border cases that have to stay legal: a release with dot,
// dash and underscore, a variable name starting with an underscore, a volume name with a dot, and
// the same port for readiness and traffic.
AppDescriptor valid_app() {
  return AppDescriptor{.release = "rel-1.0_a",
                       .image = kImage,
                       .mounts = {{"data", "/var/lib/data", false}, {"cfg.v1", "/etc/app", true}},
                       .env = {{"_ABC", "x"}, {"PORT", "8080"}},
                       .secrets = {{"DB_PASSWORD", "db-password"}},
                       .resources = {.memory = 512 << 20, .cpu_millicores = 1500},
                       .readiness_port = 8080,
                       .app_port = 8080};
}

// The text before the first "@sha256:" must be a lower-case repository of at least two nonempty
// parts, and the text after it exactly 64 lower-case hex digits. A registry host with a port may
// lead the repository, but a tag alone does not pin.
TEST(PinnedImage, Rules) {
  struct Case {
    std::string image;
    bool pinned;
  };
  // The length limit counts the repository only, not the marker or digest: 508 letters plus the
  // four characters of "/app" give 512 and pass, while 509 plus four give 513 and fail.
  const Case cases[] = {
      {kImage, true},
      {"registry.example:5000/team/app_x-1@sha256:" + kDigest, true},
      {"library/app@sha256:" + std::string(64, 'A'), false},
      {"library/app@sha256:" + std::string(63, 'a'), false},
      {"library/app@sha256:" + std::string(65, 'a'), false},
      {"library/app@sha256:" + kDigest + "x", false},
      {"library/app:1.2", false},
      {"app@sha256:" + kDigest, false},
      {"/library/app@sha256:" + kDigest, false},
      {"library/@sha256:" + kDigest, false},
      {"app/@sha256:" + kDigest, false},
      {"library/app/@sha256:" + kDigest, false},
      {"library//app@sha256:" + kDigest, false},
      {"Library/app@sha256:" + kDigest, false},
      {"-library/app@sha256:" + kDigest, false},
      {"library/a pp@sha256:" + kDigest, false},
      {std::string(509, 'a') + "/app@sha256:" + kDigest, false},  // 513 bytes of repository
      {std::string(508, 'a') + "/app@sha256:" + kDigest, true},   // exactly 512
      {"@sha256:" + kDigest, false},
      // The first marker splits; the digest part then holds a second marker and is not 64 hex digits.
      {"library/app@sha256:" + kDigest + "@sha256:" + kDigest, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_pinned_image(c.image), c.pinned) << c.image;
}

// Validation reports one message, that of the first broken rule. Cases that break two rules at
// once fix which one wins; the rest break a single rule or sit just inside a limit.
TEST(ValidateDescriptor, FirstBrokenRuleGivesItsMessage) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the valid descriptor in place, so no case sees the changes of another.
    std::function<void(AppDescriptor&)> change;
    // Holds nullopt when the changed descriptor must still be accepted.
    std::optional<std::string_view> message;
  };
  // Limits come in pairs, such as 128 characters accepted and 129 refused for releases and volume
  // names. Strings with an embedded NUL pass their length explicitly, since construction from a
  // plain literal would stop at the NUL and test only "x". Control characters in targets are
  // judged by decoded character, not by byte: c2 85 is the control U+0085 and is refused, while c4
  // 81 is the letter U+0101 and passes although its second byte is 0x81.
  const Case cases[] = {
      {"valid", [](AppDescriptor&) {}, std::nullopt},
      {"empty release", [](AppDescriptor& d) { d.release.clear(); }, "invalid release identifier"},
      {"release of 129", [](AppDescriptor& d) { d.release = std::string(129, 'r'); },
       "invalid release identifier"},
      {"release of 128", [](AppDescriptor& d) { d.release = std::string(128, 'r'); }, std::nullopt},
      {"release with slash", [](AppDescriptor& d) { d.release = "a/b"; }, "invalid release identifier"},
      {"release with line feed", [](AppDescriptor& d) { d.release = "a\nb"; }, "invalid release identifier"},
      {"release first, image second",
       [](AppDescriptor& d) {
         // Both the release and the image are broken here; the release message must win.
         d.release = "";
         d.image = "x";
       },
       "invalid release identifier"},
      {"tag image", [](AppDescriptor& d) { d.image = "library/app:1"; },
       "image must be a qualified repository pinned by sha256 digest"},
      {"zero memory", [](AppDescriptor& d) { d.resources.memory = 0; }, "resource limits must be positive"},
      {"zero cpu", [](AppDescriptor& d) { d.resources.cpu_millicores = 0; },
       "resource limits must be positive"},
      {"zero readiness port", [](AppDescriptor& d) { d.readiness_port = 0; }, "ports must be nonzero"},
      {"zero app port", [](AppDescriptor& d) { d.app_port = 0; }, "ports must be nonzero"},
      {"env name 1ABC", [](AppDescriptor& d) { d.env["1ABC"] = "x"; }, "invalid environment entry"},
      {"env name with dash", [](AppDescriptor& d) { d.env["A-B"] = "x"; }, "invalid environment entry"},
      {"env value with NUL", [](AppDescriptor& d) { d.env["A"] = std::string("x\0y", 3); },
       "invalid environment entry"},
      {"env value with line feed", [](AppDescriptor& d) { d.env["A"] = "x\nExecStart=/bin/sh"; },
       "invalid environment entry"},
      {"env value with carriage return", [](AppDescriptor& d) { d.env["A"] = "x\ry"; },
       "invalid environment entry"},
      {"env value with tab and spaces", [](AppDescriptor& d) { d.env["A"] = "x\t y = z"; }, std::nullopt},
      {"empty env value", [](AppDescriptor& d) { d.env["A"] = ""; }, std::nullopt},
      {"overlap before the secrets are looked at",
       [](AppDescriptor& d) {
         // DB_PASSWORD is already a secret in valid_app(), so this line alone creates the overlap.
         d.env["DB_PASSWORD"] = "x";
         // Broken in both its variable name and its secret name, yet the overlap has to be
         // reported ahead of it.
         d.secrets["-bad"] = ".bad";
       },
       "environment and secret names overlap"},
      {"invalid env entry sorted before an overlapping one",
       [](AppDescriptor& d) {
         // Overlaps with the baseline secret, as in the case above, but must not be the fault
         // reported.
         d.env["DB_PASSWORD"] = "x";
         // "A" sorts before "DB_PASSWORD", so its NUL value is met first and gives the message.
         d.env["A"] = std::string(1, '\0');
       },
       "invalid environment entry"},
      {"secret name beginning with dash", [](AppDescriptor& d) { d.secrets["TOKEN"] = "-token"; },
       "invalid secret reference"},
      {"secret name beginning with dot", [](AppDescriptor& d) { d.secrets["TOKEN"] = ".token"; },
       "invalid secret reference"},
      {"secret variable name bad", [](AppDescriptor& d) { d.secrets["9TOKEN"] = "token"; },
       "invalid secret reference"},
      {"secret name of 129", [](AppDescriptor& d) { d.secrets["TOKEN"] = std::string(129, 's'); },
       "invalid secret reference"},
      {"volume name of 129", [](AppDescriptor& d) { d.mounts[0].source = std::string(129, 'v'); },
       "invalid or duplicate volume mount"},
      {"volume name of 128", [](AppDescriptor& d) { d.mounts[0].source = std::string(128, 'v'); },
       std::nullopt},
      {"volume name beginning with underscore", [](AppDescriptor& d) { d.mounts[0].source = "_v"; },
       "invalid or duplicate volume mount"},
      {"two mounts on /data",
       [](AppDescriptor& d) {
         // Source and read-only flag differ, so only the shared target can make these two mounts
         // duplicates.
         d.mounts = {{"a", "/data", false}, {"b", "/data", true}};
       },
       "invalid or duplicate volume mount"},
      {"target /data/", [](AppDescriptor& d) { d.mounts[0].target = "/data/"; },
       "invalid or duplicate volume mount"},
      {"target /", [](AppDescriptor& d) { d.mounts[0].target = "/"; }, "invalid or duplicate volume mount"},
      {"relative target", [](AppDescriptor& d) { d.mounts[0].target = "data"; },
       "invalid or duplicate volume mount"},
      {"target with ..", [](AppDescriptor& d) { d.mounts[0].target = "/var/../etc"; },
       "invalid or duplicate volume mount"},
      {"target with .", [](AppDescriptor& d) { d.mounts[0].target = "/var/./etc"; },
       "invalid or duplicate volume mount"},
      {"target with //", [](AppDescriptor& d) { d.mounts[0].target = "/var//etc"; },
       "invalid or duplicate volume mount"},
      {"target with line feed", [](AppDescriptor& d) { d.mounts[0].target = "/var/a\nb"; },
       "invalid or duplicate volume mount"},
      {"target with DEL", [](AppDescriptor& d) { d.mounts[0].target = "/var/a\x7f"; },
       "invalid or duplicate volume mount"},
      {"target with U+0085", [](AppDescriptor& d) { d.mounts[0].target = "/var/a\xc2\x85"; },
       "invalid or duplicate volume mount"},
      {"target with U+00E9", [](AppDescriptor& d) { d.mounts[0].target = "/var/caf\xc3\xa9"; }, std::nullopt},
      {"target with U+0101 (continuation byte 0x81)",
       [](AppDescriptor& d) { d.mounts[0].target = "/v/\xc4\x81"; }, std::nullopt},
      {"target not UTF-8", [](AppDescriptor& d) { d.mounts[0].target = "/var/\xff"; },
       "invalid or duplicate volume mount"},
      {"target /mnt/c:x", [](AppDescriptor& d) { d.mounts[0].target = "/mnt/c:x"; }, std::nullopt},
      {"target /var/lib/data",
       [](AppDescriptor& d) {
         // Replaces both baseline mounts with a single one, showing that a lone deep path passes.
         d.mounts = {{"data", "/var/lib/data", false}};
       },
       std::nullopt},
  };
  // The label is streamed into each failure, as many cases expect the same message and could not
  // be told apart by it.
  for (const auto& c : cases) {
    auto d = valid_app();
    c.change(d);
    EXPECT_EQ(validate_descriptor(d), c.message) << c.what;
  }
}

// Faults are added from the last service checked to the first and never repaired. Each new one
// must hide those already there, which proves the order app, postgres, valkey without a separate
// descriptor for each step.
TEST(ValidateApplianceDescriptor, ChecksAppThenPostgresThenValkey) {
  // One descriptor serves for both services; it passes as valkey too, so validation does not tie
  // an image to a role.
  const PersistentServiceDescriptor service{.image = "library/postgres@sha256:" + kDigest,
                                            .mounts = {{"pgdata", "/var/lib/postgresql/data", false}},
                                            .env = {{"PGDATA", "/var/lib/postgresql/data/pgdata"}},
                                            .secrets = {},
                                            .resources = {.memory = 1 << 30, .cpu_millicores = 1000},
                                            .port = 5432};
  ApplianceDescriptor all{.app = valid_app(), .postgres = service, .valkey = service};
  EXPECT_EQ(validate_appliance_descriptor(all), std::nullopt);

  // Only valkey is broken at this point, so its message shows that the check reaches the last
  // service.
  all.valkey.port = 0;
  EXPECT_EQ(validate_appliance_descriptor(all), "ports must be nonzero");
  // Valkey still has port 0, but postgres is checked earlier and its zero memory now gives the
  // message.
  all.postgres.resources.memory = 0;
  EXPECT_EQ(validate_appliance_descriptor(all), "resource limits must be positive");
  // All three parts are now broken and the app, checked first, decides the result.
  all.app.release.clear();
  EXPECT_EQ(validate_appliance_descriptor(all), "invalid release identifier");
}

// Compares the whole spec, so a field left at its default in the expected value must also be at
// its default in the built one.
TEST(BuildAppContainerSpec, FillsNameLabelsAndMounts) {
  const auto spec = build_app_container_spec(Slot::B, valid_app(), "inc-7");
  ASSERT_TRUE(spec.has_value());
  ContainerSpec want;
  // The slot alone sets the name: Slot::B gives "app-b" and Slot::A "app-a". The description is
  // that name after the word "application".
  want.name = "app-b";
  want.description = "application app-b";
  want.image = kImage;
  // The release comes from the descriptor and the incarnation from the argument, while the numeric
  // readiness port is turned into decimal text. The order of the labels matters to the comparison.
  want.labels = {
      {"tolvane.release", "rel-1.0_a"}, {"tolvane.incarnation", "inc-7"}, {"tolvane.readiness-port", "8080"}};
  // Descriptor mounts name only a volume; the builder marks each source as Kind::Unit and keeps
  // the read-only flag as the third value. The last flag stays false for both.
  want.mounts = {{{VolumeSource::Kind::Unit, "data"}, "/var/lib/data", false, false},
                 {{VolumeSource::Kind::Unit, "cfg.v1"}, "/etc/app", true, false}};
  // PORT comes first although valid_app() writes _ABC first, because 'P' (0x50) sorts before '_'
  // (0x5F).
  want.environment = {{"PORT", "8080"}, {"_ABC", "x"}};
  want.secrets = {{"DB_PASSWORD", "db-password"}};
  want.memory = 512 << 20;
  want.cpu_millicores = 1500;
  EXPECT_EQ(*spec, want);

  const auto a = build_app_container_spec(Slot::A, valid_app(), "1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->name, "app-a");
  EXPECT_EQ(a->description, "application app-a");
}

// The builder refuses a broken descriptor before it looks at the incarnation, then applies target
// rules narrower than those of validate_descriptor.
TEST(BuildAppContainerSpec, Refusals) {
  struct Case {
    const char* what;
    std::function<void(AppDescriptor&)> change;
    std::string incarnation;
    std::string_view message;
  };
  // The first case has both a zero port and an empty incarnation, and the port wins. "/mnt/c:x"
  // passes validate_descriptor but is refused here; a space or a non-ASCII character in the target
  // gives the same colon message.
  const Case cases[] = {
      {"descriptor first", [](AppDescriptor& d) { d.readiness_port = 0; }, "", "ports must be nonzero"},
      {"empty incarnation", [](AppDescriptor&) {}, "", "invalid incarnation"},
      {"incarnation with space", [](AppDescriptor&) {}, "a b", "invalid incarnation"},
      {"incarnation with slash", [](AppDescriptor&) {}, "a/b", "invalid incarnation"},
      {"colon in target", [](AppDescriptor& d) { d.mounts[0].target = "/mnt/c:x"; }, "1",
       "colon in mount target"},
      {"non-ASCII target", [](AppDescriptor& d) { d.mounts[0].target = "/mnt/caf\xc3\xa9"; }, "1",
       "colon in mount target"},
      {"space in target", [](AppDescriptor& d) { d.mounts[0].target = "/mnt/a b"; }, "1",
       "colon in mount target"},
  };
  for (const auto& c : cases) {
    auto d = valid_app();
    c.change(d);
    const auto spec = build_app_container_spec(Slot::A, d, c.incarnation);
    // Stops the test on an unexpected success, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(spec.has_value()) << c.what;
    EXPECT_EQ(spec.error().display(), c.message) << c.what;
  }
}

// Only the exact names "postgres" and "redis" are known. The same valkey image is accepted under
// both, so the name decides and the image is not compared with it.
TEST(BuildPersistentServiceSpec, NamesAndRefusals) {
  const PersistentServiceDescriptor d{.image = "library/valkey@sha256:" + kDigest,
                                      .mounts = {{"valkey-data", "/data", false}},
                                      .env = {},
                                      .secrets = {{"REDIS_PASSWORD", "valkey-password"}},
                                      .resources = {.memory = 64 << 20, .cpu_millicores = 250},
                                      .port = 6379};
  for (std::string_view name : {"postgres", "redis"}) {
    const auto spec = build_persistent_service_spec(name, d);
    ASSERT_TRUE(spec.has_value()) << name;
    EXPECT_EQ(spec->name, name);
    EXPECT_EQ(spec->description, name);
    // Persistent services have no release or incarnation of their own, so both labels carry the
    // fixed word "persistent"; only the port label varies with the descriptor.
    const std::vector<std::pair<std::string, std::string>> labels = {{"tolvane.release", "persistent"},
                                                                     {"tolvane.incarnation", "persistent"},
                                                                     {"tolvane.readiness-port", "6379"}};
    EXPECT_EQ(spec->labels, labels);
  }
  // "valkey" is refused even though the image is a valkey one, and "Postgres" shows that case
  // matters.
  for (std::string_view name : {"valkey", "Postgres", ""}) {
    const auto spec = build_persistent_service_spec(name, d);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().display(), "unknown persistent service");
  }
  // Works on a copy because d is const, and shows that the builder passes on the message the
  // validator gives.
  auto zero_port = d;
  zero_port.port = 0;
  EXPECT_EQ(build_persistent_service_spec("redis", zero_port).error().display(), "ports must be nonzero");
  EXPECT_EQ(validate_persistent_service(zero_port), "ports must be nonzero");
}

// Target rules here differ from those for volume mounts: "/", a trailing slash and a doubled slash
// are accepted, while "." and ".." parts, colons, relative and empty paths are refused.
TEST(BuildFileSecretMount, Rules) {
  struct Case {
    std::string secret;
    std::string target;
    std::uint32_t mode;
    bool accepted;
  };
  // The highest mode accepted is 511, which is octal 0777; 512 is octal 01000 and fails. A secret
  // name may begin with a dash here, unlike a secret reference in a descriptor.
  const Case cases[] = {
      {"tls-key", "/run/secrets/tls.key", 0400, true},
      {"s", "/run/x", 511, true},
      {"s", "/run/x", 512, false},
      {"s", "/run/./x", 0400, false},
      {"s", "/run/../x", 0400, false},
      {"s", "/run//x", 0400, true},
      {"s", "/run/x/", 0400, true},
      {"s", "/", 0400, true},
      {"s", "", 0400, false},
      {"s", "run/x", 0400, false},
      {"s", "/run/c:x", 0400, false},
      {"", "/run/x", 0400, false},
      {"a/b", "/run/x", 0400, false},
      {"-leading-dash-ok", "/run/x", 0400, true},
  };
  for (const auto& c : cases) {
    auto spec = *build_app_container_spec(Slot::A, valid_app(), "1");
    // Kept to show that a refused call changes nothing in the spec.
    const auto before = spec;
    const auto result = build_file_secret_mount(spec, c.secret, c.target, c.mode, std::pair{70u, 70u});
    EXPECT_EQ(result.has_value(), c.accepted) << c.secret << " " << c.target << " " << c.mode;
    if (c.accepted) {
      ASSERT_EQ(spec.file_secrets.size(), 1u);
      // The stored target is the text as given, so "/run//x" is not tidied up. SecretFile takes
      // the number pair before the mode, the reverse of the call above.
      EXPECT_EQ(spec.file_secrets[0], (SecretFile{c.secret, c.target, std::pair{70u, 70u}, c.mode}));
    } else {
      EXPECT_EQ(result.error().display(), "invalid file secret mount");
      EXPECT_EQ(spec, before);
    }
  }
}

}  // namespace
}  // namespace tolvane::appliance
