// Test helpers: Minisign keys and signatures made by the minisign tool, zip
// archives and stand-in programs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/testing/temp_folder.h"

namespace tolvy::winupdate::testing {
namespace fs = std::filesystem;

using tolvy::testing::TempFolder;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// A throw-away certificate for 127.0.0.1 and its key, for a test's own HTTPS server; the test's
// client trusts the certificate alone.
struct TestCertificate {
  fs::path cert, key;

  static TestCertificate make(const fs::path& folder) {
    TestCertificate made{folder / "cert.pem", folder / "key.pem"};
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        quoted(made.key) + " -out " + quoted(made.cert));
    return made;
  }
};

// A Minisign key pair in `folder`, made without a password.
struct SigningKey {
  fs::path public_file, secret_file;

  static SigningKey make(const fs::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
    run("minisign -G -f -W -p " + quoted(key.public_file) + " -s " + quoted(key.secret_file));
    return key;
  }

  // The configuration value: the Base64 text of the public-key file.
  std::string pubkey() const { return encode_base64(read_file(public_file)); }

  // The signature argument for `data`: the Base64 text of the signature file.
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& comment = "timestamp:1 file:update") const {
    fs::path file = secret_file.parent_path() / "signed.bin";
    write_file(file, data);
    fs::path signature = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(secret_file) + " -m " +
        quoted(file) + " -x " + quoted(signature) + " -t '" + comment + "'");
    return encode_base64(read_file(signature));
  }
};

// The configuration's component settings with that update key.
inline Json config_with_key(const std::string& pubkey) {
  return Json{{"updater", {{"endpoints", Json::array()}, {"pubkey", pubkey}}}};
}

// A stand-in Windows program: "MZ" and filler up to `size` bytes.
inline std::string fake_program(size_t size, std::string_view magic = "MZ") {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  bytes.replace(0, magic.size(), magic);
  return bytes;
}

// A zip archive of the members, compressed with Deflate or stored.
inline std::string make_zip(const fs::path& folder,
                            const std::vector<std::pair<std::string, std::string>>& members,
                            bool stored = false) {
  fs::path file = folder / "archive.zip";
  fs::remove(file);
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    if (stored)
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(file);
}

}  // namespace tolvy::winupdate::testing
