#include "framework/bridge/caller_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavro::fw::OriginKind;
using tavro::fw::page_origin;
using tavro::fw::page_origin_of_document;

struct DocumentCase {
  const char* uri;
  OriginKind kind;
  const char* origin;
};

// A caller named by its document's address, as WebView2 reports the sender
// of a message: judged by that document's origin alone.
TEST(CallerOrigin, DocumentAddressGivesItsOrigin) {
  const DocumentCase cases[] = {
      {"tavro://localhost/index.html", OriginKind::Local, "tavro://localhost"},
      {"tavro://localhost/", OriginKind::Local, "tavro://localhost"},
      // Another host of the private scheme is not the private origin.
      {"tavro://evil.example/index.html", OriginKind::Remote, "tavro://evil.example"},
      {"https://app.tavro.example/inbox?x=1#y", OriginKind::Remote, "https://app.tavro.example"},
      {"https://app.tavro.example:443/", OriginKind::Remote, "https://app.tavro.example"},
      {"https://app.tavro.example:8443/", OriginKind::Remote, "https://app.tavro.example:8443"},
      // The host a browser sees, not the one before the '@'.
      {"https://app.tavro.example@evil.example/", OriginKind::Remote, "https://evil.example"},
      {"blob:https://app.tavro.example/5b1e", OriginKind::Remote, "https://app.tavro.example"},
      // Documents without an origin of their own are "null", which no grant
      // names.
      {"about:blank", OriginKind::Remote, "null"},
      {"about:srcdoc", OriginKind::Remote, "null"},
      {"data:text/html,<p>x</p>", OriginKind::Remote, "null"},
      {"blob:null/5b1e", OriginKind::Remote, "null"},
      {"file:///C:/Users/a/page.html", OriginKind::Remote, "null"},
      {"", OriginKind::Remote, "null"},
      {"not a url", OriginKind::Remote, "null"},
  };
  for (const auto& c : cases) {
    auto origin = page_origin_of_document(c.uri, "tavro");
    EXPECT_EQ(origin.kind, c.kind) << c.uri;
    EXPECT_EQ(origin.url, c.origin) << c.uri;
  }
}

TEST(CallerOrigin, OnlyThePrivateOriginIsLocal) {
  EXPECT_EQ(page_origin("tavro://localhost", "tavro").kind, OriginKind::Local);
  EXPECT_EQ(page_origin("tavro://localhost:1", "tavro").kind, OriginKind::Remote);
  EXPECT_EQ(page_origin("https://localhost", "tavro").kind, OriginKind::Remote);
  EXPECT_EQ(page_origin("null", "tavro").kind, OriginKind::Remote);
}

}  // namespace
