// Makes the certificate authority of a PEM file a trusted root for the
// current user, the way Windows trusts one: the certificate goes into the
// user's "ROOT" system store, which the system's own TLS checks servers
// against. For the throwaway Wine prefix of the update test only.
//
//   tavro_trust_root.exe CA.pem

// clang-format off
#include <windows.h>
#include <wincrypt.h>  // needs the declarations above
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tavro_trust_root.exe CA.pem\n", stderr);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  DWORD size = 0;
  if (pem.empty() ||
      !::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    std::fputs("the file holds no PEM certificate\n", stderr);
    return 3;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);

  const HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "the ROOT store cannot be opened: error %lu\n", ::GetLastError());
    return 4;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "the certificate was not added: error %lu\n", error);
    return 5;
  }
  return 0;
}
