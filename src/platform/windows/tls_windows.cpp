// clang-format off
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <memory>
#include <string>

#include "platform/windows/text.h"
#include "platform/windows/tls.h"

namespace tavro::platform::windows {

namespace {

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of wininet.h, which the SSL policy
// reads and which is not worth that header.
constexpr DWORD kIgnoreNameMismatch = 0x00001000;

constexpr const char* kUntrustedRoot = "its root is not a trusted one";
constexpr const char* kNotTimeValid = "it has expired or is not valid yet";

struct CertificateDeleter {
  void operator()(const CERT_CONTEXT* certificate) const {
    ::CertFreeCertificateContext(certificate);
  }
};
struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};

}  // namespace

Result<void> check_server_certificate(const void* context, const std::string& host,
                                      bool check_name) {
  constexpr const char* kPrefix = "the server's certificate is not trusted: ";
  auto* handle = static_cast<CtxtHandle*>(const_cast<void*>(context));
  PCCERT_CONTEXT raw = nullptr;
  if (handle == nullptr ||
      ::QueryContextAttributesW(handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK ||
      raw == nullptr) {
    return fail(std::string(kPrefix) + "the server sent none");
  }
  const std::unique_ptr<const CERT_CONTEXT, CertificateDeleter> certificate(raw);

  // The certificates the server sent along come with it, in its store.
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore,
                                 &chain_para, 0, nullptr, &raw_chain)) {
    return fail(kPrefix + os_error_text(::GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(raw_chain);
  // The chain's own verdict first: the SSL policy below does not refuse
  // every fault everywhere (Wine's takes a chain that ends short of any
  // root). Revocation is Schannel's to check.
  const DWORD faults =
      chain->TrustStatus.dwErrorStatus &
      ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (faults & CERT_TRUST_IS_PARTIAL_CHAIN) {
    return fail(std::string(kPrefix) + "its chain does not reach a trusted root");
  }
  if (faults & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return fail(std::string(kPrefix) + kUntrustedRoot);
  }
  if (faults & CERT_TRUST_IS_NOT_TIME_VALID) {
    return fail(std::string(kPrefix) + kNotTimeValid);
  }
  if (faults != 0) {
    return fail(std::string(kPrefix) + "its chain has faults (trust status " +
                std::to_string(faults) + ")");
  }

  // Host names are ASCII by the time they reach here (libcurl has no IDN in
  // this build); an IPv6 address comes in brackets.
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::wstring wide_name = to_wide(name).value_or(L"");
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = check_name ? 0 : kIgnoreNameMismatch;
  ssl.pwszServerName = wide_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return fail(kPrefix + os_error_text(::GetLastError()));
  }
  switch (status.dwError) {
    case 0:
      return {};
    // Named here: not every system has texts for them.
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return fail(std::string(kPrefix) + "it names another host than " + name);
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return fail(std::string(kPrefix) + kUntrustedRoot);
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return fail(std::string(kPrefix) + kNotTimeValid);
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return fail(std::string(kPrefix) + "it is not meant for a server");
    default:
      return fail(kPrefix + os_error_text(status.dwError));
  }
}

}  // namespace tavro::platform::windows
