#pragma once

// The check of a server's certificate that Windows makes during a TLS
// handshake, made once more by the shell: Schannel makes it itself when asked
// to, but Wine's Schannel does not, so without this the Windows build would
// take any certificate there.

#include <string>

#include "core/result.h"

namespace tavro::platform::windows {

// Checks the certificate of the Schannel connection `context` (a CtxtHandle,
// as libcurl hands it out once the handshake is done): its chain must end in
// a root of the system's trusted roots, be fit for server authentication and,
// when `check_name` is set, name `host`. Fails with the system's reason.
Result<void> check_server_certificate(const void* context, const std::string& host,
                                      bool check_name);

}  // namespace tavro::platform::windows
