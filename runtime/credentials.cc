/*
 * Finds the user name and password for a registry in Docker's client configuration and provides
 * the base64 codec those files need. LookupCredentials picks the directory and loads config.json,
 * turning to .dockercfg only when config.json does not exist. Either way the registry map goes to
 * FromAuths, which matches normalised keys and splits the decoded text at its first colon. A
 * missing file or entry gives an empty optional, while an unreadable file or malformed entry gives
 * ErrCredentialsFile.
 */
#include "runtime/credentials.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "runtime/reference.h"
#include "runtime/transport_settings.h"
#include "sdk/server/logger.h"

namespace quorle::runtime {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An unset or empty HOME falls back to the password database, then to "/", so the result is never
// empty through a missing variable.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

// "https://host:port/v1/" -> "host:port".
std::string NormaliseKey(std::string_view key) {
  if (auto scheme = key.find("://"); scheme != std::string_view::npos)
    key.remove_prefix(scheme + 3);
  if (auto slash = key.find('/'); slash != std::string_view::npos) key = key.substr(0, slash);
  return std::string(key);
}

// Reads a configuration file; nullopt when it doesn't exist.
errors::Result<std::optional<nlohmann::json>> ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // Only a nonexistent file counts as absent and lets the caller try another one. Other
    // failures, such as denied permission, are reported.
    if (errno == ENOENT) return std::nullopt;
    return errors::Fail(ErrCredentialsFile.Wrap(errors::Error::Errno(errno, "open"), path));
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, and the fixed error text
  // below quotes nothing from the file.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return errors::Fail(ErrCredentialsFile.Wrap(errors::Error::Plain("not a JSON object"), path));
  }
  return doc;
}

errors::Result<std::optional<Credentials>> FromAuths(const nlohmann::json& auths,
                                                     std::string_view domain,
                                                     const std::string& path) {
  if (!auths.is_object()) return std::nullopt;
  std::vector<std::string> wanted{std::string(domain)};
  if (domain == kDefaultDomain) {
    wanted = {"index.docker.io", "docker.io", std::string(kDefaultRegistryHost)};
  }
  // The outer loop runs over the wanted hosts, so their order decides and not the file's:
  // "index.docker.io" wins over "docker.io" even if it is listed later.
  for (const auto& want : wanted) {
    for (const auto& [key, entry] : auths.items()) {
      if (NormaliseKey(key) != want || !entry.is_object()) continue;
      if (entry.contains("auth") && entry["auth"].is_string()) {
        auto decoded = Base64Decode(entry["auth"].get<std::string>());
        // Undecodable base64 and decoded text without a colon both end up as npos, so one check
        // covers them. Either stops the search with an error instead of trying further entries.
        auto colon = decoded ? decoded->find(':') : std::string::npos;
        if (colon == std::string::npos) {
          // The entry's content is a secret: name only the registry it is for.
          return errors::Fail(
              ErrCredentialsFile.Wrap(errors::Error::Plain("malformed \"auth\" of " + key), path));
        }
        // Splitting at the first colon keeps later ones in the password: "alice:s3:cret" gives
        // "alice" and "s3:cret".
        return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
      }
      if (entry.contains("username") && entry["username"].is_string() &&
          entry.contains("password") && entry["password"].is_string()) {
        return Credentials{entry["username"].get<std::string>(),
                           entry["password"].get<std::string>()};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu". The unsigned casts stop
  // bytes above 0x7f from sign-extending and pushing the index past the alphabet.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills two symbols ("a" gives "YQ=="), two fill three ("ab" gives "YWI=").
  // With no remainder i equals the size and neither branch runs.
  if (i + 1 == data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1])
                                                                 << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the final group. Elsewhere '=' reaches the
      // alphabet search and fails. The shift keeps the earlier bits in position.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(pos);
    }
    out += static_cast<char>(v >> 16);
    // Each '=' drops one output byte: "YQ==" gives v = 0x610000 and pad = 2, so only 0x61, "a", is
    // written.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

errors::Result<std::optional<Credentials>> LookupCredentials(std::string_view domain) {
  const auto& settings = DefaultTransportSettings();
  std::string dir = settings.docker_config_dir;
  std::string legacy_dir = dir;
  // A configured directory holds both files, whereas by default .dockercfg lies in the home
  // directory itself, beside .docker.
  if (dir.empty()) {
    legacy_dir = HomeDir();
    dir = legacy_dir + "/.docker";
  }
  std::string path = dir + "/config.json";
  auto config = ReadJsonFile(path);
  if (!config) return errors::Fail(config.error());
  if (*config) {
    const auto& doc = **config;
    auto found = doc.contains("auths") ? FromAuths(doc["auths"], domain, path)
                                       : errors::Result<std::optional<Credentials>>();
    if (found && !*found && (doc.contains("credsStore") || doc.contains("credHelpers"))) {
      server::Process().Warningf(
          "%s names a credential helper, which is not supported: no credentials for %s", path,
          domain);
    }
    // An existing config.json settles the lookup even when it has no match, so .dockercfg is not
    // read.
    return found;
  }
  std::string legacy = legacy_dir + "/.dockercfg";
  auto old = ReadJsonFile(legacy);
  if (!old) return errors::Fail(old.error());
  if (!*old) return std::nullopt;
  // The older file has no "auths" wrapper: its top-level object is the registry map.
  return FromAuths(**old, domain, legacy);
}

}  // namespace quorle::runtime
