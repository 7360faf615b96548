/*
 * Makes temporary folders, real minisign key pairs and signatures by running the minisign command
 * through the shell, and converts base64 with libsodium. Each MinisignKeys owns a TempDir holding
 * key.pub and key.sec. Each sign call rewrites message and message.minisig in that folder and
 * returns the signature text. Paths are passed inside single quotes.
 */
#include "minisign_tool.h"

#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "temp_home.h"

namespace nuvelo::testing {
namespace {

// Runs a command whose arguments are our own temporary paths and fixed words; no input of the test reaches it
// unquoted.
void run(const std::string& command) {
  // stdin comes from /dev/null so minisign cannot wait on a prompt, and its output is discarded;
  // any nonzero status throws.
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nuvelo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The folder's owner permissions are restored first, so removal still works after a test has
  // made it read-only. Errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

MinisignKeys::MinisignKeys() {
  // -W makes a key without a password, so signing needs no input.
  run("minisign -G -W -p " + quoted(dir_.path() / "key.pub") + " -s " + quoted(dir_.path() / "key.sec"));
}

std::string MinisignKeys::public_key_base64() const { return base64_encode(read_text(dir_.path() / "key.pub")); }

std::string MinisignKeys::public_key_line() const {
  const std::string file = read_text(dir_.path() / "key.pub");
  // The key line is the file's second line. For "untrusted comment: x\nRWabc\n", start lands on
  // 'R' and the result is "RWabc".
  const size_t start = file.find('\n') + 1;
  return file.substr(start, file.find('\n', start) - start);
}

std::string MinisignKeys::sign(std::string_view bytes, bool legacy, const std::string& trusted_comment) const {
  // The comment is wrapped in single quotes on the command line, and a quote inside it would end
  // that quoting.
  if (trusted_comment.find('\'') != std::string::npos) throw std::invalid_argument("no quotes in comments");
  const auto file = dir_.path() / "message";
  const auto sig = dir_.path() / "message.minisig";
  write_text(file, bytes);
  std::string command = "minisign -S -s " + quoted(dir_.path() / "key.sec") + " -m " + quoted(file) + " -x " +
                        quoted(sig) + (legacy ? " -l" : "");
  if (!trusted_comment.empty()) command += " -t '" + trusted_comment + "'";
  run(command);
  return read_text(sig);
}

std::string base64_encode(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  // The encoded length counts a terminating NUL, which the resize below removes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_decode(std::string_view text) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  // Decoded bytes never outnumber the input characters, so text.size() is room enough. With no
  // ignore set, any character outside the alphabet fails.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::invalid_argument("not base64");
  out.resize(len);
  return out;
}

}  // namespace nuvelo::testing
