/*
 * Turns the command line into one of several outcomes and an exit code: a transfer verb goes to a
 * child agent process, version, licence and usage text is printed directly, status and logs fetch
 * one snapshot and print it, and the remaining cases open the interactive dashboard. run_console
 * tests these in a fixed order, and the verbs count only as the first argument. Failures found
 * here go through fail, which gives exit code 1. The one-shot paths return to the caller, while
 * the dashboard path ends the process itself.
 */
#include <cstdio>
#include <cstdlib>

#include <tolvane/build_info.hpp>
#include <tolvane/console/client/fetch.hpp>
#include <tolvane/console/lib/app.hpp>
#include <tolvane/console/licences/inventory.hpp>
#include <tolvane/console/main/dashboard.hpp>
#include <tolvane/console/main/run.hpp>
#include <tolvane/dashboard/colours.hpp>
#include <tolvane/json/json.hpp>
#include <tolvane/local-api/endpoint.hpp>
#include <tolvane/platform/process.hpp>
#include <tolvane/theme/theme.hpp>

namespace tolvane::console {

const std::string_view kUsageText =
    "tolvane [console|status|logs|licences] [--endpoint PATH] [--container NAME] [--json] [--history] "
    "[--theme PATH]\n"
    "Transfer: export BUNDLE --recipient AGE_RECIPIENT; import BUNDLE --identity-file PATH [--check]; "
    "activate --ack-source-fenced; migration status; migration abort --ack-destination-inactive.\n"
    "Console: Tab screens, arrows scroll, Space pause, r refresh, q exit.\n"
    "Setup: paste the join token, review/edit the DNS IP, then Enter to confirm; Tab switches fields; Ctrl-E "
    "edits ZOR endpoints.\n";

namespace {

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard output is flushed first, so that text already printed stays ahead of the error when
// both streams go to the same place. The explicit length is needed because a string_view need not
// end in a zero byte.
int fail(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The transfer verbs belong to the agent: the console starts it from its own folder with the same
// arguments and streams, and ends with its exit code.
int hand_off(const std::vector<std::string>& args) {
  const auto self = platform::current_executable();
  if (!self) return fail("cannot determine the console's own executable path");
  platform::SpawnOptions options;
  // The agent is expected beside the console's own executable, so the two programs have to be
  // installed in the same folder.
  options.program = (self->parent_path() / "tolvane-agent").string();
  options.args = args;
  options.stdin_stream = platform::Stdio::inherit();
  options.stdout_stream = platform::Stdio::inherit();
  options.stderr_stream = platform::Stdio::inherit();
  // The child writes to the same standard output, so text still in this process's buffer has to
  // leave before the child starts or it could appear after the child's.
  std::fflush(stdout);
  auto child = platform::spawn(options);
  if (!child) return fail(child.error().display());
  auto status = child->wait();
  if (!status) return fail(status.error().display());
  return status->shell_code();
}

int run_status(const CommandLine& line) {
  auto app = new_console_app();
  app.screen = Screen::Overview;
  if (auto fetched = fetch_status(line.endpoint, app, line.container); !fetched) return fail(fetched.error());
  write_out(json::write_json_value(strip_unit_history(app.document, line.history)) + "\n");
  return 0;
}

int run_logs(const CommandLine& line) {
  auto app = new_console_app();
  app.screen = Screen::Logs;
  // The name is stored in the state as well as passed to the fetch, because render_scope_text
  // receives nothing but app.
  app.container = line.container;
  if (auto fetched = fetch_status(line.endpoint, app, line.container); !fetched) return fail(fetched.error());
  write_out(render_scope_text(app) + "\n");
  return 0;
}

std::expected<void, std::string> load_console_theme(const std::optional<std::string>& path) {
  const std::string used = path ? *path : theme::theme_path();
  auto loaded = theme::load_theme(used, !path.has_value());
  if (!loaded) return std::unexpected("Cannot load theme " + used + ": " + loaded.error().display());
  return dashboard::install_console_theme(*loaded);
}

}  // namespace

// The loop stops one short of the end, so an option in last place has no value and counts as
// absent; the caller's default then applies. The first occurrence wins.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return std::nullopt;
}

// Unlike option_value, this tells a missing value from a missing option: the outer error means
// --theme has no path, and an empty inner optional means it was not given.
std::expected<std::optional<std::string>, std::string> theme_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--theme") continue;
    // The end test comes first and guards the index. "--theme --json" is an error, while a path
    // with a single dash, such as "-dark", is accepted.
    if (i + 1 == args.size() || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--")))
      return std::unexpected(std::string("--theme requires a file path"));
    return args[i + 1];
  }
  return std::nullopt;
}

int run_console(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const auto& first = args.front();
    // The whole argument list is passed on, verb included, before the console looks at any option,
    // so "export --help" reaches the agent rather than printing the usage text here.
    if (first == "export" || first == "import" || first == "activate" || first == "migration")
      return hand_off(args);
    if (first == "version" || first == "--version") {
      write_out("tolvane " + std::string(build_info::version) + " (" + std::string(build_info::revision) +
                ")\n");
      return 0;
    }
    if (first == "licences" || first == "licenses") {
      write_out(licence_notice());
      write_out("\n");
      return 0;
    }
  }
  CommandLine line;
  line.endpoint = option_value(args, "--endpoint").value_or(local_api::default_control_endpoint());
  line.container = option_value(args, "--container").value_or("app");
  for (const auto& a : args) {
    if (a == "--history") line.history = true;
  }
  for (const auto& a : args)
    if (a == "--help") {
      write_out(kUsageText);
      return 0;
    }
  // Both one-shot commands run before the theme is read, so a broken theme file cannot stop them.
  if (!args.empty() && args.front() == "status") return run_status(line);
  if (!args.empty() && args.front() == "logs") return run_logs(line);

  auto theme_path = theme_argument(args);
  if (!theme_path) return fail(theme_path.error());
  // The theme is loaded before the dashboard takes over the terminal, so an error is printed on
  // the ordinary screen.
  if (auto loaded = load_console_theme(*theme_path); !loaded) return fail(loaded.error());
  DashboardOptions options;
  options.endpoint = line.endpoint;
  options.container = line.container;
  options.journal = pending_request_path();
  auto ended = run_dashboard(options);
  const int code = ended ? 0 : fail(ended.error());
  // Background tasks may still be inside a call that hangs: the process ends now, with the terminal
  // already restored, instead of waiting for them in the library's teardown.
  std::fflush(nullptr);
  // _Exit skips exit handlers and static destructors and need not flush the streams, which is why
  // they are all flushed just before.
  std::_Exit(code);
}

}  // namespace tolvane::console
