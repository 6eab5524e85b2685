// The upgrade's records as the agent and the recovery script exchange them: strict reads, pretty writes in
// key order, the journal's one-line form, and the version refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvane/agent/proxy_upgrade/records.hpp>
#include <tolvane/harness/harness.hpp>
#include <tolvane/platform/sha256.hpp>

namespace tolvane::agent {
namespace {

namespace fs = std::filesystem;

// A preparation with every member set but version, which keeps its default of 1. The three digests
// use different letters and the paths differ, so two members swapped in writing or reading would
// not compare equal.
Preparation sample_preparation() {
  Preparation p;
  p.source_config = R"(C:\ProgramData\Tolvane\agent.json)";
  p.previous_binary = R"(C:\ProgramData\Tolvane\proxy-upgrade\previous\tolvane-agent.exe)";
  p.previous_binary_sha256 = std::string(64, 'a');
  p.previous_config = R"(C:\ProgramData\Tolvane\proxy-upgrade\previous\agent.json)";
  p.previous_config_sha256 = std::string(64, 'b');
  p.candidate_binary = R"(C:\ProgramData\Tolvane\proxy-upgrade\candidate\tolvane-agent.exe)";
  p.candidate_binary_sha256 = std::string(64, 'c');
  p.candidate_config = R"(C:\ProgramData\Tolvane\proxy-upgrade\candidate\agent.json)";
  p.proxy_state_dir = R"(C:\ProgramData\TolvaneProxy)";
  p.platform_helper = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  p.platform_arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", "x.ps1"};
  return p;
}

// The twelve keys in written order; a record given as an array needs the same number of elements.
const std::vector<std::string> kPreparationKeys = {
    "version",          "source_config",          "previous_binary",  "previous_binary_sha256",
    "previous_config",  "previous_config_sha256", "candidate_binary", "candidate_binary_sha256",
    "candidate_config", "proxy_state_dir",        "platform_helper",  "platform_arguments",
};

// The positions of the keys in the text, which must rise.
void expect_keys_in_order(const std::string& text, const std::vector<std::string>& keys,
                          std::size_t from = 0) {
  std::size_t at = from;
  for (const auto& key : keys) {
    // The quotes and colon keep previous_binary from matching previous_binary_sha256. The search
    // resumes at the last hit, so a key that stands only earlier in the text is not found and the
    // check fails.
    const std::size_t found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
}

// The preparation's text without one key (the key must not be the last).
std::string without_key(std::string text, const std::string& key) {
  // Relies on the pretty form, where a top-level key starts its own line after two spaces. The
  // line goes together with its comma and newline, so what remains is still valid JSON.
  const std::size_t begin = text.find("  \"" + key + "\":");
  const std::size_t end = text.find('\n', begin);
  text.erase(begin, end - begin + 1);
  return text;
}

// Encodes the sample, reads it back, then bends that text row by row to show which departures the
// reader accepts and which it refuses.
TEST(UpgradeRecord, PreparationReadsStrictlyAndWritesPrettyInKeyOrder) {
  const auto text = encode_preparation(sample_preparation());
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"source_config\": ")) << *text;
  EXPECT_TRUE(text->ends_with("\n  ]\n}")) << *text;
  expect_keys_in_order(*text, kPreparationKeys);
  auto back = decode_preparation(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sample_preparation());

  struct Row {
    std::string name;
    std::string input;
    std::string error;  // empty: decodes; "*": the error starts with the rest
  };
  Preparation bare = sample_preparation();
  bare.platform_arguments.clear();
  std::string trailing_arguments = *encode_preparation(bare);
  const std::string empty_list = ",\n  \"platform_arguments\": []";
  ASSERT_NE(trailing_arguments.find(empty_list), std::string::npos) << trailing_arguments;
  // The preceding comma is cut with the key, since a comma left before the closing brace would
  // make the text invalid.
  trailing_arguments.erase(trailing_arguments.find(empty_list), empty_list.size());
  // New keys are put in front with a fresh opening brace, which is why substr(1) drops the old
  // one. For version 2 the original version line is removed first, or the row would end as a
  // repeated key instead. A record may also come as an array, and [1] then falls short at one
  // element of twelve.
  const std::vector<Row> rows = {
      {"no platform_arguments", trailing_arguments, ""},
      {"extra key", "{\"extra\":1," + text->substr(1),
       "*unknown field `extra`, expected one of `version`, `source_config`"},
      {"missing key", without_key(*text, "candidate_config"), "*missing field `candidate_config`"},
      {"repeated key", "{\"version\":1," + text->substr(1), "*duplicate field `version`"},
      {"trailing text", *text + " {}", "*trailing characters"},
      {"trailing white space", *text + " \n", ""},
      {"version 2", "{\"version\":2," + without_key(*text, "version").substr(1),
       "unsupported ingress preparation version"},
      {"not an object", "\"preparation\"",
       "*invalid type: string \"preparation\", expected struct Preparation"},
      {"array too short", "[1]", "*invalid length 1, expected struct Preparation with 12 elements"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_preparation(row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().display();
      // An absent list reads as empty, so this key is optional while candidate_config is required.
      if (row.name == "no platform_arguments") {
        EXPECT_TRUE(decoded->platform_arguments.empty());
      }
    } else if (row.error.starts_with("*")) {
      ASSERT_FALSE(decoded);
      EXPECT_TRUE(decoded.error().display().starts_with(row.error.substr(1))) << decoded.error().display();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().display(), row.error);
    }
  }
}

// Takes the journal through both written forms and back, then through accepted and refused inputs,
// and last through the phase words.
TEST(UpgradeRecord, JournalForms) {
  UpgradeJournal journal = new_journal("{}");
  // The journal is bound to its preparation by the digest of the exact text, not by the values in
  // it.
  EXPECT_EQ(journal.preparation_sha256, platform::sha256_hex("{}"));
  EXPECT_EQ(journal.phase, UpgradePhase::Preparing);
  auto line = encode_journal_line(journal);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"version\":1,\"preparation_sha256\":\"" + platform::sha256_hex("{}") +
                       "\",\"phase\":\"preparing\",\"attempts\":0,\"retry_after_unix\":0,\"diagnostic\":null,"
                       "\"next_preparation\":null}");

  // A journal with the nested preparation reads back as written, its twelve keys in order.
  journal.phase = UpgradePhase::Superseding;
  // This and the next value are the largest that 32 and 64 unsigned bits hold; reading them
  // through a signed type of the same width would change them and fail the comparison.
  journal.attempts = 4294967295u;
  journal.retry_after_unix = 18446744073709551615ull;
  journal.diagnostic = std::string(kDiagnosticSuperseding);
  journal.next_preparation = sample_preparation();
  auto pretty = encode_journal(journal);
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find("\n  \"next_preparation\": {\n    \"version\": 1,\n"), std::string::npos) << *pretty;
  // Starts at the nested record, because the journal has a version key of its own that a search
  // from the beginning would meet first.
  expect_keys_in_order(*pretty, kPreparationKeys, pretty->find("next_preparation"));
  auto back = decode_journal(*pretty);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, journal);
  auto back_line = decode_journal(*encode_journal_line(journal));
  ASSERT_TRUE(back_line);
  EXPECT_EQ(*back_line, journal);

  const std::string hash = platform::sha256_hex("x");
  // Left open after a comma, so a row finishes the object with retry_after_unix and whatever
  // follows it.
  const std::string base =
      R"({"version":1,"preparation_sha256":")" + hash + R"(","phase":"retry","attempts":2,)";
  struct Row {
    std::string name;
    std::string input;
    std::string error;
  };
  // In an object the diagnostic and next_preparation may be left out, but the array form needs all
  // seven places, with null for those two when they are unset. A phase word must match in case.
  // Version 2 decodes here, unlike in a preparation, where the decoder itself refuses it.
  const std::vector<Row> rows = {
      {"no diagnostic, no next_preparation", base + R"("retry_after_unix":9})", ""},
      {"no attempts", R"({"version":1,"preparation_sha256":"x","phase":"retry","retry_after_unix":0})",
       "*missing field `attempts`"},
      {"phase in another case",
       R"({"version":1,"preparation_sha256":"x","phase":"Preparing","attempts":0,)"
       R"("retry_after_unix":0})",
       "*unknown variant `Preparing`, expected one of `preparing`"},
      {"unknown word",
       R"({"version":1,"preparation_sha256":"x","phase":"done","attempts":0,"retry_after_unix":0})",
       "*unknown variant `done`"},
      {"array form, whole", R"([1,"x","committed",0,0,null,null])", ""},
      {"array form, short", R"([1,"x","committed",0,0])",
       "*invalid length 5, expected struct Journal with 7 elements"},
      {"phase a number", R"([1,"x",3,0,0,null,null])", "*invalid type: integer `3`, expected enum Phase"},
      {"diagnostic a word", base + R"("retry_after_unix":0,"diagnostic":"preparation-deferred"})", ""},
      {"version 2 is the coordinator's to judge",
       R"({"version":2,"preparation_sha256":"x","phase":"retry",)"
       R"("attempts":0,"retry_after_unix":0})",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_journal(row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().display();
      if (row.name.starts_with("no diagnostic")) {  // NOLINT
        EXPECT_FALSE(decoded->diagnostic);
        EXPECT_FALSE(decoded->next_preparation);
      }
    } else {
      ASSERT_FALSE(decoded);
      // The leading star is dropped without a test, so a row that expects an error has to begin
      // with one.
      EXPECT_TRUE(decoded.error().display().starts_with(row.error.substr(1))) << decoded.error().display();
    }
  }

  // Every phase word goes both ways; other spellings are none.
  for (int i = 0; i <= static_cast<int>(UpgradePhase::Committed); ++i) {
    // The cast needs the phases numbered without gaps from 0, with Committed last; a phase placed
    // after it would not be visited.
    const auto phase = static_cast<UpgradePhase>(i);
    EXPECT_EQ(phase_from_word(phase_word(phase)), phase);
    UpgradeJournal j = new_journal("");
    j.phase = phase;
    EXPECT_NE(encode_journal_line(j)->find("\"phase\":\"" + std::string(phase_word(phase)) + "\""),
              std::string::npos);
  }
  EXPECT_FALSE(phase_from_word("Preparing"));
  EXPECT_FALSE(phase_from_word(""));

  // One byte of white space more is another preparation.
  const std::string prep = *encode_preparation(sample_preparation());
  EXPECT_NE(new_journal(prep).preparation_sha256, new_journal(prep + " ").preparation_sha256);
}

// Covers three more records: the offer, whose outer and inner versions are both checked; the
// tuning, whose keys may be absent; and the desired worker, with its exact text.
TEST(UpgradeRecord, OfferTuningAndDesiredWorker) {
  const std::string prep = *encode_preparation(sample_preparation());
  Offer offer{1, sample_preparation()};
  auto offer_text = encode_offer(offer);
  ASSERT_TRUE(offer_text);
  EXPECT_TRUE(offer_text->starts_with("{\n  \"version\": 1,\n  \"preparation\": {\n    \"version\": 1,"));
  EXPECT_EQ(*decode_offer(*offer_text), offer);
  std::string nested_two = prep;
  // Twelve characters are the length of the searched text, and its first hit is the preparation's
  // own version.
  nested_two.replace(nested_two.find("\"version\": 1"), 12, "\"version\": 2");
  // One input has the wrong outer version, the other the wrong inner one; both must give the same
  // refusal.
  for (const std::string& bad : {"{\"version\":2,\"preparation\":" + prep + "}",
                                 "{\"version\":1,\"preparation\":" + nested_two + "}"}) {
    auto refused = decode_offer(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), kOfferVersionRefusal);
  }
  EXPECT_TRUE(decode_offer("{\"version\":1}").error().display().starts_with("missing field `preparation`"));

  auto defaults = decode_legacy_tuning("{}");
  ASSERT_TRUE(defaults);
  // The members follow the key order of the text below: body limit 0, buffer 1, no read or write
  // timeout, idle timeout 180.
  EXPECT_EQ(*defaults, (LegacyTuning{0, 1, std::nullopt, std::nullopt, 180}));
  // An explicit null for the write timeout reads the same as an absent key.
  auto given = decode_legacy_tuning(
      R"({"max_request_body_mib":5,"request_buffer_mib":2,"read_timeout_seconds":30,"write_timeout_seconds":null,)"
      R"("idle_timeout_seconds":60})");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, (LegacyTuning{5, 2, 30, std::nullopt, 60}));
  EXPECT_TRUE(decode_legacy_tuning(R"({"middlewares":[]})")
                  .error()
                  .display()
                  .starts_with("unknown field `middlewares`"));
  // 4294967296 is one more than 32 unsigned bits can hold; it must be refused, not wrapped to 0.
  EXPECT_TRUE(decode_legacy_tuning(R"({"read_timeout_seconds":4294967296})")
                  .error()
                  .display()
                  .starts_with("invalid value: integer `4294967296`, expected u32"));

  DesiredWorker worker{1, {"/opt/tolvane/candidate/tolvane-agent.exe", std::string(64, 'd')}};
  auto worker_text = encode_desired_worker(worker);
  ASSERT_TRUE(worker_text);
  // Compared whole, so a change in indentation, key order or ending shows up.
  EXPECT_EQ(*worker_text,
            "{\n  \"version\": 1,\n  \"artifact\": {\n    \"path\": "
            "\"/opt/tolvane/candidate/tolvane-agent.exe\",\n    \"sha256\": \"" +
                std::string(64, 'd') + "\"\n  }\n}");
  auto worker_back = decode_desired_worker(*worker_text);
  ASSERT_TRUE(worker_back);
  EXPECT_EQ(worker_back->artifact.path, worker.artifact.path);
  EXPECT_EQ(decode_desired_worker(R"({"version":2,"artifact":{"path":"/x","sha256":""}})").error().display(),
            kUnsupportedDesiredWorkerVersion);
  EXPECT_TRUE(decode_desired_worker(R"({"version":1,"artifact":{"path":"/x","sha256":""},"x":1})")
                  .error()
                  .display()
                  .starts_with("unknown field `x`"));
}

// Encoding has to fail before there is any text to write, so a bad path leaves the earlier record
// on disk. The second half checks the write itself.
TEST(UpgradeRecord, PathsThatAreNotUtf8AreNotWritten) {
  harness::TempDir dir;
  const fs::path file = dir.path() / "preparation.json";
  harness::write_file(file, "old");
  Preparation p = sample_preparation();
  // The byte 0xff cannot occur in UTF-8, though a POSIX path may hold it.
  p.proxy_state_dir = "/srv/\xff\xfe";
  auto text = encode_preparation(p);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), proxy_control::messages::kInvalidUtf8Path);
  UpgradeJournal journal = new_journal("");
  // The bad path now sits one level down, and the journal's encoder must give the same error for
  // it.
  journal.next_preparation = p;
  EXPECT_EQ(encode_journal_line(journal).error().display(), proxy_control::messages::kInvalidUtf8Path);
  EXPECT_EQ(harness::read_file(file), "old");

  // What is written is read back whole, and replaces the file.
  ASSERT_TRUE(write_record_file(file, *encode_preparation(sample_preparation())));
  auto read = read_record_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*decode_preparation(*read), sample_preparation());
  // Replacing the record must not leave a temporary file behind in the directory.
  EXPECT_TRUE(harness::temporary_files(dir.path()).empty());
  // A missing record is an error that names its path, not an empty text.
  auto missing = read_record_file(dir.path() / "journal.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "No such file or directory (os error 2): " + (dir.path() / "journal.json").string());
}

}  // namespace
}  // namespace tolvane::agent
