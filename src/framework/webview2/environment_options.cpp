/*
 * Builds the COM object that carries the settings for a WebView2 environment.
 * make_environment_options wraps an EnvironmentOptions, which owns one SchemeRegistration for the
 * private scheme; both take their reference counting and QueryInterface from the Unknown template
 * here. The getters give fixed answers or copies the caller must free, and the setters return
 * E_NOTIMPL, so the settings stay as they were at construction.
 */
#include <atomic>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/webview2/webview2_backend.h"

// The environment's options, written by hand (the SDK's own implementation
// needs WRL): no extra browser arguments, the runtime version this build's
// SDK goes with, and the private scheme registered with an authority and as
// secure.

namespace tavro::fw::webview2 {

namespace {

// A copy for an out-parameter, which the caller frees with CoTaskMemFree.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  // The size includes the terminating null: with the two-byte wchar_t of Windows, "app" takes (3 +
  // 1) * 2 = 8 bytes, and an empty text still gets an allocation of 2 bytes rather than a null
  // pointer.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
  return S_OK;
}

// Unlike the template of the same name in com.h, which serves one chain of interfaces, this one
// inherits several side by side, each with an IUnknown base of its own. Self is the finished
// class, passed in so that Release can delete the whole object. One count serves all the
// interfaces.
template <typename Self, typename... Interfaces>
class Unknown : public Interfaces... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // With several bases a direct cast to IUnknown would be ambiguous, so it goes through the
    // first interface. COM also requires this query to give the same pointer whichever interface
    // it is asked through, since callers compare these pointers to tell objects apart.
    if (IsEqualIID(iid, __uuidof(IUnknown))) {
      *out = static_cast<IUnknown*>(
          static_cast<std::tuple_element_t<0, std::tuple<Interfaces...>>*>(this));
    } else {
      ((IsEqualIID(iid, __uuidof(Interfaces)) ? (*out = static_cast<Interfaces*>(this)) : nullptr),
       ...);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 protected:
  virtual ~Unknown() = default;

 private:
  // Starts at one for the creator, which is why new objects go to Ref::adopt; Ref::share would add
  // a second reference that nobody releases.
  std::atomic<ULONG> count_{1};
};

class SchemeRegistration final
    : public Unknown<SchemeRegistration, ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_out(name_, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // No other origin may make requests with an Origin header to the private
  // scheme, and neither may its own pages (they only load its assets).
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
};

class EnvironmentOptions final : public Unknown<EnvironmentOptions, ICoreWebView2EnvironmentOptions,
                                                ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(std::wstring scheme)
      : scheme_(Ref<ICoreWebView2CustomSchemeRegistration>::adopt(
            new SchemeRegistration(std::move(scheme)))) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_out(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(TAVRO_WEBVIEW2_TARGET_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

  // The caller frees the array with CoTaskMemFree and releases each entry.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (!count || !registrations) return E_POINTER;
    auto* array = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!array) return E_OUTOFMEMORY;
    array[0] = scheme_.get();
    // The array's entry is a reference of the caller's own. Without this AddRef, the caller's
    // Release would take away the one scheme_ holds, and the registration would be deleted while
    // this object still points to it.
    array[0]->AddRef();
    *count = 1;
    *registrations = array;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  Ref<ICoreWebView2CustomSchemeRegistration> scheme_;
};

}  // namespace

Ref<ICoreWebView2EnvironmentOptions> make_environment_options(std::string_view private_scheme) {
  std::wstring scheme(private_scheme.begin(), private_scheme.end());  // ASCII by its rules
  return Ref<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(std::move(scheme)));
}

}  // namespace tavro::fw::webview2
