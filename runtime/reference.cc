/*
 * Turns the text of an image name into an immutable reference object that can print itself and
 * open its image. ParseImageName cuts the name at its first colon and hands the rest to the parser
 * listed for that transport. The "docker" and "docker-daemon" parsers share ParseDockerReference,
 * which takes digest, tag, registry host and path off in that order and fills in the default
 * registry. FamiliarString does the reverse, and what it prints must parse back to the same image,
 * so the host rules and the "library/" rule in the two functions have to change together.
 */
#include "runtime/reference.h"

#include <algorithm>
#include <array>
#include <functional>

#include "runtime/docker_daemon.h"
#include "runtime/registry.h"

namespace quorle::runtime {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `s` has the form of an image identifier: 64 lower-case hexadecimal digits.
bool IsHexIdentifier(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), IsHex);
}

// Puts the reason behind the quoted text, as in: invalid reference "quorle/x:": invalid tag.
errors::Error Invalid(std::string_view text, std::string reason) {
  return ErrInvalidReference.Wrap(errors::Error::Plain(std::move(reason)), text);
}

// One repository path component: [a-z0-9]+ joined by ".", "_", "__" or any run of "-".
bool ValidPathComponent(std::string_view c) {
  size_t i = 0;
  // Moves the shared index past letters and digits and returns false when there were none. The
  // body below alternates this run with one separator, so a component can neither start nor end
  // with a separator.
  auto alnum_run = [&] {
    size_t start = i;
    while (i < c.size() && IsLowerAlnum(c[i])) ++i;
    return i > start;
  };
  if (!alnum_run()) return false;
  while (i < c.size()) {
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      ++i;
      // Two underscores at most: in "a___b" the third one is left for alnum_run, which finds no
      // letter or digit and refuses the component.
      if (i < c.size() && c[i] == '_') ++i;
    } else if (c[i] == '-') {
      while (i < c.size() && c[i] == '-') ++i;
    } else {
      return false;
    }
    // A separator of one kind cannot follow another, so "x_-y" fails here, as does a component
    // that ends in a separator.
    if (!alnum_run()) return false;
  }
  return true;
}

// host[:port], the host being dot-separated labels of letters, digits and inner hyphens.
bool ValidDomain(std::string_view d) {
  auto colon = d.find(':');
  std::string_view host = d.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = d.substr(colon + 1);
    // Since the split is at the first colon, a second colon ends up in the port and fails the
    // digit test.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  if (host.empty()) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing dot is caught: for "a." the second round starts at
  // 2, equal to the size, and finds an empty label.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool ValidTag(std::string_view t) {
  // The first character is held to a narrower set than the rest: "1.0" and "_x" pass, "-a" and
  // ".a" do not.
  if (t.empty() || t.size() > 128 || !IsWord(t.front())) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return IsWord(c) || c == '.' || c == '-'; });
}

bool IsSha256(std::string_view d) {
  // 71 is the 7 characters of "sha256:" plus 64 digits. The size test comes first, which keeps
  // begin() + 7 within the text.
  return d.size() == 71 && d.starts_with("sha256:") && std::all_of(d.begin() + 7, d.end(), IsHex);
}

// An image name that is not "docker": its reference is kept as written.
class OpaqueReference : public ImageReference {
 public:
  OpaqueReference(std::string transport, std::string ref)
      : transport_(std::move(transport)), ref_(std::move(ref)) {}
  std::string TransportName() const override { return transport_; }
  std::string StringWithinTransport() const override { return ref_; }
  // Fails for each of these transports, so a name such as "dir:/srv/ruby" parses and prints but
  // yields no source.
  errors::Result<std::unique_ptr<ImageSource>> NewImageSource() const override {
    return errors::Fail(ErrUnsupportedSource.New(transport_));
  }

 private:
  std::string transport_;
  std::string ref_;
};

// Made by ParseDocker, which sees to it that exactly one of tag and digest is set. Printing puts
// the "//" back, so "docker:" followed by the text parses again.
class DockerImageReference : public ImageReference {
 public:
  explicit DockerImageReference(DockerReference ref) : ref_(std::move(ref)) {}
  std::string TransportName() const override { return "docker"; }
  std::string StringWithinTransport() const override { return "//" + ref_.FamiliarString(); }
  // Each call contacts the registry anew, because NewRegistrySource authenticates before it
  // returns.
  errors::Result<std::unique_ptr<ImageSource>> NewImageSource() const override {
    return NewRegistrySource(ref_);
  }

 private:
  DockerReference ref_;
};

class DaemonImageReference : public ImageReference {
 public:
  // Either an image ID ("sha256:<hex>") or a reference with a tag or digest.
  DaemonImageReference(std::string id, DockerReference ref)
      : id_(std::move(id)), ref_(std::move(ref)) {}
  std::string TransportName() const override { return "docker-daemon"; }
  std::string StringWithinTransport() const override {
    // When an ID is given the reference is default-constructed and has nothing to print, so the ID
    // must be tested first.
    return id_.empty() ? ref_.FamiliarString() : id_;
  }
  errors::Result<std::unique_ptr<ImageSource>> NewImageSource() const override {
    return NewEngineSource(StringWithinTransport());
  }

 private:
  std::string id_;
  DockerReference ref_;
};

using Parser = std::function<errors::Result<std::shared_ptr<const ImageReference>>(
    std::string_view transport, std::string_view ref)>;

errors::Result<std::shared_ptr<const ImageReference>> ParseDocker(std::string_view,
                                                                  std::string_view ref) {
  // The slashes are required here and cut off before parsing, so later errors quote the reference
  // without them.
  if (!ref.starts_with("//")) return errors::Fail(ErrDockerNoSlashes.New(ref));
  auto parsed = ParseDockerReference(ref.substr(2));
  if (!parsed) return errors::Fail(parsed.error());
  if (!parsed->tag.empty() && !parsed->digest.empty()) {
    return errors::Fail(ErrTagAndDigest.New(ref.substr(2)));
  }
  // The default tag is added only when there is no digest either; otherwise a reference pinned by
  // digest would gain a tag and could no longer be printed and parsed again.
  if (parsed->tag.empty() && parsed->digest.empty()) parsed->tag = "latest";
  return std::make_shared<DockerImageReference>(std::move(*parsed));
}

errors::Result<std::shared_ptr<const ImageReference>> ParseDaemon(std::string_view,
                                                                  std::string_view ref) {
  // Must come before the general parser, which would read "sha256:" and 64 digits as a repository
  // called "sha256" with a 64-character tag. A malformed ID is an error and does not fall through
  // to that reading.
  if (ref.starts_with("sha256:")) {
    if (!IsSha256(ref)) return errors::Fail(Invalid(ref, "invalid image ID"));
    return std::make_shared<DaemonImageReference>(std::string(ref), DockerReference{});
  }
  auto parsed = ParseDockerReference(ref);
  if (!parsed) return errors::Fail(parsed.error());
  // Unlike ParseDocker, no "latest" is assumed: the name has to say which image of the local
  // engine is meant.
  if (parsed->tag.empty() && parsed->digest.empty()) {
    return errors::Fail(ErrDaemonNoTag.New(ref));
  }
  if (!parsed->tag.empty() && !parsed->digest.empty()) {
    return errors::Fail(ErrTagAndDigest.New(ref));
  }
  return std::make_shared<DaemonImageReference>("", std::move(*parsed));
}

errors::Result<std::shared_ptr<const ImageReference>> ParseOpaque(std::string_view transport,
                                                                  std::string_view ref) {
  // Emptiness is the one thing checked, since the text is otherwise kept as written.
  if (ref.empty()) return errors::Fail(Invalid(ref, "empty reference"));
  return std::make_shared<OpaqueReference>(std::string(transport), std::string(ref));
}

// Built on the first call, which C++ makes safe between threads, and constant afterwards. The keys
// are views of string literals, so they outlive every lookup.
const std::array<std::pair<std::string_view, Parser>, 6>& Transports() {
  static const std::array<std::pair<std::string_view, Parser>, 6> transports = {{
      {"docker", ParseDocker},
      {"docker-daemon", ParseDaemon},
      {"docker-archive", ParseOpaque},
      {"dir", ParseOpaque},
      {"oci", ParseOpaque},
      {"ostree", ParseOpaque},
  }};
  return transports;
}

}  // namespace

std::string DockerReference::Name() const { return domain + "/" + path; }

std::string DockerReference::String() const {
  std::string s = Name();
  if (!tag.empty()) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

std::string DockerReference::FamiliarString() const {
  std::string s;
  // The default registry is left out unless the path's first component would then be read back
  // as a registry host: "docker.io/registry.example/x" must not print as "registry.example/x",
  // which names another image (and would share its storage name).
  std::string_view head = std::string_view(path).substr(0, path.find('/'));
  // Mirrors the host test in ParseDockerReference. That test also takes capitals as a sign of a
  // host, but a parsed path has none, so dots, colons and "localhost" are enough here.
  const bool head_reads_as_domain =
      path.find('/') != std::string::npos &&
      (head.find_first_of(".:") != std::string_view::npos || head == "localhost");
  // "library/alpine" on the default registry goes on to print as "alpine", while
  // "registry.example/x" on it takes the other branch and keeps "docker.io/".
  if (domain == kDefaultDomain && !head_reads_as_domain) {
    std::string_view p = path;
    // "library/" goes too, unless what is left is a 64-digit hexadecimal name: alone, that reads
    // as an image identifier, which no reference may be, so the short form would not parse.
    if (p.starts_with("library/") && p.substr(8).find('/') == std::string_view::npos &&
        !IsHexIdentifier(p.substr(8))) {
      p.remove_prefix(8);
    }
    s = p;
  } else {
    s = Name();
  }
  if (!tag.empty()) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

errors::Result<DockerReference> ParseDockerReference(std::string_view text) {
  DockerReference ref;
  std::string_view rest = text;
  // The digest goes first because it has a colon of its own, which the search for a tag from the
  // right would otherwise find.
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    std::string_view digest = rest.substr(at + 1);
    if (!IsSha256(digest)) {
      return errors::Fail(Invalid(text, "digest must be \"sha256:\" and 64 lower-case hex digits"));
    }
    ref.digest = digest;
    rest = rest.substr(0, at);
  }
  auto colon = rest.rfind(':');
  auto slash = rest.rfind('/');
  // A colon before the last slash belongs to a port: "localhost:5000/x" has no tag. Without any
  // slash it does start a tag, so "localhost:5000" is repository "localhost" with tag "5000".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    std::string_view tag = rest.substr(colon + 1);
    if (!ValidTag(tag)) return errors::Fail(Invalid(text, "invalid tag"));
    ref.tag = tag;
    rest = rest.substr(0, colon);
  }
  // Reached by "", ":1x" without its tag, or a digest alone, as nothing remains once those are cut
  // off.
  if (rest.empty()) return errors::Fail(Invalid(text, "repository name must not be empty"));
  // Tested on the name as written, without tag or digest, so "library/" before the same 64 digits
  // is accepted.
  if (IsHexIdentifier(rest)) {
    return errors::Fail(
        Invalid(text, "a repository name cannot be a 64-digit hexadecimal identifier"));
  }

  std::string_view remainder = rest;
  auto first = rest.find('/');
  if (first != std::string_view::npos) {
    std::string_view head = rest.substr(0, first);
    // Decides between host and path: "quorle/x" has no such sign and lies on the default registry,
    // "localhost/x" names a host. Capitals count because no path may contain them.
    bool looks_like_domain =
        head.find_first_of(".:") != std::string_view::npos || head == "localhost" ||
        std::any_of(head.begin(), head.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (looks_like_domain) {
      if (!ValidDomain(head)) return errors::Fail(Invalid(text, "invalid registry host"));
      ref.domain = head;
      remainder = rest.substr(first + 1);
    }
  }
  // Folds the older alias into the default, so both spellings compare equal and print alike.
  if (ref.domain.empty() || ref.domain == kLegacyDefaultDomain) ref.domain = kDefaultDomain;

  // Looks at the path alone, as a host may have capitals. It runs before the component check to
  // give the more precise message.
  if (std::any_of(remainder.begin(), remainder.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return errors::Fail(Invalid(text, "repository name must be lowercase"));
  }
  size_t start = 0;
  while (true) {
    size_t end = remainder.find('/', start);
    std::string_view component =
        remainder.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty component fails too, which covers "a//b", a trailing slash and a host with nothing
    // after it.
    if (!ValidPathComponent(component)) {
      return errors::Fail(Invalid(text, "invalid repository name"));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  ref.path = remainder;
  if (ref.domain == kDefaultDomain && ref.path.find('/') == std::string::npos) {
    ref.path = "library/" + ref.path;
  }
  // Measured after normalising, so the implied parts count: "docker.io/library/" takes 18
  // characters and leaves 237 for a bare name.
  if (ref.Name().size() > 255) {
    return errors::Fail(Invalid(text, "repository name must not be longer than 255 characters"));
  }
  return ref;
}

errors::Result<std::shared_ptr<const ImageReference>> ParseImageName(std::string_view name) {
  // Only the first colon separates the transport; later ones stay in the reference, as in
  // "oci:/srv/images:ruby".
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return errors::Fail(ErrImageNameNoColon.New(name));
  std::string_view transport = name.substr(0, colon);
  for (const auto& [known, parse] : Transports()) {
    // The match is exact and case-sensitive, so "Docker" is an unknown transport.
    if (known == transport) return parse(transport, name.substr(colon + 1));
  }
  return errors::Fail(ErrImageNameTransport.New(name, transport));
}

}  // namespace quorle::runtime
