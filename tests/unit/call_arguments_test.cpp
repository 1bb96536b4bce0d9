// Reading a call's arguments: whatever the body, the value is the one the JSON
// library gives, also when a long string is taken out of the text before the
// rest is parsed.

#include "framework/bridge/call_arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

// Long enough to be taken out of the text, printable and without escapes.
const std::string kLong = [] {
  // Built once by a lambda run at start-up, so every test shares the same 200 KiB constant.
  std::string text;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Since 7 has no factor in common with 64, each run of 64 characters uses every letter of the
  // alphabet once, and i / 64 shifts the next run by one. So i = 0 gives 'A', i = 1 gives 'H' (7),
  // and i = 64 gives 449 % 64 = 1, 'B'. Neighbouring runs differ, so a piece lost or moved shows
  // up in the comparison.
  for (std::size_t i = 0; i < 200 * 1024; ++i) text += alphabet[(i * 7 + i / 64) % 64];
  return text;
}();

// Adds the quotes and escapes nothing, so the text must already be valid inside a JSON string, as
// kLong is.
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

void expect_as_library(const std::string& name, const std::string& body) {
  SCOPED_TRACE(name);
  const Json ours = fw::parse_call_arguments(body);
  // With exceptions switched off by the last argument, invalid text yields a discarded value
  // instead of a throw, which lets valid and invalid bodies share one check.
  const Json library = Json::parse(body, nullptr, false);
  // Both sides must first agree on whether the body is JSON at all; values are compared only when
  // there are some. A failure here returns from this helper alone, so the remaining cases still
  // run.
  ASSERT_EQ(ours.is_discarded(), library.is_discarded());
  if (!library.is_discarded()) {
    EXPECT_TRUE(ours == library);
  }
}

TEST(CallArguments, GivesWhatTheJsonLibraryGives) {
  const std::string big = quoted(kLong);
  // A prefix of kLong with a different length: if two long values in one body were put back in
  // each other's place, the comparison would fail.
  const std::string shorter = quoted(kLong.substr(0, 100 * 1024));
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"small object", R"({"filename":"a.txt","content":"QUJD"})"},
      {"long value", R"({"filename":"a.txt","content":)" + big + "}"},
      {"long value first, with spaces", "{ \"content\" : " + big + " ,\n \"filename\": \"x\" }"},
      {"long value in an array", R"({"list":[1,)" + big + R"(,true]})"},
      {"long value nested", R"({"a":{"b":[{"c":)" + big + "}]}}"},
      {"two long values", R"({"one":)" + shorter + R"(,"two":)" + big + "}"},
      {"the same long value twice", R"({"one":)" + big + R"(,"two":)" + big + "}"},
      {"long key", "{" + big + R"(:"value"})"},
      {"long key before spaces", "{" + big + " \t\n: 1}"},
      {"later duplicate key wins", R"({"content":)" + big + R"(,"content":"QUJD"})"},
      {"earlier duplicate key loses", R"({"content":"QUJD","content":)" + big + "}"},
      {"escapes in the long value", R"({"content":")" + kLong + R"(\/\"\\\n\u00e9\ud83d\ude00"})"},
      {"escaped quote at the very end", R"({"content":")" + kLong + R"(\""})"},
      {"non-ASCII in the long value", R"({"content":")" + kLong + "\xc3\xa9\"}"},
      {"raw line break in the long value", R"({"content":")" + kLong + "\n\"}"},
      {"invalid UTF-8 in the long value", R"({"content":")" + kLong + "\xff\"}"},
      {"a top-level long string", big},
      {"trailing text", R"({"content":)" + big + "} x"},
      {"missing brace", R"({"content":)" + big},
      {"unterminated long string", R"({"content":")" + kLong},
      {"invalid before the long value", R"({"content" )" + big + "}"},
      {"a string shaped like the stand-in",
       R"({"a":"\u0000tavro-large-argument-0","content":)" + big + "}"},
      {"long value with a DEL byte", R"({"content":")" + kLong + "\x7f\"}"},
      {"not JSON at all", "content=" + kLong},
  };
  for (const auto& c : cases) expect_as_library(c.name, c.body);
}

// Kept out of the table above because the library refuses an empty text, while here it has to give
// an empty object.
TEST(CallArguments, EmptyBodyIsAnEmptyObject) {
  const Json args = fw::parse_call_arguments("");
  ASSERT_TRUE(args.is_object());
  EXPECT_TRUE(args.empty());
}

TEST(CallArguments, DeeplyNestedArgumentsAroundALongValue) {
  // The stand-in is searched for without recursion, however deep the nesting.
  const std::size_t depth = 100000;
  const std::string body = R"({"content":)" + quoted(kLong) + R"(,"deep":)" +
                           std::string(depth, '[') + std::string(depth, ']') + "}";
  // No depth limit applies at this level: 100,000 arrays are accepted here, whereas
  // read_call_arguments below refuses anything beyond fw::kMaxArgumentDepth.
  const Json args = fw::parse_call_arguments(body);
  ASSERT_TRUE(args.is_object());
  EXPECT_EQ(args["content"], kLong);
}

// For example, nested(3, "1") gives [[[1]]], and a depth of 0 gives the inner text alone.
std::string nested(std::size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(CallArguments, NestingIsJudgedOnTheTextItself) {
  const std::size_t limit = 5;
  // The texts need not be valid JSON, since only brackets outside strings are counted. Two groups
  // of five side by side peak at 5 and pass, while the object case opens six braces and does not.
  // Six closing brackets ahead of six opening ones must not take the count below zero, or it would
  // end at 0 instead of 6.
  const struct {
    const char* name;
    std::string text;
    bool deeper;
  } cases[] = {
      {"at the limit", nested(limit), false},
      {"one level more", nested(limit + 1), true},
      {"objects count as arrays do", R"({"a":{"b":{"c":{"d":{"e":{}}}}}})", true},
      {"levels that close before the next opens", nested(limit) + "," + nested(limit), false},
      {"brackets inside a string", R"({"a":")" + std::string(50, '[') + R"("})", false},
      {"an escaped quote does not end the string", R"({"a":"\")" + std::string(50, '{') + R"("})",
       false},
      {"an escaped backslash does end it", R"({"a":"\\",)" + nested(limit) + "}", true},
      {"a key full of brackets", R"({"[[[[[[[[":1})", false},
      {"closing brackets first do not make room", "]]]]]]" + nested(limit + 1), true},
      {"unterminated string", R"({"a":")" + nested(limit + 1), false},
  };
  for (const auto& c : cases) {
    // The case name goes into the message because the text itself may be little more than
    // brackets.
    EXPECT_EQ(fw::nests_deeper_than(c.text, limit), c.deeper) << c.name;
  }
}

TEST(CallArguments, RefusesWhatCannotBeACallsArguments) {
  // Compared as a whole, with 256 written out, so a refusal that words the limit differently fails
  // here.
  const std::string too_deep = "the arguments of a call may not nest deeper than 256 levels";
  // The enclosing object is a level of its own, so kMaxArgumentDepth - 1 arrays inside it land
  // exactly on the limit and one more array crosses it.
  const struct {
    const char* name;
    // A std::string and not a C string, because one body carries a NUL byte: its length of 10
    // counts "{}", the NUL and the seven letters after it.
    std::string body;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a payload at the limit", R"({"payload":)" + nested(fw::kMaxArgumentDepth - 1) + "}", ""},
      {"a payload one level deeper", R"({"payload":)" + nested(fw::kMaxArgumentDepth) + "}",
       too_deep},
      // Deep enough to exhaust the stack of anything that recursed into it.
      {"200,000 nested arrays", R"({"event":"x","payload":)" + nested(200000) + "}", too_deep},
      {"deep after a long string",
       R"({"content":)" + quoted(kLong) + R"(,"deep":)" + nested(1000) + "}", too_deep},
      {"not JSON", "{", "the arguments of a call must be a JSON object"},
      {"an array", "[1]", "the arguments of a call must be a JSON object"},
      // The JSON library takes a NUL byte for the end of the text and would
      // accept the object before it, whatever follows.
      {"an object, then a NUL and more", std::string("{}\0garbage", 10),
       "the arguments of a call must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto args = fw::read_call_arguments(c.body);
    if (c.refusal.empty()) {
      // ok() is tested first, so the value is looked at only when there is one.
      EXPECT_TRUE(args.ok() && args->is_object()) << c.name;
    } else {
      // Fatal on purpose: error() is read next and has a meaning only for a refusal.
      ASSERT_FALSE(args.ok()) << c.name;
      EXPECT_EQ(args.error(), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavro
