/*
 * Runs download_verified against a local HTTPS server and checks the bytes it returns, the events
 * it sends on the way and the exact error texts. The suite setup starts the server, puts two files
 * on it and signs them by running the minisign program, then keeps the key and signatures in
 * static strings that both tests read. Each test walks a table: a row becomes an Offer, the
 * download runs, and the counters filled by the event handlers are compared with the row. Where
 * signing failed, both tests skip themselves, since the strings are then empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/base64.h"
#include "framework/updater/download.h"
#include "framework/updater/minisign.h"
#include "skip.h"
#include "update_server.h"

namespace {

using namespace tavro::fw::update;
using tavro::Version;
using tavro::test::UpdateServer;

// Binary mode keeps the bytes as they are on disk, which matters for the installer comparison and
// for the signature files encoded below. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An installer of a few MiB signed with a key made for the suite by the
// real minisign, and a small file signed with the same key.
class Download : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the key is made and the
  // files are signed a single time for both tests.
  static void SetUpTestSuite() {
    server_ = std::make_unique<UpdateServer>();
    const auto& s = *server_;
    // 2,097,155 bytes: large enough to arrive in several pieces and to pass the 1 MiB limit used
    // below, and no multiple of a round block size, so the last piece is an odd one.
    std::string installer(2 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) {
      // The low byte of i * 131 repeats after 256 bytes; mixing in i >> 9 changes the pattern at
      // each 512-byte step. Byte 0 is 0 and byte 512 is 1, so a lost or swapped block shows up in
      // the final comparison.
      installer[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    s.put("installer.bin", installer);
    s.put("other.bin", "not the installer");
    const std::string files = (s.folder() / "files").string();
    const std::string key = (s.folder() / "k").string();
    const std::string quiet = " >/dev/null 2>&1";
    // Besides the plain signatures, two of the installer in the release
    // form: one for the version offered here, one for an older version.
    const auto sign_release = [&](const std::string& version, const std::string& out) {
      return " && minisign -S -s " + key + ".sec -m " + files + "/installer.bin -x " + files + "/" +
             out + " -t '" + release_comment(version, "linux-x86_64") + "'" + quiet;
    };
    // -W makes a key without a password, so no command stops to ask for one. The "&&" chain gives
    // status 0 only when each step worked; a missing program or one failed signature leaves
    // signed_ false.
    signed_ = std::system(("minisign -G -W -p " + key + ".pub -s " + key + ".sec" + quiet +
                           " && minisign -S -s " + key + ".sec -m " + files + "/installer.bin" +
                           quiet + " && minisign -S -s " + key + ".sec -m " + files + "/other.bin" +
                           quiet + sign_release("1.0.0", "release.minisig") +
                           sign_release("0.0.1", "older.minisig"))
                              .c_str()) == 0;
    if (signed_) {
      // The whole text of the key file is encoded, its comment line included, and the signature
      // files are treated the same way. These are the forms download_verified is given.
      pubkey_ = tavro::base64::encode(read_file(key + ".pub"));
      signature_ = tavro::base64::encode(read_file(files + "/installer.bin.minisig"));
      other_signature_ = tavro::base64::encode(read_file(files + "/other.bin.minisig"));
      release_signature_ = tavro::base64::encode(read_file(files + "/release.minisig"));
      older_signature_ = tavro::base64::encode(read_file(files + "/older.minisig"));
    }
  }
  // Stops the server at the end of the suite instead of leaving it to the destruction of statics
  // at program exit.
  static void TearDownTestSuite() { server_.reset(); }

  // Options that accept the test server's certificate through its own authority, so certificate
  // checks stay switched on. Each call returns a fresh object that a test can change without
  // affecting another.
  static RequestOptions trusting() {
    RequestOptions options;
    options.ca_file = server_->ca();
    return options;
  }
  // An https URL on a port where nobody listens: the connection itself fails, so there is no
  // status and no body.
  static std::string refused() {
    return "https://127.0.0.1:" + std::to_string(UpdateServer::closed_port()) + "/installer.bin";
  }

  // 1.0.0 for linux-x86_64, as the release form names it.
  static Offer offer_of(std::string url, std::string signature) {
    // The offered version is above the current one, as in a real update. Version and key together
    // give the comment a release signature must carry: "tavro-desktop version=1.0.0
    // target=linux-x86_64".
    return Offer{
        .version = Version::parse("1.0.0").value(),
        .current = Version::parse("0.1.2").value(),
        .entry = {
            .url = std::move(url), .signature = std::move(signature), .keys = {"linux-x86_64"}}};
  }

  // Static because SetUpTestSuite is static and runs before a fixture object exists. The tests
  // only read these, so their order does not matter.
  static std::unique_ptr<UpdateServer> server_;
  static bool signed_;
  static std::string pubkey_, signature_, other_signature_, release_signature_, older_signature_;
};

std::unique_ptr<UpdateServer> Download::server_;
bool Download::signed_ = false;
std::string Download::pubkey_, Download::signature_, Download::other_signature_,
    Download::release_signature_, Download::older_signature_;

TEST_F(Download, StreamsAndVerifies) {
  if (!signed_) TAVRO_SKIP("minisign is not installed");
  const std::string installer = read_file(server_->folder() / "files" / "installer.bin");
  const std::string down = refused();
  // Each row fixes three independent things: the length reported with the pieces, the result, and
  // whether the end of the body was announced. A bad signature still has finished set, because the
  // body had arrived in full by then; a bad status has it unset.
  const struct {
    const char* name;
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> announced;  // the size each piece reports
    std::optional<std::string> error;        // none: verified
    bool finished;                           // the body ended
  } kCases[] = {
      {"with a length", server_->https("/file/installer.bin"), signature_, installer.size(),
       std::nullopt, true},
      {"chunked, no length", server_->https("/file/installer.bin?chunked=1"), signature_,
       std::nullopt, std::nullopt, true},
      {"through a redirect", server_->https("/redirect?to=/file/installer.bin"), signature_,
       installer.size(), std::nullopt, true},
      {"another file's signature", server_->https("/file/installer.bin"), other_signature_,
       installer.size(), "The signature verification failed", true},
      // A signature that cannot be read is reported where a wrong one is:
      // after the whole body and its events.
      {"a signature that is no base64", server_->https("/file/installer.bin"), "%%",
       installer.size(), SignatureCheck::start(pubkey_, "%%").error(), true},
      {"404", server_->https("/status/404"), signature_, std::nullopt,
       "`Download request failed with status: 404 Not Found`", false},
      {"a code without a phrase", server_->https("/status/599"), signature_, std::nullopt,
       "`Download request failed with status: 599 <unknown status code>`", false},
      // The server answers 406 to any other Accept.
      {"asks for application/octet-stream",
       server_->https("/file/installer.bin?accept=application%2Foctet-stream"), signature_,
       installer.size(), std::nullopt, true},
      // Lengths that cannot be read beside the chunked framing: no size.
      {"Content-Length -5", server_->https("/file/installer.bin?chunked=1&length=-5"), signature_,
       std::nullopt, std::nullopt, true},
      {"Content-Length +", server_->https("/file/installer.bin?chunked=1&length=%2B"), signature_,
       std::nullopt, std::nullopt, true},
      {"Content-Length 1 2", server_->https("/file/installer.bin?chunked=1&length=1%202"),
       signature_, std::nullopt, std::nullopt, true},
      {"Content-Length 0 before a body", server_->https("/file/installer.bin?chunked=1&length=0"),
       signature_, 0, std::nullopt, true},
      // A signature in the release form for the version and platform
      // offered; one for an older version is refused.
      {"signed for this release", server_->https("/file/installer.bin"), release_signature_,
       installer.size(), std::nullopt, true},
      {"signed for an older release", server_->https("/file/installer.bin"), older_signature_,
       installer.size(),
       "The signature was made for another release: its trusted comment reads "
       "\"tavro-desktop version=0.0.1 target=linux-x86_64\", the update offered needs "
       "\"tavro-desktop version=1.0.0 target=linux-x86_64\"",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Offer offer = offer_of(c.url, c.signature);
    std::size_t received = 0;
    int pieces = 0, finished = 0, pieces_after_finish = 0;
    bool announced_right = true;
    DownloadEvents events;
    events.piece = [&](std::optional<std::uint64_t> length, std::size_t piece) {
      received += piece;
      ++pieces;
      // Adds 0 while the end has not been announced and 1 per piece afterwards, so a late piece
      // leaves a nonzero count.
      pieces_after_finish += finished;
      // Once false this stays false, so one wrong length among many pieces fails the row. With no
      // pieces, as after a 404, it stays true.
      announced_right = announced_right && length == c.announced;
    };
    events.finished = [&] { ++finished; };
    const auto bytes = download_verified(offer, pubkey_, trusting(), events);
    EXPECT_EQ(finished, c.finished ? 1 : 0);
    EXPECT_EQ(pieces_after_finish, 0);
    EXPECT_TRUE(announced_right);
    if (c.error) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), *c.error);
      // The body of an error response must not be reported as download progress.
      if (!c.finished) {
        EXPECT_EQ(pieces, 0);
      }
      continue;
    }
    ASSERT_TRUE(bytes) << bytes.error();
    // More than one piece shows that the body is handed on as it arrives and not in one block at
    // the end.
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(received, installer.size());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), installer);
  }

  // Hashing what arrived is abandoned when the body breaks off.
  const std::string cut = server_->https("/file/installer.bin?short=1");
  const Offer cut_short = offer_of(cut, signature_);
  // The empty events object leaves both handlers unset, so this call and the next also cover a
  // download nobody watches.
  const auto broken = download_verified(cut_short, pubkey_, trusting(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("error sending request for url (" + cut + "): "))
      << broken.error();

  const Offer unreachable = offer_of(down, signature_);
  const auto failed = download_verified(unreachable, pubkey_, trusting(), {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("error sending request for url (" + down + "): "))
      << failed.error();
}

// What a build takes: an https download URL unless the settings allow
// plain http, no more bytes than its limit (refused as soon as that is
// known, before the body when its length says so), and signatures in the
// release form only when it requires them. The page's Accept goes in place
// of the download's own when the download is on the endpoint's origin.
TEST_F(Download, TakesOnlyWhatTheBuildAllows) {
  if (!signed_) TAVRO_SKIP("minisign is not installed");
  const std::size_t size = read_file(server_->folder() / "files" / "installer.bin").size();
  const std::string plain = server_->http("/file/installer.bin");
  RequestOptions insecure = trusting();
  insecure.allow_insecure_transport = true;
  RequestOptions page_accept = trusting();
  // The download URL and headers_for differ in path but share scheme, host and port, so they are
  // one origin and the page's Accept applies.
  page_accept.headers = {{"Accept", "application/x-tavro"}};
  page_accept.headers_for = server_->https("/download/latest.json");
  const DownloadPolicy by_default;
  // 1,048,576 bytes, about half the installer, so the limit is reached in the middle of a chunked
  // body.
  const DownloadPolicy one_mib{.max_bytes = 1024 * 1024};
  // The limit is inclusive: a body of exactly max_bytes passes.
  const DownloadPolicy exactly{.max_bytes = size};
  const DownloadPolicy strict{.require_release_comment = true};
  const struct {
    const char* name;
    std::string url;
    std::string signature;
    RequestOptions options;
    DownloadPolicy policy;
    std::optional<std::string> error;  // none: verified
    // An upper bound on the bytes reported through the piece event. 0 means the refusal came
    // before any of the body; for the chunked row, pieces up to the limit may be reported before
    // the total is known to be too large. Without a value nothing is checked.
    std::optional<std::size_t> most_received;
  } kCases[] = {
      {"plain http", plain, signature_, trusting(), by_default,
       "The update's download URL must use a secure protocol like `https`: " + plain, 0},
      {"plain http, allowed by the settings", plain, signature_, insecure, by_default, std::nullopt,
       std::nullopt},
      {"the page's Accept", server_->https("/file/installer.bin?accept=application%2Fx-tavro"),
       signature_, page_accept, by_default, std::nullopt, std::nullopt},
      {"a length above the limit", server_->https("/file/installer.bin"), signature_, trusting(),
       one_mib, download_too_large(one_mib.max_bytes), 0},
      {"a chunked body above the limit", server_->https("/file/installer.bin?chunked=1"),
       signature_, trusting(), one_mib, download_too_large(one_mib.max_bytes), one_mib.max_bytes},
      {"exactly the limit", server_->https("/file/installer.bin?chunked=1"), signature_, trusting(),
       exactly, std::nullopt, std::nullopt},
      {"any comment, release form required", server_->https("/file/installer.bin"), signature_,
       trusting(), strict,
       "The signature does not name the version and platform it was made for: its trusted "
       "comment must read \"tavro-desktop version=1.0.0 target=linux-x86_64\"",
       std::nullopt},
      {"the release form, required", server_->https("/file/installer.bin"), release_signature_,
       trusting(), strict, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t received = 0;
    DownloadEvents events;
    events.piece = [&](std::optional<std::uint64_t>, std::size_t piece) { received += piece; };
    const auto bytes =
        download_verified(offer_of(c.url, c.signature), pubkey_, c.options, events, c.policy);
    if (c.most_received) {
      EXPECT_LE(received, *c.most_received);
    }
    if (c.error) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), size);
  }
  // The limit is given in bytes and shown in MiB: 536,870,912 becomes 512.
  EXPECT_EQ(download_too_large(512ULL * 1024 * 1024),
            "the update is larger than 512 MiB, the most this build downloads");
}

}  // namespace
