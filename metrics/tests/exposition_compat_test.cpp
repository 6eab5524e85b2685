// The parser must read what common exporters really produce: the Python client library and the node
// exporter, run here as independent producers.
#include <gtest/gtest.h>

#include <tolvane/harness/harness.hpp>
#include <tolvane/metrics/parser.hpp>

namespace tolvane::metrics {
namespace {

using harness::run_program;

// The raw string hands its backslashes to Python untouched. Help and label values hold quotes,
// backslashes and line feeds, so the client has to escape them in its output.
TEST(ExpositionCompat, PythonClientOutputParses) {
  const char* script = R"PY(
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, Summary, Info, Enum, generate_latest
r = CollectorRegistry()
c = Counter('jobs', 'Jobs run, with "quotes" and \\ backslash\nand a line feed.', ['kind', 'path'], registry=r)
c.labels('a', 'C:\\dir\\"x"').inc(3)
c.labels('b', 'line\nfeed').inc()
Gauge('temperature_celsius', 'Temperature.', registry=r).set(-3.5)
h = Histogram('latency_seconds', 'Latency.', registry=r)
for v in (0.01, 0.2, 3, 70):
    h.observe(v)
s = Summary('size_bytes', 'Size.', registry=r)
s.observe(512)
Info('build', 'Build info.', registry=r).info({'version': '1.2.5', 'revision': 'abc'})
Enum('state', 'State.', states=['up', 'down'], registry=r).state('down')
import sys
sys.stdout.write(generate_latest(r).decode())
)PY";
  auto r = run_program({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto parsed = parse_prometheus_text(r.out, ParseLimits{});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display() << "\n" << r.out;
  bool saw_bucket = false, saw_escape = false;
  for (const auto& s : parsed->samples) {
    if (s.name == "latency_seconds_bucket") {
      saw_bucket = true;
      // A bucket line belongs to the declared histogram, not to a family under its own name.
      EXPECT_EQ(s.family, "latency_seconds");
      EXPECT_EQ(s.kind, MetricKind::Histogram);
    }
    // This literal and the Python one both stand for C:\dir\"x", so a match shows that the parser
    // undid the client's escaping.
    for (const auto& [name, value] : s.labels)
      if (value == "C:\\dir\\\"x\"") saw_escape = true;
  }
  EXPECT_TRUE(saw_bucket);
  EXPECT_TRUE(saw_escape);
}

// The shell retries up to 100 times, 0.1 s apart, while the exporter starts. With -f, curl prints
// no page for an HTTP error and the loop goes on.
TEST(ExpositionCompat, NodeExporterOutputParses) {
  int port = harness::free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The exporter serves until killed; fetch one scrape as soon as it answers.
  std::string script = "prometheus-node-exporter --web.listen-address=" + address +
                       " >/dev/null 2>&1 & pid=$!; for i in $(seq 100); do "
                       "curl -sf http://" +
                       address + "/metrics && break; sleep 0.1; done; kill $pid; wait $pid";
  auto r = run_program({"/bin/sh", "-c", script});
  // The exit code says nothing here, as the script ends by waiting for a process it has just
  // killed; output is the sign of success.
  ASSERT_FALSE(r.out.empty()) << r.err;
  // A host can exceed the default limits, so this allows 16 MiB and 100,000 series.
  auto parsed = parse_prometheus_text(r.out, ParseLimits{.max_bytes = 1 << 24, .max_series = 100000});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_GT(parsed->samples.size(), 100u);
}

}  // namespace
}  // namespace tolvane::metrics
