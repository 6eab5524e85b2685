/*
 * Checks the JSON forms of rollouts, containers and mounts in both directions, including the exact
 * text and position of each read error. Rollouts go straight through serialize_rollout and
 * deserialize_rollout, while containers and mounts are read through the small helpers below.
 * Objects and positional arrays are both accepted as input, but output is an object with a fixed
 * field order. The two formats differ in strictness: a rollout skips fields it does not know, a
 * container or mount refuses them.
 */
#include <string>

#include <gtest/gtest.h>

#include <tolvane/appliance/legacy_container.hpp>
#include <tolvane/appliance/rollout_json.hpp>

namespace tolvane::appliance {
namespace {

// Compares whole strings, so a changed field order or an added space fails. The second case starts
// without an active slot and is still written with both slots filled in.
TEST(RolloutJson, WritesCompactInKeyOrder) {
  EXPECT_EQ(serialize_rollout({Slot::A, Slot::B, Phase::Switching}),
            R"({"active":"A","candidate":"B","phase":"Switching"})");
  EXPECT_EQ(serialize_rollout(new_rollout(std::nullopt)),
            R"({"active":"B","candidate":"A","phase":"Accepted"})");
}

// Columns count from 1 and point at the last character read when the error is found. In
// {"active":"C" the value's closing quote is column 13, so a bad variant is reported there. A
// missing field is noticed at the closing brace, column 30 in the row without a phase, and a
// repeated key at the end of its second occurrence, column 22, before its value is read. A fourth
// array element is reported where it begins, column 19.
TEST(RolloutJson, Reading) {
  struct Case {
    std::string text;
    // Set for text that must be read; the error column is then ignored.
    std::optional<Rollout> rollout;
    const char* error;
  };
  const Case cases[] = {
      {R"({"phase":"Completed","candidate":"B","active":"A"})", Rollout{Slot::A, Slot::B, Phase::Completed},
       ""},
      {R"(["A","B","Completed"])", Rollout{Slot::A, Slot::B, Phase::Completed}, ""},
      {R"({"active":"B","candidate":"A","phase":"RecoveryRequired","note":{"x":[1]}})",
       Rollout{Slot::B, Slot::A, Phase::RecoveryRequired}, ""},
      {R"({"active":"C","candidate":"A","phase":"Failed"})", std::nullopt,
       "unknown variant `C`, expected `A` or `B` at line 1 column 13"},
      {R"({"active":"a","candidate":"A","phase":"Failed"})", std::nullopt,
       "unknown variant `a`, expected `A` or `B` at line 1 column 13"},
      {R"({"active":"A","candidate":"B","phase":"completed"})", std::nullopt,
       "unknown variant `completed`, expected one of `Accepted`, `Pulling`, `Starting`, `WaitingReady`, "
       "`Switching`, `RetiringOld`, `CleaningCandidate`, `Completed`, `Failed`, `RecoveryRequired` at line 1 "
       "column 49"},
      {R"({"active":"A","candidate":"B"})", std::nullopt, "missing field `phase` at line 1 column 30"},
      {R"({"active":"A","active":"B"})", std::nullopt, "duplicate field `active` at line 1 column 22"},
      {R"(["A","B"])", std::nullopt,
       "invalid length 2, expected struct Rollout with 3 elements at line 1 column 9"},
      {R"(["A","B","Failed","x"])", std::nullopt, "trailing characters at line 1 column 19"},
      {R"({"active":1})", std::nullopt, "invalid type: integer `1`, expected enum Slot at line 1 column 11"},
      {R"("A")", std::nullopt, "invalid type: string \"A\", expected struct Rollout at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto read = deserialize_rollout(c.text);
    if (c.rollout) {
      // Stops the test before *read is used on a failed result.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.rollout) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
  }
}

// Fixes the target type so that the tests can pass plain text. A failure comes back inside the
// result, with its position.
json::Result<Container> read_container(std::string_view text) {
  return json::from_json<Container>(text);
}
json::Result<ManifestMount> read_mount(std::string_view text) {
  return json::from_json<ManifestMount>(text);
}

// The serializer writes into a string supplied by the caller, so each call starts with an empty
// one.
std::string write_container(const Container& c) {
  std::string out;
  serialize_container(out, c);
  return out;
}

// Leaves out generated_resolv_conf and names PGDATA twice in env, so that one text covers both an
// absent optional field and a repeated map key.
constexpr std::string_view kContainer =
    R"({"role":"postgres","name":"db","image":"postgres@sha256:x","mounts":[{"kind":"bind","source":"/srv/pg","target":"/var/lib/postgresql/data","read_only":false}],"env":{"PGDATA":"/var/lib/postgresql/data","A":"1","PGDATA":"/pg"},"command":["postgres","-c","fsync=on"],"user":"999:999"})";

TEST(LegacyContainerJson, ReadsAndWritesBack) {
  const auto read = read_container(kContainer);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // In env the last PGDATA wins, giving "/pg". A repeated key is thus accepted in this map,
  // whereas a repeated field of the record itself is refused.
  const Container want{.generated_resolv_conf = std::nullopt,
                       .role = "postgres",
                       .name = "db",
                       .image = "postgres@sha256:x",
                       .mounts = {{"bind", "/srv/pg", "/var/lib/postgresql/data", false}},
                       .env = {{"A", "1"}, {"PGDATA", "/pg"}},
                       .command = {"postgres", "-c", "fsync=on"},
                       .user = "999:999"};
  EXPECT_EQ(*read, want);
  // The result is not byte for byte the input: the absent field appears first as null, env comes
  // out with A before PGDATA although the input had PGDATA first, and only one PGDATA remains.
  EXPECT_EQ(
      write_container(*read),
      R"({"generated_resolv_conf":null,"role":"postgres","name":"db","image":"postgres@sha256:x","mounts":[{"kind":"bind","source":"/srv/pg","target":"/var/lib/postgresql/data","read_only":false}],"env":{"A":"1","PGDATA":"/pg"},"command":["postgres","-c","fsync=on"],"user":"999:999"})");

  // Absent and null read alike, and both are written as null.
  const auto with_null = read_container(
      R"({"generated_resolv_conf":null,"role":"postgres","name":"db","image":"postgres@sha256:x","mounts":[{"kind":"bind","source":"/srv/pg","target":"/var/lib/postgresql/data","read_only":false}],"env":{"A":"1","PGDATA":"/pg"},"command":["postgres","-c","fsync=on"],"user":"999:999"})");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_EQ(*with_null, want);

  // The positional form takes all eight values in the order in which the object is written, and
  // the nested mount may be positional too.
  const auto array_form = read_container(
      R"(["/run/files/x/resolv.conf","app","web","i",[["volume","data","/data",true]],{},[],""])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().display();
  EXPECT_EQ(array_form->generated_resolv_conf, "/run/files/x/resolv.conf");
  EXPECT_EQ(array_form->mounts, (std::vector<ManifestMount>{{"volume", "data", "/data", true}}));

  std::string mount;
  serialize_manifest_mount(mount, {"volume", "v", "/t", true});
  EXPECT_EQ(mount, R"({"kind":"volume","source":"v","target":"/t","read_only":true})");
}

// Values are not converted: read_only refuses 1, "true" and null alike. generated_resolv_conf may
// be left out of an object, where the first complaint is then about role, but not out of an array:
// seven elements are refused even when the first is null. Errors in nested records keep their
// position in the whole text, so the mount without a source fails at its own closing brace, column
// 62.
TEST(LegacyContainerJson, Refusals) {
  struct Case {
    // Chooses the reader: true for a mount, false for a whole container.
    bool mount;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {true, R"({"kind":"bind","source":"/a","target":"/b","read_only":false,"options":"rw"})",
       "unknown field `options`, expected one of `kind`, `source`, `target`, `read_only` at line 1 column "
       "70"},
      {true, R"({"kind":"bind","source":"/a","target":"/b","read_only":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 56"},
      {true, R"({"kind":"bind","source":"/a","target":"/b","read_only":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 61"},
      {true, R"({"kind":"bind","source":"/a","target":"/b","read_only":null})",
       "invalid type: null, expected a boolean at line 1 column 59"},
      {true, R"({"kind":"bind","source":"/a","target":"/b"})",
       "missing field `read_only` at line 1 column 43"},
      {true, R"({"kind":"bind","kind":"bind"})", "duplicate field `kind` at line 1 column 21"},
      {true, R"(["bind","/a","/b"])",
       "invalid length 3, expected struct Mount with 4 elements at line 1 column 18"},
      {true, R"("bind")", "invalid type: string \"bind\", expected struct Mount at line 1 column 6"},
      {false, R"([null,"app","web","i",[],{},[]])",
       "invalid length 7, expected struct Container with 8 elements at line 1 column 31"},
      {false, R"([])", "invalid length 0, expected struct Container with 8 elements at line 1 column 2"},
      {false, R"({"role":null})", "invalid type: null, expected a string at line 1 column 12"},
      {false, R"({"Role":"app"})",
       "unknown field `Role`, expected one of `generated_resolv_conf`, `role`, `name`, "
       "`image`, `mounts`, `env`, `command`, `user` at line 1 column 7"},
      {false, R"({"role":"app","name":"n","image":"i","mounts":[],"env":{},"command":[]})",
       "missing field `user` at line 1 column 71"},
      {false, R"({"generated_resolv_conf":null})", "missing field `role` at line 1 column 30"},
      {false,
       R"({"role":"app","name":"n","image":"i","mounts":[{"kind":"bind"}],"env":{},"command":[],"user":""})",
       "missing field `source` at line 1 column 62"},
      {false, R"({"role":"app","name":"n","image":"i","mounts":[],"env":{"A":1},"command":[],"user":""})",
       "invalid type: integer `1`, expected a string at line 1 column 61"},
  };
  for (const auto& c : cases) {
    // An accepted text yields an empty string, which equals none of the expected messages. An
    // unexpected success therefore fails the comparison, and error() is not called on a result
    // that holds a value.
    const auto error =
        c.mount
            ? (read_mount(c.text).has_value() ? std::string() : read_mount(c.text).error().display())
            : (read_container(c.text).has_value() ? std::string() : read_container(c.text).error().display());
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace tolvane::appliance
