/*
 * Reads images from a Docker registry over HTTPS. NewRegistrySource creates the source and
 * authenticates it, which leaves an authorization header line that later requests share. The
 * caller then asks for the manifest, which is resolved to one platform if the registry answers
 * with a list, and uses the digests in it to fetch the configuration and the layers. Manifests and
 * the configuration are read whole, within size limits, while layers are handed out as streams.
 */
#include "runtime/registry.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "runtime/credentials.h"
#include "runtime/digest.h"
#include "runtime/http.h"
#include "runtime/transport_settings.h"
#include "sdk/server/logger.h"
#include "utils/unpack.h"

namespace quorle::runtime {

namespace {

// These four types are offered in the Accept header of FetchManifest and compared with its answer
// in GetManifest. The list and index types lead to a second fetch; the other two can be parsed
// directly.
constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::string_view kDockerList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";

// Percent-encodes all but letters, digits and "-_.~", so a value cannot end its query parameter
// early. "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull".
std::string UrlEscape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned: a negative char would be invalid for isalnum and would give a
  // negative index into the digit table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The parameters of a WWW-Authenticate challenge: scheme (lower case) and key="value" pairs.
struct Challenge {
  std::string scheme;
  // Keys are stored in lower case, so lookups such as "realm" work however the registry spells
  // them. If a key is repeated, the last value stays.
  std::map<std::string, std::string> params;
};

// Reads one challenge from left to right: Bearer realm="R",service="S" gives scheme "bearer",
// realm "R" and service "S". Malformed input is not reported; what was read up to that point is
// returned.
Challenge ParseChallenge(std::string_view header) {
  Challenge c;
  auto space = header.find(' ');
  std::string scheme(header.substr(0, space));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  c.scheme = scheme;
  // A scheme without parameters is a complete challenge.
  if (space == std::string_view::npos) return c;
  std::string_view rest = header.substr(space + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    auto eq = rest.find('=');
    // Text without "=" cannot be a parameter, and stopping here also ends the loop after trailing
    // commas or spaces.
    if (eq == std::string_view::npos) break;
    std::string key(rest.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. The size test keeps a character available for the read below when the backslash
        // is the last one.
        if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
        value += rest.front();
        rest.remove_prefix(1);
      }
      // Skips the closing quote, which is absent if the header ended inside the value.
      if (!rest.empty()) rest.remove_prefix(1);
    } else {
      auto end = rest.find(',');
      value = std::string(rest.substr(0, end));
      // The comma stays in the rest and is skipped at the top of the next round. This branch ends
      // at a comma, whereas a quoted value may contain one.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    c.params[key] = value;
  }
  return c;
}

// The message of a registry error body ({"errors":[{"code":..,"message":..}]}), or the status.
std::string ErrorText(long status, const std::string& body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
  // object and so leads to the status text.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  std::string text;
  if (doc.is_object() && doc.contains("errors") && doc["errors"].is_array()) {
    for (const auto& e : doc["errors"]) {
      if (!e.is_object()) continue;
      std::string part;
      if (e.contains("code") && e["code"].is_string()) part = e["code"].get<std::string>();
      if (e.contains("message") && e["message"].is_string()) {
        std::string msg = e["message"].get<std::string>();
        std::string lower = part;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::replace(lower.begin(), lower.end(), '_', ' ');
        // Leaves out a message that only repeats the code: "NOT_FOUND" with "not found" prints as
        // "NOT_FOUND", but with "no such tag" as "NOT_FOUND: no such tag".
        if (msg != lower) part += (part.empty() ? "" : ": ") + msg;
      }
      if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    }
  }
  // Nothing usable in the body, for example an HTML page from a proxy or an empty answer.
  if (text.empty()) {
    switch (status) {
      case 401:
        return "unauthorized";
      case 403:
        return "forbidden";
      case 404:
        return "not found";
      default:
        return "unexpected status";
    }
  }
  return text;
}

// A layer blob as it arrives from the registry.
class HttpBlobReader : public utils::ByteReader {
 public:
  explicit HttpBlobReader(std::unique_ptr<HttpResponse> response)
      : response_(std::move(response)) {}
  // Passes the bytes through without hashing them, so no digest is compared at this point.
  errors::Result<size_t> Read(void* buffer, size_t size) override {
    return response_->Read(static_cast<char*>(buffer), size);
  }

 private:
  std::unique_ptr<HttpResponse> response_;
};

// One image on one registry. Authenticate has to succeed before the other calls, because without
// it their requests carry no authorization.
class RegistrySource : public ImageSource {
 public:
  explicit RegistrySource(DockerReference ref) : ref_(std::move(ref)) {
    // The default registry serves its API from another host than the one in its image names. URLs
    // and the certificate directory use host_, while credentials are looked up under ref_.domain.
    host_ = ref_.domain == kDefaultDomain ? std::string(kDefaultRegistryHost) : ref_.domain;
    const auto& settings = DefaultTransportSettings();
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(settings.certs_dir) / host_;
    // The error_code forms do not throw, so a host without a certificate directory, the usual
    // case, simply ends up with no extra CA files.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".crt") ca_files_.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting gives each run the same list.
    std::sort(ca_files_.begin(), ca_files_.end());
  }

  // Pings the registry and sets up the authorization its challenge asks for.
  errors::Error Authenticate() {
    // Done before any traffic, so unreadable credentials fail at once. Having none is not an error
    // yet, as the registry may not ask for them.
    auto creds = LookupCredentials(ref_.domain);
    if (!creds) return creds.error();
    // Sent without authorization on purpose, because the answer tells which scheme is wanted.
    auto ping = Send(Request("https://" + host_ + "/v2/"), false);
    if (!ping) return ping.error();
    long status = (*ping)->Status();
    // An open registry: authorization_ stays empty and Send adds no header later.
    if (status == 200) return {};
    if (status != 401) return StatusError("GET", "https://" + host_ + "/v2/", **ping);
    Challenge challenge = ParseChallenge((*ping)->Header("WWW-Authenticate"));
    // Logs only whether credentials exist, not their content.
    server::Process().Debugf("registry %s asks for %q authentication; credentials configured: %v",
                             host_, challenge.scheme, creds->has_value());
    if (challenge.scheme == "basic") {
      if (!*creds) {
        return ErrRegistryAuth.Wrap(
            errors::Error::Plain("the registry asks for credentials and none are configured"),
            ref_.domain);
      }
      authorization_ =
          "Authorization: Basic " + Base64Encode((*creds)->username + ":" + (*creds)->password);
      // Check the credentials now, so that wrong ones fail as such and not as a missing image.
      auto check = Send(Request("https://" + host_ + "/v2/"), true);
      if (!check) return check.error();
      if ((*check)->Status() == 401) {
        return ErrRegistryAuth.Wrap(errors::Error::Plain("credentials refused"), ref_.domain);
      }
      if ((*check)->Status() != 200) {
        return StatusError("GET", "https://" + host_ + "/v2/", **check);
      }
      return {};
    }
    // Missing credentials are allowed here, unlike for "basic", because a token service may give
    // tokens to anonymous clients.
    if (challenge.scheme == "bearer") return FetchToken(challenge, *creds);
    return ErrRegistryAuth.Wrap(
        errors::Error::Plain("unsupported authentication scheme \"" + challenge.scheme + "\""),
        ref_.domain);
  }

  std::string Tag() const override { return ref_.tag; }

  // Needs at most two fetches: one for the reference and, if that is a list, one for the entry
  // that fits.
  errors::Result<ImageManifest> GetManifest() override {
    // A digest takes precedence because it fixes the content, while a tag can move.
    std::string wanted = ref_.digest.empty() ? ref_.tag : ref_.digest;
    auto body = FetchManifest(wanted);
    if (!body) return errors::Fail(body.error());
    auto [media_type, doc] = std::move(*body);
    if (media_type == kDockerList || media_type == kOciIndex) {
      std::string chosen;
      if (doc.contains("manifests") && doc["manifests"].is_array()) {
        for (const auto& m : doc["manifests"]) {
          if (!m.is_object() || !m.contains("platform") || !m["platform"].is_object()) continue;
          const auto& p = m["platform"];
          // Takes the first linux/amd64 entry that has a digest; variants listed after it are not
          // considered.
          if (p.value("os", "") == "linux" && p.value("architecture", "") == "amd64" &&
              m.contains("digest") && m["digest"].is_string()) {
            chosen = m["digest"].get<std::string>();
            break;
          }
        }
      }
      if (chosen.empty()) return errors::Fail(ErrNoPlatform.New(ref_.String()));
      // Checked before the digest becomes part of a URL. It also means that FetchManifest
      // recognises the value as a digest and holds the body to it.
      if (!utils::IsSha256Digest(chosen))
        return errors::Fail(Invalid("unsupported digest " + chosen));
      auto inner = FetchManifest(chosen);
      if (!inner) return errors::Fail(inner.error());
      std::tie(media_type, doc) = std::move(*inner);
    }
    // Applies to both paths, so a list inside a list is refused here and not followed further.
    if (media_type != kDockerManifest && media_type != kOciManifest) {
      return errors::Fail(ErrUnsupportedManifest.New(media_type, ref_.String()));
    }
    return ParseManifest(media_type, doc);
  }

  errors::Result<std::string> GetConfig(const utils::LayerInfo& config) override {
    auto response = Blob(config.digest);
    if (!response) return errors::Fail(response.error());
    auto body = (*response)->ReadAll(kMaxConfigSize);
    if (!body) return errors::Fail(body.error());
    // The digest comes from the manifest, so a match ties the configuration to the image that was
    // asked for.
    if (std::string got = BlobDigest(*body); got != config.digest) {
      return errors::Fail(ErrBlobDigestMismatch.New("configuration", config.digest, got));
    }
    return body;
  }

  errors::Result<std::unique_ptr<utils::ByteReader>> GetBlob(
      const utils::LayerInfo& layer) override {
    auto response = Blob(layer.digest);
    if (!response) return errors::Fail(response.error());
    // The reader takes over the response, so the transfer lasts as long as the caller keeps the
    // reader.
    return std::unique_ptr<utils::ByteReader>(new HttpBlobReader(std::move(*response)));
  }

 private:
  // Fills in what all requests have in common. Authorization is left to Send, and following
  // redirects to the callers that want it.
  HttpRequest Request(std::string url) const {
    const auto& settings = DefaultTransportSettings();
    HttpRequest r;
    r.url = std::move(url);
    r.ca_files = ca_files_;
    r.connect_timeout = settings.connect_timeout;
    r.stall_timeout = settings.stall_timeout;
    return r;
  }

  // The request is taken by value, so the secret header goes into this copy and not into the
  // caller's object.
  errors::Result<std::unique_ptr<HttpResponse>> Send(HttpRequest request, bool authorized) const {
    if (authorized && !authorization_.empty()) request.headers.push_back(authorization_);
    return HttpResponse::Start(request);
  }

  errors::Error StatusError(std::string_view method, const std::string& url,
                            HttpResponse& response) const {
    // Consumes the body, with a limit of 64 << 10 = 65536 bytes. If reading fails, the error falls
    // back to the plain status text so that the status itself is still reported.
    auto body = response.ReadAll(64 << 10);
    return ErrRegistryStatus.New(method, url, response.Status(),
                                 ErrorText(response.Status(), body ? *body : ""));
  }

  errors::Error Invalid(std::string why) const {
    return ErrInvalidManifest.Wrap(errors::Error::Plain(std::move(why)), ref_.String());
  }

  // Asks the service named in the challenge for a token that allows pulling this one repository,
  // and stores it for later requests. Failures are wrapped in ErrRegistryAuth with the domain, so
  // they do not look like a missing image.
  errors::Error FetchToken(const Challenge& challenge, const std::optional<Credentials>& creds) {
    auto realm = challenge.params.find("realm");
    if (realm == challenge.params.end() || realm->second.empty()) {
      return ErrRegistryAuth.Wrap(errors::Error::Plain("bearer challenge without realm"),
                                  ref_.domain);
    }
    std::string url = realm->second;
    // The realm may already have a query: "R" continues as "R?service=", but "R?x=1" as
    // "R?x=1&service=".
    url += url.find('?') == std::string::npos ? "?" : "&";
    if (auto service = challenge.params.find("service"); service != challenge.params.end()) {
      url += "service=" + UrlEscape(service->second) + "&";
    }
    url += "scope=" + UrlEscape("repository:" + ref_.path + ":pull");
    HttpRequest request = Request(url);
    request.follow_redirects = true;
    // Without credentials the request is sent as it is, which asks for an anonymous token.
    if (creds) {
      request.headers.push_back("Authorization: Basic " +
                                Base64Encode(creds->username + ":" + creds->password));
    }
    auto response = HttpResponse::Start(request);
    if (!response) return ErrRegistryAuth.Wrap(response.error(), ref_.domain);
    if ((*response)->Status() != 200) {
      // Names the realm and not the full URL with its query.
      return ErrRegistryAuth.Wrap(StatusError("GET", realm->second, **response), ref_.domain);
    }
    auto body = (*response)->ReadAll(1 << 20);
    if (!body) return ErrRegistryAuth.Wrap(body.error(), ref_.domain);
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    std::string token;
    if (doc.is_object()) {
      // Services use either name for the token; "token" wins when both are strings.
      if (doc.contains("token") && doc["token"].is_string()) {
        token = doc["token"].get<std::string>();
      } else if (doc.contains("access_token") && doc["access_token"].is_string()) {
        token = doc["access_token"].get<std::string>();
      }
    }
    // A line break would end the header line early and turn the rest of the token into a line of
    // its own.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos) {
      return ErrRegistryAuth.Wrap(errors::Error::Plain("the token service gave no token"),
                                  ref_.domain);
    }
    authorization_ = "Authorization: Bearer " + token;
    return {};
  }

  // Reads a manifest by tag or digest, checks it against its digest and decodes it.
  errors::Result<std::pair<std::string, nlohmann::json>> FetchManifest(const std::string& wanted) {
    // The wanted value is a tag or a digest; both go in the same place in the URL.
    std::string url = "https://" + host_ + "/v2/" + ref_.path + "/manifests/" + wanted;
    HttpRequest request = Request(url);
    // All four types are offered because a registry chooses its answer by this header.
    request.headers.push_back("Accept: " + std::string(kDockerManifest) + ", " +
                              std::string(kOciManifest) + ", " + std::string(kDockerList) + ", " +
                              std::string(kOciIndex));
    auto response = Send(request, true);
    if (!response) return errors::Fail(response.error());
    if ((*response)->Status() != 200) {
      return errors::Fail(StatusError("GET", url, **response));
    }
    auto body = (*response)->ReadAll(kMaxManifestSize);
    if (!body) return errors::Fail(body.error());
    // Hashes the bytes as received. The digest covers the exact text, so it could not be
    // recomputed from the decoded JSON.
    std::string got = BlobDigest(*body);
    std::string expected = wanted.starts_with("sha256:") ? wanted : "";
    if (expected.empty()) {
      // For a tag, the registry's own statement is the only digest to compare with. If it is
      // absent or uses another algorithm, expected stays empty and the comparison is skipped.
      std::string header = (*response)->Header("Docker-Content-Digest");
      if (header.starts_with("sha256:")) expected = header;
    }
    if (!expected.empty() && expected != got) {
      return errors::Fail(ErrBlobDigestMismatch.New("manifest", expected, got));
    }
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_object()) return errors::Fail(Invalid("not a JSON object"));
    std::string media_type;
    // The type inside the document wins over the HTTP header, since it is part of the hashed
    // content.
    if (doc.contains("mediaType") && doc["mediaType"].is_string()) {
      media_type = doc["mediaType"].get<std::string>();
    } else {
      std::string content_type = (*response)->Header("Content-Type");
      // Drops parameters, so "application/json; charset=utf-8" is compared as "application/json".
      media_type = content_type.substr(0, content_type.find(';'));
      if (media_type.empty() || media_type == "application/json") {
        // An OCI manifest or index may leave its media type out.
        media_type = doc.contains("manifests") ? kOciIndex : kOciManifest;
      }
    }
    return std::make_pair(media_type, std::move(doc));
  }

  // Checks each descriptor before anything is downloaded, so a malformed or unsupported image
  // fails early.
  errors::Result<ImageManifest> ParseManifest(const std::string& media_type,
                                              const nlohmann::json& doc) const {
    // Shared by the configuration and the layers. The second argument receives the media type and
    // is null for the configuration, whose type is not examined.
    auto descriptor = [&](const nlohmann::json& d,
                          std::string* type) -> errors::Result<utils::LayerInfo> {
      if (!d.is_object() || !d.contains("digest") || !d["digest"].is_string()) {
        return errors::Fail(Invalid("descriptor without digest"));
      }
      utils::LayerInfo info;
      info.digest = d["digest"].get<std::string>();
      if (!utils::IsSha256Digest(info.digest)) {
        return errors::Fail(Invalid("unsupported digest " + info.digest));
      }
      // The size is optional; without an integer here info.size keeps its initial value.
      if (d.contains("size") && d["size"].is_number_integer()) {
        info.size = d["size"].get<int64_t>();
        if (info.size < 0) return errors::Fail(Invalid("negative size"));
      }
      if (type != nullptr) *type = d.value("mediaType", "");
      return info;
    };
    ImageManifest manifest;
    manifest.media_type = media_type;
    if (!doc.contains("config")) return errors::Fail(Invalid("no configuration"));
    auto config = descriptor(doc["config"], nullptr);
    if (!config) return errors::Fail(config.error());
    manifest.config = *config;
    // A missing list gives an image without layers, but a value of another type is an error.
    if (doc.contains("layers")) {
      if (!doc["layers"].is_array()) return errors::Fail(Invalid("layers are not a list"));
      for (const auto& l : doc["layers"]) {
        std::string type;
        auto layer = descriptor(l, &type);
        if (!layer) return errors::Fail(layer.error());
        bool gzip = type == "application/vnd.docker.image.rootfs.diff.tar.gzip" ||
                    type == "application/vnd.oci.image.layer.v1.tar+gzip" ||
                    type == "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
        // One unsupported layer refuses the whole image, because leaving it out would produce an
        // incomplete file system. An absent media type counts as unsupported.
        if (!gzip) return errors::Fail(ErrUnsupportedLayer.New(layer->digest, type));
        // Keeps the order of the manifest, in which each layer applies on top of the ones before
        // it.
        manifest.layers.push_back(*layer);
      }
    }
    return manifest;
  }

  // Opens the download of a configuration or layer; only the response with status 200 reaches the
  // caller.
  errors::Result<std::unique_ptr<HttpResponse>> Blob(const std::string& digest) const {
    std::string url = "https://" + host_ + "/v2/" + ref_.path + "/blobs/" + digest;
    HttpRequest request = Request(url);
    // Registries commonly answer a blob request by redirecting to separate storage.
    request.follow_redirects = true;
    auto response = Send(request, true);
    if (!response) return errors::Fail(response.error());
    if ((*response)->Status() != 200) {
      return errors::Fail(StatusError("GET", url, **response));
    }
    return response;
  }

  DockerReference ref_;
  std::string host_;
  // Paths of the ".crt" files for this host, collected once by the constructor and copied into
  // each request.
  std::vector<std::string> ca_files_;
  // The "Authorization:" header line of every request after the ping; a secret.
  std::string authorization_;
};

}  // namespace

// Performs network requests before returning, and a source that fails to authenticate is destroyed
// here, so callers receive only one that is ready for use.
errors::Result<std::unique_ptr<ImageSource>> NewRegistrySource(const DockerReference& ref) {
  auto source = std::make_unique<RegistrySource>(ref);
  if (auto err = source->Authenticate()) return errors::Fail(err);
  return std::unique_ptr<ImageSource>(std::move(source));
}

}  // namespace quorle::runtime
