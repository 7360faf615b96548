#pragma once
// Files carried inside the program, generated at build time (cmake/generated.cmake).
#include <cstdint>
#include <span>
#include <string_view>

namespace nuvelo {

struct EmbeddedFile {
  std::string_view key;
  std::string_view bytes;
};

// Pixels as red, green, blue, alpha bytes, rows from top to bottom.
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

// pages/*.html, keyed "/<file name>", each byte for byte as in the source tree.
std::span<const EmbeddedFile> embedded_pages();
// The scripts of src/context/bridge, keyed by name, in the order a page runs them.
std::span<const EmbeddedFile> embedded_bridge_sources();
// icons/32x32.png, decoded.
RgbaImage embedded_window_icon();

}  // namespace nuvelo
