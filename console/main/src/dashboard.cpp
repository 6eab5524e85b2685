/*
 * Drives the full-screen console from one thread, which alone touches the app state, while slow
 * calls run on detached threads and hand their results back through Task slots. A key may yield an
 * action, which prepare_submission turns into a refresh, a refusal or a request. Except for Enrol,
 * a request is written to the journal before it is sent and removed only once its result is ok, so
 * an unsettled one can be retried under the same id, even after a restart.
 */
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <tolvane/console/client/fetch.hpp>
#include <tolvane/console/client/submit.hpp>
#include <tolvane/console/licences/inventory.hpp>
#include <tolvane/console/main/dashboard.hpp>
#include <tolvane/dashboard/frame.hpp>
#include <tolvane/platform/text.hpp>
#include <tolvane/tui/session.hpp>

namespace tolvane::console {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = ConsoleAction::Kind;

// A background task's result, handed back through a shared slot the loop looks at without waiting. The
// thread is detached: quitting must never wait for a call that hangs.
template <class T>
class Task {
 public:
  template <class F>
  static Task start(F fn) {
    Task t;
    t.slot_ = std::make_shared<Slot>();
    // The thread holds its own share of the slot and its own function object, so it can still
    // store a result after the handle is gone. Functions given to start must therefore capture by
    // value.
    std::thread([slot = t.slot_, fn = std::move(fn)]() mutable {
      std::expected<T, std::string> out;
      // An exception leaving a thread's function would end the whole process, so both handlers
      // turn it into the unexpected side.
      try {
        out = fn();
      } catch (const std::exception& e) {
        out = std::unexpected(std::string(e.what()));
      } catch (...) {
        out = std::unexpected(std::string("the task ended abnormally"));
      }
      std::lock_guard lock(slot->mutex);
      slot->result = std::move(out);
    }).detach();
    return t;
  }
  // Stays true after the thread has finished until poll has taken the result, so the loop does not
  // start a new task over a result it has not seen.
  [[nodiscard]] bool running() const { return slot_ != nullptr; }
  // The result once the task has finished (the handle is then cleared); an unexpected value is a task
  // failure.
  std::optional<std::expected<T, std::string>> poll() {
    if (!slot_) return std::nullopt;
    std::lock_guard lock(slot_->mutex);
    if (!slot_->result) return std::nullopt;
    auto r = std::move(*slot_->result);
    slot_->result.reset();
    auto keep = std::move(slot_);  // released after the lock
    return r;
  }
  ~Task() = default;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<std::expected<T, std::string>> result;
  };
  std::shared_ptr<Slot> slot_;
};

// A task's own result: a document or the fetch's error text.
using RefreshResult = std::expected<json::Value, std::string>;

// Runs on the task's thread, so it fills a scratch app instead of the live one. Only the document
// goes back, and the loop hands it to apply_snapshot.
RefreshResult refresh_task(const std::string& endpoint, const std::string& container, Screen screen,
                           const local_api::client::ChannelOptions& channel) {
  auto scratch = new_console_app();
  scratch.screen = screen;
  if (auto fetched = fetch_status(endpoint, scratch, container, channel); !fetched)
    return std::unexpected(fetched.error());
  return std::move(scratch.document);
}

std::size_t licence_count(std::string_view filter) {
  return list_licence_components(filter).size();
}

std::int64_t unix_nanos_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// While the dashboard owns the terminal, what a library writes to standard error must not land in the
// frame: it goes to /dev/null and comes back before the error that ends the console is written.
class QuietStderr {
 public:
  QuietStderr() {
    if (!::isatty(2)) return;
    saved_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If a step fails, the descriptors obtained so far are closed and saved_ goes back to -1, so
    // the destructor does nothing and standard error stays as it was.
    if (saved_ < 0 || null < 0 || ::dup2(null, 2) < 0) {
      if (null >= 0) ::close(null);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      return;
    }
    ::close(null);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Keeps the options and the session by reference, so both must outlive it. The tasks capture
// copies of what they need, as they may outlive the dashboard.
class Dashboard {
 public:
  Dashboard(const DashboardOptions& options, tui::Session& session)
      : options_(options), session_(session), app_(new_console_app()) {}

  std::expected<void, std::string> run() {
    app_.container = options_.container;
    start_update();
    last_refresh_ = backdated_now();
    auto pending = read_pending_request(options_.journal, options_.endpoint);
    if (!pending) return std::unexpected(pending.error().display());
    pending_ = std::move(*pending);
    if (pending_) app_.status = "Pending request recovered. Review Activity; r retries the same request.";
    for (;;) {
      auto turn = one_turn();
      if (!turn) return std::unexpected(turn.error());
      if (*turn) return {};
    }
  }

 private:
  // Three seconds back is past the 2 s wait, so a refresh starts on the next turn that finds none
  // running and no pause.
  static Clock::time_point backdated_now() { return Clock::now() - std::chrono::seconds(3); }
  static bool whole_seconds_since(Clock::time_point t, long n) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count() >= n;
  }

  void start_update() {
    update_ =
        Task<updates::UpdateOutcome>::start([opts = options_.update] { return check_for_update(opts); });
    last_update_ = Clock::now();
  }

  // True when the operator quit.
  std::expected<bool, std::string> one_turn() {
    // A task failure here only shows the update as unavailable; for the other two tasks it ends
    // the console.
    if (auto r = update_.poll())
      app_.update = *r ? std::move(**r)
                       : updates::UpdateOutcome(std::unexpected(std::string(updates::kUpdateUnavailable)));
    if (!update_.running() && whole_seconds_since(last_update_, 3600)) start_update();
    if (!refresh_.running() && !app_.paused && whole_seconds_since(last_refresh_, 2)) {
      refresh_ = Task<RefreshResult>::start(
          [endpoint = options_.endpoint, container = app_.container, screen = app_.screen,
           channel = options_.channel] { return refresh_task(endpoint, container, screen, channel); });
      // Counted from the start of the fetch, so one that takes longer than 2 s is followed by the
      // next on the turn after its result is taken.
      last_refresh_ = Clock::now();
    }
    if (auto r = refresh_.poll()) {
      // There are two layers of error: the outer one means the task threw and ends the console,
      // the inner one is a fetch error that is shown while the console runs on.
      if (!*r) return std::unexpected(r->error());
      if (**r)
        apply_snapshot(app_, std::move(***r));
      else
        show_fetch_error(app_, (*r)->error());
    }
    if (auto r = submission_.poll()) {
      if (!*r) return std::unexpected(r->error());
      if (auto applied = apply_result(std::move(**r)); !applied) return std::unexpected(applied.error());
    }
    if (pending_ && !submission_.running()) app_.status = pending_banner(pending_->request_id);

    auto drawn = session_.terminal().draw([&](tui::Frame& frame) { dashboard::draw_dashboard(frame, app_); });
    if (!drawn) return std::unexpected(drawn.error().display());

    // Without input this wait paces the loop, so a finished task is noticed after about 100 ms
    // plus the drawing time.
    auto event = session_.events().poll(std::chrono::milliseconds(100));
    if (!event) return std::unexpected(event.error().display());
    if (!*event) return false;
    if (const auto* key = std::get_if<tui::KeyEvent>(&**event)) {
      auto action = handle_key(app_, *key, licence_count);
      if (action) return handle_action(std::move(*action));
    } else if (const auto* paste = std::get_if<tui::PasteEvent>(&**event)) {
      handle_paste(app_, paste->text);
    }
    return false;
  }

  // An Enrol action that is not sent goes back to the form with the reason, so editing can resume.
  void refuse(ConsoleAction action, std::string_view status) {
    app_.status = std::string(status);
    if (action.kind == Kind::Enrol) hand_back_enrol(app_, std::move(action), std::string(status));
  }

  std::expected<bool, std::string> handle_action(ConsoleAction action) {
    // Checked before the running submission, so a request that hangs cannot keep the operator from
    // quitting.
    if (action.kind == Kind::Quit) return true;
    if (submission_.running()) {
      refuse(std::move(action), kInProgressStatus);
      return false;
    }
    auto plan = prepare_submission(action, pending_);
    if (!plan) return std::unexpected(plan.error());
    if (std::holds_alternative<RefreshNow>(*plan)) {
      last_refresh_ = backdated_now();
      return false;
    }
    if (std::holds_alternative<Refused>(*plan)) {
      refuse(std::move(action), kResolveFirstStatus);
      return false;
    }
    auto& submit = std::get<Submit>(*plan);
    const bool setup = submit.action.kind == Kind::Enrol;
    if (!setup) {
      // The journal is written before the send, so if the process ends during the call the next
      // start finds the id and the action. A failed write ends the console with nothing sent. On a
      // retry the entry already exists and is not written again.
      if (!pending_) {
        if (auto w =
                write_pending_request(options_.journal, submit.action, submit.request_id, options_.endpoint);
            !w)
          return std::unexpected(w.error().display());
        pending_ = PendingRequest{submit.action, submit.request_id};
      } else if (!action_equals(pending_->action, submit.action)) {
        app_.status = std::string(kResolveFirstStatus);
        return false;
      }
    }
    submission_ = Task<SubmissionResult>::start([endpoint = options_.endpoint, submit = std::move(submit),
                                                 setup, channel = options_.channel]() mutable {
      auto result = submit_request(endpoint, submit.request_id, submit.action, setup, channel);
      // The token leaves memory with the call.
      platform::wipe_string(submit.action.join_token);
      return result;
    });
    // The plan took its own copy of the action, so wiping the token here does not disturb the one
    // the task is sending.
    platform::wipe_string(action.join_token);
    return false;
  }

  std::expected<void, std::string> apply_result(SubmissionResult result) {
    // Enrol requests are not put into pending_ or the journal, so there is nothing to clear for
    // them.
    if (result.setup) {
      apply_submission_result(app_, result.ok, result.text);
      return {};
    }
    // Must be read before pending_ is reset below.
    const bool network_change = pending_ && pending_->action.kind == Kind::NetworkConfig;
    apply_network_save_result(app_, network_change, result.ok, result.text);
    // A failed call does not prove that the request was not carried out. Both pending_ and the
    // journal keep it, so a retry repeats the same id.
    if (!result.ok) {
      app_.status = "Request outcome uncertain: " + result.text +
                    ". Press r to retry the SAME request; check Activity first.";
      return {};
    }
    // The saved settings (or the refusal's cause) show at once, not after the next 2 s.
    if (network_change) last_refresh_ = backdated_now();
    app_.status = result.text;
    pending_.reset();
    if (auto removed = remove_pending_request(options_.journal); !removed)
      return std::unexpected(removed.error().display());
    return {};
  }

  const DashboardOptions& options_;
  tui::Session& session_;
  ConsoleApp app_;
  std::optional<PendingRequest> pending_;
  Task<RefreshResult> refresh_;
  Task<updates::UpdateOutcome> update_;
  Task<SubmissionResult> submission_;
  Clock::time_point last_refresh_;
  Clock::time_point last_update_;
};

}  // namespace

// Process 42 at 1000 ns gives console-42-1000; a reading of 0 is still accepted.
std::expected<std::string, std::string> request_id_at(std::int64_t pid, std::int64_t unix_nanos) {
  if (unix_nanos < 0) return std::unexpected(std::string("system clock is before the Unix epoch"));
  return "console-" + std::to_string(pid) + "-" + std::to_string(unix_nanos);
}

// With nothing pending, Refresh means a plain refresh and another action gets a new id. With a
// request pending, Refresh means retry and returns the stored id and action unchanged, while other
// actions are refused. Quit does not get this far, as handle_action deals with it first.
std::expected<SubmissionPlan, std::string> prepare_submission(const ConsoleAction& action,
                                                              const std::optional<PendingRequest>& pending,
                                                              std::int64_t unix_nanos) {
  if (!pending) {
    if (action.kind == Kind::Refresh) return RefreshNow{};
    auto id = request_id_at(::getpid(), unix_nanos);
    if (!id) return std::unexpected(id.error());
    return Submit{std::move(*id), action};
  }
  if (action.kind == Kind::Refresh) return Submit{pending->request_id, pending->action};
  return Refused{};
}

std::expected<SubmissionPlan, std::string> prepare_submission(const ConsoleAction& action,
                                                              const std::optional<PendingRequest>& pending) {
  return prepare_submission(action, pending, unix_nanos_now());
}

std::string pending_banner(std::string_view request_id) {
  return "Pending request " + std::string(request_id) + ": review Activity; r retries the same request.";
}

std::expected<void, std::string> run_dashboard(const DashboardOptions& options) {
  auto session = tui::Session::start();
  if (!session) return std::unexpected(session.error().display());
  std::expected<void, std::string> result;
  {
    // Declared before the dashboard and so destroyed after it. Standard error is back when the
    // block ends, and the session is closed next, so the caller can print the returned error on a
    // restored terminal.
    QuietStderr quiet;
    Dashboard dashboard(options, **session);
    result = dashboard.run();
  }
  session->reset();
  return result;
}

}  // namespace tolvane::console
