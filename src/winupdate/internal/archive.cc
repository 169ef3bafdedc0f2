#include "winupdate/internal/archive.h"

#include <zip.h>

#include <memory>
#include <string>

namespace tolvy::winupdate {
namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

ArchiveMember failed(ArchiveMember::Failure failure, std::string reason = {}) {
  ArchiveMember member;
  member.failure = failure;
  member.reason = std::move(reason);
  return member;
}

}  // namespace

ArchiveMember read_archive_member(std::string_view bytes, std::string_view name,
                                  uint64_t max_size) {
  using Failure = ArchiveMember::Failure;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(Failure::kNotAnArchive, reason);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(Failure::kNotAnArchive, reason);
  }
  zip_error_fini(&error);

  std::string wanted(name);
  zip_int64_t index = zip_name_locate(archive.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return failed(Failure::kMissing);
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0 ||
      (info.valid & ZIP_STAT_SIZE) == 0) {
    return failed(Failure::kMissing);
  }
  // The recorded size decides the buffer; a member claiming more than any program needs is
  // refused before a byte of it is inflated.
  if (info.size > max_size) return failed(Failure::kTooLarge);
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return failed(Failure::kMissing);

  ArchiveMember member;
  member.bytes.resize(info.size);
  uint64_t done = 0;
  while (done < info.size) {
    zip_int64_t n = zip_fread(file.get(), member.bytes.data() + done, info.size - done);
    if (n < 0) return failed(Failure::kUnreadable, zip_file_strerror(file.get()));
    if (n == 0) return failed(Failure::kUnreadable, "the member ends before its recorded size");
    done += static_cast<uint64_t>(n);
  }
  // Reading on to the end makes the reader check the CRC-32, and finds data beyond the size.
  char extra;
  zip_int64_t n = zip_fread(file.get(), &extra, 1);
  if (n < 0) return failed(Failure::kUnreadable, zip_file_strerror(file.get()));
  if (n > 0) return failed(Failure::kUnreadable, "the member is longer than its recorded size");
  return member;
}

}  // namespace tolvy::winupdate
