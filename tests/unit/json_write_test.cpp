/*
 * Checks the JSON text that Quote, FormatDouble and Writer produce, first against exact expected
 * strings and then by reading it back with json::Parse. The exact tests pin down escaping, number
 * notation and the two layouts. The round trips compare strings with unicode::SanitizeUtf8 of the
 * input, since writing repairs malformed UTF-8, and compare doubles bit by bit. Random inputs come
 * from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/json_read.h"
#include "common/unicode.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Quote, EscapesAsTheOutputRulesSay) {
  const struct {
    const char* name;
    std::string in;
    std::string out;  // without the surrounding quotes
  } cases[] = {
      {"plain", "Ondracor / 42", "Ondracor / 42"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t", "\\n\\r\\t"},
      {"other controls", std::string("\b\f\x01\x1f") + '\0', "\\u0008\\u000c\\u0001\\u001f\\u0000"},
      {"html characters", "<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"delete and non-ASCII stay", "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"truncated sequence", "\xE2\x82<", kFffd + "\\u003c"},
      {"truncated separator", "\xE2\x80", kFffd},
      {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"the replacement character itself", kFffd, kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), "\"" + c.out + "\"") << c.name;
}

// Zero and magnitudes from 1e-6 up to but not including 1e21 are written plainly, others with an
// exponent: 9.99e-7 and 1e21 fall just outside. The exponent has a sign but no padding zeros, as
// in 1e-7. The digits are the fewest that read back the same, so 0.1 + 0.2 needs 17 of them. JSON
// has no NaN or infinity, hence null.
TEST(FormatDouble, ShortestRoundTripInPlainOrExponentForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {16, "16"},
      {11.1, "11.1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatDouble(c.value), c.text) << c.text;
}

TEST(Writer, CompactFormHasNoWhiteSpace) {
  json::Writer w;
  w.BeginObject();
  w.Key("a").Int(INT64_MIN);
  w.Key("b").BeginArray().Int(INT64_MAX).Bool(true).Bool(false).Null().String("x").EndArray();
  w.Key("c").BeginObject().EndObject();
  w.Key("d").BeginArray().EndArray();
  w.Key("e").OptionalDouble(std::nullopt).Key("f").OptionalDouble(16);
  w.Key("g").OptionalInt(std::nullopt).Key("h").OptionalInt(-3);
  w.Key("<k>").Double(0.5);
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":-9223372036854775808,"b":[9223372036854775807,true,false,null,"x"],)"
                      R"("c":{},"d":[],"e":null,"f":16,"g":null,"h":-3,"\u003ck\u003e":0.5})");
}

// Empty containers stay on one line even when indented, where others put each entry on a line two
// spaces deeper. No newline follows the last brace.
TEST(Writer, IndentedFormLaysOutLikeTheLocalPrint) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  w.Key("TokenId").String("LOCAL");
  w.Key("RAM_GB").Double(11.1);
  w.Key("BackupFreeGB").OptionalDouble(std::nullopt);
  w.Key("FeaturesArmed").BeginObject();
  w.Key("AutoUpdate").Bool(false);
  w.Key("TraySentry").Bool(false);
  w.EndObject();
  w.Key("AllDrives").BeginArray().EndArray();
  w.Key("Empty").BeginObject().EndObject();
  w.Key("List").BeginArray().Int(1).BeginObject().Key("x").String("a&b").EndObject().EndArray();
  w.Key("CloudSync").BeginObject().Key("HasKfmTrap").Bool(false).EndObject();
  w.Key("Timestamp").String("2026-03-14 09:05:07");
  w.EndObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"TokenId\": \"LOCAL\",\n"
            "  \"RAM_GB\": 11.1,\n"
            "  \"BackupFreeGB\": null,\n"
            "  \"FeaturesArmed\": {\n"
            "    \"AutoUpdate\": false,\n"
            "    \"TraySentry\": false\n"
            "  },\n"
            "  \"AllDrives\": [],\n"
            "  \"Empty\": {},\n"
            "  \"List\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"a\\u0026b\"\n"
            "    }\n"
            "  ],\n"
            "  \"CloudSync\": {\n"
            "    \"HasKfmTrap\": false\n"
            "  },\n"
            "  \"Timestamp\": \"2026-03-14 09:05:07\"\n"
            "}");
}

TEST(Writer, TopLevelValuesAndEmptyContainers) {
  const struct {
    json::Layout layout;
    void (*write)(json::Writer&);
    const char* text;
  } cases[] = {
      {json::Layout::kIndented, [](json::Writer& w) { w.BeginObject().EndObject(); }, "{}"},
      {json::Layout::kIndented, [](json::Writer& w) { w.BeginArray().EndArray(); }, "[]"},
      {json::Layout::kIndented, [](json::Writer& w) { w.String("x"); }, "\"x\""},
      {json::Layout::kCompact, [](json::Writer& w) { w.Double(1e21); }, "1e+21"},
      {json::Layout::kIndented,
       [](json::Writer& w) { w.BeginArray().BeginArray().EndArray().EndArray(); }, "[\n  []\n]"},
  };
  for (const auto& c : cases) {
    json::Writer w(c.layout);
    c.write(w);
    EXPECT_EQ(w.text(), c.text);
  }
}

// ---- Write, then read back ----

std::string WriteOneMember(const std::string& key, const std::string& value, json::Layout layout) {
  json::Writer w(layout);
  w.BeginObject().Key(key).String(value).EndObject();
  return w.text();
}

// An ASSERT that fails here returns only from this helper, not from the test that called it, which
// is why the random loop asks HasFailure after each string.
void ExpectStringRoundTrip(const std::string& text) {
  for (json::Layout layout : {json::Layout::kCompact, json::Layout::kIndented}) {
    const std::string document = WriteOneMember(text, text, layout);
    Result<json::Value> back = json::Parse(document);
    ASSERT_TRUE(back.ok()) << *back.error << " in " << document;
    ASSERT_EQ(back.value.members.size(), 1u);
    const std::string expected = unicode::SanitizeUtf8(text);
    EXPECT_EQ(back.value.members[0].key, expected) << document;
    EXPECT_EQ(back.value.members[0].value.text, expected) << document;
  }
}

TEST(RoundTrip, StringsComeBackRepairedButOtherwiseUnchanged) {
  std::string every_byte;
  // Takes in NUL, the other control characters and the bytes from 0x80 up, which in ascending
  // order form no valid sequence.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string cases[] = {
      "",
      "plain",
      every_byte,
      std::string("nul\0inside", 10),
      "<script>alert('&')</script>",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\\u0041 is not an escape here",
      "\xED\xA0\x80\xED\xB0\x80",  // an encoded surrogate pair is still invalid
      "\xF0\x9F\x98\x80 \xE2\x82 \xC0\xAF",
  };
  for (const std::string& text : cases) ExpectStringRoundTrip(text);

  // Random byte strings, biased toward the bytes that matter to UTF-8 and to escaping.
  std::mt19937 random(20260314);
  constexpr char kInteresting[] =
      "\x00\x1f\"\\<>&\x7f\x80\xbf\xc0\xc2\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff a";
  // The length is passed because the first byte is itself a NUL, so a plain conversion would give
  // an empty string; the 1 taken off is the closing NUL.
  const std::string interesting(kInteresting, sizeof kInteresting - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) {
      // About half the bytes come from the chosen set and half from the full range.
      text += random() % 2 ? interesting[random() % interesting.size()]
                           : static_cast<char>(random() % 256);
    }
    ExpectStringRoundTrip(text);
    if (HasFailure()) break;
  }
}

TEST(RoundTrip, DoublesComeBackBitForBit) {
  std::mt19937_64 random(42);
  int checked = 0;
  while (checked < 40000) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinity are written as null and cannot come back, so they are skipped without
    // counting toward the 40000.
    if (!std::isfinite(value)) continue;
    // bits >> 11 leaves 53 bits, the precision of a double, and scaling by 2^-53 brings them to at
    // least 0 and below 1. The power of ten runs from -6 to 20. The remainder is cast to int
    // first, because subtracting 6 from a smaller unsigned value would wrap around.
    if (++checked % 2 == 0) {
      // Every other value from the plain range, which random bit patterns seldom hit.
      value = std::ldexp(static_cast<double>(bits >> 11), -53) *
              std::pow(10.0, static_cast<int>(bits % 27) - 6);
      // The value has changed, so bits must follow it or the comparison below would use the old
      // pattern.
      std::memcpy(&bits, &value, sizeof bits);
    }
    const std::string text = json::FormatDouble(value);
    Result<json::Value> back = json::Parse(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back.value.kind, json::Value::Kind::kNumber) << text;
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back.value.number, sizeof back_bits);
    // Comparing the bits also catches a lost sign on zero, which == would let through.
    ASSERT_EQ(back_bits, bits) << text;
  }
}

}  // namespace
