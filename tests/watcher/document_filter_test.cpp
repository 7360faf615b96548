/*
 * Checks the two document filter helpers: plain_file_name, which takes only path text, and
 * is_supported_document, which also looks at the file on disk. The name test feeds edge-case path
 * strings through a table. The file test builds a temporary folder holding real files, folders
 * with document names, a pipe and several kinds of links, then compares each path's verdict with
 * the expected one. A last test shows that a document is refused when the folder above it may not
 * be searched.
 */
#include "watcher/document_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "temp_home.h"
#include "watch_support.h"

namespace nuvelo {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Trailing slashes and "." are dropped, but a path ending in ".." names nothing, so "/d/.." gives
// an empty name, not "d".
TEST(DocumentFilter, PlainFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/b.pdf", "b.pdf"}, {"b.pdf", "b.pdf"},  {"/d/b.pdf/", "b.pdf"}, {"/d/b.pdf/.", "b.pdf"},
      {"/d/./b.pdf", "b.pdf"}, {"/", ""},         {"//", ""},             {"", ""},
      {".", ""},             {"/d/..", ""},       {"..", ""},             {"/d/../b.pdf", "b.pdf"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(plain_file_name(path), name) << path;
}

TEST(DocumentFilter, NamesAndFiles) {
  testing::TempHome home;
  const fs::path d = home.path() / "docs";
  // The default bytes make each file non-empty, so an empty-file rejection only comes from the
  // "empty.pdf" case.
  const auto file = [&](const std::string& name, std::string_view bytes = "%PDF-1.4") {
    write_text(d / name, bytes);
    return (d / name).string();
  };
  fs::create_directories(d / "folder.pdf");
  fs::create_directories(d / "real-folder");
  // A pipe with a document name: mkfifo returns 0 on success, and the filter must refuse it
  // because it is not a regular file.
  ASSERT_EQ(::mkfifo((d / "pipe.pdf").c_str(), 0600), 0);
  file("data.bin");
  fs::create_symlink(d / "data.bin", d / "link.pdf");
  fs::create_symlink(d / "gone.pdf", d / "broken.pdf");
  fs::create_symlink(d / "real-folder", d / "linked-folder.pdf");
  // A link to itself never resolves, so judging it by its target's metadata fails.
  fs::create_symlink(d / "loop.pdf", d / "loop.pdf");

  // Each file is written while the array is built, so every path exists before the loop checks it.
  const std::pair<std::string, bool> cases[] = {
      {file("receipt.pdf"), true},
      {file("a.png"), true},
      {file("a.jpg"), true},
      {file("a.jpeg"), true},
      {file("a.tif"), true},
      {file("a.tiff"), true},
      {file("a.bmp"), true},
      {file("a.webp"), true},
      {file("a.heic"), true},
      {file("SCAN.PDF"), true},         // extensions in any case
      {file("Photo.HeIc"), true},
      {file("x.tmp.pdf"), true},        // only the end counts
      {file("חשבונית.pdf"), true},      // non-ASCII names are fine
      {file("two words.jpg"), true},
      {(d / "." / "receipt.pdf").string(), true},
      {file(".hidden.pdf"), false},
      {file("~lock.pdf"), false},
      {file("report.pdf.tmp"), false},
      {file("report.tmp"), false},
      {file(".pdf"), false},            // the only dot is the first character: no extension
      {file("pdf"), false},
      {file("notes.txt"), false},
      {file("a.pd"), false},
      {file("a.jpgx"), false},
      {file("a.gif"), false},
      {file("a."), false},
      {file("empty.pdf", ""), false},
      {file("bad\xFF.pdf"), false},      // not UTF-8
      {file("bad\xC3(.pdf"), false},
      {(d / "folder.pdf").string(), false},
      {(d / "pipe.pdf").string(), false},
      {(d / "link.pdf").string(), true},  // a link is judged by its own name and its target's metadata
      {(d / "broken.pdf").string(), false},
      {(d / "linked-folder.pdf").string(), false},
      {(d / "loop.pdf").string(), false},
      {(d / "missing.pdf").string(), false},
      {(d / "receipt.pdf" / "").string(), false},  // a file cannot be a folder
      {(d / "receipt.pdf" / "..").string(), false},
      {"/", false},
      {"", false},
      {std::string("/d/a\0b.pdf", 10), false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_supported_document(path), expected) << path;
}

TEST(DocumentFilter, DocumentInAFolderThatMayNotBeSearched) {
  testing::TempHome home;
  const fs::path d = home.path() / "locked";
  write_text(d / "a.pdf", "x");
  // With every permission removed, the folder cannot be searched, so a.pdf cannot be reached and
  // must be refused.
  EXPECT_TRUE(testing::holds_as_ordinary_user(home.path(), [&] {
    fs::permissions(d, fs::perms::none);
    return !is_supported_document((d / "a.pdf").string());
  }));
}

}  // namespace
}  // namespace nuvelo
