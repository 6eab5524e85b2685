/*
 * Reads and writes controller messages as JSON text, with the tagged command as the part done by
 * hand. Reading gathers the members of the command as free values, turns the tag into an index,
 * and uses that index to pick the variant alternative that consumes them. Writing goes the other
 * way, from the index of the variant to its word, followed by the members of the alternative. The
 * public functions at the end wrap this for whole documents.
 */
#include <utility>

#include "message_kinds.hpp"

namespace tolvane::proxy_control {

namespace {

template <class T>
json::Result<void> read_alternative(json::Input& in, json::Object&& held, Command& out) {
  // Kinds without fields ignore whatever was held, so an extra key beside `hello` is dropped,
  // while the same key beside `commit_snapshot` is an error.
  if constexpr (std::is_same_v<T, Hello> || std::is_same_v<T, GetStatus> ||
                std::is_same_v<T, GetDrainStatus>) {
    out.value = T{};
    return {};
  } else {
    const json::Value rest(std::move(held));
    json::ValueInput input(rest);
    T alternative;
    // The held values are read through a second input, so its errors are passed to `in.locate` to
    // tie them to the document being read; the tests expect a position on every request error.
    if (auto r = json::kind_of<T>().read(input, alternative); !r)
      return std::unexpected(in.locate(r.error()));
    out.value = std::move(alternative);
    return {};
  }
}

template <std::size_t... I>
json::Result<void> read_by_index(std::size_t index, json::Input& in, json::Object&& held, Command& out,
                                 std::index_sequence<I...>) {
  // The fold stops at the first match: for index 5 the tests of 0 to 4 are false, 5 reads the
  // command, and later alternatives are not evaluated. `held` is therefore moved once at most. An
  // index beyond the variant would leave the default success result and an untouched `out`, so the
  // word table must not be longer than the variant.
  json::Result<void> result;
  (void)((index == I ? (result = read_alternative<std::variant_alternative_t<I, decltype(Command::value)>>(
                            in, std::move(held), out),
                        true)
                     : false) ||
         ...);
  return result;
}

template <class T>
json::Result<T> read_document(std::string_view payload) {
  // Only the JSON white space may follow the document.
  return json::from_json<T>(payload);
}

}  // namespace

json::Result<void> CommandKind::read(json::Input& in, Command& out) const {
  auto token = in.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != json::Token::Object) return std::unexpected(in.invalid_type(expecting()));
  if (auto r = in.begin_object(); !r) return std::unexpected(std::move(r.error()));
  std::optional<std::size_t> tag;
  json::Object held;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string name(**key);
    // The tag never enters `held`, so its repeat is caught through `tag` and that of other members
    // through `held`. It has to happen here, because the record later sees an object whose keys
    // are already unique.
    if ((name == "type" && tag) || held.contains(name))
      return std::unexpected(in.error("duplicate field `" + name + "`"));
    if (name != "type") {
      auto value = in.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      held.emplace(std::move(name), std::move(*value));
      continue;
    }
    auto word_token = in.peek();
    if (!word_token) return std::unexpected(std::move(word_token.error()));
    if (*word_token != json::Token::String) return std::unexpected(in.invalid_type("variant identifier"));
    auto word = in.read_string();
    if (!word) return std::unexpected(std::move(word.error()));
    std::size_t i = 0;
    // The comparison is exact, so `Hello` is an unknown variant.
    while (i < kCommandTypes.size() && kCommandTypes[i] != *word)
      ++i;
    if (i == kCommandTypes.size()) {
      return std::unexpected(
          in.error("unknown variant `" + std::string(*word) + "`, expected " +
                   json::one_of(std::vector<std::string_view>(kCommandTypes.begin(), kCommandTypes.end()))));
    }
    // The loop goes on after the tag, since members may follow it as well as precede it.
    tag = i;
  }
  if (!tag) return std::unexpected(in.error("missing field `type`"));
  return read_by_index(*tag, in, std::move(held), out,
                       std::make_index_sequence<std::variant_size_v<decltype(Command::value)>>{});
}

json::Result<void> CommandKind::write(json::Output& out, const Command& command) const {
  out.begin_object();
  out.key("type");
  out.string(command_type(command));
  auto r = std::visit(
      [&](const auto& alternative) -> json::Result<void> {
        using A = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, Hello> || std::is_same_v<A, GetStatus> ||
                      std::is_same_v<A, GetDrainStatus>) {
          return {};
        } else {
          // `write_members` adds to the object already opened here, which puts `type` first and
          // the fields beside it rather than in a nested object.
          return json::kind_of<A>().write_members(out, alternative);
        }
      },
      command.value);
  if (!r) return r;
  out.end_object();
  return {};
}

std::string_view command_type(const Command& command) {
  return kCommandTypes[command.value.index()];
}

// The records hold no paths, so their writers cannot fail.
std::string write_request_json(const Request& request) {
  return json::to_json(request).value_or(std::string());
}

// Judges form only: the version numbers are read but not compared with a supported one.
json::Result<Request> read_request_json(std::string_view payload) {
  return read_document<Request>(payload);
}

std::string write_response_json(const Response& response) {
  return json::to_json(response).value_or(std::string());
}

json::Result<Response> read_response_json(std::string_view payload) {
  return read_document<Response>(payload);
}

// Goes through a free value, whose keys are in byte order, so `previous_epoch` comes before `type`
// here although the text writer puts `type` first.
json::Value command_to_value(const Command& command) {
  return json::to_value(command).value_or(json::Value());
}

std::string proxy_control_pipe_name() {
  return R"(\\.\pipe\tolvane-proxy)";
}

}  // namespace tolvane::proxy_control
