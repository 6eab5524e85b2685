/*
 * Turns a metrics view into JSON, reads such JSON back, and trims a view's histories until its
 * JSON fits a byte limit. Writing goes from view to series to sample and points; the readers walk
 * the same tree, passing down a path such as view.series[0].sample that ends up in the error text.
 * The first fault met ends the whole read and comes back as the error of a std::expected. Writers
 * put null for an empty optional and readers take that null as empty, so the two halves must
 * change together.
 */
#include <algorithm>
#include <optional>

#include <tolvane/metrics/view_json.hpp>

namespace tolvane::metrics {

using json::Array;
using json::Object;
using json::Value;

namespace {

// An empty optional becomes an explicit null, so the member name stays in the output.
template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

Value labels_to_json(const Labels& labels) {
  Object out;
  for (const auto& [name, value] : labels)
    out.emplace(name, value);
  return out;
}

// ---- Reading ----

using Fail = std::unexpected<std::string>;

// Joins place and fault, as in "view.stale: expected a boolean".
std::string at(std::string_view path, std::string_view what) {
  return std::string(path) + ": " + std::string(what);
}

// Sets error only when v is no object and leaves it alone otherwise, so callers must test the
// pointer and not the string.
const Object* object_at(const Value& v, std::string_view path, std::string& error) {
  const Object* o = v.as_object();
  if (o == nullptr) error = at(path, "expected an object");
  return o;
}

// The member `key`, or nullptr when absent or null.
const Value* member(const Object& o, std::string_view key) {
  // Folding null into absence undoes optional_value: a help of null reads back as an empty
  // optional.
  auto it = o.find(key);
  return it == o.end() || it->second.is_null() ? nullptr : &it->second;
}

// Unlike member(), this lets a null through as present. The typed reader that follows then refuses
// it, so a null name is reported as "expected a string" and not as a missing member.
std::expected<const Value*, std::string> required(const Object& o, std::string_view key,
                                                  std::string_view path) {
  auto it = o.find(key);
  if (it == o.end()) return Fail(at(path, "missing member `" + std::string(key) + "`"));
  return &it->second;
}

std::expected<std::string, std::string> read_string(const Value& v, std::string_view path) {
  if (const std::string* s = v.as_string()) return *s;
  return Fail(at(path, "expected a string"));
}

// Integers only: a number with a fraction or exponent is refused, 3.0 included.
std::expected<uint64_t, std::string> read_u64(const Value& v, std::string_view path) {
  if (v.type() == Value::Type::U64) return *v.as_u64();
  return Fail(at(path, "expected an unsigned integer"));
}

// A non-negative integer can be held as U64, so that type is accepted too as long as as_i64 yields
// a value. The type test comes first to keep out numbers held as floating point, even whole ones.
std::expected<int64_t, std::string> read_i64(const Value& v, std::string_view path) {
  if (v.type() == Value::Type::I64 || (v.type() == Value::Type::U64 && v.as_i64())) return *v.as_i64();
  return Fail(at(path, "expected a signed 64-bit integer"));
}

std::expected<double, std::string> read_f64(const Value& v, std::string_view path) {
  if (auto d = v.as_f64()) return *d;
  return Fail(at(path, "expected a number"));
}

std::expected<bool, std::string> read_bool(const Value& v, std::string_view path) {
  if (auto b = v.as_bool()) return *b;
  return Fail(at(path, "expected a boolean"));
}

// Evaluates expr once, then either returns its error from the enclosing function or moves its
// value into lhs. It therefore works only in functions whose return type can be built from Fail.
// The do/while wrapper makes it one statement, which the unbraced ifs in the readers below rely
// on. When lhs is an optional, the assignment also fills it.
#define TRY_ASSIGN(lhs, expr)                        \
  do {                                               \
    auto tmp_ = (expr);                              \
    if (!tmp_) return Fail(std::move(tmp_.error())); \
    lhs = std::move(*tmp_);                          \
  } while (0)

// A kind of "finite" needs a number, and the other three kinds must come without one, which keeps
// a contradictory pair such as "nan" with 5 out of the view. This is the form metric_value_to_json
// writes.
std::expected<MetricValue, std::string> read_value(const Value& v, const std::string& path) {
  std::string error;
  const Object* o = object_at(v, path, error);
  if (o == nullptr) return Fail(error);
  const Value* kind = nullptr;
  TRY_ASSIGN(kind, required(*o, "kind", path));
  std::string word;
  TRY_ASSIGN(word, read_string(*kind, path + ".kind"));
  // Fetched with member() because its absence is a fault for one kind and a requirement for the
  // others; a null counts as absent in both cases.
  const Value* number = member(*o, "value");
  if (word == "finite") {
    if (number == nullptr) return Fail(at(path, "missing member `value`"));
    double d = 0;
    TRY_ASSIGN(d, read_f64(*number, path + ".value"));
    return MetricValue::finite_value(d);
  }
  MetricValue out;
  if (word == "nan")
    out = MetricValue::not_a_number();
  else if (word == "positive_infinity")
    out = MetricValue::positive_infinity();
  else if (word == "negative_infinity")
    out = MetricValue::negative_infinity();
  else
    return Fail(at(path + ".kind", "unknown value kind \"" + word + "\""));
  // Tested after the word is known to be valid, so an unknown kind is reported ahead of a stray
  // number.
  if (number != nullptr) return Fail(at(path + ".value", "must be absent for kind \"" + word + "\""));
  return out;
}

// Members are checked in the order written here, so of several faults the caller sees the first in
// this order, whatever their order in the JSON. Members not asked for are ignored.
std::expected<Sample, std::string> read_sample(const Value& v, const std::string& path) {
  std::string error;
  const Object* o = object_at(v, path, error);
  if (o == nullptr) return Fail(error);
  Sample s;
  const Value* m = nullptr;
  TRY_ASSIGN(m, required(*o, "name", path));
  TRY_ASSIGN(s.name, read_string(*m, path + ".name"));
  TRY_ASSIGN(m, required(*o, "family", path));
  TRY_ASSIGN(s.family, read_string(*m, path + ".family"));
  if (const Value* h = member(*o, "help")) TRY_ASSIGN(s.help, read_string(*h, path + ".help"));
  TRY_ASSIGN(m, required(*o, "kind", path));
  std::string kind;
  TRY_ASSIGN(kind, read_string(*m, path + ".kind"));
  auto k = metric_kind_from_word(kind);
  if (!k) return Fail(at(path + ".kind", "unknown metric kind \"" + kind + "\""));
  s.kind = *k;
  TRY_ASSIGN(m, required(*o, "labels", path));
  const Object* labels = m->as_object();
  if (labels == nullptr) return Fail(at(path + ".labels", "expected an object"));
  // Labels are appended in the object's iteration order and not sorted here. The label name joins
  // the path, giving for example view.series[0].sample.labels.code.
  for (const auto& [name, value] : *labels) {
    std::string text;
    TRY_ASSIGN(text, read_string(value, path + ".labels." + name));
    s.labels.emplace_back(name, std::move(text));
  }
  TRY_ASSIGN(m, required(*o, "value", path));
  TRY_ASSIGN(s.value, read_value(*m, path + ".value"));
  // Signed, unlike the timestamp of a point: the exposition text may give a sample a negative
  // time.
  if (const Value* t = member(*o, "timestamp_ms"))
    TRY_ASSIGN(s.timestamp_ms, read_i64(*t, path + ".timestamp_ms"));
  return s;
}

// The slow reader, which can name the fault. A rule changed here needs the same change in
// read_wellformed_point, because read_series takes whatever that one returns without coming here.
std::expected<Point, std::string> read_point(const Value& v, const std::string& path) {
  std::string error;
  const Object* o = object_at(v, path, error);
  if (o == nullptr) return Fail(error);
  Point p;
  const Value* m = nullptr;
  TRY_ASSIGN(m, required(*o, "timestamp_ms", path));
  TRY_ASSIGN(p.timestamp_ms, read_u64(*m, path + ".timestamp_ms"));
  TRY_ASSIGN(m, required(*o, "value", path));
  TRY_ASSIGN(p.value, read_value(*m, path + ".value"));
  if (const Value* r = member(*o, "rate_per_second"))
    TRY_ASSIGN(p.rate_per_second, read_f64(*r, path + ".rate_per_second"));
  TRY_ASSIGN(m, required(*o, "reset", path));
  TRY_ASSIGN(p.reset, read_bool(*m, path + ".reset"));
  return p;
}

// The common case of a point, read without building member paths: a view holds up to 60,000 points and the
// console reads it on every frame of its Metrics page. Nothing when the point is anything but well formed;
// read_point then gives the error (the two accept exactly the same points).
std::optional<Point> read_wellformed_point(const Value& v) {
  const Object* o = v.as_object();
  if (o == nullptr) return std::nullopt;
  const auto timestamp = o->find("timestamp_ms");
  const auto value = o->find("value");
  const auto reset = o->find("reset");
  // The iterators are dereferenced from here on, so this test must stay first.
  if (timestamp == o->end() || value == o->end() || reset == o->end()) return std::nullopt;
  // The second test asks whether reset is a boolean at all, not whether it is true: as_bool gives
  // an optional, so a reset of false passes. The U64 test matches read_u64.
  if (timestamp->second.type() != Value::Type::U64 || !reset->second.as_bool()) return std::nullopt;
  const Object* vo = value->second.as_object();
  if (vo == nullptr) return std::nullopt;
  const auto kind = vo->find("kind");
  if (kind == vo->end() || kind->second.as_string() == nullptr) return std::nullopt;
  const std::string& word = *kind->second.as_string();
  const Value* number = member(*vo, "value");
  Point p;
  p.timestamp_ms = *timestamp->second.as_u64();
  p.reset = *reset->second.as_bool();
  if (word == "finite") {
    if (number == nullptr || !number->as_f64()) return std::nullopt;
    p.value = MetricValue::finite_value(*number->as_f64());
  } else if (number != nullptr) {
    // Reached by a known non-finite kind and by an unknown word alike when a number is present;
    // read_point sorts out which message applies.
    return std::nullopt;
  } else if (word == "nan") {
    p.value = MetricValue::not_a_number();
  } else if (word == "positive_infinity") {
    p.value = MetricValue::positive_infinity();
  } else if (word == "negative_infinity") {
    p.value = MetricValue::negative_infinity();
  } else {
    return std::nullopt;
  }
  // An absent or null rate leaves the optional empty, while a rate of another type hands the point
  // over to read_point.
  if (const Value* r = member(*o, "rate_per_second")) {
    if (!r->as_f64()) return std::nullopt;
    p.rate_per_second = *r->as_f64();
  }
  return p;
}

// Reads source, sample and history in that order. The same error string serves both object_at
// calls, as the first failure returns at once.
std::expected<Series, std::string> read_series(const Value& v, const std::string& path) {
  std::string error;
  const Object* o = object_at(v, path, error);
  if (o == nullptr) return Fail(error);
  Series s;
  const Value* m = nullptr;
  TRY_ASSIGN(m, required(*o, "source", path));
  const Object* source = object_at(*m, path + ".source", error);
  if (source == nullptr) return Fail(error);
  const Value* f = nullptr;
  TRY_ASSIGN(f, required(*source, "slot", path + ".source"));
  TRY_ASSIGN(s.source.slot, read_string(*f, path + ".source.slot"));
  TRY_ASSIGN(f, required(*source, "incarnation", path + ".source"));
  TRY_ASSIGN(s.source.incarnation, read_string(*f, path + ".source.incarnation"));
  TRY_ASSIGN(m, required(*o, "sample", path));
  TRY_ASSIGN(s.sample, read_sample(*m, path + ".sample"));
  TRY_ASSIGN(m, required(*o, "history", path));
  const Array* history = m->as_array();
  if (history == nullptr) return Fail(at(path + ".history", "expected an array"));
  s.history.reserve(history->size());
  for (size_t i = 0; i < history->size(); ++i) {
    // The indexed path below is built only when the quick reader gives up, which spares several
    // string allocations per point in a good view. After a refusal, read_point normally fails too
    // and its error leaves the function.
    if (auto quick = read_wellformed_point((*history)[i])) {
      s.history.push_back(*quick);
      continue;
    }
    Point p;
    TRY_ASSIGN(p, read_point((*history)[i], path + ".history[" + std::to_string(i) + "]"));
    s.history.push_back(p);
  }
  return s;
}

}  // namespace

// The number is left out for NaN and the infinities, since JSON has no notation for them; the kind
// word alone carries them, and read_value insists on that.
Value metric_value_to_json(const MetricValue& value) {
  Object o;
  o.emplace("kind", std::string(metric_value_kind_word(value.kind)));
  if (value.is_finite()) o.emplace("value", value.value);
  return o;
}

Value sample_to_json(const Sample& s) {
  Object o;
  o.emplace("family", s.family);
  o.emplace("help", optional_value(s.help));
  o.emplace("kind", std::string(metric_kind_word(s.kind)));
  o.emplace("labels", labels_to_json(s.labels));
  o.emplace("name", s.name);
  o.emplace("timestamp_ms", optional_value(s.timestamp_ms));
  o.emplace("value", metric_value_to_json(s.value));
  return o;
}

Value point_to_json(const Point& p) {
  Object o;
  o.emplace("rate_per_second", optional_value(p.rate_per_second));
  o.emplace("reset", p.reset);
  o.emplace("timestamp_ms", p.timestamp_ms);
  o.emplace("value", metric_value_to_json(p.value));
  return o;
}

// The history array and source object are moved into the result, so the points built above are not
// copied a second time.
Value series_to_json(const Series& s) {
  Array history;
  history.reserve(s.history.size());
  for (const Point& p : s.history)
    history.push_back(point_to_json(p));
  Object source;
  source.emplace("incarnation", s.source.incarnation);
  source.emplace("slot", s.source.slot);
  Object o;
  o.emplace("history", std::move(history));
  o.emplace("sample", sample_to_json(s.sample));
  o.emplace("source", std::move(source));
  return o;
}

Value metrics_view_to_json(const MetricsView& view) {
  Array series;
  series.reserve(view.series.size());
  for (const Series& s : view.series)
    series.push_back(series_to_json(s));
  Object o;
  o.emplace("last_error", optional_value(view.last_error));
  o.emplace("last_success_ms", optional_value(view.last_success_ms));
  o.emplace("series", std::move(series));
  o.emplace("stale", view.stale);
  return o;
}

// The root of the path is the fixed word "view", so a deep fault reads like
// "view.series[2].history[5].reset: expected a boolean". A failure returns only the error and
// drops the series read so far.
std::expected<MetricsView, std::string> read_metrics_view(const Value& v) {
  std::string error;
  const Object* o = object_at(v, "view", error);
  if (o == nullptr) return Fail(error);
  MetricsView view;
  const Value* m = nullptr;
  TRY_ASSIGN(m, required(*o, "series", "view"));
  const Array* series = m->as_array();
  if (series == nullptr) return Fail(at("view.series", "expected an array"));
  for (size_t i = 0; i < series->size(); ++i) {
    Series s;
    TRY_ASSIGN(s, read_series((*series)[i], "view.series[" + std::to_string(i) + "]"));
    view.series.push_back(std::move(s));
  }
  if (const Value* t = member(*o, "last_success_ms"))
    TRY_ASSIGN(view.last_success_ms, read_u64(*t, "view.last_success_ms"));
  if (const Value* e = member(*o, "last_error"))
    TRY_ASSIGN(view.last_error, read_string(*e, "view.last_error"));
  TRY_ASSIGN(m, required(*o, "stale", "view"));
  TRY_ASSIGN(view.stale, read_bool(*m, "view.stale"));
  return view;
}

// Cuts the histories to one common bound, the largest whose JSON fits max_bytes, and tells whether
// it fits. The bound does not go below 1 for a view with points, so on false the view has still
// been changed: each history is down to its newest point at most.
bool fit_view_to_bytes(MetricsView& view, std::size_t max_bytes) {
  // The written size for a bound k is the view with empty histories plus, for every series, its latest
  // min(k, n) points and the commas between them. Measure each point once and decide arithmetically.
  MetricsView bare = view;
  for (Series& s : bare.series)
    s.history.clear();
  // Empty histories are written with their brackets, so base already counts these and the points
  // only add their own bytes and commas.
  const std::size_t base = json::write_compact(metrics_view_to_json(bare)).size();
  std::size_t longest = 0;
  // newest_first[s][i]: bytes of the i+1 newest points of series s, commas included.
  std::vector<std::vector<std::size_t>> newest_first(view.series.size());
  for (std::size_t i = 0; i < view.series.size(); ++i) {
    const auto& history = view.series[i].history;
    longest = std::max(longest, history.size());
    std::size_t sum = 0;
    for (auto p = history.rbegin(); p != history.rend(); ++p) {
      // A zero sum marks the newest point, which has no comma to pay for; a written point has at
      // least its braces, so the sum is zero only then. Points of 80 and 82 bytes give 80, then 80
      // + 82 + 1 = 163.
      sum += json::write_compact(point_to_json(*p)).size() + (sum == 0 ? 0 : 1);
      newest_first[i].push_back(sum);
    }
  }
  // Needs keep of at least 1 when a history has points, because it indexes at keep - 1. A history
  // shorter than keep counts in full. With base 500 and sizes {80, 163} and {90}, keep 2 gives 753
  // and keep 1 gives 670.
  auto written = [&](std::size_t keep) {
    std::size_t total = base;
    for (const auto& sizes : newest_first)
      if (!sizes.empty()) total += sizes[std::min(keep, sizes.size()) - 1];
    return total;
  };
  std::size_t keep = longest;
  // The size shrinks or stays equal as keep falls, so the first bound that fits is the largest. In
  // the example above a limit of 700 stops at 1.
  while (keep > 1 && written(keep) > max_bytes)
    --keep;
  // The oldest points stand at the front, so erasing there keeps the newest.
  for (Series& s : view.series)
    if (s.history.size() > keep)
      s.history.erase(s.history.begin(), s.history.end() - static_cast<ptrdiff_t>(keep));
  // keep is 0 only when no series has points, and the size is then just base.
  return written(std::max<std::size_t>(keep, 1)) <= max_bytes;
}

}  // namespace tolvane::metrics
