/*
 * Tests the JSON reader in its two stages: json::Parse turns text into a tree of Value nodes, and
 * field tables then copy that tree into plain C++ records. The parsing tests inspect the tree for
 * order, number literals, string repair, error position and the depth and value limits. The
 * decoding tests go mostly through Telemetry, Tool and Record, whose Decode functions are nested
 * the way the records are. Filled supplies preset contents, so that a member left alone can be
 * told from one that was written.
 */
#include "common/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using json::Value;
using ::testing::HasSubstr;

// U+FFFD, the replacement character, in UTF-8: what malformed bytes and unpaired surrogates are
// expected to turn into.
const std::string kFffd = "\xEF\xBF\xBD";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---- Parse ----

TEST(Parse, KeepsMembersInDocumentOrderWithDuplicates) {
  // Both "b" members have to stay in the tree: the decoding tests below let the last repeat win
  // and merge repeated records, which needs the repeats in document order.
  Result<Value> r = json::Parse(R"( {"b": 1, "a": [true, null, "x"], "b": {"c": -2.5e3}} )");
  ASSERT_TRUE(r.ok()) << *r.error;
  const Value& v = r.value;
  ASSERT_EQ(v.kind, Value::Kind::kObject);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[2].key, "b");
  EXPECT_EQ(v.members[0].value.text, "1");
  const Value& a = v.members[1].value;
  ASSERT_EQ(a.kind, Value::Kind::kArray);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].kind, Value::Kind::kBool);
  EXPECT_TRUE(a.items[0].boolean);
  EXPECT_EQ(a.items[1].kind, Value::Kind::kNull);
  EXPECT_EQ(a.items[2].text, "x");
  const Value& c = v.members[2].value.members.at(0).value;
  EXPECT_EQ(c.text, "-2.5e3");
  EXPECT_EQ(c.number, -2500);
  // The value is the whole number -2500, yet integer is false: the flag follows the spelling, and
  // this literal has a fraction and an exponent.
  EXPECT_FALSE(c.integer);
}

// A number node carries the literal as written, the double it reads as and whether it is spelled
// as an integer. 1E+2 equals 100 but is no integer here, while digits past int64 are one, so the
// range check is left to the decoding. In the last row neither the long fraction nor e-300
// underflows alone; only their product is too small for a double and reads as 0.
TEST(Parse, NumbersKeepTheirLiteral) {
  const struct {
    const char* literal;
    double number;
    bool integer;
  } cases[] = {
      {"0", 0, true},
      {"-0", -0.0, true},
      {"16", 16, true},
      {"11.1", 11.1, false},
      {"1E+2", 100, false},
      {"9223372036854775808", 9223372036854775808.0, true},  // past int64: still read
      {"123456789012345678901234567890", 1.2345678901234568e29, true},
      {"1e400", kInfinity, false},  // beyond double: accepted here, refused by DoubleField
      {"-1e400", -kInfinity, false},
      {"1e-400", 0, false},
      {"0.00000000000000000000000000000000000000000000000000000000000001e-300", 0, false},
  };
  for (const auto& c : cases) {
    Result<Value> r = json::Parse(std::string("[") + c.literal + "]");
    ASSERT_TRUE(r.ok()) << c.literal << ": " << *r.error;
    const Value& n = r.value.items.at(0);
    EXPECT_EQ(n.kind, Value::Kind::kNumber) << c.literal;
    EXPECT_EQ(n.text, c.literal);
    EXPECT_EQ(n.number, c.number) << c.literal;
    // -0.0 == 0.0 holds, so the line above cannot tell "-0" from "0"; the sign bit can.
    EXPECT_EQ(std::signbit(n.number), std::signbit(c.number)) << c.literal;
    EXPECT_EQ(n.integer, c.integer) << c.literal;
  }
}

TEST(Parse, RepairsStringsInsteadOfRejectingThem) {
  // Some literals are split after a hex escape because the next letter, such as b, is itself a hex
  // digit and would be taken into the escape.
  const struct {
    const char* name;
    std::string literal;  // the JSON string literal, quotes included
    std::string expected;
  } cases[] = {
      {"invalid byte",
       "\"a\xFF"
       "b\"",
       "a" + kFffd + "b"},
      {"truncated sequence", "\"\xE2\x82\"", kFffd},
      {"encoded surrogate", "\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},
      {"valid multi-byte", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"escaped pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800")", kFffd},
      {"high surrogate then letter", R"("\ud800x")", kFffd + "x"},
      {"high surrogate then escape", R"("\ud800\u0041")", kFffd + "A"},
      {"high surrogate then newline escape", R"("\uD800\n")", kFffd + "\n"},
      {"two highs then low", R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
      {"lone low surrogate", R"("\udc00")", kFffd},
      {"low then high", R"("\udfff\udbff")", kFffd + kFffd},
      {"plain escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u0000")",
       std::string("\"\\/\b\f\n\r\t\xC3\xA9") + '\0'},
      {"invalid byte before escape", "\"\xFF\\n\"", kFffd + "\n"},
  };
  for (const auto& c : cases) {
    // The literal serves as key and value at once, so both must be repaired in the same way.
    Result<Value> r = json::Parse("{" + c.literal + ":" + c.literal + "}");
    ASSERT_TRUE(r.ok()) << c.name << ": " << *r.error;
    ASSERT_EQ(r.value.members.size(), 1u) << c.name;
    EXPECT_EQ(r.value.members[0].key, c.expected) << c.name;
    EXPECT_EQ(r.value.members[0].value.text, c.expected) << c.name;
  }
}

TEST(Parse, AcceptsWhiteSpaceAroundAnyTopValue) {
  for (const char* text : {" {} ", "\t\r\n[]\n", "1", "\"x\"", "null", "true", " -0.5e-3 "}) {
    EXPECT_TRUE(json::Parse(text).ok()) << text;
  }
}

TEST(Parse, RejectsEveryOtherDeviation) {
  const char* cases[] = {
      "",
      " \n\t ",
      "{",
      "}",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":1} x",
      "{} {}",
      "{}]",
      "\xEF\xBB\xBF{}",  // byte order mark
      "{}\xEF\xBB\xBF",
      "/*c*/{}",
      "{} // c",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":+1}",
      "{\"a\":1e}",
      "{\"a\":-}",
      "{\"a\":NaN}",
      "{\"a\":Infinity}",
      "[1-2]",
      "[tru]",
      "[nul]",
      "{\"a\":\"\x01\"}",  // raw control character in a string
      "{\"a\":\"line\nbreak\"}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\ud800\\u12\"}",
      "{\"a\":\"abc}",
      "\xFF{}",  // invalid byte outside a string
      "[\x00]",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(json::Parse(text).ok()) << "accepted: " << text;
  }
  // A NUL byte must not pass for the end of the input, inside a string or out.
  for (const std::string& text :
       {std::string("{}\0", 3), std::string("{}\0{", 4), std::string("{\"a\":\"x\0y\"}", 11)}) {
    EXPECT_FALSE(json::Parse(text).ok()) << text;
  }
}

TEST(Parse, ErrorNamesTheLineInTheCallersText) {
  Result<Value> r = json::Parse("{\n  \"a\": \"\xFF\xFF\xFF\",\n  \"b\": tru\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(*r.error, HasSubstr("line 3, column 11"));
}

TEST(Parse, LimitsNestingWithoutRecursion) {
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const struct {
    std::string open, close;
    int levels_per_step;
  } shapes[] = {{"[", "]", 1}, {"{\"k\":", "}", 1}, {"[{\"k\":", "}]", 2}};
  for (const auto& s : shapes) {
    // A step of the mixed shape opens an array and an object, two levels. With the limit of 10000
    // that makes 5000 steps, and one more step gives 10002 levels, which must be refused. The
    // innermost 1 does not count as a level, since exactly kMaxDepth brackets around it are
    // accepted.
    const int steps = json::kMaxDepth / s.levels_per_step;
    EXPECT_TRUE(json::Parse(nested(steps, s.open, s.close)).ok()) << s.open;
    Result<Value> too_deep = json::Parse(nested(steps + 1, s.open, s.close));
    ASSERT_FALSE(too_deep.ok()) << s.open;
    EXPECT_THAT(*too_deep.error, HasSubstr("nested deeper than 10000 levels"));
    EXPECT_FALSE(json::Parse(nested(100000, s.open, s.close)).ok()) << s.open;
  }
  EXPECT_FALSE(json::Parse(std::string(100000, '[')).ok());
}

TEST(Parse, RefusesMoreValuesThanTheLimitButNotLongStrings) {
  // A file of tiny values costs about a hundred bytes of tree per value; the limit keeps a
  // hostile one from taking a hundred times its size in memory.
  const auto array_of = [](std::size_t count, const std::string& item) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + "]";
  };
  const std::size_t items_at_limit = json::kMaxValues - 1;  // the array itself is a value too
  // A number, an empty string and an empty array each count as one value, so all three reach the
  // limit at 99999 items plus the enclosing array: 100000 values pass, 100001 do not.
  for (const std::string item : {"0", "\"\"", "[]"}) {
    EXPECT_TRUE(json::Parse(array_of(items_at_limit, item)).ok()) << item;
    Result<Value> over = json::Parse(array_of(items_at_limit + 1, item));
    ASSERT_FALSE(over.ok()) << item;
    EXPECT_THAT(*over.error, HasSubstr("more than 100000 values")) << item;
  }
  Result<Value> long_string = json::Parse("{\"k\":\"" + std::string(8 << 20, 'x') + "\"}");
  ASSERT_TRUE(long_string.ok());
  EXPECT_EQ(long_string.value.members.at(0).value.text.size(), std::size_t{8} << 20);
}

TEST(Value, DestroysAVeryDeepTreeWithoutRecursion) {
  Value root;
  Value* at = &root;
  // The chain is built by hand because Parse would refuse this depth. The pointer stays valid
  // through the loop: each round grows the vector inside the newest node, never the one that holds
  // that node.
  for (int i = 0; i < 1000000; ++i) {
    at->kind = Value::Kind::kArray;
    at = &at->items.emplace_back();
  }
  Value moved = std::move(root);
  EXPECT_EQ(moved.items.size(), 1u);
  // Leaving the scope destroys a million levels; a recursive destructor would overflow here.
}

// ---- Typed decoding ----

struct Telemetry {
  bool Enabled = false;
  std::string TokenId;
  std::int64_t LanBenchPort = 0;
};

// The table ties JSON names to addresses inside t, so it is built anew on each call and
// DecodeObject writes straight into the caller's record. Members without a match in the document
// keep what t held before.
Error DecodeTelemetry(const Value& v, Telemetry& t) {
  const json::Field fields[] = {
      json::BoolField("Enabled", &t.Enabled),
      json::StringField("TokenId", &t.TokenId),
      json::Int64Field("LanBenchPort", &t.LanBenchPort),
  };
  return json::DecodeObject(v, fields);
}

struct Tool {
  std::string Name;
  std::string BundleID;
  std::vector<std::string> ProcessNames;
};

// Matching goes by the name in the table, not by the C++ member: the JSON key is compared with
// BundleId although the member is spelled BundleID.
Error DecodeTool(const Value& v, Tool& t) {
  const json::Field fields[] = {
      json::StringField("Name", &t.Name),
      json::StringField("BundleId", &t.BundleID),
      json::StringListField("ProcessNames", &t.ProcessNames),
  };
  return json::DecodeObject(v, fields);
}

struct Record {
  std::string ShopName;
  std::string PhoneNumber;
  std::string Key;
  bool Flag = false;
  std::int64_t Port = 0;
  double Ram = 0;
  std::vector<std::string> Names;
  Telemetry Tele;
  std::optional<Telemetry> Beacon;
  std::vector<Tool> Tools;
};

// The three record fields also take a decode function for the nested objects, so the tables nest
// like the data and an error can name a path such as Tools[1].Name.
Error DecodeRecord(const Value& v, Record& r) {
  const json::Field fields[] = {
      json::StringField("ShopName", &r.ShopName),
      json::StringField("PhoneNumber", &r.PhoneNumber),
      json::StringField("Key", &r.Key),
      json::BoolField("Flag", &r.Flag),
      json::Int64Field("Port", &r.Port),
      json::DoubleField("Ram", &r.Ram),
      json::StringListField("Names", &r.Names),
      json::ObjectField("Tele", &r.Tele, DecodeTelemetry),
      json::OptionalObjectField("Beacon", &r.Beacon, DecodeTelemetry),
      json::ObjectListField("Tools", &r.Tools, DecodeTool),
  };
  return json::DecodeObject(v, fields);
}

// A record with something in every field, to see what null and absence leave alone.
Record Filled() {
  Record r;
  r.ShopName = "preset";
  r.Flag = true;
  r.Port = 7;
  r.Ram = 1.5;
  r.Names = {"old"};
  r.Tele.TokenId = "old-token";
  // Set, though with default contents, so that a null which failed to reset it would show up.
  r.Beacon = Telemetry{};
  r.Tools = {Tool{"old", "", {}}};
  return r;
}

struct DecodeCase {
  const char* text;
  std::function<void(const Record&)> check;
};

TEST(DecodeObject, AppliesTheReaderRules) {
  // The 1e400 inside Other passes because an unknown member is skipped without conversion; the
  // same literal given to Ram is an error in the DecodeDocument test below.
  const DecodeCase cases[] = {
      // Key matching: exact, then case-insensitive under simple folding, else ignored.
      {R"({"ShopName":"a"})", [](const Record& r) { EXPECT_EQ(r.ShopName, "a"); }},
      {R"({"shopname":"a"})", [](const Record& r) { EXPECT_EQ(r.ShopName, "a"); }},
      {R"({"SHOPNAME":"a"})", [](const Record& r) { EXPECT_EQ(r.ShopName, "a"); }},
      {"{\"\xC5\xBFhopname\":\"a\"}",  // long s folds to s
       [](const Record& r) { EXPECT_EQ(r.ShopName, "a"); }},
      {"{\"\xE2\x84\xAA"
       "EY\":\"k\"}",  // Kelvin sign folds to k
       [](const Record& r) { EXPECT_EQ(r.Key, "k"); }},
      {"{\"Shop\xD0\x9D"
       "ame\":\"a\"}",  // Cyrillic H is another letter
       [](const Record& r) { EXPECT_EQ(r.ShopName, "preset"); }},
      {R"({"ShopName ":"a","Shop_Name":"b"})",
       [](const Record& r) { EXPECT_EQ(r.ShopName, "preset"); }},
      // Duplicates: document order, last wins whatever the spelling.
      {R"({"ShopName":"a","ShopName":"b"})", [](const Record& r) { EXPECT_EQ(r.ShopName, "b"); }},
      {R"({"ShopName":"a","shopname":"b"})", [](const Record& r) { EXPECT_EQ(r.ShopName, "b"); }},
      {R"({"Names":["a"],"names":["b","c"]})",
       [](const Record& r) {
         // The second list replaces the first instead of adding to it, and a spelling in another
         // case still counts as the same field.
         EXPECT_EQ(r.Names, (std::vector<std::string>{"b", "c"}));
       }},
      {R"({"Tele":{"Enabled":true},"Tele":{"TokenId":"t"}})",
       [](const Record& r) {
         EXPECT_TRUE(r.Tele.Enabled);  // a repeated record decodes over the same record
         EXPECT_EQ(r.Tele.TokenId, "t");
       }},
      // null: scalars and records unchanged, lists emptied, optional records reset.
      {R"({"ShopName":null,"Flag":null,"Port":null,"Ram":null,"Tele":null})",
       [](const Record& r) {
         EXPECT_EQ(r.ShopName, "preset");
         EXPECT_TRUE(r.Flag);
         EXPECT_EQ(r.Port, 7);
         EXPECT_EQ(r.Ram, 1.5);
         EXPECT_EQ(r.Tele.TokenId, "old-token");
       }},
      {R"({"Names":null,"Tools":null,"Beacon":null})",
       [](const Record& r) {
         EXPECT_TRUE(r.Names.empty());
         EXPECT_TRUE(r.Tools.empty());
         EXPECT_FALSE(r.Beacon.has_value());
       }},
      {R"({"Beacon":{"TokenId":"b"},"Beacon":null})",
       [](const Record& r) { EXPECT_FALSE(r.Beacon.has_value()); }},
      {R"({"Names":["a",null,"c"],"Tools":[null,{"Name":"x"}]})",
       [](const Record& r) {
         EXPECT_EQ(r.Names, (std::vector<std::string>{"a", "", "c"}));
         ASSERT_EQ(r.Tools.size(), 2u);
         // A null entry keeps its place as a blank Tool. Its name is empty and not "old", so
         // entries do not inherit from the list that was there before.
         EXPECT_EQ(r.Tools[0].Name, "");
         EXPECT_EQ(r.Tools[1].Name, "x");
       }},
      {R"({"Names":[],"Tools":[]})",
       [](const Record& r) {
         EXPECT_TRUE(r.Names.empty());
         EXPECT_TRUE(r.Tools.empty());
       }},
      // Lists of records and keys inside them.
      {R"({"Tools":[{"name":"TeamViewer","bundleid":"com.x","BundleID":"com.y",
                     "ProcessNames":["TeamViewer","tv"]}]})",
       [](const Record& r) {
         ASSERT_EQ(r.Tools.size(), 1u);
         EXPECT_EQ(r.Tools[0].Name, "TeamViewer");
         // Neither bundleid nor BundleID is the exact BundleId of the table, so both match by
         // folding and the later one, com.y, stays.
         EXPECT_EQ(r.Tools[0].BundleID, "com.y");
         EXPECT_EQ(r.Tools[0].ProcessNames, (std::vector<std::string>{"TeamViewer", "tv"}));
       }},
      // Unknown members are skipped at every level, whatever they hold.
      {R"({"Other":{"deep":[1,{"x":"y"}],"n":1e400},"Tele":{"Extra":[],"enabled":true}})",
       [](const Record& r) { EXPECT_TRUE(r.Tele.Enabled); }},
      // Numbers.
      {R"({"Port":-0})", [](const Record& r) { EXPECT_EQ(r.Port, 0); }},
      {R"({"Port":9223372036854775807})", [](const Record& r) { EXPECT_EQ(r.Port, INT64_MAX); }},
      {R"({"Port":-9223372036854775808})", [](const Record& r) { EXPECT_EQ(r.Port, INT64_MIN); }},
      {R"({"Ram":16})", [](const Record& r) { EXPECT_EQ(r.Ram, 16); }},
      {R"({"Ram":11.1})", [](const Record& r) { EXPECT_EQ(r.Ram, 11.1); }},
      {R"({"Ram":1e-400})", [](const Record& r) { EXPECT_EQ(r.Ram, 0); }},
      // Absent members leave the record alone; repaired text arrives repaired.
      {"{}", [](const Record& r) { EXPECT_EQ(r.ShopName, "preset"); }},
      {"{\"ShopName\":\"A\xFF\"}", [](const Record& r) { EXPECT_EQ(r.ShopName, "A" + kFffd); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh preset record for each row keeps one row's changes from reaching the next.
    // DecodeDocumentInto decodes over it, where DecodeDocument hands back a record of its own.
    Record r = Filled();
    ASSERT_EQ(json::DecodeDocumentInto(c.text, r, DecodeRecord), std::nullopt);
    c.check(r);
  }
}

TEST(DecodeObject, PrefersTheExactNameThenTheFirstInTableOrder) {
  struct Pair {
    std::string lower, upper;
  };
  const auto decode = [](const Value& v, Pair& p) -> Error {
    const json::Field fields[] = {json::StringField("name", &p.lower),
                                  json::StringField("Name", &p.upper)};
    return json::DecodeObject(v, fields);
  };
  // NAME fits neither entry exactly, so it goes to name, the first in the table. In the last row
  // nAME goes there for the same reason, while Name has its exact entry and lands in upper.
  const struct {
    const char* text;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"Name":"x"})", "", "x"},
      {R"({"name":"x"})", "x", ""},
      {R"({"NAME":"x"})", "x", ""},
      {R"({"nAME":"x","Name":"y"})", "x", "y"},
  };
  for (const auto& c : cases) {
    Result<Pair> r = json::DecodeDocument<Pair>(c.text, decode);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value.lower, c.lower) << c.text;
    EXPECT_EQ(r.value.upper, c.upper) << c.text;
  }
}

// One bad member fails the document even when others were fine. The message leads to the value by
// a path that keeps the document's own spelling, as in tele.lanbenchport, and counts list entries
// from 0. Integers are judged by spelling, so 1.0 and 1e2 are refused although whole;
// 9223372036854775808 is one past INT64_MAX and gets the size message instead.
TEST(DecodeDocument, AnyWrongValueFailsTheWholeDocument) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"ShopName":"a","PhoneNumber":5551234,"Key":"k"})",
       "PhoneNumber: expected a string, found a number"},
      {R"({"shopname":true})", "shopname: expected a string, found a boolean"},
      {R"({"ShopName":["a"]})", "expected a string, found an array"},
      {R"({"Flag":"true"})", "Flag: expected a boolean, found a string"},
      {R"({"Flag":0})", "expected a boolean, found a number"},
      {R"({"Port":1.5})", "Port: expected an integer, found the number 1.5"},
      {R"({"Port":1e2})", "expected an integer, found the number 1e2"},
      {R"({"Port":1.0})", "expected an integer"},
      {R"({"Port":"1"})", "Port: expected an integer, found a string"},
      {R"({"Port":9223372036854775808})", "does not fit a 64-bit integer"},
      {R"({"Port":-9223372036854775809})", "does not fit a 64-bit integer"},
      {R"({"Ram":1e400})", "Ram: the number 1e400 is out of range"},
      {R"({"Ram":"16"})", "Ram: expected a number, found a string"},
      {R"({"Names":"a"})", "Names: expected an array, found a string"},
      {R"({"Names":["a",1]})", "Names[1]: expected a string, found a number"},
      {R"({"Names":{}})", "expected an array, found an object"},
      {R"({"Tele":"x"})", "Tele: expected an object, found a string"},
      {R"({"Tele":[]})", "Tele: expected an object, found an array"},
      {R"({"Tele":{"Enabled":"true"}})", "Tele.Enabled: expected a boolean, found a string"},
      {R"({"tele":{"lanbenchport":0.5}})", "tele.lanbenchport: expected an integer"},
      {R"({"Beacon":{"TokenId":1}})", "Beacon.TokenId: expected a string"},
      {R"({"Tools":[{"Name":"a"},{"Name":5}]})",
       "Tools[1].Name: expected a string, found a number"},
      {R"({"Tools":[{"ProcessNames":["a",false]}]})",
       "Tools[0].ProcessNames[1]: expected a string"},
      {R"({"Tools":["x"]})", "Tools[0]: expected an object, found a string"},
      {R"({"Tools":{}})", "Tools: expected an array, found an object"},
      {R"([{"ShopName":"a"}])", "top level: expected an object, found an array"},
      {"null", "top level: expected an object, found null"},
      {R"("ShopName")", "found a string"},
      {"", "unexpected end of input"},
      {R"({"ShopName":"a"} {"ShopName":"b"})", "line 1"},
      {R"({"ShopName":"a","PhoneNumber":"b",)", "line 1"},
  };
  for (const auto& c : cases) {
    Result<Record> r = json::DecodeDocument<Record>(c.text, DecodeRecord);
    ASSERT_FALSE(r.ok()) << "accepted: " << c.text;
    EXPECT_THAT(*r.error, HasSubstr(c.message)) << c.text;
  }
}

TEST(DecodeDocument, SameTextGivesTheSameRecordEachTime) {
  const char* text = R"({"ShopName":"Fix-It","Tools":[{"Name":"a","ProcessNames":["p"]}]})";
  // The second round would show state left by the first, for example a Tools list that had grown
  // to two entries.
  for (int i = 0; i < 2; ++i) {
    Result<Record> r = json::DecodeDocument<Record>(text, DecodeRecord);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.ShopName, "Fix-It");
    ASSERT_EQ(r.value.Tools.size(), 1u);
    EXPECT_EQ(r.value.Tools[0].ProcessNames, std::vector<std::string>{"p"});
  }
}

}  // namespace
