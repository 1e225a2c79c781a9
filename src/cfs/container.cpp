// The CFS container: one gzip member and a counted pad, enciphered with
// three-key triple DES in 64-bit CFB mode.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "build_config.h"
#include "cfs/cfs.h"
#include "cfs/zstream.h"

int cfs_error = 0;

int cfs_last_error() {
  const int code = cfs_error;
  cfs_error = 0;
  return code;
}

namespace {

struct evp_ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using evp_ctx_holder = std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_free>;

using byte_holder = std::unique_ptr<std::uint8_t, c_free>;

// Opens a rules file for reading. Only a regular file is one: the open
// never waits (a FIFO without a writer, a device), and what it opened is
// checked on the descriptor itself. Null otherwise, the file closed again.
file_holder open_rules_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* f = nullptr;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      f = fdopen(fd, "rb");
    } else {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
  }
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file_holder(f);
}

// EVP_CipherUpdate counts in int: longer buffers go through in pieces, the
// CFB position carrying over from one piece to the next.
constexpr std::size_t CIPHER_PIECE = std::size_t{1} << 30;

// The first room for a text: a few times its compressed size (rule texts
// deflate by 2 to 4), and never less than TEXT_ROOM_MIN.
constexpr std::size_t TEXT_ROOM_PER_INPUT_BYTE = 4;
constexpr std::size_t TEXT_ROOM_MIN = std::size_t{64} << 10;

// Output area of one inflate call: the pages of each are made resident in
// one go just before zlib writes them (a page fault per page costs more),
// and at most this much is resident beyond the text until it is fitted.
constexpr std::size_t INFLATE_AREA = std::size_t{256} << 10;

// Makes the whole pages of [p, p + n) resident and writable ahead of use.
// A kernel without MADV_POPULATE_WRITE (before 5.14) refuses it; the pages
// then come one fault at a time, as they would anyway.
void populate(char* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::size_t>(page_size);
  // From the first page boundary in the range, whole pages only.
  const std::size_t lead = (page - reinterpret_cast<std::uintptr_t>(p) % page) % page;
  if (n <= lead) return;
  const std::size_t whole = (n - lead) / page * page;
  if (whole > 0) (void)madvise(p + lead, whole, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

// A text being inflated: malloc'd storage of room bytes, len of them used.
struct text_buffer {
  c_string data;
  std::size_t len = 0;
  std::size_t room = 0;
};

std::size_t times_or_max(std::size_t n, std::size_t k) {
  return n > std::numeric_limits<std::size_t>::max() / k ? std::numeric_limits<std::size_t>::max()
                                                         : n * k;
}

// Gives the text more room: the first time a few times the input's size,
// then twice its room; where memory does not allow that, less, down to one
// more kilobyte. False when even that cannot be had.
bool grow_text(text_buffer& t, std::size_t input_size) {
  const std::size_t least = t.len + 1024 + 1;
  std::size_t want =
      t.room == 0 ? times_or_max(input_size, TEXT_ROOM_PER_INPUT_BYTE) : times_or_max(t.room, 2);
  want = std::max({want, least, TEXT_ROOM_MIN});
  for (;;) {
    if (void* p = std::realloc(t.data.get(), want); p != nullptr) {
      (void)t.data.release();
      t.data.reset(static_cast<char*>(p));
      t.room = want;
      return true;
    }
    if (want == least) return false;
    want = std::max(least, want / 2);
  }
}

// The text with its terminator, in storage of exactly that size.
c_string fitted_text(text_buffer& t) {
  t.data.get()[t.len] = '\0';
  if (void* p = std::realloc(t.data.get(), t.len + 1); p != nullptr) {
    (void)t.data.release();
    t.data.reset(static_cast<char*>(p));
  }
  return std::move(t.data);
}

}  // namespace

int cfs_cipher_with(std::span<const std::uint8_t, 24> key, std::span<const std::uint8_t, 8> iv,
                    std::span<std::uint8_t> buf, bool encrypt) {
  evp_ctx_holder ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cfb64(), nullptr,
                                                key.data(), iv.data(), encrypt ? 1 : 0) == 1;
  std::size_t done = 0;
  while (ok && done < buf.size()) {
    const std::size_t n = std::min(buf.size() - done, CIPHER_PIECE);
    int out_len = 0;
    std::uint8_t* p = buf.data() + done;
    ok = EVP_CipherUpdate(ctx.get(), p, &out_len, p, static_cast<int>(n)) == 1 &&
         out_len == static_cast<int>(n);
    done += n;
  }
  if (ok) {
    // A stream mode: the final call must add nothing.
    std::uint8_t tail[EVP_MAX_BLOCK_LENGTH];
    int tail_len = 0;
    ok = EVP_CipherFinal_ex(ctx.get(), tail, &tail_len) == 1 && tail_len == 0;
  }
  if (!ok) {
    std::memset(buf.data(), 0, buf.size());
    return -1;
  }
  return 0;
}

int cfs_cipher(std::span<std::uint8_t> buf, bool encrypt) {
  return cfs_cipher_with(std::span<const std::uint8_t, 24>(UCODEPUSH_CFS_KEY),
                         std::span<const std::uint8_t, 8>(UCODEPUSH_CFS_IV), buf, encrypt);
}

c_string cfs_inflate(std::span<const std::uint8_t> gz, std::size_t max_piece, int* code) {
  int ignored = 0;
  if (code == nullptr) code = &ignored;
  const std::size_t piece =
      std::max<std::size_t>(1, std::min<std::size_t>(max_piece, std::numeric_limits<uInt>::max()));
  z_stream strm{};
  // zlib takes a non-const input pointer but never writes through it.
  strm.next_in = const_cast<Bytef*>(gz.data());
  strm.avail_in = 0;
  std::size_t left = gz.size();
  if (inflateInit2(&strm, 31) != Z_OK) {
    *code = CFS_ERR_DECRYPT;
    return nullptr;
  }
  inflate_guard guard(&strm);

  // zlib writes straight into the text, whose room grows geometrically:
  // nothing is copied after zlib, and the text is resized a few times only.
  text_buffer text;
  int ret = Z_OK;
  bool again = true;
  while (again) {
    if (strm.avail_in == 0 && left > 0) {
      const std::size_t n = std::min(left, piece);
      strm.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    if (text.len + 1 >= text.room && !grow_text(text, gz.size())) {
      *code = CFS_ERR_NOMEM;
      return nullptr;
    }
    // Room for the terminator stays free.
    const std::size_t area = std::min(text.room - text.len - 1, INFLATE_AREA);
    populate(text.data.get() + text.len, area);
    strm.next_out = reinterpret_cast<Bytef*>(text.data.get() + text.len);
    strm.avail_out = static_cast<uInt>(area);
    ret = inflate(&strm, Z_NO_FLUSH);
    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) {
      *code = CFS_ERR_DECRYPT;
      return nullptr;
    }
    text.len += area - strm.avail_out;
    // A full output area asks for another pass. So does a piece of input
    // used up while more of the member is still to come.
    again = ret != Z_STREAM_END && (strm.avail_out == 0 || (strm.avail_in == 0 && left > 0));
  }
  if (ret != Z_STREAM_END) {
    *code = CFS_ERR_DECRYPT;
    return nullptr;
  }
  return fitted_text(text);
}

c_string load_cfs(const char* path) {
  if (path == nullptr) {
    cfs_error = CFS_ERR_OPEN;
    return nullptr;
  }
  file_holder file(open_rules_file(path));
  if (!file) {
    cfs_error = CFS_ERR_OPEN;
    return nullptr;
  }

  off_t end = -1;
  if (fseeko(file.get(), 0, SEEK_END) == 0) end = ftello(file.get());
  if (end < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) {
    cfs_error = CFS_ERR_NOMEM;
    return nullptr;
  }
  if (static_cast<std::uint64_t>(end) >= std::numeric_limits<std::size_t>::max()) {
    errno = EOVERFLOW;
    cfs_error = CFS_ERR_NOMEM;
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(end);

  // One allocation and one read: the body exists once and is deciphered in
  // place. One spare byte keeps a zero-length file from a zero-sized request.
  byte_holder image(static_cast<std::uint8_t*>(std::malloc(size + 1)));
  if (!image) {
    cfs_error = CFS_ERR_NOMEM;
    return nullptr;
  }
  if (std::fread(image.get(), 1, size, file.get()) != size) {
    cfs_error = CFS_ERR_READ;
    return nullptr;
  }
  file.reset();

  const std::span<std::uint8_t> body(image.get(), size);
  if (size == 0 || cfs_cipher(body, false) != 0) {
    cfs_error = CFS_ERR_DECRYPT;
    return nullptr;
  }
  const std::size_t pad = body[size - 1];
  if (pad > size) {
    cfs_error = CFS_ERR_DECRYPT;
    return nullptr;
  }
  int code = CFS_OK;
  c_string text = cfs_inflate(body.first(size - pad), std::numeric_limits<uInt>::max(), &code);
  if (!text) cfs_error = code;
  return text;
}
