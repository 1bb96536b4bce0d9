// How the loader's answer is read: "no runtime" may come back as the
// creation call's own result or through its completion handler (both are
// seen in the field), and the shell hears it exactly once either way.

#include "framework/webview2/loader.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace tavro::fw::webview2;

constexpr HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// What the stand-in loader does with a creation request.
struct Behaviour {
  HRESULT returns = S_OK;
  std::optional<HRESULT> handler_hears;  // called before returning
};
Behaviour behaviour;

HRESULT STDAPICALLTYPE create(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (behaviour.handler_hears) handler->Invoke(*behaviour.handler_hears, nullptr);
  return behaviour.returns;
}

HRESULT STDAPICALLTYPE version(PCWSTR, LPWSTR* out) {
  *out = nullptr;
  return behaviour.returns;
}

TEST(WebView2Loader, NoRuntimeIsHeardOnceWhicheverWayItComes) {
  const struct {
    const char* name;
    Behaviour behaviour;
  } cases[] = {
      {"the call's result", {kNoRuntime, std::nullopt}},
      {"the handler", {S_OK, kNoRuntime}},
      {"both", {kNoRuntime, kNoRuntime}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour = c.behaviour;
    const Loader loader = Loader::with_functions(create, version);
    std::vector<HRESULT> heard;
    loader.create_environment(L"", nullptr,
                              [&](EnvironmentOutcome outcome) { heard.push_back(outcome.status); });
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(is_missing_runtime(heard[0]));
    EXPECT_FALSE(is_missing_runtime(E_FAIL));
  }
}

TEST(WebView2Loader, ASuccessWithoutAnEnvironmentIsAFailure) {
  behaviour = {S_OK, S_OK};
  const Loader loader = Loader::with_functions(create, version);
  std::optional<EnvironmentOutcome> heard;
  loader.create_environment(L"", nullptr, [&](EnvironmentOutcome outcome) { heard = outcome; });
  ASSERT_TRUE(heard);
  EXPECT_TRUE(FAILED(heard->status));
}

TEST(WebView2Loader, AVersionQueryWithoutAStringSaysThereIsNoRuntime) {
  behaviour = {S_OK, std::nullopt};
  const Loader loader = Loader::with_functions(create, version);
  HRESULT status = S_OK;
  EXPECT_FALSE(loader.runtime_version(&status));
  EXPECT_TRUE(is_missing_runtime(status));
}

}  // namespace
