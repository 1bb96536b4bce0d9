/*
 * Copies the application's update settings into a client that then works without them: prepare()
 * fills the check request, the public key and the install options, check() runs the request, and
 * download_and_install() takes the offer that came out of it through download, verification and
 * install. The first failure ends each of these steps and is returned as its result.
 */
#include "framework/updater/client.h"

#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "framework/updater/install.h"
#include "platform/process.h"

namespace tavro::fw::update {

Result<Client> Client::prepare(const AppHandle& app) {
  const UpdaterConfig* settings = plugins::updater_settings(app);
  if (!settings) return fail("the update service is not part of this application");
  if (settings->endpoints.empty()) return fail("Updater does not have any endpoints set.");
  // The install step replaces or hands over the running executable, so a
  // check that could not end in an install is not started.
  auto executable = platform::current_executable();
  if (!executable) return std::move(executable).take_error();
  if (!executable->has_parent_path()) {
    return fail("Failed to determine updater package extract path.");
  }

  Client client;
  client.request_.endpoints = settings->endpoints;
  client.request_.inputs = build_check_inputs();
  client.request_.request.accept_invalid_certs = settings->dangerous_accept_invalid_certs;
  client.request_.request.accept_invalid_hostnames = settings->dangerous_accept_invalid_hostnames;
  client.request_.request.allow_insecure_transport =
      settings->dangerous_insecure_transport_protocol;
  // The check copies these request options into its offer, so shutdown ends a running download as
  // well as a running check.
  client.request_.request.stop = app.runtime().stop_token();
  client.pubkey_ = settings->pubkey;
  // Without install options the defaults stay and no trial state is set, so the check skips its
  // test for refused versions.
  if (const InstallOptions* install = plugins::updater_install_options(app)) {
    client.install_ = *install;
    client.request_.trial_state = install->trial_state;
  }
  return client;
}

Result<std::optional<Offer>> Client::check() const {
  return update::check(request_);
}

Result<void> Client::download_and_install(const Offer& offer, const DownloadEvents& events) const {
  // An update this build may not install is not downloaded either.
  if (auto installable = check_installable(install_); !installable) return installable;
  // The offer's own request options are used, not the client's: their headers_for names the
  // endpoint that answered.
  auto bytes = download_verified(offer, pubkey_, offer.request, events);
  if (!bytes) return std::move(bytes).take_error();
  return install(offer, *bytes, install_);
}

}  // namespace tavro::fw::update
