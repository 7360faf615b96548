// Build-time generator: turns files into C++ sources so the program carries them inside its binary.
//   embed_assets files <out.cpp> <function> <key>=<path>...   a table of {key, bytes}, bytes identical to the files
//   embed_assets icon <out.cpp> <function> <path.png>         the PNG decoded to RGBA rows, top to bottom
// Bytes are written as three-digit octal escapes: unlike hex escapes they never swallow the next character.
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_literal(std::ostream& out, std::string_view bytes) {
  static constexpr size_t kPerLine = 40;
  if (bytes.empty()) out << "    \"\"";
  for (size_t i = 0; i < bytes.size(); i += kPerLine) {
    out << "    \"";
    for (size_t j = i; j < bytes.size() && j < i + kPerLine; ++j) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(bytes[j]));
      out << buf;
    }
    out << "\"\n";
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string embed_files(const std::string& function, const std::vector<std::string>& specs) {
  std::ostringstream out;
  out << "// Generated at build time by tools/embed_assets.cpp; do not edit.\n"
      << "#include \"context/embedded.h\"\n\nnamespace nuvelo {\nnamespace {\n\n";
  std::vector<std::pair<std::string, size_t>> entries;
  for (const auto& spec : specs) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos) throw std::runtime_error("expected key=path, got " + spec);
    const std::string key = spec.substr(0, eq);
    const std::string bytes = read_all(spec.substr(eq + 1));
    out << "constexpr char kBytes" << entries.size() << "[] =\n";
    write_literal(out, bytes);
    out << ";\n\n";
    entries.emplace_back(key, bytes.size());
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].first << "\", std::string_view(kBytes" << i << ", " << entries[i].second
        << ")},\n";
  }
  if (entries.empty()) out << "    {\"\", std::string_view()},\n";
  out << "};\n\n}  // namespace\n\nstd::span<const EmbeddedFile> " << function << "() {\n"
      << "  return std::span<const EmbeddedFile>(kFiles, " << entries.size() << ");\n}\n\n}  // namespace nuvelo\n";
  return out.str();
}

std::string embed_icon(const std::string& function, const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    throw std::runtime_error("cannot decode " + path + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    throw std::runtime_error("cannot decode " + path + ": " + image.message);
  }
  std::ostringstream out;
  out << "// Generated at build time by tools/embed_assets.cpp from " << path << "; do not edit.\n"
      << "#include \"context/embedded.h\"\n\nnamespace nuvelo {\nnamespace {\n\nconstexpr char kRgba[] =\n";
  write_literal(out, rgba);
  out << ";\n\n}  // namespace\n\nRgbaImage " << function << "() {\n"
      << "  return RgbaImage{" << image.width << ", " << image.height << ",\n"
      << "                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kRgba), "
      << rgba.size() << ")};\n}\n\n}  // namespace nuvelo\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) throw std::runtime_error("usage: embed_assets files|icon <out.cpp> <function> <inputs...>");
    const std::string mode = argv[1], out = argv[2], function = argv[3];
    const std::vector<std::string> inputs(argv + 4, argv + argc);
    if (mode == "files") {
      write_file(out, embed_files(function, inputs));
    } else if (mode == "icon" && inputs.size() == 1) {
      write_file(out, embed_icon(function, inputs[0]));
    } else {
      throw std::runtime_error("unknown mode " + mode);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
