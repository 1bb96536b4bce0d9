#include <algorithm>
#include <chrono>
#include <exception>

#include "core/url.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "framework/plugins/updater_config.h"
#include "framework/updater/steps.h"
#include "framework/updater/trial.h"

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

using update::Offer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes that passed the signature check of one offer. They remember the
// offer so that they cannot be installed under another one's name.
struct VerifiedBytes {
  std::shared_ptr<const Offer> offer;
  std::vector<std::uint8_t> bytes;
};

// What one page keeps at most: offers (each holds its manifest), and
// downloaded updates, together no more than one download may be. The oldest
// go first; a new download of an offer replaces the bytes kept for it.
constexpr std::size_t kMaxOffersPerPage = 16;
constexpr std::size_t kMaxDownloadsPerPage = 4;

ResourceTable::Bounds offer_bounds() {
  return {.max_count = kMaxOffersPerPage};
}

ResourceTable::Bounds bytes_bounds(const VerifiedBytes& kept) {
  return {.key = kept.offer.get(),
          .max_count = kMaxDownloadsPerPage,
          .size = kept.bytes.size(),
          .max_bytes = update::DownloadPolicy{}.max_bytes};
}

// The characters of an HTTP header name (a "token").
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value may hold visible characters, spaces and tabs; a line break
// or NUL would let a page write headers, or a request, of its own.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// "headers": either an object of names and values ({"X-Channel": "beta"}) or
// an array of [name, value] pairs ([["X-Channel", "beta"]]), which can name
// a header twice. Absent or null: none.
Result<Headers> headers_arg(const Invoke& call) {
  constexpr std::string_view kKey = "headers";
  Headers headers;
  auto it = call.args.find(kKey);
  if (it == call.args.end() || it->is_null()) return headers;
  const auto add = [&](const Json& name, const Json& value) -> Result<void> {
    if (!name.is_string()) return invalid_arg_type(call, kKey, name, "a header name");
    if (!value.is_string()) return invalid_arg_type(call, kKey, value, "a header value");
    const auto& text = name.get_ref<const std::string&>();
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_token_char)) {
      return invalid_arg(call, kKey, "invalid header name " + name.dump());
    }
    if (!is_header_value(value.get_ref<const std::string&>())) {
      return invalid_arg(call, kKey, "invalid value of the header " + name.dump());
    }
    headers.emplace_back(text, value.get<std::string>());
    return {};
  };
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (auto added = add(Json(name), value); !added) return std::move(added).take_error();
    }
    return headers;
  }
  if (!it->is_array()) {
    return invalid_arg_type(call, kKey, *it, "a map or a sequence of name and value pairs");
  }
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2) {
      return invalid_arg_type(call, kKey, pair, "a pair of a name and a value");
    }
    if (auto added = add(pair[0], pair[1]); !added) return std::move(added).take_error();
  }
  return headers;
}

Result<std::optional<std::chrono::milliseconds>> timeout_arg(const Invoke& call) {
  auto timeout = optional_integer_arg(call, "timeout");
  if (!timeout) return std::move(timeout).take_error();
  if (!*timeout) return std::optional<std::chrono::milliseconds>();
  if (**timeout < 0) {
    return invalid_arg(call, "timeout",
                       "invalid value: integer `" + std::to_string(**timeout) +
                           "`, expected a number of milliseconds");
  }
  return std::optional(std::chrono::milliseconds(**timeout));
}

// The page's reply to a check that found an update; the keys keep this order.
Json offer_reply(Rid rid, const Offer& offer) {
  Json reply = Json::object();
  reply["rid"] = rid;
  reply["currentVersion"] = offer.current.to_string();
  reply["version"] = offer.version.to_string();
  reply["date"] = offer.manifest.pub_date ? Json(*offer.manifest.pub_date) : Json(nullptr);
  reply["body"] = offer.manifest.notes ? Json(*offer.manifest.notes) : Json(nullptr);
  reply["rawJson"] = offer.manifest.raw;
  return reply;
}

// Reports a download's progress through the page's channel: "Started" with
// the first piece, "Progress" for every piece, "Finished" when the body has
// ended, before the signature check.
update::DownloadEvents progress_to(const Channel& channel) {
  auto started = std::make_shared<bool>(false);
  return {
      .piece =
          [channel, started](std::optional<std::uint64_t> content_length, std::size_t piece) {
            if (!*started) {
              *started = true;
              channel.send(
                  {{"event", "Started"},
                   {"data",
                    {{"contentLength", content_length ? Json(*content_length) : Json(nullptr)}}}});
            }
            channel.send({{"event", "Progress"}, {"data", {{"chunkLength", piece}}}});
          },
      .finished =
          [channel] {
            channel.send({{"event", "Finished"}});
          },
  };
}

class Updater final : public Plugin {
 public:
  explicit Updater(update::Steps steps) : state_(std::make_shared<State>()) {
    state_->steps = std::move(steps);
  }

  std::string_view name() const override { return "updater"; }
  std::vector<std::string_view> channel_commands() const override {
    return {"download", "download_and_install"};
  }

  // Read once while the application is built; unchanged after that.
  const UpdaterConfig& config() const { return state_->config; }
  const update::InstallOptions& install_options() const { return state_->install; }

  Result<void> setup(const AppHandle& app, const Json& settings) override {
    auto config = UpdaterConfig::from_json(settings);
    if (!config) return std::move(config).take_error();
    state_->config = std::move(*config);
    const Context& context = app.context();
    // The installer and its folder are named by the product ("Tavro"), not
    // by the package ("tavro-desktop"): "Tavro-0.2.0-installer.exe".
    state_->install.product = context.product_name;
    state_->install.mode = state_->config.install_mode;
    state_->install.installer_args = state_->config.installer_args;
    state_->install.package_kind = context.bundle_type;
    // A self-updating Linux executable proves each new version on its first
    // start; the cycle is recorded in the application's state folder.
    if (update::install_step(context.bundle_type, platform::update_method()) ==
        update::InstallStep::replace_executable) {
      auto folder = update::state_folder(context.identifier);
      state_->install.trial_state = folder ? std::move(*folder) : std::filesystem::path();
    }
    // An installer that takes over ends the process at once: the framework's
    // exit clean-up runs first. The application owns this plug-in, so the
    // clean-up holds it weakly.
    state_->install.exit_cleanup = [weak = app.weak()] {
      if (auto alive = weak.lock()) alive->exit_cleanup();
    };
    return {};
  }

  // Arguments are read here, on the main thread, and refused before any
  // work starts; the check, the download and the install step then run on
  // the runtime's threads for blocking work, since each may wait on the
  // network or the disk for a long time.
  bool handle(std::string_view command, Invoke& call, const AppHandle& app) override {
    Result<void> started;
    if (command == "check") {
      started = check(call, app);
    } else if (command == "download") {
      started = download(call, app, AfterDownload::Keep);
    } else if (command == "download_and_install") {
      started = download(call, app, AfterDownload::Install);
    } else if (command == "install") {
      started = install(call, app);
    } else {
      return false;
    }
    if (!started) call.reply->reject(started.error());
    return true;
  }

 private:
  struct State {
    update::Steps steps;
    UpdaterConfig config;
    update::InstallOptions install;
  };
  enum class AfterDownload { Keep, Install };

  // Runs `work` off the main thread; whatever it throws becomes the answer.
  Result<void> run(const AppHandle& app, const ResponderPtr& reply,
                   std::function<void()> work) const {
    bool spawned = app.runtime().spawn_blocking([reply, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& error) {
        reply->reject(std::string(error.what()));
      }
    });
    if (!spawned) return fail("could not start the update task");
    return {};
  }

  Result<void> check(Invoke& call, const AppHandle& app) {
    auto headers = headers_arg(call);
    if (!headers) return std::move(headers).take_error();
    auto timeout = timeout_arg(call);
    if (!timeout) return std::move(timeout).take_error();
    auto proxy = optional_string_arg(call, "proxy");
    if (!proxy) return std::move(proxy).take_error();
    if (*proxy && !url::parse(**proxy)) {
      return invalid_arg(call, "proxy",
                         "invalid value: string " + Json(**proxy).dump() + ", expected a URL");
    }
    auto target = optional_string_arg(call, "target");
    if (!target) return std::move(target).take_error();
    auto downgrades = optional_bool_arg(call, "allowDowngrades");
    if (!downgrades) return std::move(downgrades).take_error();

    const UpdaterConfig& config = state_->config;
    update::CheckRequest request{
        .endpoints = config.endpoints,
        .inputs = {},
        .request =
            {
                .headers = std::move(*headers),
                .timeout = *timeout,
                .proxy = std::move(*proxy),
                .accept_invalid_certs = config.dangerous_accept_invalid_certs,
                .accept_invalid_hostnames = config.dangerous_accept_invalid_hostnames,
                .allow_insecure_transport = config.dangerous_insecure_transport_protocol,
                .ca_file = std::nullopt,
                .stop = app.runtime().stop_token(),
            },
        .target = std::move(*target),
        .downgrades =
            downgrades->value_or(false) ? update::Downgrades::Allowed : update::Downgrades::Refused,
        .trial_state = state_->install.trial_state,
    };
    const auto page = app.resources().page(call.window);
    return run(
        app, call.reply,
        [state = state_, app, page, reply = call.reply, request = std::move(request)]() mutable {
          request.inputs = state->steps.inputs();
          auto found = state->steps.check(request);
          if (!found) return reply->reject(found.error());
          if (!*found) return reply->resolve(nullptr);
          auto offer = std::make_shared<const Offer>(std::move(**found));
          auto rid = app.resources().add(page, offer, offer_bounds());
          if (!rid) return reply->reject(rid.error());
          reply->resolve(offer_reply(*rid, *offer));
        });
  }

  Result<void> download(Invoke& call, const AppHandle& app, AfterDownload after) {
    // The channel is opened first: whatever is refused after it, the command
    // then ends its use, and the page stops waiting for messages.
    auto channel = app.channels().open(call, "onEvent");
    if (!channel) return std::move(channel).take_error();
    // Downloading only makes sense for an install that may follow.
    if (auto installable = update::check_installable(state_->install); !installable) {
      return installable;
    }
    auto rid = rid_arg(call, "rid");
    if (!rid) return std::move(rid).take_error();
    auto headers = headers_arg(call);
    if (!headers) return std::move(headers).take_error();
    auto timeout = timeout_arg(call);
    if (!timeout) return std::move(timeout).take_error();
    // Downloading alone leaves the offer for the install that follows;
    // downloading and installing uses it up.
    auto offer = after == AfterDownload::Keep
                     ? app.resources().get<const Offer>(call.window, *rid)
                     : app.resources().take<const Offer>(call.window, *rid);
    if (!offer) return std::move(offer).take_error();

    // The requests go as the check's did, with the download's own headers
    // added and its own time limit, if it gives one.
    update::RequestOptions request = (*offer)->request;
    for (auto& header : *headers) request.headers.push_back(std::move(header));
    if (*timeout) request.timeout = *timeout;

    const auto page = app.resources().page(call.window);
    return run(app, call.reply,
               [state = state_, app, page, after, reply = call.reply, offer = std::move(*offer),
                channel = std::move(*channel), request = std::move(request)]() mutable {
                 auto bytes = state->steps.download(*offer, state->config.pubkey, request,
                                                    progress_to(channel));
                 // No message follows the download, so the page can stop
                 // reading the channel before the reply comes.
                 { auto done = std::move(channel); }
                 if (!bytes) return reply->reject(bytes.error());
                 if (after == AfterDownload::Install) {
                   auto installed = state->steps.install(*offer, *bytes, state->install);
                   if (!installed) return reply->reject(installed.error());
                   return reply->resolve(nullptr);
                 }
                 auto kept = std::make_shared<const VerifiedBytes>(
                     VerifiedBytes{std::move(offer), std::move(*bytes)});
                 auto bytes_rid = app.resources().add(page, kept, bytes_bounds(*kept));
                 if (!bytes_rid) return reply->reject(bytes_rid.error());
                 reply->resolve(*bytes_rid);
               });
  }

  Result<void> install(Invoke& call, const AppHandle& app) {
    if (auto installable = update::check_installable(state_->install); !installable) {
      return installable;
    }
    auto update_rid = rid_arg(call, "updateRid");
    if (!update_rid) return std::move(update_rid).take_error();
    auto bytes_rid = rid_arg(call, "bytesRid");
    if (!bytes_rid) return std::move(bytes_rid).take_error();
    // Both are looked at before either is used up, so that a wrong number
    // costs the page nothing.
    auto& resources = app.resources();
    auto offer = resources.get<const Offer>(call.window, *update_rid);
    if (!offer) return std::move(offer).take_error();
    auto bytes = resources.get<const VerifiedBytes>(call.window, *bytes_rid);
    if (!bytes) return std::move(bytes).take_error();
    if ((*bytes)->offer != *offer) {
      return fail("the bytes of resource id " + std::to_string(*bytes_rid) +
                  " were not downloaded for the update of resource id " +
                  std::to_string(*update_rid));
    }
    resources.close(call.window, *update_rid);
    resources.close(call.window, *bytes_rid);

    return run(
        app, call.reply,
        [state = state_, reply = call.reply, offer = std::move(*offer), bytes = std::move(*bytes)] {
          auto installed = state->steps.install(*offer, bytes->bytes, state->install);
          if (!installed) return reply->reject(installed.error());
          reply->resolve(nullptr);
        });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Plugin> updater() {
  return updater(update::service_steps());
}

std::unique_ptr<Plugin> updater(update::Steps steps) {
  return std::make_unique<Updater>(std::move(steps));
}

const UpdaterConfig* updater_settings(const AppHandle& app) {
  auto* plugin = dynamic_cast<const Updater*>(app.plugin("updater"));
  return plugin ? &plugin->config() : nullptr;
}

const update::InstallOptions* updater_install_options(const AppHandle& app) {
  auto* plugin = dynamic_cast<const Updater*>(app.plugin("updater"));
  return plugin ? &plugin->install_options() : nullptr;
}

}  // namespace plugins
}  // namespace tavro::fw
