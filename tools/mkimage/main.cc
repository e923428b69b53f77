// quorle-mkimage: writes a container image in the OCI image layout from directory trees.
//
//   quorle-mkimage --output DIR [--tag TAG] [options] LAYER_DIR...
//
// Each LAYER_DIR becomes one gzip-compressed layer, the first the base. Push the result with
// "skopeo copy oci:DIR:TAG docker://REGISTRY/NAME:TAG".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/mkimage/oci_layout.h"

namespace {

constexpr char kUsage[] =
    "usage: quorle-mkimage --output DIR [options] LAYER_DIR...\n"
    "\n"
    "Writes an OCI image layout with one gzip layer per directory tree, base first.\n"
    "\n"
    "options:\n"
    "  --output DIR        the image layout directory (created when missing)\n"
    "  --tag TAG           the image's tag in the layout (an existing one is replaced)\n"
    "  --config FILE       a JSON file with the container configuration (Env, Cmd, ...)\n"
    "  --env NAME=VALUE    add an environment variable (repeatable)\n"
    "  --entrypoint ARG    add an entrypoint argument (repeatable)\n"
    "  --cmd ARG           add a command argument (repeatable)\n"
    "  --workdir DIR       the working directory\n"
    "  --user USER         the user\n"
    "  --label KEY=VALUE   add a label (repeatable)\n"
    "  --created TIME      the creation time, RFC 3339\n"
    "  --author TEXT       the author\n"
    "  --arch ARCH         the architecture (default amd64)\n"
    "  --os OS             the operating system (default linux)\n"
    "  --mtime SECONDS     one modification time for every entry (reproducible layers)\n"
    "  --keep-owners       keep the files' owners instead of root\n";

// Prints the message to stderr and returns the exit status 2, so that main can leave with "return
// fail(...)" for bad arguments and failed writes alike.
int fail(const std::string& message) {
  std::fprintf(stderr, "quorle-mkimage: %s\n", message.c_str());
  return 2;
}

}  // namespace

// Reads the arguments from left to right into one ImageOptions and then makes a single WriteImage
// call, so a bad argument ends the run before the output directory is touched. Layer directories
// may stand between options and keep their order. On success stdout carries only the manifest
// digest, which a script can capture.
int main(int argc, char** argv) {
  using quorle::mkimage::ImageOptions;
  ImageOptions options;
  std::string output;
  // An alias into options: what is stored through it reaches WriteImage without a later copy.
  auto& cfg = options.config.config;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--keep-owners") {
      options.keep_owners = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      options.layers.emplace_back(arg);
      continue;
    }
    // Options past this point take a value, so one without a value has to be handled above. The
    // check keeps argv[++i] in range. The next word is taken as it stands, even if it begins with
    // "--".
    if (i + 1 >= argc) return fail("option " + std::string(arg) + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--output") {
      output = value;
    } else if (arg == "--tag") {
      options.tag = value;
    } else if (arg == "--config") {
      std::ifstream in(value);
      if (!in) return fail("cannot open " + value);
      std::stringstream ss;
      ss << in.rdbuf();
      // The file holds only the inner container object, while the parser is given a whole image
      // configuration. {"Cmd":["sh"]} is passed on as {"config":{"Cmd":["sh"]}}.
      auto parsed = quorle::utils::ParseImageConfig("{\"config\":" + ss.str() + "}");
      if (!parsed) return fail(value + ": " + parsed.error().Text());
      // Replaces the whole container configuration, including values set by an earlier --env,
      // --cmd or --label. Options that should add to the file's values have to come after
      // --config.
      cfg = parsed->config;
    } else if (arg == "--env") {
      cfg.env.push_back(value);
    } else if (arg == "--entrypoint") {
      cfg.entrypoint.push_back(value);
    } else if (arg == "--cmd") {
      cfg.cmd.push_back(value);
    } else if (arg == "--workdir") {
      cfg.working_dir = value;
    } else if (arg == "--user") {
      cfg.user = value;
    } else if (arg == "--label") {
      // Splits at the first equals sign: "a=b=c" gives the key "a" and the value "b=c", and "a="
      // gives an empty value. A repeated key keeps its last value.
      size_t eq = value.find('=');
      if (eq == std::string::npos) return fail("--label wants KEY=VALUE, got " + value);
      cfg.labels[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (arg == "--created") {
      options.config.created = value;
    } else if (arg == "--author") {
      options.config.author = value;
    } else if (arg == "--arch") {
      options.config.architecture = value;
    } else if (arg == "--os") {
      options.config.os = value;
    } else if (arg == "--mtime") {
      char* end = nullptr;
      long long t = std::strtoll(value.c_str(), &end, 10);
      // strtoll leaves end at the first character it cannot use, so "12x" is refused at the x. The
      // empty string needs its own test, because there end points at the terminator as if all had
      // been read.
      if (value.empty() || *end != '\0') return fail("--mtime wants seconds, got " + value);
      options.mtime = t;
    } else {
      return fail("unknown option " + std::string(arg) + "\n" + kUsage);
    }
  }
  // Checked after the loop because --output and the layers may come in any order.
  if (output.empty()) return fail("--output is required\n" + std::string(kUsage));
  if (options.layers.empty()) return fail("at least one layer directory is required");
  auto image = quorle::mkimage::WriteImage(output, options);
  if (!image) return fail(image.error().Text());
  std::printf("%s\n", image->manifest.digest.c_str());
  return 0;
}
