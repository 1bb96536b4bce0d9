/*
 * Runs the updater's signature check over files that the real minisign signed, then over the same
 * files with one thing spoiled at a time. The suite setup finds or makes one folder of fixtures,
 * and each test reads the installer and the good public key from it afresh. Key and signature
 * files reach the check as base64 of the whole file, though the files hold base64 lines
 * themselves, so a test that edits raw bytes decodes and encodes at two levels. The last tests
 * cover the order of calls on a running check and the rules for the trusted comment.
 */
#include "framework/updater/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/base64.h"
#include "skip.h"

namespace tavro::fw::update {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends and installer bytes as they are on disk. A file that cannot be
// opened reads as an empty string, with no error.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The span borrows the text, so the string behind it must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keys and signatures are made by the real minisign at test time, in a
// folder of the test's own (minisign_fixtures.sh); no key is kept in the
// sources. Where minisign cannot run beside the test (the Windows build
// under Wine), the test run makes them first and names the folder in
// TAVRO_MINISIGN_FIXTURES.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A folder named by the environment wins over making one, and owned_ stays false, so the
    // teardown leaves that folder in place.
    if (const char* made = std::getenv("TAVRO_MINISIGN_FIXTURES")) {
      folder_ = new fs::path(made);
      return;
    }
#ifndef _WIN32
    // Returning here with folder_ still null is not a failure: SetUp sees the null and skips each
    // test.
    if (std::system("minisign -v >/dev/null 2>&1") != 0) return;
    std::string pattern = (fs::temp_directory_path() / "tavro-minisign-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable string
    // and holds the real folder from here on.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string script = TAVRO_SOURCE_DIR "/tests/unit/minisign_fixtures.sh";
    // The quotes keep a path with spaces as one argument of the shell.
    const std::string line = "sh '" + script + "' '" + pattern + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    folder_ = new fs::path(pattern);
    owned_ = true;
#endif
  }

  static void TearDownTestSuite() {
    if (!folder_) return;
    if (owned_) fs::remove_all(*folder_);
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    // The reads below dereference folder_, so no test may get past this point without a folder.
    if (!folder_) TAVRO_SKIP("minisign is not installed");
    data_ = read_file(*folder_ / "installer.exe");
    // The whole key file is encoded, its comment line included; the key line alone is refused, as
    // the row "key file of one line" shows.
    key_ = base64::encode(read_file(*folder_ / "a.pub"));
  }

  static std::string file(const char* name) {
    return read_file(*folder_ / name);
  }
  static std::string signature(const char* name) {
    return base64::encode(file(name));
  }

  // Shared by all tests of the suite; null means there are no fixtures to test with.
  static fs::path* folder_;
  static bool owned_;
  std::string data_;
  std::string key_;
};

fs::path* Minisign::folder_ = nullptr;
bool Minisign::owned_ = false;

TEST_F(Minisign, AcceptsWhatMinisignSignsInEitherForm) {
  const char* files[] = {"hashed.minisig", "legacy.minisig", "comment.minisig", "release.minisig"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string text = file(name);
    // Line ends as minisign writes them, as a Windows tool would, and with the
    // last one lost: all read the same.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Blank lines after the fourth are accepted here, while a fifth line with text in it is
    // refused in the next test.
    const std::string forms[] = {text, crlf, text.substr(0, text.size() - 1), text + "\n\n"};
    for (const std::string& form : forms) {
      auto result = verify_signature(bytes_of(data_), base64::encode(form), key_);
      EXPECT_TRUE(result.ok()) << result.error();
    }

    // Fed in uneven pieces, as a download arrives.
    auto check = SignatureCheck::start(key_, base64::encode(text));
    ASSERT_TRUE(check.ok()) << check.error();
    const auto all = bytes_of(data_);
    // The step uses the old size before the size grows: pieces of 1, 4, 13 and 40 bytes start at
    // 0, 1, 5 and 18. The last piece is clipped to what is left.
    for (std::size_t at = 0, size = 1; at < all.size(); at += size, size = size * 3 + 1) {
      check->update(all.subspan(at, std::min(size, all.size() - at)));
    }
    // The whole data is handed over again because a legacy signature covers the file's bytes
    // themselves, while a prehashed one covers only their hash.
    auto finished = check->finish(all);
    EXPECT_TRUE(finished.ok()) << finished.error();
  }
}

// Each row changes one thing of a good signature file (or of the data or the
// key) and names the text the check must fail with.
TEST_F(Minisign, RefusesEachFaultWithItsText) {
  // Keeps only lines that end in a newline and drops what follows the last one: "a\nb\n" gives "a"
  // and "b". Since join puts a newline after each part, a file that ends in one survives the round
  // trip unchanged.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  };
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += part + "\n";
    return out;
  };
  // Decodes a base64 line, lets `change` edit its bytes and encodes it again.
  auto edit_line = [&](const std::string& text, std::size_t line,
                       const std::function<void(std::string&)>& change) {
    auto parts = lines(text);
    auto bytes = base64::decode(parts[line]);
    EXPECT_TRUE(bytes.ok());
    change(*bytes);
    parts[line] = base64::encode(*bytes);
    return join(parts);
  };
  // The inner lambda copies the offset, since it is called after flip has returned. In a decoded
  // signature line, bytes 0 and 1 are the algorithm, 2 to 9 the key id and the rest the signature,
  // so flip(2) makes another key's signature and flip(40) a bad one.
  auto flip = [](std::size_t at) { return [at](std::string& b) { b[at] ^= 0x01; }; };

  const std::string hashed = file("hashed.minisig");
  const std::string legacy = file("legacy.minisig");
  const std::string other_key = base64::encode(file("b.pub"));
  const std::string changed_data = [this] {
    std::string d = data_;
    // One bit changes in the middle and the length stays the same, so only the content can give it
    // away.
    d[d.size() / 2] ^= 0x40;
    return d;
  }();
  // The bytes ff and fe occur nowhere in UTF-8, yet their base64 is valid, so decoding passes and
  // the text check is what must refuse.
  const std::string not_utf8 = base64::encode("untrusted comment: \xff\xfe\n");
  const char* const failed = "The signature verification failed";
  const char* const other = "The signature was created with a different key than the one provided";
  const char* const encoding = "Invalid encoding in minisign data";
  const char* const algorithm = "Unexpected signature algorithm";

  struct Case {
    const char* name;
    std::string signature;  // base64 of the signature file
    std::string key;        // base64 of the key file; empty for the good key
    std::string data;       // empty for the signed data
    // Compared as the whole error text, not as a part of it.
    std::string fault;
  };
  const Case cases[] = {
      {"data changed, prehashed", base64::encode(hashed), "", changed_data, failed},
      {"data changed, legacy", base64::encode(legacy), "", changed_data, failed},
      {"data cut short", base64::encode(legacy), "", data_.substr(1), failed},
      {"signature byte", base64::encode(edit_line(hashed, 1, flip(40))), "", "", failed},
      {"trusted comment", base64::encode([&] {
         auto parts = lines(hashed);
         // The signature over the data still holds here; the global signature, which also covers
         // the trusted comment, is what fails.
         parts[2].back() ^= 0x01;
         return join(parts);
       }()),
       "", "", failed},
      {"global signature", base64::encode(edit_line(hashed, 3, flip(5))), "", "", failed},
      {"key id in the signature", base64::encode(edit_line(hashed, 1, flip(2))), "", "", other},
      {"signed by another key", signature("other.minisig"), "", "", other},
      {"checked with another key", base64::encode(hashed), other_key, "", other},
      {"unknown algorithm",
       base64::encode(edit_line(hashed, 1, [](std::string& b) { b[1] = 'x'; })), "", "", algorithm},
      {"key of an unknown algorithm", base64::encode(hashed),
       base64::encode(edit_line(file("a.pub"), 1, [](std::string& b) { b[0] = 'X'; })), "",
       algorithm},
      {"signature line too short",
       base64::encode(edit_line(hashed, 1, [](std::string& b) { b.pop_back(); })), "", "",
       encoding},
      {"global signature too long",
       base64::encode(edit_line(hashed, 3, [](std::string& b) { b.push_back('\0'); })), "", "",
       encoding},
      {"signature line not base64", base64::encode([&] {
         auto parts = lines(hashed);
         // A bad inner line is reported as an encoding fault of the minisign data, whereas bad
         // base64 around the whole file gives the decoder's own message.
         parts[1] += " ";
         return join(parts);
       }()),
       "", "", encoding},
      {"three lines", base64::encode([&] {
         auto parts = lines(hashed);
         parts.pop_back();
         return join(parts);
       }()),
       "", "", encoding},
      {"a fifth line", base64::encode(hashed + "more\n"), "", "", encoding},
      {"no untrusted comment", base64::encode(hashed.substr(std::string_view("untrusted ").size())),
       "", "", encoding},
      {"no trusted comment prefix", base64::encode([&] {
         auto parts = lines(hashed);
         // The right prefix is still in the line but no longer at its start.
         parts[2] = "comment: " + parts[2];
         return join(parts);
       }()),
       "", "", encoding},
      {"key file of one line", base64::encode(hashed),
       base64::encode(lines(file("a.pub"))[1] + "\n"), "", encoding},
      {"signature text wrapped",
       [&] {
         std::string text = base64::encode(hashed);
         // The newline has character code 10 and lands at offset 76 counted from 0, the two
         // numbers in the expected message. The lambda returns a copy, so nothing refers to the
         // local string afterwards.
         return text.insert(76, "\n");
       }(),
       "", "", "Invalid symbol 10, offset 76."},
      {"key text not base64", base64::encode(hashed), "AAA", "", "Invalid padding"},
      {"signature not text", not_utf8, "", "",
       "The update signature could not be decoded as UTF-8 text; it must be valid base64 and "
       "must be the contents of the signature file produced by the packaging tool: " +
           not_utf8},
      {"key not text", base64::encode(hashed), not_utf8, "",
       "The update public key could not be decoded as UTF-8 text; it must be valid base64 and "
       "must be the contents of the public-key file produced by the packaging tool: " +
           not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Because empty stands for the good value, no row can test empty data or an empty key.
    const std::string& data = c.data.empty() ? data_ : c.data;
    auto result = verify_signature(bytes_of(data), c.signature, c.key.empty() ? key_ : c.key);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.fault);
  }
}

// The check ends once: a second finish cannot turn a failure into success.
TEST_F(Minisign, FinishesOnce) {
  auto check = SignatureCheck::start(key_, signature("hashed.minisig"));
  ASSERT_TRUE(check.ok()) << check.error();
  check->update(bytes_of("not the installer"));
  EXPECT_FALSE(check->finish({}).ok());
  // Now the signed data goes to both update and finish, and the answer must still be a failure.
  check->update(bytes_of(data_));
  EXPECT_EQ(check->finish(bytes_of(data_)).error(), "The signature verification failed");
}

// The trusted comment comes out of the signature as it was signed, and only
// a comment in the release form binds the signature to a release.
TEST_F(Minisign, ReadsTheTrustedCommentThatBindsARelease) {
  auto check = SignatureCheck::start(key_, signature("release.minisig"));
  ASSERT_TRUE(check.ok()) << check.error();
  check->update(bytes_of(data_));
  ASSERT_TRUE(check->finish(bytes_of(data_)).ok());
  // The fixture's comment must equal what release_comment builds from these arguments, so this
  // line and the fixture script have to change together.
  EXPECT_EQ(check->trusted_comment(), release_comment("0.2.0", "windows-x86_64-nsis"));

  // A comment may name either target, as the first two rows show. The refusal text expected below
  // names the first one, so the order matters.
  const std::vector<std::string> keys = {"windows-x86_64-nsis", "windows-x86_64"};
  const char* const other =
      "the update offered needs "
      "\"tavro-desktop version=0.2.0 target=windows-x86_64-nsis\"";
  const char* const unbound = "its trusted comment must read";
  const struct {
    const char* comment;
    // When false, a comment that is not in the release form passes. One that starts like the
    // release form must match the offered version and a target exactly in both cases: a "v" before
    // the version, a second space or a trailing word is enough to refuse it.
    bool required;
    const char* refusal;  // nullptr: passes
  } kCases[] = {
      {"tavro-desktop version=0.2.0 target=windows-x86_64-nsis", false, nullptr},
      {"tavro-desktop version=0.2.0 target=windows-x86_64", true, nullptr},
      {"timestamp:1765000000\tfile:tavro-desktop hashed", false, nullptr},
      {"timestamp:1765000000\tfile:tavro-desktop hashed", true, unbound},
      {"", false, nullptr},
      {"tavro-desktop 0.2.0", false, nullptr},
      {"tavro-desktop 0.2.0", true, unbound},
      {"tavro-desktop version=0.0.1 target=windows-x86_64-nsis", false, other},
      {"tavro-desktop version=v0.2.0 target=windows-x86_64-nsis", false, other},
      {"tavro-desktop version=0.2.0 target=linux-x86_64", false, other},
      {"tavro-desktop version=0.2.0", false, other},
      {"tavro-desktop version=0.2.0 target=", false, other},
      {"tavro-desktop version=0.2.0 target=windows-x86_64 extra", false, other},
      {"tavro-desktop version=0.2.0  target=windows-x86_64", false, other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.comment);
    const auto checked = check_release_comment(c.comment, "0.2.0", keys, c.required);
    if (!c.refusal) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    // The expected texts are only parts of the message, so they are searched for rather than
    // compared.
    EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
  }
}

}  // namespace
}  // namespace tavro::fw::update
