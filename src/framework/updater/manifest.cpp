/*
 * Reads a decoded JSON manifest into a Manifest and answers what a check asks of it: which entry
 * fits, whether its version counts as an update, and what an endpoint's URL becomes.
 * read_manifest() stops at the first field it cannot accept and returns that error, so callers
 * never see a half-read manifest. What it returns holds either a platform map or a single entry,
 * and choose_platform() relies on that split. The functions share no mutable state.
 */
#include "framework/updater/manifest.h"

#include <algorithm>
#include <array>

#include "core/datetime.h"
#include "core/url.h"

namespace tavro::fw::update {

namespace {

// Deeper than any manifest needs; copying or writing a value recurses once
// per level, so a deeper one is refused before it is kept.
constexpr std::size_t kMaxNesting = 128;

// "invalid type: integer `5`, expected a string in field `version`", in the
// manner of the other argument and settings readers.
Error wrong_type(const Json& value, const std::string& expected, const std::string& where = {}) {
  std::string text = "invalid type: " + describe_json_value(value) + ", expected " + expected;
  if (!where.empty()) text += " " + where;
  return fail(std::move(text));
}

std::string field(std::string_view name) {
  return "in field `" + std::string(name) + "`";
}

// An optional string member: absent and null both mean none.
Result<std::optional<std::string>> optional_string(const Json& object, const char* name) {
  // An empty string is still a value: "notes": "" gives a present, empty text, unlike null.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrong_type(*it, "a string or null", field(name));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> absolute_url(const Json& value, const std::string& where) {
  if (!value.is_string()) return wrong_type(value, "a string", where);
  const auto& text = value.get_ref<const std::string&>();
  // Parsing serves only as a test. The text is returned exactly as the manifest wrote it, not in a
  // normalized form.
  if (!url::parse(text)) {
    return fail("invalid value: string " + value.dump() + ", expected an absolute URL " + where);
  }
  return text;
}

// `key` is used only for error texts; the entry's `keys` stay empty until choose_platform() fills
// them.
Result<PlatformEntry> read_entry(const std::string& key, const Json& value) {
  const std::string where = "in platform `" + key + "`";
  if (!value.is_object()) return wrong_type(value, "a platform entry object", where);
  PlatformEntry entry;
  auto url = value.find("url");
  if (url == value.end()) return fail("missing field `url` " + where);
  auto url_text = absolute_url(*url, "in field `url` " + where);
  if (!url_text) return std::move(url_text).take_error();
  entry.url = std::move(*url_text);
  auto signature = value.find("signature");
  if (signature == value.end()) return fail("missing field `signature` " + where);
  // Null is a type error here, whereas the single-platform form treats a null signature as one
  // that is not set.
  if (!signature->is_string()) {
    return wrong_type(*signature, "a string", "in field `signature` " + where);
  }
  entry.signature = signature->get<std::string>();
  return entry;
}

// Accepts the version under "version" or "name". Having both is refused even when they agree,
// since neither takes precedence.
Result<Version> read_version(const Json& json) {
  auto version = json.find("version");
  auto name = json.find("name");
  if (version != json.end() && name != json.end()) return fail("duplicate field `version`");
  if (version == json.end()) version = name;
  if (version == json.end()) return fail("missing field `version`");
  // key() gives the member actually found, so a bad "name" is reported as field `name`.
  if (!version->is_string()) return wrong_type(*version, "a string", field(version.key()));
  std::string_view text = version->get_ref<const std::string&>();
  // Releases are often tagged "v1.2.3"; any number of such letters is
  // dropped before the version is read.
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  return Version::parse(text);
}

}  // namespace

Result<Manifest> read_manifest(const Json& json) {
  if (!json.is_object()) return wrong_type(json, "an update manifest object");
  if (!nesting_at_most(json, kMaxNesting)) {
    return fail("the update manifest nests deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  Manifest manifest;

  auto version = read_version(json);
  if (!version) return std::move(version).take_error();
  manifest.version = std::move(*version);

  auto notes = optional_string(json, "notes");
  if (!notes) return std::move(notes).take_error();
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(json, "pub_date");
  if (!pub_date) return std::move(pub_date).take_error();
  if (*pub_date) {
    auto parsed = DateTime::parse_rfc3339(**pub_date);
    if (!parsed) return fail("invalid value for `pub_date`: " + parsed.error());
    // Keeps the parsed date written out again, so differently written forms of a date do not reach
    // later readers as they came.
    manifest.pub_date = parsed->to_rfc3339();
  }

  // Any non-null "platforms" selects the map form, and the top-level "url" and "signature" are
  // then not read. An empty object counts too: it is accepted here, and choose_platform() later
  // finds no key in it.
  if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return wrong_type(*platforms, "a map of platform entries", field("platforms"));
    }
    std::map<std::string, PlatformEntry> entries;
    // Entries of other platforms are read as strictly as this build's own, so one malformed entry
    // refuses the whole manifest.
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      auto entry = read_entry(it.key(), it.value());
      if (!entry) return std::move(entry).take_error();
      entries.emplace(it.key(), std::move(*entry));
    }
    manifest.platforms = std::move(entries);
  } else {
    // The single-platform form: the top-level "url" and "signature" serve
    // every platform.
    PlatformEntry single;
    auto url = json.find("url");
    if (url == json.end() || url->is_null()) {
      return fail("the `url` field was not set on the updater response");
    }
    auto url_text = absolute_url(*url, field("url"));
    if (!url_text) return std::move(url_text).take_error();
    single.url = std::move(*url_text);
    auto signature = optional_string(json, "signature");
    if (!signature) return std::move(signature).take_error();
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    single.signature = std::move(**signature);
    manifest.single = std::move(single);
  }

  manifest.raw = json;
  return manifest;
}

// Keys are tried from the most specific to the most general: linux, x86_64 and deb give
// "linux-x86_64-deb", then "linux-x86_64". An override replaces both and has no fallback.
Result<PlatformEntry> choose_platform(const Manifest& manifest, const CheckInputs& inputs,
                                      const std::optional<std::string>& target_override) {
  std::vector<std::string> keys;
  if (target_override) {
    keys.push_back(*target_override);
  } else {
    if (inputs.kind != "unknown") {
      keys.push_back(inputs.target + "-" + inputs.arch + "-" + inputs.kind);
    }
    keys.push_back(inputs.target + "-" + inputs.arch);
  }
  // Takes the entry by value, so the keys are written to a copy and the manifest stays as read.
  const auto chosen = [](PlatformEntry entry, std::vector<std::string> under) {
    entry.keys = std::move(under);
    return entry;
  };
  // A single entry needs no lookup, so even an override that names an unknown platform succeeds
  // and is recorded as its key.
  if (manifest.single) return chosen(*manifest.single, std::move(keys));
  // Stands in when a manifest has neither form, so that the lookups below fail with their usual
  // texts. It is static and const so that `platforms` can refer to either map without a copy.
  static const std::map<std::string, PlatformEntry> kNone;
  const auto& platforms = manifest.platforms ? *manifest.platforms : kNone;
  if (target_override) {
    if (auto it = platforms.find(*target_override); it != platforms.end()) {
      return chosen(it->second, {*target_override});
    }
    return fail("the platform `" + *target_override +
                "` was not found in the response `platforms` object");
  }
  for (const auto& key : keys) {
    if (auto it = platforms.find(key); it != platforms.end()) return chosen(it->second, {key});
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  list += "]";
  return fail("None of the fallback platforms `" + list +
              "` were found in the response `platforms` object");
}

// With 1.3.0 running, an offered 1.2.0 has a negative order: it is an update only when downgrades
// are allowed. An equal version is never one.
bool is_update(const Version& offered, const Version& current, Downgrades downgrades) {
  const int order = compare(offered, current);
  return downgrades == Downgrades::Allowed ? order != 0 : order > 0;
}

namespace {

// The current version goes into a URL: bytes that a URL cannot carry as they
// are, and "+" (which a query would read as a space), are percent-encoded.
std::string percent_encode_version(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which would break both the range tests and the shifts into the
    // digit table. As an unsigned byte, 0xC3 becomes "%C3"; likewise "1.2.3+5" becomes
    // "1.2.3%2B5".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || byte == '+' || byte >= 0x80) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the pattern is not
  // expanded again and the loop ends. The pattern must not be empty.
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + value.size())) {
    text.replace(at, pattern.size(), value);
  }
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, const CheckInputs& inputs) {
  const std::string version = percent_encode_version(inputs.current.to_string());
  // The array holds views, so `version` has to be a named local that outlives both loops. Only the
  // version is encoded; the other three values are inserted as they stand.
  const std::array<std::pair<std::string_view, std::string_view>, 4> variables = {{
      {"current_version", version},
      {"target", inputs.target},
      {"arch", inputs.arch},
      {"bundle_type", inputs.kind},
  }};
  std::string url(endpoint);
  // A URL parser writes the braces of a path percent-encoded, so those forms
  // are the ones usually found and are replaced first.
  for (const auto& [name, value] : variables) {
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  // For linux and x86_64, "/{{target}}/{{arch}}" becomes "/linux/x86_64". A name that is not in
  // the table keeps its braces.
  for (const auto& [name, value] : variables) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
  }
  return url;
}

}  // namespace tavro::fw::update
