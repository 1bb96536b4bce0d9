#include "core/url.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "framework/plugins/updater_config.h"

namespace tavro::fw {

namespace {

Error wrong_type(const Json& value, const char* expected) {
  return fail("invalid type: " + describe_json_value(value) + ", expected " + expected);
}

// Reads a flag that may be written in camel case or with hyphens.
Result<bool> flag(const Json& settings, const char* camel, const char* hyphenated) {
  bool value = false;
  for (const char* key : {camel, hyphenated}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    if (!it->is_boolean()) return wrong_type(*it, "a boolean");
    value = value || it->get<bool>();
  }
  return value;
}

}  // namespace

Result<UpdaterConfig> UpdaterConfig::from_json(const Json& settings) {
  if (settings.is_null()) return fail("missing the \"updater\" settings");
  if (!settings.is_object()) return wrong_type(settings, "struct UpdaterConfig");
  UpdaterConfig config;

  auto insecure =
      flag(settings, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
  if (!insecure) return std::move(insecure).take_error();
  config.dangerous_insecure_transport_protocol = *insecure;
  auto certs = flag(settings, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs");
  if (!certs) return std::move(certs).take_error();
  config.dangerous_accept_invalid_certs = *certs;
  auto hostnames =
      flag(settings, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames");
  if (!hostnames) return std::move(hostnames).take_error();
  config.dangerous_accept_invalid_hostnames = *hostnames;

  if (auto endpoints = settings.find("endpoints"); endpoints != settings.end()) {
    if (!endpoints->is_array()) return wrong_type(*endpoints, "a sequence");
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string()) return wrong_type(endpoint, "a string");
      const auto& text = endpoint.get_ref<const std::string&>();
      auto parts = url::parse(text);
      if (!parts || !parts->host || parts->host->empty()) {
        return fail("invalid value: string " + endpoint.dump() + ", expected a valid URL");
      }
      if (!config.dangerous_insecure_transport_protocol && parts->scheme != "https") {
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
      }
      config.endpoints.push_back(text);
    }
  }

  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end()) return fail("missing field `pubkey`");
  if (!pubkey->is_string()) return wrong_type(*pubkey, "a string");
  config.pubkey = pubkey->get<std::string>();

  if (auto windows = settings.find("windows"); windows != settings.end() && !windows->is_null()) {
    if (!windows->is_object()) return wrong_type(*windows, "struct WindowsConfig");
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string()) return wrong_type(*mode, "a string");
      const auto& text = mode->get_ref<const std::string&>();
      if (text == "basicUi") {
        config.install_mode = InstallMode::BasicUi;
      } else if (text == "quiet") {
        config.install_mode = InstallMode::Quiet;
      } else if (text == "passive") {
        config.install_mode = InstallMode::Passive;
      } else {
        return fail("unknown variant `" + text +
                    "`, expected one of `basicUi`, `quiet`, `passive`");
      }
    }
    if (auto args = windows->find("installerArgs"); args != windows->end()) {
      if (!args->is_array()) return wrong_type(*args, "a sequence");
      for (const auto& arg : *args) {
        if (!arg.is_string()) return wrong_type(arg, "a string");
        config.installer_args.push_back(arg.get<std::string>());
      }
    }
  }
  return config;
}

namespace plugins {

namespace {

class Updater final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  Result<void> setup(const AppHandle&, const Json& settings) override {
    auto config = UpdaterConfig::from_json(settings);
    if (!config) return std::move(config).take_error();
    config_ = std::move(*config);
    return {};
  }

  // The page-facing update commands arrive with the update service; until
  // then they answer with the framework's not-found error.
  bool handle(std::string_view, Invoke&, const AppHandle&) override { return false; }

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

}  // namespace

std::unique_ptr<Plugin> updater() {
  return std::make_unique<Updater>();
}

const UpdaterConfig* updater_settings(const AppHandle& app) {
  auto* plugin = dynamic_cast<const Updater*>(app.plugin("updater"));
  return plugin ? &plugin->config() : nullptr;
}

}  // namespace plugins
}  // namespace tavro::fw
