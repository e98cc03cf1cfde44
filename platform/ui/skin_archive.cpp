/*
 * Lets minizip read a zip straight from a byte vector. The Mem functions stand in for file calls,
 * and Unzip hands them to minizip and closes the handle when it leaves scope. Each SkinArchive
 * method opens its own Unzip over zip_, so no read position is carried from one call to the next.
 */
#include "platform/ui/skin_archive.h"

#include <minizip/unzip.h>

#include <cstring>

namespace ui {
namespace {

// One open stream: MemOpen allocates it and MemClose deletes it. The bytes belong to the archive
// and must outlive the stream.
struct MemFile {
  const std::vector<uint8_t>* data;
  uint64_t pos;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) {
  return new MemFile{static_cast<const std::vector<uint8_t>*>(opaque), 0};
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  // MemSeek and MemRead keep pos within the data, so this cannot wrap; a read past the end is cut
  // short, down to 0 bytes.
  uint64_t left = f->data->size() - f->pos;
  uLong n = static_cast<uLong>(size < left ? size : left);
  std::memcpy(buf, f->data->data() + f->pos, n);
  f->pos += n;
  return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemFile*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = f->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = f->data->size(); break;
    default: return -1;
  }
  // Comparing with the space left avoids overflow in base + offset. With 100 bytes and base 40,
  // offset 60 lands on the end and is allowed, while 61 is refused.
  if (base > f->data->size() || offset > f->data->size() - base) return -1;
  f->pos = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf stream) {
  delete static_cast<MemFile*>(stream);
  return 0;
}

int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

class Unzip {
 public:
  explicit Unzip(const std::vector<uint8_t>* zip) {
    zlib_filefunc64_def def{};
    def.zopen64_file = MemOpen;
    def.zread_file = MemRead;
    def.zwrite_file = MemWrite;
    def.ztell64_file = MemTell;
    def.zseek64_file = MemSeek;
    def.zclose_file = MemClose;
    def.zerror_file = MemError;
    // The cast only fits the void pointer type; the callbacks read the vector and never change it.
    def.opaque = const_cast<std::vector<uint8_t>*>(zip);
    uf_ = unzOpen2_64("skin", &def);
  }
  ~Unzip() {
    if (uf_ != nullptr) unzClose(uf_);
  }
  unzFile get() const { return uf_; }

 private:
  unzFile uf_ = nullptr;
};

}  // namespace

bool SkinArchive::Open(const uint8_t* data, size_t size) {
  zip_.assign(data, data + size);
  // Opening makes minizip find the zip directory, which rejects bytes that are no zip. Clearing
  // zip_ on failure keeps is_open false, and any skin opened earlier is gone too.
  Unzip uz(&zip_);
  if (uz.get() == nullptr) {
    zip_.clear();
    return false;
  }
  return true;
}

bool SkinArchive::ReadFile(const std::string& name, std::vector<uint8_t>* out) const {
  if (zip_.empty()) return false;
  Unzip uz(&zip_);
  // The 1 asks for a case-sensitive name match, as in Contains.
  if (uz.get() == nullptr || unzLocateFile(uz.get(), name.c_str(), 1) != UNZ_OK) return false;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(uz.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  if (info.uncompressed_size > kMaxFileBytes) return false;
  if (unzOpenCurrentFile(uz.get()) != UNZ_OK) return false;
  out->assign(static_cast<size_t>(info.uncompressed_size), 0);
  size_t got = 0;
  bool ok = true;
  while (got < out->size()) {
    // One call may return fewer bytes than asked, hence the loop; 0 before the buffer is full
    // means the member is shorter than stated.
    int n = unzReadCurrentFile(uz.get(), out->data() + got, static_cast<unsigned>(out->size() - got));
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // A member that inflates to more than its stated size is corrupt.
  uint8_t extra = 0;
  if (ok && unzReadCurrentFile(uz.get(), &extra, 1) != 0) ok = false;
  // minizip reports a checksum mismatch at close once the member is fully read, so this result
  // counts as well.
  if (unzCloseCurrentFile(uz.get()) != UNZ_OK) ok = false;
  // Failures from here leave out empty; the early returns above leave it untouched.
  if (!ok) out->clear();
  return ok;
}

bool SkinArchive::Contains(const std::string& name) const {
  if (zip_.empty()) return false;
  Unzip uz(&zip_);
  return uz.get() != nullptr && unzLocateFile(uz.get(), name.c_str(), 1) == UNZ_OK;
}

std::vector<std::string> SkinArchive::List() const {
  std::vector<std::string> names;
  if (zip_.empty()) return names;
  Unzip uz(&zip_);
  if (uz.get() == nullptr) return names;
  for (int rc = unzGoToFirstFile(uz.get()); rc == UNZ_OK; rc = unzGoToNextFile(uz.get())) {
    char buf[512];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uz.get(), &info, buf, sizeof(buf), nullptr, 0, nullptr, 0) == UNZ_OK) {
      names.emplace_back(buf);
    }
  }
  return names;
}

}  // namespace ui
