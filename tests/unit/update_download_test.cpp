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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An installer of a few MiB signed with a key made for the suite by the
// real minisign, and a small file signed with the same key.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<UpdateServer>();
    const auto& s = *server_;
    std::string installer(2 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) {
      installer[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    s.put("installer.bin", installer);
    s.put("other.bin", "not the installer");
    const std::string files = (s.folder() / "files").string();
    const std::string key = (s.folder() / "k").string();
    const std::string quiet = " >/dev/null 2>&1";
    signed_ =
        std::system(("minisign -G -W -p " + key + ".pub -s " + key + ".sec" + quiet +
                     " && minisign -S -s " + key + ".sec -m " + files + "/installer.bin" + quiet +
                     " && minisign -S -s " + key + ".sec -m " + files + "/other.bin" + quiet)
                        .c_str()) == 0;
    if (signed_) {
      pubkey_ = tavro::base64::encode(read_file(key + ".pub"));
      signature_ = tavro::base64::encode(read_file(files + "/installer.bin.minisig"));
      other_signature_ = tavro::base64::encode(read_file(files + "/other.bin.minisig"));
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  static RequestOptions trusting() {
    RequestOptions options;
    options.ca_file = server_->ca();
    return options;
  }
  static std::string refused() {
    return "http://127.0.0.1:" + std::to_string(UpdateServer::closed_port()) + "/installer.bin";
  }

  static std::unique_ptr<UpdateServer> server_;
  static bool signed_;
  static std::string pubkey_, signature_, other_signature_;
};

std::unique_ptr<UpdateServer> Download::server_;
bool Download::signed_ = false;
std::string Download::pubkey_, Download::signature_, Download::other_signature_;

TEST_F(Download, StreamsAndVerifies) {
  if (!signed_) TAVRO_SKIP("minisign is not installed");
  const std::string installer = read_file(server_->folder() / "files" / "installer.bin");
  const std::string down = refused();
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Offer offer{.version = Version::parse("1.0.0").value(),
                .current = Version::parse("0.1.2").value(),
                .entry = {.url = c.url, .signature = c.signature}};
    std::size_t received = 0;
    int pieces = 0, finished = 0, pieces_after_finish = 0;
    bool announced_right = true;
    DownloadEvents events;
    events.piece = [&](std::optional<std::uint64_t> length, std::size_t piece) {
      received += piece;
      ++pieces;
      pieces_after_finish += finished;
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
      if (!c.finished) {
        EXPECT_EQ(pieces, 0);
      }
      continue;
    }
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(received, installer.size());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), installer);
  }

  // Hashing what arrived is abandoned when the body breaks off.
  const std::string cut = server_->https("/file/installer.bin?short=1");
  Offer cut_short{.entry = {.url = cut, .signature = signature_}};
  const auto broken = download_verified(cut_short, pubkey_, trusting(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("error sending request for url (" + cut + "): "))
      << broken.error();

  Offer unreachable{.entry = {.url = down, .signature = signature_}};
  const auto failed = download_verified(unreachable, pubkey_, trusting(), {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("error sending request for url (" + down + "): "))
      << failed.error();
}

}  // namespace
