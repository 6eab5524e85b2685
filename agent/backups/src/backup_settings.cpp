/*
 * Turns the text settings of the Postgres service into a checked BackupSettings and parses its
 * cron schedule. parse_backup_settings first refuses unknown keys, then checks the schedule, the
 * retention and the group of S3 values, and builds the S3 target only after all of these have
 * passed. parse_cron splits five fields, expands each into a sorted list of values through
 * parse_cron_field and brings the weekdays into one numbering. Errors leave through refuse with a
 * fixed message, and an empty value counts as absent.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <tolvane/agent/backups/backup_settings.hpp>
#include <tolvane/agent/lib/code_points.hpp>

namespace tolvane::agent {
namespace {

using appliance::ApplianceError;

namespace refusal {
// None of these texts repeats the refused value, so a bad credential does not end up in an error
// message.
constexpr std::string_view kUnsupportedKey = "unsupported PostgreSQL config key";
constexpr std::string_view kFiveFields = "backup schedule requires five cron fields";
constexpr std::string_view kInvalidField = "invalid backup cron field";
constexpr std::string_view kDescendingRange = "descending backup cron range";
constexpr std::string_view kCombinedDays = "combined cron day constraints are unsupported";
constexpr std::string_view kDestinationForm = "backup destination must be s3://bucket/prefix";
constexpr std::string_view kInvalidDestination = "invalid S3 backup destination";
constexpr std::string_view kInvalidEndpoint = "invalid backup endpoint";
constexpr std::string_view kInvalidRegion = "invalid backup region";
constexpr std::string_view kBothCredentials = "both backup credentials are required";
constexpr std::string_view kInvalidCredential = "invalid backup credential";
constexpr std::string_view kNeedsDestination = "S3 settings require a backup destination";
}  // namespace refusal

constexpr std::string_view kS3Scheme = "s3://";

std::unexpected<ApplianceError> refuse(std::string_view message) {
  return std::unexpected(ApplianceError::invalid(std::string(message)));
}

bool is_white_space(UChar32 c) {
  // U8_NEXT reports malformed UTF-8 as a negative number, which is not a character that ICU could
  // classify.
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The C0 and C1 control characters and DEL.
bool is_control(UChar32 c) {
  return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
}

bool has_white_space(std::string_view text) {
  return any_code_point(text, is_white_space);
}
bool has_control(std::string_view text) {
  return any_code_point(text, is_control);
}

// The words of the text between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // -1 means that no word is open. U8_NEXT moves i past the character, so its first byte is kept
  // in start, where a word begins or the word before it ends.
  std::int32_t word_start = -1;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (is_white_space(c)) {
      if (word_start >= 0) words.push_back(text.substr(word_start, start - word_start));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = start;
    }
  }
  if (word_start >= 0) words.push_back(text.substr(word_start));
  return words;
}

// An optional "+", then one or more ASCII digits read as an unsigned 16-bit number, within [min, max].
std::expected<std::uint16_t, ApplianceError> parse_number(std::string_view text, std::uint32_t min,
                                                          std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return refuse(refusal::kInvalidField);
  std::uint16_t value = 0;
  // Digits alone are not enough: "70000" passes the test above but does not fit 16 bits, so
  // from_chars reports an error and it is refused instead of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return refuse(refusal::kInvalidField);
  return value;
}

// The value of a key, or none when it is absent or empty.
std::optional<std::string_view> setting(const TextMap& config, std::string_view key) {
  // The returned view points into the map, so config must outlive it. parse_backup_settings copies
  // what it keeps into strings for this reason.
  const auto found = config.find(std::string(key));
  if (found == config.end() || found->second.empty()) return std::nullopt;
  return std::string_view(found->second);
}

std::expected<void, ApplianceError> check_destination(std::string_view destination) {
  if (!destination.starts_with(kS3Scheme)) return refuse(refusal::kDestinationForm);
  const std::string_view rest = destination.substr(kS3Scheme.size());
  const std::string_view bucket = rest.substr(0, rest.find('/'));
  const bool bucket_ok = !bucket.empty() && std::ranges::all_of(bucket, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (!bucket_ok || has_control(rest) || rest.find_first_of("?#") != std::string_view::npos)
    return refuse(refusal::kInvalidDestination);
  return {};
}

// The scheme must be lower-case http or https, and something other than a slash must follow it.
// Refusing "@" keeps user names and passwords out of the URL.
std::expected<void, ApplianceError> check_endpoint(std::string_view endpoint) {
  std::string_view authority;
  if (endpoint.starts_with("https://"))
    authority = endpoint.substr(8);
  else if (endpoint.starts_with("http://"))
    authority = endpoint.substr(7);
  else
    return refuse(refusal::kInvalidEndpoint);
  // The endpoint reaches the aws program as one argument; a control character (a NUL would cut it short)
  // has no place in a URL.
  if (authority.empty() || authority.starts_with('/') || endpoint.find('@') != std::string_view::npos ||
      has_white_space(endpoint) || has_control(endpoint))
    return refuse(refusal::kInvalidEndpoint);
  return {};
}

bool valid_region(std::string_view region) {
  // An empty text would pass, but the caller does not hand one in: an empty setting counts as
  // absent and the default region takes its place.
  return std::ranges::all_of(region, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::string_view default_backup_region() {
  return "us-east-1";
}

bool is_backup_config_key(std::string_view key) {
  return key == kBackupScheduleKey || key == kBackupRetentionKey || key == kBackupDestinationKey ||
         key == kBackupEndpointKey || key == kBackupRegionKey || key == kBackupAccessKeyKey ||
         key == kBackupSecretKeyKey;
}

std::expected<std::vector<std::uint8_t>, ApplianceError> parse_cron_field(std::string_view text,
                                                                          std::uint8_t min,
                                                                          std::uint8_t max) {
  // Values are at most 59, so a bit per value is enough to collect them sorted and without duplicates.
  std::array<bool, 256> seen{};
  std::size_t item_start = 0;
  while (true) {
    const std::size_t comma = text.find(',', item_start);
    const std::string_view item =
        text.substr(item_start, comma == text.npos ? text.npos : comma - item_start);

    const std::size_t slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    std::uint32_t step = 1;
    if (slash != std::string_view::npos) {
      // A step of 0 is refused here; with it the loop that marks the values would not end.
      auto parsed = parse_number(item.substr(slash + 1), 1, 65535);
      if (!parsed) return std::unexpected(parsed.error());
      step = *parsed;
    }

    std::uint32_t start = min;
    std::uint32_t end = max;
    if (range != "*") {
      const std::size_t dash = range.find('-');
      auto first = parse_number(range.substr(0, dash), min, max);
      if (!first) return std::unexpected(first.error());
      start = *first;
      if (dash != std::string_view::npos) {
        auto last = parse_number(range.substr(dash + 1), min, max);
        if (!last) return std::unexpected(last.error());
        end = *last;
      } else if (slash == std::string_view::npos) {
        // A lone number stands for itself only when it has no step. With one, end stays at the
        // maximum: "5/20" for minutes gives 5, 25 and 45.
        end = start;
      }
    }
    if (end < start) return refuse(refusal::kDescendingRange);
    // A step larger than the range marks just the start. Value and step are 32 bits wide and the
    // step is at most 65535, so the sum cannot wrap round below end.
    for (std::uint32_t value = start; value <= end; value += step)
      seen[value] = true;

    if (comma == std::string_view::npos) break;
    item_start = comma + 1;
  }

  std::vector<std::uint8_t> values;
  // Walking the marks upward yields the ascending order that the lookup in schedule_matches_minute
  // needs.
  for (std::uint32_t value = min; value <= max; ++value)
    if (seen[value]) values.push_back(static_cast<std::uint8_t>(value));
  return values;
}

std::expected<CronSchedule, ApplianceError> parse_cron(std::string_view text) {
  const std::vector<std::string_view> fields = split_white_space(text);
  if (fields.size() != 5) return refuse(refusal::kFiveFields);

  CronSchedule schedule;
  struct Field {
    std::vector<std::uint8_t>* values;
    std::uint8_t min;
    std::uint8_t max;
  };
  // The order is that of the fields in the text. The ranges here are the only bounds the numbers
  // are checked against, and weekdays run to 7 so that both names for Sunday are accepted.
  const Field order[] = {{&schedule.minutes, 0, 59},
                         {&schedule.hours, 0, 23},
                         {&schedule.days, 1, 31},
                         {&schedule.months, 1, 12},
                         {&schedule.weekdays, 0, 7}};
  for (std::size_t i = 0; i < 5; ++i) {
    auto values = parse_cron_field(fields[i], order[i].min, order[i].max);
    if (!values) return std::unexpected(values.error());
    *order[i].values = std::move(*values);
  }

  // 7 is a second name for Sunday.
  for (std::uint8_t& day : schedule.weekdays)
    day %= 7;
  // The change from 7 to 0 breaks the order: "5-7" is now 5, 6, 0 and must become 0, 5, 6. Sorting
  // also puts equal values side by side, as unique needs. "*" started as eight values and is left
  // with seven, the count that the next check takes for unrestricted.
  std::ranges::sort(schedule.weekdays);
  const auto duplicates = std::ranges::unique(schedule.weekdays);
  schedule.weekdays.erase(duplicates.begin(), duplicates.end());

  // Common cron programs run when either day field matches if both are limited, while
  // schedule_matches_minute requires both to match. Allowing only one limited field makes the two
  // readings agree. Counting values means that "1-31" is as unrestricted as "*".
  if (schedule.days.size() != 31 && schedule.weekdays.size() != 7) return refuse(refusal::kCombinedDays);
  return schedule;
}

std::expected<BackupSettings, ApplianceError> parse_backup_settings(const TextMap& config) {
  // Unknown keys are refused and not ignored, so a misspelled key cannot silently leave a setting
  // at its default.
  for (const auto& [key, value] : config)
    if (!is_backup_config_key(key)) return refuse(refusal::kUnsupportedKey);

  // The schedule is only checked here and its result dropped, since BackupSettings does not carry
  // it; backup_schedule_from_config parses it again for the scheduler.
  if (const auto schedule = setting(config, kBackupScheduleKey)) {
    if (auto parsed = parse_cron(*schedule); !parsed) return std::unexpected(parsed.error());
  }

  BackupSettings settings;
  if (const auto retention = setting(config, kBackupRetentionKey)) {
    // Zero is refused, so pruning never works with a retention that would remove every backup.
    // Without the key, the default in BackupSettings stays.
    auto parsed = parse_number(*retention, 1, kMaxBackupRetention);
    if (!parsed) return std::unexpected(parsed.error());
    settings.retention = *parsed;
  }

  const auto destination = setting(config, kBackupDestinationKey);
  const auto endpoint = setting(config, kBackupEndpointKey);
  const auto region = setting(config, kBackupRegionKey);
  const auto access_key = setting(config, kBackupAccessKeyKey);
  const auto secret_key = setting(config, kBackupSecretKeyKey);

  if (!destination) {
    // An S3 value without a destination would have no effect, so it is refused; otherwise backups
    // would stay local while the config seems to ask for an upload.
    if (endpoint || region || access_key || secret_key) return refuse(refusal::kNeedsDestination);
    return settings;
  }

  if (auto checked = check_destination(*destination); !checked) return std::unexpected(checked.error());
  if (endpoint) {
    if (auto checked = check_endpoint(*endpoint); !checked) return std::unexpected(checked.error());
  }
  const std::string_view chosen_region = region.value_or(default_backup_region());
  if (!valid_region(chosen_region)) return refuse(refusal::kInvalidRegion);
  // Both present or both absent is accepted. With neither, the target is built without
  // credentials.
  if (access_key.has_value() != secret_key.has_value()) return refuse(refusal::kBothCredentials);
  for (const auto& credential : {access_key, secret_key})
    if (credential && (has_white_space(*credential) || has_control(*credential)))
      return refuse(refusal::kInvalidCredential);

  std::string_view stored = *destination;
  while (stored.ends_with('/'))
    stored.remove_suffix(1);

  S3Target target;
  target.destination = std::string(stored);
  target.region = std::string(chosen_region);
  if (endpoint) target.endpoint = std::string(*endpoint);
  if (access_key) target.access_key = std::string(*access_key);
  if (secret_key) target.secret_key = std::string(*secret_key);
  settings.s3 = std::move(target);
  return settings;
}

// Runs the full parse and drops the result, so a config accepted here passes the same rules when a
// backup reads it.
std::expected<void, ApplianceError> check_backup_settings(const TextMap& config) {
  if (auto settings = parse_backup_settings(config); !settings)
    return std::unexpected(std::move(settings.error()));
  return {};
}

}  // namespace tolvane::agent
