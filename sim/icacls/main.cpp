// A stand-in `icacls` for the simulated Windows host. It accepts the command line the agent sends to
// restrict a private directory:
//   icacls PATH /inheritance:r /grant:r *SID:(OI)(CI)F [*SID:(OI)(CI)F ...]
// (an account name such as NT SERVICE\TolvaneProxy may stand for a SID), and the grant of one file to a
// service account, `icacls PATH /grant:r ACCOUNT:RX`, which is only recorded. It applies what it can of it
// here: the directory becomes owner-only (mode 0700), and the granted SIDs are kept as the directory's
// access list in $TOLVANE_HOST_ROOT/icacls/acl.json (path -> SIDs). Every call is
// logged as one JSON line to $TOLVANE_HOST_ROOT/icacls/calls.jsonl.
//
// $TOLVANE_HOST_ROOT/icacls/control with a first line "exit N" makes it fail with status N (after
// printing a line on standard error); "hang" makes it sleep until killed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/json/json.hpp>
#include <tolvane/platform/host_root.hpp>

namespace {

namespace fs = std::filesystem;
namespace json = tolvane::json;

fs::path state_dir() {
  return tolvane::platform::host_path("icacls");
}

void log_call(const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  json::Array list;
  for (const auto& a : args)
    list.emplace_back(a);
  std::string line = json::write_compact(json::Value(json::Object{{"args", std::move(list)}})) + "\n";
  if (FILE* f = std::fopen((state_dir() / "calls.jsonl").c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

int invalid() {
  std::fputs("Invalid parameter\r\n", stderr);
  return 87;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  log_call(args);
  std::ifstream control(state_dir() / "control", std::ios::binary);
  if (control) {
    std::string text{std::istreambuf_iterator<char>(control), {}};
    if (text.starts_with("exit ")) {
      std::fputs("icacls: access control lists are not supported here\r\n", stderr);
      return std::stoi(text.substr(5));
    }
    if (text.starts_with("hang")) {
      for (;;)
        ::pause();
    }
  }
  // A file's grant without inheritance (`PATH /grant:r ACCOUNT:RX`) is recorded and changes nothing here.
  const bool file_grant = args.size() == 3 && args[1] == "/grant:r";
  if (!file_grant && (args.size() < 4 || args[1] != "/inheritance:r" || args[2] != "/grant:r"))
    return invalid();
  static const std::regex kGrant(R"(\*(S-1-[0-9-]+):\(OI\)\(CI\)F)");
  // An account named by its name (a service's virtual account) is kept by that name.
  static const std::regex kNamedGrant(R"(([A-Za-z][A-Za-z ]*\\[A-Za-z0-9_.-]+):\(OI\)\(CI\)F)");
  static const std::regex kFileGrant(R"(([A-Za-z][A-Za-z ]*\\[A-Za-z0-9_.-]+):RX)");
  json::Array sids;
  for (std::size_t i = file_grant ? 2 : 3; i < args.size(); ++i) {
    std::smatch m;
    if (file_grant ? !std::regex_match(args[i], m, kFileGrant)
                   : !std::regex_match(args[i], m, kGrant) && !std::regex_match(args[i], m, kNamedGrant))
      return invalid();
    sids.emplace_back(file_grant ? m[0].str() : m[1].str());
  }
  const fs::path path = args[0];
  std::error_code ec;
  if (file_grant ? !fs::exists(path, ec) : !fs::is_directory(path, ec)) {
    std::fprintf(stderr, "%s: The system cannot find the file specified.\r\n", args[0].c_str());
    return 2;
  }
  if (!file_grant) ::chmod(path.c_str(), 0700);

  // The access list of every directory restricted so far, replaced whole for this one.
  const fs::path acl = state_dir() / "acl.json";
  json::Value all = json::Object{};
  if (std::ifstream in(acl, std::ios::binary); in) {
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (auto parsed = json::parse(text); parsed && parsed->as_object()) all = std::move(*parsed);
  }
  all[args[0]] = std::move(sids);
  const fs::path temp = state_dir() / ".acl.json.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json::write_compact(all);
  }
  fs::rename(temp, acl, ec);
  std::printf("processed file: %s\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n",
              args[0].c_str());
  return 0;
}
