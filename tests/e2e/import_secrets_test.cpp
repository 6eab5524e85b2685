// `tolvane-agent import-secrets CONFIG SECRETS.json` as an operator runs it; the stored rows are opened by
// python3's ChaCha20-Poly1305, not by the agent's code.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/store/appliance_lock.hpp>
#include <tolvane/store/secrets.hpp>

#include "agent_config_test.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::harness::ProgramResult;
using tolvane::harness::run_program;
using tolvane::harness::write_file;

// Each test writes a secrets file into the fixture's directory, runs the agent as a child process
// and compares its exit code and exact output. What was stored is read back by separate python3
// processes from `database`, so the tests see only what reached the disk. Refusals that must come
// early are checked by `database` not existing at all.
struct ImportSecrets : tolvane::e2e::AgentConfigTest {
  // Base classes are constructed first, so `root` is ready when this initializer uses it.
  fs::path secrets = root.path() / "secrets.json";

  void SetUp() override {
    AgentConfigTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // setup would carry on over a half-built fixture.
    if (HasFatalFailure()) return;
    write_test_bundle();
  }

  ProgramResult import(const std::string& content) {
    write_file(secrets, content);
    return run_program({TOLVANE_AGENT_BIN, "import-secrets", config.string(), secrets.string()}, options);
  }

  // The plaintext of the secret `name`, opened with the associated data ["name","cluster-1"]; or the
  // script's failure text.
  std::string open_secret(std::string_view name) {
    // The associated data must match byte for byte: json.dumps puts a space after each comma by
    // default, and the separators remove it, giving ["postgres","cluster-1"]. The key is the 32
    // bytes 0x40 to 0x5f. Output goes through write, not print, so no newline is added to the
    // plaintext.
    const std::string script = R"(
import json, sqlite3, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT key_id, nonce, ciphertext FROM secrets WHERE name=?", (sys.argv[2],)).fetchone()
if row is None:
    sys.exit("no row")
aad = json.dumps([sys.argv[2], "cluster-1"], separators=(",", ":")).encode()
assert row[0] == "cluster-1", row[0]
sys.stdout.write(ChaCha20Poly1305(bytes(range(0x40, 0x60))).decrypt(bytes(row[1]), bytes(row[2]), aad).decode())
)";
    auto r = run_program({"python3", "-c", script, database.string(), std::string(name)}, options);
    // sys.exit with a string prints it to standard error and exits with 1, so an absent row comes
    // back as "failed: no row\n". A failed assert or decryption also lands here, with a traceback.
    return r.exit_code == 0 ? r.out : "failed: " + r.err;
  }

  // Every row of both tables, for comparing before and after.
  std::string rows() {
    // The nonce and ciphertext are included, so even storing the same password again under a new
    // nonce would show. ORDER BY keeps the text comparable between runs.
    auto r = run_program({"python3", "-c",
                          "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                          "print(c.execute('SELECT name,key_id,hex(nonce),hex(ciphertext) FROM secrets ORDER "
                          "BY name').fetchall(),"
                          "c.execute('SELECT name FROM bindings ORDER BY name').fetchall())",
                          database.string()},
                         options);
    // Two failed runs could both return empty text and compare equal; this check exposes that.
    // ASSERT_EQ can't be used in a function that returns a value.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(ImportSecrets, StoresBothOnceAndNeverReplaces) {
  // The JSON escape \" must be stored as a bare quote, which the read-back below confirms.
  auto r = import(R"({"postgres_password":"pg-Pass-1\"x","redis_password":"valkey pass 2"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(open_secret("postgres"), "pg-Pass-1\"x");
  EXPECT_EQ(open_secret("redis"), "valkey pass 2");

  const std::string before = rows();
  // The array form is read by position, PostgreSQL first. Both values differ from the stored ones,
  // so a replacement would change rows().
  auto again = import(R"(["other-pg","other-redis"])");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: credential is missing, corrupt, or has a different key identity\n");
  EXPECT_EQ(rows(), before);
}

// Both are stored in one transaction: a refusal of either leaves neither, so the run can be repeated.
TEST_F(ImportSecrets, AFailureOnEitherStoresNeither) {
  {
    auto store = tolvane::store::open_store(database, 64);
    ASSERT_TRUE(store.has_value());
    tolvane::store::ClusterKey key;
    // This is the same key that open_secret uses, so the row inserted here can be opened at the
    // end.
    for (std::size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<std::uint8_t>(0x40 + i);
    // Only redis is taken beforehand. Nothing stands in the way of postgres itself, so its absence
    // afterwards comes from the refusal of redis.
    ASSERT_TRUE(tolvane::store::insert_secret_new(*store, "redis", "cluster-1", key,
                                                  tolvane::store::bytes_of("stored before"))
                    .has_value());
  }
  auto r = import(R"({"postgres_password":"pg","redis_password":"new"})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: credential is missing, corrupt, or has a different key identity\n");
  EXPECT_EQ(open_secret("postgres"), "failed: no row\n");
  EXPECT_EQ(open_secret("redis"), "stored before");
}

TEST_F(ImportSecrets, RefusedBeforeTheStoreIsOpened) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Columns count from 1. In the third case the closing quote of "user" is character 52; in the
  // fourth the closing brace is character 25.
  const Case cases[] = {
      {"empty PostgreSQL password", R"({"postgres_password":"","redis_password":"r"})",
       "Error: \"empty database credential\"\n"},
      {"empty Valkey password", R"(["p",""])", "Error: \"empty database credential\"\n"},
      {"a member besides the two", R"({"postgres_password":"p","redis_password":"r","user":"u"})",
       "Error: unknown field, expected `postgres_password` or `redis_password` at line 1 column 52\n"},
      {"a missing member", R"({"postgres_password":"p"})",
       "Error: missing field `redis_password` at line 1 column 25\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import(c.content);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(fs::exists(database));
  }
  // Runs the program directly, because import() would first create the file.
  auto missing = run_program(
      {TOLVANE_AGENT_BIN, "import-secrets", config.string(), (root.path() / "absent.json").string()},
      options);
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2): " +
                             (root.path() / "absent.json").string() + "\n");
  EXPECT_FALSE(fs::exists(database));
}

// A file that holds its passwords in the wrong place must not have them repeated on standard error.
TEST_F(ImportSecrets, ReaderErrorsWithholdTheFileText) {
  struct Case {
    std::string content;
    std::vector<std::string> strings;  // the file's strings, none of which may show
    std::string error;
  };
  // The expected messages name the kind of value found, such as string or integer, and never the
  // value. An unknown member's name is withheld too, since a password may stand there: "Hq7zK2wPg"
  // ends at column 12.
  const Case cases[] = {
      {R"("Hq7zK2wPg")",
       {"Hq7zK2wPg"},
       "Error: invalid type: string, expected struct Secrets at line 1 column 11\n"},
      {R"([["Hq7zK2wPg"],"Wv9xL4qVk"])",
       {"Hq7zK2wPg", "Wv9xL4qVk"},
       "Error: invalid type: sequence, expected a string at line 1 column 1\n"},
      {R"({"Hq7zK2wPg":"Wv9xL4qVk"})",
       {"Hq7zK2wPg", "Wv9xL4qVk"},
       "Error: unknown field, expected `postgres_password` or `redis_password` at line 1 column 12\n"},
      {R"({"postgres_password":31415926535,"redis_password":"Wv9xL4qVk"})",
       {"31415926535"},
       "Error: invalid type: integer, expected a string at line 1 column 32\n"},
      {R"(["Hq7zK2wPg","Wv9xL4qVk","Tm3rN8jX3"])",
       {"Hq7zK2wPg", "Wv9xL4qVk", "Tm3rN8jX3"},
       "Error: trailing characters at line 1 column 26\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = import(c.content);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error);
    // No run of four or more bytes of any string of the file, anywhere in what the command wrote.
    for (const std::string& s : c.strings)
      for (std::size_t i = 0; i + 4 <= s.size(); ++i)
        EXPECT_EQ(r.err.find(s.substr(i, 4)), std::string::npos) << s.substr(i, 4);
    EXPECT_EQ(r.out, "");
  }
  // Nothing in the loop removes the database, so one check at the end covers all the cases.
  EXPECT_FALSE(fs::exists(database));
}

TEST_F(ImportSecrets, HeldApplianceLockRefuses) {
  // The lock is held by this process until `lock` goes out of scope, so it is still held while the
  // child runs. Taking it doesn't create the database, or the last check would fail.
  auto lock = tolvane::store::acquire_appliance_lock(database);
  ASSERT_TRUE(lock.has_value());
  auto r = import(R"({"postgres_password":"p","redis_password":"r"})");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"another agent or admission command owns this appliance\"\n");
  EXPECT_FALSE(fs::exists(database));
}

}  // namespace
