/*
 * Pins down how image names are refused, normalised and printed, mostly through tables of input
 * and expected text. The first two tests also pass each name to NewDriverImage, which ties its
 * errors and storage names to those of the parser. Valid names are parsed, printed and parsed
 * again, so a change to printing that names another image or no longer parses shows up here. The
 * last test covers the transports that parse but cannot open an image.
 */
#include "runtime/reference.h"

#include <gtest/gtest.h>

#include "runtime/driver_image.h"

namespace quorle::runtime {
namespace {

// Compares whole messages, so rewording any error, or changing the order of checks that decides
// which error comes first, breaks a row.
TEST(ParseImageNameTest, RefusesMalformedNames) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The rows go from the transport prefix to the reference grammar. Several are chosen for the
  // border between two errors: "Quo_rle/x" has a capital, so its head is taken for a host and
  // fails as one, while "quorle/X" fails for its lowercase rule.
  const Case cases[] = {
      {"quorle/ruby-driver",
       "Invalid image name \"quorle/ruby-driver\", expected colon-separated transport:reference"},
      {"oci2://x", "Invalid image name \"oci2://x\", unknown transport \"oci2\""},
      {":x", "Invalid image name \":x\", unknown transport \"\""},
      {"Docker://x", "Invalid image name \"Docker://x\", unknown transport \"Docker\""},
      {"docker:quorle/ruby-driver",
       "docker: image reference quorle/ruby-driver does not start with \"//\""},
      {"docker-daemon:quorle/ruby-driver",
       "docker-daemon: reference quorle/ruby-driver has neither a tag nor a digest"},
      {"docker://quorle/x:1@sha256:" + std::string(64, 'a'),
       "docker: references with both a tag and digest are not supported: quorle/x:1@sha256:" +
           std::string(64, 'a')},
      {"docker://Quo_rle/x", "invalid reference \"Quo_rle/x\": invalid registry host"},
      {"docker://quorle/X", "invalid reference \"quorle/X\": repository name must be lowercase"},
      {"docker://quorle/x:", "invalid reference \"quorle/x:\": invalid tag"},
      {"docker://quorle/x:-a", "invalid reference \"quorle/x:-a\": invalid tag"},
      {"docker://quorle//x", "invalid reference \"quorle//x\": invalid repository name"},
      {"docker://quorle/x_-y", "invalid reference \"quorle/x_-y\": invalid repository name"},
      {"docker://quorle/x@sha256:abc",
       "invalid reference \"quorle/x@sha256:abc\": digest must be \"sha256:\" and 64 lower-case "
       "hex digits"},
      {"docker://", "invalid reference \"\": repository name must not be empty"},
      {"docker://" + std::string(64, 'f'),
       "invalid reference \"" + std::string(64, 'f') +
           "\": a repository name cannot be a 64-digit hexadecimal identifier"},
      {"docker://bad_host:5000/x", "invalid reference \"bad_host:5000/x\": invalid registry host"},
      {"docker-daemon:sha256:abc", "invalid reference \"sha256:abc\": invalid image ID"},
      {"dir:", "invalid reference \"\": empty reference"},
  };
  for (const auto& c : cases) {
    auto ref = ParseImageName(c.name);
    // An assertion, not an expectation, because error() is read next and needs a failed result.
    // The name is streamed since the loop itself does not tell which row failed.
    ASSERT_FALSE(ref) << c.name;
    EXPECT_EQ(ref.error().Text(), c.error) << c.name;
    // A driver image is never made of a name that does not parse; the error is the same.
    auto image = NewDriverImage(c.name);
    // Guards the read of image.error() in the same way.
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().Text(), c.error) << c.name;
  }
  // Checks the kind as well as the text, because callers can tell errors apart with Is without
  // comparing messages.
  EXPECT_TRUE(ErrImageNameNoColon.Is(ParseImageName("x").error()));
  EXPECT_TRUE(ErrImageNameTransport.Is(ParseImageName("y:x").error()));
}

// Each row gives a name, the transport and text it must parse to, and the name under which the
// driver image is stored.
TEST(ParseImageNameTest, NormalisesReferencesAndNamesStorage) {
  // 64 digits is the exact length of an image identifier, so the same string serves as a valid
  // digest, as an ID and as the repository name that needs "library/".
  const std::string hex(64, 'a');
  struct Case {
    std::string name;
    std::string transport;
    // What StringWithinTransport returns: with "//" for "docker", without it for the others.
    std::string within;
    // Equals the printed reference without the "//" of "docker". Different spellings of one image,
    // such as "docker.io/library/alpine:3.6" and "alpine:3.6", therefore share a storage name.
    std::string storage_name;
  };
  // The rows cover both spellings of the default registry, hosts with and without a port, digests,
  // IDs and the four transports whose text is kept as written. Note "library/a/b", which keeps its
  // prefix because two components follow it.
  const Case cases[] = {
      {"docker://quorle/ruby-driver", "docker", "//quorle/ruby-driver:latest",
       "quorle/ruby-driver:latest"},
      {"docker://alpine:3.6", "docker", "//alpine:3.6", "alpine:3.6"},
      {"docker://docker.io/library/alpine:3.6", "docker", "//alpine:3.6", "alpine:3.6"},
      {"docker://index.docker.io/library/alpine", "docker", "//alpine:latest", "alpine:latest"},
      {"docker://docker.io/library/a/b:1", "docker", "//library/a/b:1", "library/a/b:1"},
      {"docker://localhost/x", "docker", "//localhost/x:latest", "localhost/x:latest"},
      // A first path component that reads as a host keeps the default registry in front, so the
      // text names this image and not one on that host.
      {"docker://docker.io/registry.example/x:1", "docker", "//docker.io/registry.example/x:1",
       "docker.io/registry.example/x:1"},
      {"docker://index.docker.io/localhost/x", "docker", "//docker.io/localhost/x:latest",
       "docker.io/localhost/x:latest"},
      {"docker-daemon:docker.io/a.b/c:1", "docker-daemon", "docker.io/a.b/c:1",
       "docker.io/a.b/c:1"},
      {"docker://registry.example:5000/quorle/ruby-driver:1.0", "docker",
       "//registry.example:5000/quorle/ruby-driver:1.0",
       "registry.example:5000/quorle/ruby-driver:1.0"},
      {"docker://127.0.0.1:5000/a/b/c:v1.2_x", "docker", "//127.0.0.1:5000/a/b/c:v1.2_x",
       "127.0.0.1:5000/a/b/c:v1.2_x"},
      {"docker://quorle/ruby-driver@sha256:" + hex, "docker", "//quorle/ruby-driver@sha256:" + hex,
       "quorle/ruby-driver@sha256:" + hex},
      {"docker://a/b-c__d---e.f", "docker", "//a/b-c__d---e.f:latest", "a/b-c__d---e.f:latest"},
      {"docker://Registry.Example/x", "docker", "//Registry.Example/x:latest",
       "Registry.Example/x:latest"},
      {"docker-daemon:quorle/ruby-driver:latest", "docker-daemon", "quorle/ruby-driver:latest",
       "quorle/ruby-driver:latest"},
      {"docker-daemon:docker.io/library/alpine:3.6", "docker-daemon", "alpine:3.6", "alpine:3.6"},
      // A name of 64 hexadecimal digits keeps "library/": alone it would read as an image
      // identifier and not parse.
      {"docker://library/" + hex, "docker", "//library/" + hex + ":latest",
       "library/" + hex + ":latest"},
      {"docker-daemon:docker.io/" + hex + ":1", "docker-daemon", "library/" + hex + ":1",
       "library/" + hex + ":1"},
      {"docker-daemon:sha256:" + hex, "docker-daemon", "sha256:" + hex, "sha256:" + hex},
      {"docker-daemon:quorle/x@sha256:" + hex, "docker-daemon", "quorle/x@sha256:" + hex,
       "quorle/x@sha256:" + hex},
      {"oci:/srv/images:ruby", "oci", "/srv/images:ruby", "/srv/images:ruby"},
      {"dir:/srv/ruby", "dir", "/srv/ruby", "/srv/ruby"},
      {"docker-archive:/tmp/x.tar", "docker-archive", "/tmp/x.tar", "/tmp/x.tar"},
      {"ostree:quorle@/ostree/repo", "ostree", "quorle@/ostree/repo", "quorle@/ostree/repo"},
  };
  for (const auto& c : cases) {
    auto ref = ParseImageName(c.name);
    // Stops at the first name that fails to parse, since the result is dereferenced below.
    ASSERT_TRUE(ref) << c.name << ": " << ref.error().Text();
    EXPECT_EQ((*ref)->TransportName(), c.transport) << c.name;
    EXPECT_EQ((*ref)->StringWithinTransport(), c.within) << c.name;
    // The printed name is a name for the same image.
    auto again = ParseImageName(c.transport + ":" + c.within);
    // Fails if the printed form breaks the grammar, for instance if 64 hexadecimal digits were
    // printed without "library/".
    ASSERT_TRUE(again) << c.name << ": " << again.error().Text();
    // Printing must be stable: a second pass through parser and printer changes nothing. If
    // "docker.io/localhost/x" lost its registry, the first comparison would catch the text and
    // this one the principle.
    EXPECT_EQ((*again)->StringWithinTransport(), c.within) << c.name;
    auto image = NewDriverImage(c.name);
    ASSERT_TRUE(image) << c.name;
    // Goes through NewDriverImage with the name as given, not the normalised one, so the
    // normalising has to happen on that path too.
    EXPECT_EQ((*image)->Name(), c.storage_name) << c.name;
  }
}

// Works below the transports, on ParseDockerReference itself, where the fields can be seen one by
// one.
TEST(ParseDockerReferenceTest, SplitsDomainPathTagAndDigest) {
  // Has two colons, one of a port and one of a tag, so a split at the wrong one shows in domain,
  // path or tag.
  auto ref = ParseDockerReference("127.0.0.1:5000/quorle/python-driver:1.0");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->domain, "127.0.0.1:5000");
  EXPECT_EQ(ref->path, "quorle/python-driver");
  EXPECT_EQ(ref->tag, "1.0");
  EXPECT_EQ(ref->digest, "");
  EXPECT_EQ(ref->String(), "127.0.0.1:5000/quorle/python-driver:1.0");

  // Nothing but a repository name, so domain and "library/" must both be supplied, then left out
  // again by the short form.
  ref = ParseDockerReference("busybox");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->String(), "docker.io/library/busybox");
  EXPECT_EQ(ref->FamiliarString(), "busybox");
  EXPECT_EQ(ref->tag, "");  // No default tag at this level.
}

// The names here must parse: the refusal belongs to NewImageSource and not to ParseImageName.
TEST(ImageSourceTest, OnlyInstallableTransportsOpenImages) {
  for (const char* name : {"oci:/srv/x", "dir:/srv/x", "docker-archive:/x.tar", "ostree:x"}) {
    auto ref = ParseImageName(name);
    ASSERT_TRUE(ref);
    auto source = (*ref)->NewImageSource();
    ASSERT_FALSE(source) << name;
    // Compares the kind only; the message, which names the transport, is free to change.
    EXPECT_TRUE(ErrUnsupportedSource.Is(source.error()));
  }
}

}  // namespace
}  // namespace quorle::runtime
