#pragma once
// The growth of a text that holds a secret, shared by the secret file reads.

#include <string>
#include <string_view>

namespace tolvane::platform {

// Appends to a text that holds a secret: a buffer it outgrows is wiped before it is given back.
void append_secret(std::string& text, std::string_view bytes);

}  // namespace tolvane::platform
