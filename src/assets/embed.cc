// Build tool, the one way files get into the program: compresses every file under a folder with
// Brotli and writes a C++ source that holds them as byte arrays with the table that find_asset
// searches; or writes one file's bytes, as they are, as `const std::string_view <ns>::<name>`.
//
//   tolvy_embed <folder> <out.cc>
//   tolvy_embed --file <input> <namespace> <name> <out.cc>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // as served: "/" and the path under the folder
  std::string mime;
  std::string data;
};

std::string mime_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".css", "text/css"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},
      {".json", "application/json"}, {".webp", "image/webp"},       {".mp3", "audio/mpeg"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool compress(const std::string& in, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(in.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, /*lgwin=*/22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal; the paths come from the build's own file names, quoted anyway.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The bytes as the items of a char array's initializer, sixteen a line.
std::string byte_items(const std::string& data) {
  std::string out;
  char byte[8];
  for (std::size_t j = 0; j < data.size(); ++j) {
    std::snprintf(byte, sizeof byte, "'\\x%02x',", static_cast<unsigned char>(data[j]));
    if (j % 16 == 0) out += "\n";
    out += byte;
  }
  return out;
}

// Written aside and moved into place, so a failed run never leaves a half file that the build
// would take as up to date.
int write_source(const fs::path& out_path, const std::string& text) {
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good()) {
      std::cerr << "tolvy_embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::cerr << "tolvy_embed: " << out_path << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}

int embed_one_file(const fs::path& input, const std::string& name_space, const std::string& name,
                   const fs::path& out_path) {
  std::ifstream in(input, std::ios::binary);
  std::string data{std::istreambuf_iterator<char>(in), {}};
  if (!in.is_open() || in.bad()) {
    std::cerr << "tolvy_embed: cannot read " << input << "\n";
    return 1;
  }
  std::ostringstream cc;
  cc << "// Made from " << input.string() << " by the build; not to be edited.\n"
     << "#include <string_view>\n\nnamespace " << name_space << " {\nnamespace {\n"
     << "constexpr char kBytes[" << data.size() + 1 << "] = {" << byte_items(data) << "0};\n"
     << "}  // namespace\n"
     << "extern const std::string_view " << name << ";\n"
     << "const std::string_view " << name << "(kBytes, " << data.size() << ");\n"
     << "}  // namespace " << name_space << "\n";
  return write_source(out_path, cc.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--file") {
    return embed_one_file(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc != 3) {
    std::cerr << "usage: tolvy_embed <folder> <out.cc>\n"
                 "       tolvy_embed --file <input> <namespace> <name> <out.cc>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_path = argv[2];

  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), {}};
    if (!in.is_open() || in.bad()) {
      std::cerr << "tolvy_embed: cannot read " << it->path() << "\n";
      return 1;
    }
    files.push_back({"/" + fs::relative(it->path(), root).generic_string(), mime_for(it->path()),
                     std::move(data)});
  }
  if (ec) {
    std::cerr << "tolvy_embed: " << root << ": " << ec.message() << "\n";
    return 1;
  }
  if (std::none_of(files.begin(), files.end(),
                   [](const File& f) { return f.path == "/index.html"; })) {
    std::cerr << "tolvy_embed: no index.html in " << root << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });

  std::ostringstream cc;
  cc << "// Generated by tolvy_embed from the page's build; not to be edited.\n"
        "#include \"assets/internal/embedded.h\"\n\n"
        "namespace tolvy::assets::internal {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string packed;
    if (!compress(files[i].data, packed)) {
      std::cerr << "tolvy_embed: cannot compress " << files[i].path << "\n";
      return 1;
    }
    cc << "// " << files[i].path << "\nconstexpr char kFile" << i << "[] = {" << byte_items(packed)
       << "};\n\n";
  }
  cc << "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    cc << "    {" << quoted(files[i].path) << ", " << quoted(files[i].mime) << ", {kFile" << i
       << ", sizeof kFile" << i << "}, " << files[i].data.size() << "},\n";
  }
  cc << "};\n\n}  // namespace\n\n"
        "std::span<const Asset> embedded_assets() { return kAssets; }\n\n"
        "}  // namespace tolvy::assets::internal\n";
  return write_source(out_path, cc.str());
}
