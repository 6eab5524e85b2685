# Writes OUTPUT, a source that defines recovery_script_text() as the exact bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Lines of 16 bytes keep the generated file readable for a compiler's diagnostics.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from windows-proxy-upgrade.ps1; do not edit.
#include <string_view>

#include <tolvane/agent/proxy_upgrade/recovery.hpp>

namespace tolvane::agent {

namespace {
constexpr char kScript[] = {
${bytes}'\\0'};
}  // namespace

std::string_view recovery_script_text() {
  return std::string_view(kScript, ${length});
}

}  // namespace tolvane::agent
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
