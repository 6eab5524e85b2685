// The pretty writer against an independent implementation: python3's json module, which lays out
// json.dumps(v, indent=2, ensure_ascii=False, sort_keys=True) the way write_json_value must.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <tolvane/json/json.hpp>

namespace tolvane::json {
namespace {

// Random JSON values from a fixed seed exercise the writers in two ways. Generator builds nested
// values whose strings lean towards characters that need escaping or several UTF-8 bytes. One test
// writes them compactly, one per line, has a Python script lay them out again and compares its
// output with write_json_value. The other passes both written forms back through parse and
// compares the results with the original values. The comparison with Python therefore also depends
// on the compact writer, which produces the script's input.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Value value(int depth) {
    // Kinds 6 and 7 are the containers, so from depth 4 on only scalars are drawn. This ends the
    // recursion, with at most four containers inside one another.
    const int kind = pick(depth >= 4 ? 6 : 8);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 0);
      case 2:
        return Value(static_cast<std::uint64_t>(rng_()));
      case 3:
        // The shift leaves 0 to 2^63-1, so the negation cannot overflow, and the final -1 keeps
        // the result below zero: 0 becomes -1 and 2^63-1 becomes INT64_MIN.
        return Value(-static_cast<std::int64_t>(rng_() >> 1) - 1);
      case 4:
        return Value(real());
      case 5:
        return Value(text());
      case 6: {
        Array array;
        for (int i = pick(4); i > 0; --i)
          array.push_back(value(depth + 1));
        return Value(std::move(array));
      }
      default: {
        Object object;
        // Two drawn keys can be equal, for instance both empty; the later value then replaces the
        // earlier, so an object may hold fewer members than were drawn.
        for (int i = pick(5); i > 0; --i)
          object.insert_or_assign(text(), value(depth + 1));
        return Value(std::move(object));
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Magnitudes where both writers choose plain decimal notation (1e-3 up to 1e15).
  double real() {
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    double v = mantissa(rng_) * std::pow(10.0, pick(18) - 3);
    // Flooring yields doubles without a fraction; below 1 it yields 0, which the next line may
    // turn into -0.0.
    if (pick(4) == 0) v = std::floor(v);
    return pick(2) == 0 ? -v : v;
  }

  std::string text() {
    static const char32_t kSpecials[] = {U'"', U'\\', U'/', U'\b',  U'\t',  U'\n',   U'\f',    U'\r', 0x00,
                                         0x1f, 0x7f,  0xe9, 0x2028, 0xfeff, 0x1f600, 0x10ffff, U'a',  U'Z'};
    std::string out;
    for (int i = pick(6); i > 0; --i) {
      char32_t cp;
      switch (pick(3)) {
        case 0:
          cp = kSpecials[pick(sizeof kSpecials / sizeof kSpecials[0])];
          break;
        case 1:
          cp = static_cast<char32_t>(0x20 + pick(0x5f));
          break;
        default:
          // Surrogates have no valid UTF-8 form, so they are drawn again.
          do
            cp = static_cast<char32_t>(pick(0x110000));
          while (cp >= 0xd800 && cp <= 0xdfff);
      }
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        // U+1F600 becomes f0 9f 98 80: its top three bits, then three groups of six.
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    return out;
  }

  std::mt19937_64 rng_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JsonPrettyOracle, MatchesPythonJsonDumps) {
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const auto dir =
      std::filesystem::temp_directory_path() / ("tolvane-json-oracle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  Generator generator(20261215);
  std::vector<Value> values;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    values.push_back(i == 0 ? Value(Object{}) : i == 1 ? Value(Array{Value(1)}) : generator.value(0));
    // The script reads one document per line. That works because line breaks inside strings are
    // written as escapes, and a raw U+2028 does not end a line when Python iterates over a file.
    input += write_compact(values.back());
    input += '\n';
  }
  { std::ofstream(dir / "in.jsonl", std::ios::binary) << input; }
  const std::string script =
      "import json,sys\n"
      "out=sys.stdout.buffer\n"
      "for line in open(sys.argv[1],encoding='utf-8'):\n"
      "    "
      "out.write(json.dumps(json.loads(line),indent=2,ensure_ascii=False,sort_keys=True).encode('utf-8'))\n"
      "    out.write(b'\\0')\n";
  { std::ofstream(dir / "oracle.py") << script; }
  const std::string command = std::string(python) + " " + (dir / "oracle.py").string() + " " +
                              (dir / "in.jsonl").string() + " > " + (dir / "out").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string expected = read_file(dir / "out");
  std::filesystem::remove_all(dir);

  std::size_t start = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t end = expected.find('\0', start);
    // Each document ends with a NUL, which cannot occur inside one because strings escape it. With
    // "{}" first, end is 2 and the next start is 3. Without this check a missing NUL would make
    // end + 1 wrap to 0.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(write_json_value(values[i]), expected.substr(start, end - start)) << "value " << i;
    start = end + 1;
  }
}

// Every generated value reads back equal from both of its written forms.
TEST(JsonRoundTrip, GeneratedValuesReadBackFromBothForms) {
  Generator generator(115);
  for (int i = 0; i < 2000; ++i) {
    const Value value = generator.value(0);
    const std::string compact = write_compact(value);
    auto from_compact = parse(compact);
    ASSERT_TRUE(from_compact) << compact << ": " << from_compact.error().display();
    EXPECT_EQ(*from_compact, value) << compact;
    auto from_pretty = parse(write_json_value(value));
    ASSERT_TRUE(from_pretty) << compact;
    EXPECT_EQ(*from_pretty, value) << compact;
  }
}

}  // namespace
}  // namespace tolvane::json
