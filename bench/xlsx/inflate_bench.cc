// The libraries that could read an .xlsx package, each inflating every part
// of one package (and, for expat, streaming its XML): libzip, minizip,
// zlib under a walk of the zip directory, and libdeflate on whole parts.
// Prints one line per library: its name and seconds.
//   inflate_bench BOOK.xlsx libzip|minizip|zlib|libdeflate|expat
#include <expat.h>
#include <libdeflate.h>
#include <minizip/unzip.h>
#include <zip.h>  // libzip's (minizip's own include folder is not searched)
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t g_sink = 0;  // keeps the work from being optimised away

void WithLibzip(const char* path, std::vector<char>* buf) {
  int err = 0;
  zip_t* z = zip_open(path, ZIP_RDONLY, &err);
  if (!z) return;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, uint64_t(i), 0);
    zip_int64_t n;
    while ((n = zip_fread(f, buf->data(), buf->size())) > 0) g_sink += uint64_t(n);
    zip_fclose(f);
  }
  zip_close(z);
}

void WithMinizip(const char* path, std::vector<char>* buf) {
  unzFile u = unzOpen64(path);
  if (!u) return;
  for (int r = unzGoToFirstFile(u); r == UNZ_OK; r = unzGoToNextFile(u)) {
    unzOpenCurrentFile(u);
    int n;
    while ((n = unzReadCurrentFile(u, buf->data(), unsigned(buf->size()))) > 0) g_sink += uint64_t(n);
    unzCloseCurrentFile(u);
  }
  unzClose(u);
}

// The zip directory walked by hand; mode "zlib" inflates each part as a
// stream (with expat, parses it too), "libdeflate" whole.
void WithDirectory(const char* path, const std::string& mode, std::vector<char>* buf) {
  FILE* fp = std::fopen(path, "rb");
  if (!fp) return;
  std::fseek(fp, 0, SEEK_END);
  long size = std::ftell(fp);
  std::fseek(fp, 0, SEEK_SET);
  std::vector<unsigned char> file(static_cast<size_t>(size));
  if (std::fread(file.data(), 1, file.size(), fp) != file.size()) return;
  std::fclose(fp);
  auto g16 = [&](size_t o) { return unsigned(file[o] | file[o + 1] << 8); };
  auto g32 = [&](size_t o) { return g16(o) | g16(o + 2) << 16; };
  size_t end = file.size() - 22;
  while (end > 0 && g32(end) != 0x06054b50) --end;
  size_t cd = g32(end + 16);
  const unsigned entries = g16(end + 10);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<unsigned char> whole;
  for (unsigned i = 0; i < entries; ++i) {
    const unsigned csize = g32(cd + 20), usize = g32(cd + 24);
    const size_t local = g32(cd + 42);
    const size_t data = local + 30 + g16(local + 26) + g16(local + 28);
    if (mode == "libdeflate") {
      whole.resize(usize);
      size_t got = 0;
      libdeflate_deflate_decompress(d, &file[data], csize, whole.data(), usize, &got);
      g_sink += got;
    } else {
      z_stream s{};
      inflateInit2(&s, -15);
      s.next_in = &file[data];
      s.avail_in = csize;
      XML_Parser p = nullptr;
      if (mode == "expat") {
        p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(
            p, [](void*, const char*, const char**) { ++g_sink; }, [](void*, const char*) {});
      }
      int r;
      do {
        s.next_out = reinterpret_cast<unsigned char*>(buf->data());
        s.avail_out = unsigned(buf->size());
        r = inflate(&s, Z_NO_FLUSH);
        const size_t got = buf->size() - s.avail_out;
        g_sink += got;
        if (p) XML_Parse(p, buf->data(), int(got), 0);
      } while (r == Z_OK);
      if (p) {
        XML_Parse(p, nullptr, 0, 1);
        XML_ParserFree(p);
      }
      inflateEnd(&s);
    }
    cd += 46 + g16(cd + 28) + g16(cd + 30) + g16(cd + 32);
  }
  libdeflate_free_decompressor(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: inflate_bench BOOK.xlsx libzip|minizip|zlib|libdeflate|expat\n");
    return 2;
  }
  const std::string mode = argv[2];
  std::vector<char> buf(1 << 16);
  const double start = Now();
  if (mode == "libzip") {
    WithLibzip(argv[1], &buf);
  } else if (mode == "minizip") {
    WithMinizip(argv[1], &buf);
  } else {
    WithDirectory(argv[1], mode, &buf);
  }
  std::printf("%s %.4f s (%llu)\n", mode.c_str(), Now() - start, (unsigned long long)g_sink);
  return 0;
}
