// The capture shortcut of the real program: Ctrl+Shift+V pressed on the X display with an image, or none, on the
// clipboard; and a start-up where another client already holds the key.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <tiffio.h>

#include <cstdio>

#include "platform/linux/global_shortcut.h"
#include "program_run.h"
#include "uploader/image_codec.h"

namespace nuvelo::testing {
namespace {

// A 3x2 picture whose pixels all differ, so a swapped channel or row shows, with translucent bright pixels so
// that colours multiplied by their alpha show too. Each `seed` gives other content: captures with equal bytes
// would be skipped as already uploaded.
DecodedImage sample_image(uint8_t seed) {
  DecodedImage image{.width = 3, .height = 2, .pixels = {}};
  const uint8_t alpha[] = {255, 230, 200, 160, 128, 255};
  for (uint8_t i = 0; i < 6; ++i)
    image.pixels.insert(image.pixels.end(), {uint8_t(40 * i), uint8_t(250 - 30 * i), seed, alpha[i]});
  return image;
}

// Straight colours of translucent pixels survive a premultiplied form only to within rounding.
void expect_same_pixels(const DecodedImage& got, const DecodedImage& want) {
  ASSERT_EQ(got.pixels.size(), want.pixels.size());
  for (size_t i = 0; i < got.pixels.size(); ++i)
    EXPECT_LE(std::abs(int(got.pixels[i]) - int(want.pixels[i])), 1) << "byte " << i;
}

void write_png_file(const fs::path& path, const DecodedImage& image) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(out);
  ASSERT_TRUE(write_png(image, out));
  std::fclose(out);
}

void write_tiff_file(const fs::path& path, const DecodedImage& image) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(tif);
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
  for (uint32_t row = 0; row < image.height; ++row)
    ASSERT_EQ(TIFFWriteScanline(tif, const_cast<uint8_t*>(image.pixels.data()) + row * image.width * 4, row, 0), 1);
  TIFFClose(tif);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.on("POST", "/api/v1/documents", FakeAnswer::json(200, R"({"results":[{"status":"created"}]})"));
    service_.on("POST", "/api/v1/desktop/login-token", FakeAnswer::json(401, "{}"));
    home_.write_config(service_.base_url(), {});
    home_.write_key("key-e2e");
  }

  // Puts `file` on the clipboard as `type`, served by xclip for as long as the returned process lives. It
  // returns once the clipboard hands out the file's bytes as `type`: the program's request will get them too.
  std::unique_ptr<ChildProcess> offer_clipboard(const fs::path& file, const std::string& type) {
    auto owner = std::make_unique<ChildProcess>(
        ChildSpec{.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()}});
    const std::string bytes = read_text(file);
    const bool offered = wait_until(
        [&] { return run_command({"xclip", "-o", "-selection", "clipboard", "-t", type}, 10s).out == bytes; }, 30s);
    EXPECT_TRUE(offered) << "xclip did not take the clipboard";
    return owner;
  }

  // Ends the clipboard's owner and waits until the clipboard is empty, so the next offer is not mistaken for it.
  void withdraw(std::unique_ptr<ChildProcess> owner) {
    owner->stop();
    EXPECT_TRUE(wait_until(
        [] { return run_command({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, 10s).status != 0; },
        30s))
        << "the clipboard kept an owner";
  }

  void press_shortcut() { EXPECT_EQ(run_command({"xdotool", "key", "ctrl+shift+v"}, 20s).status, 0); }

  std::vector<fs::path> captures() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.support() / "captures", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  FakeService service_;
  ProgramHome home_;
};

TEST_F(CaptureTest, ClipboardImagesBecomeUploadedCapturesAndTextOnlyIsAnnounced) {
  NotificationServer notes;
  ASSERT_TRUE(notes.owned());
  auto program = home_.start({"--hidden"});
  ASSERT_TRUE(wait_for_tray(program->pid())) << program->err();

  struct Case {
    const char* type;
    const char* file;
  };
  const Case cases[] = {{"image/png", "shot.png"}, {"image/tiff", "shot.tiff"}};
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const DecodedImage image = sample_image(static_cast<uint8_t>(expected));
    const fs::path source = home_.path() / c.file;
    if (std::string(c.type) == "image/png")
      write_png_file(source, image);
    else
      write_tiff_file(source, image);
    auto owner = offer_clipboard(source, c.type);
    press_shortcut();
    ++expected;

    ASSERT_TRUE(wait_until([&] { return service_.requests("POST", "/api/v1/documents").size() >= expected; },
                           kOutcomeWait))
        << program->err();
    const auto files = captures();
    ASSERT_EQ(files.size(), expected);
    const fs::path capture = files.back();
    EXPECT_TRUE(capture.filename().string().starts_with("capture-")) << capture;
    const auto decoded = decode_image(read_text(capture));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, image.width);
    EXPECT_EQ(decoded->height, image.height);
    expect_same_pixels(*decoded, image);
    const RecordedRequest upload = service_.requests("POST", "/api/v1/documents").back();
    EXPECT_NE(upload.body.find("filename=\"" + capture.filename().string() + "\""), std::string::npos);
    EXPECT_NE(upload.body.find(read_text(capture)), std::string::npos);
    withdraw(std::move(owner));
  }
  EXPECT_TRUE(notes.wait_for_body("מסמך אחד נשלח לנובלו", kOutcomeWait)) << notes.describe();

  // Text alone on the clipboard: the user is told, and nothing is written or sent.
  write_text(home_.path() / "note.txt", "just words");
  auto owner = offer_clipboard(home_.path() / "note.txt", "UTF8_STRING");
  press_shortcut();
  EXPECT_TRUE(notes.wait_for_body("אין תמונה בלוח ההעתקה", kOutcomeWait)) << notes.describe();
  EXPECT_EQ(captures().size(), expected);
  EXPECT_EQ(service_.requests("POST", "/api/v1/documents").size(), expected);
  withdraw(std::move(owner));

  EXPECT_FALSE(program->poll().has_value());
  EXPECT_EQ(program->stop(), 128 + SIGTERM);
}

TEST(ShortcutTest, StartUpFailsWhenAnotherClientHoldsTheShortcut) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto accelerator = parse_shortcut("CmdOrCtrl+Shift+V");
  ASSERT_TRUE(accelerator);
  // This test process holds the key on the display while the program starts, and lets it go at the end: the
  // programs of later tests take it.
  ASSERT_TRUE(bind_global_shortcut(*accelerator, [] {}));
  struct Release {
    std::string key;
    ~Release() { keybinder_unbind_all(key.c_str()); }
  } release{*accelerator};

  FakeService service;
  ProgramHome home;
  home.write_config(service.base_url(), {});
  auto program = home.start({"--hidden"});
  const auto status = program->wait(kOutcomeWait);
  ASSERT_TRUE(status.has_value()) << "the program kept running without its shortcut";
  EXPECT_EQ(*status, 101);
  EXPECT_NE(program->err().find("error while building Nuvelo Desktop"), std::string::npos) << program->err();
  // It stopped before building anything that talks to the service, and left nothing behind.
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(folder_listing(home.tmp_dir()), "");
}

}  // namespace
}  // namespace nuvelo::testing
