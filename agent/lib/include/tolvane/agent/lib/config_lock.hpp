#pragma once
// The one lock of the agent process around every read-check-write of its configuration file.
//
// Edits of the file check the revision they were given against the bytes they read and then rewrite the
// whole file. Two such edits running side by side (each local API request runs on its own blocking thread)
// could both pass the check, and the later write would silently replace the earlier one. Every writer of
// the configuration holds this lock from its read to the end of its write, so the second edit reads what the
// first one wrote and is refused as stale.

#include <mutex>

namespace tolvane::agent {

[[nodiscard]] std::unique_lock<std::mutex> lock_config_file();

}  // namespace tolvane::agent
