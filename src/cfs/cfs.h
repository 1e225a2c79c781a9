// The rules container (CFS) and the rules lookup. No I/O to drives.
//
// The CFS functions return a string or null and leave a code in cfs_error,
// in the manner of errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum cfs_code : int {
  CFS_OK = 0,
  CFS_ERR_OPEN = 1,
  CFS_ERR_NOMEM = 2,
  CFS_ERR_READ = 3,
  CFS_ERR_DECRYPT = 4,
  CFS_ERR_SYNTAX = 5,
  CFS_NO_MATCH = 6,
  CFS_MODEL_MISMATCH = 7,
  CFS_FW_MISMATCH = 8,
  CFS_UP_TO_DATE = 9,
};

// Size of the caller's buffer for a rule's new-revision pattern (field 4).
inline constexpr std::size_t CFS_NEW_FW_SIZE = 47;

// Heap text allocated with malloc and owned by the holder.
struct c_free {
  void operator()(void* p) const { std::free(p); }
};
using c_string = std::unique_ptr<char, c_free>;

// A stdio stream owned by the holder, closed when it goes.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_holder = std::unique_ptr<std::FILE, file_closer>;

// The process-wide CFS error code, 0 at start.
extern int cfs_error;

// Returns cfs_error and sets it to 0.
int cfs_last_error();

// Reads, deciphers and decompresses a CFS file into its NUL-terminated rule
// text. Null on failure, with cfs_error 1 (open; also anything but a
// regular file, such as a directory, a FIFO or a device, refused without
// waiting on it; a null path), 2 (memory, length), 3 (short read) or 4
// (decipher/decompress). A success leaves cfs_error as it was. Prints
// nothing.
c_string load_cfs(const char* path);

// Looks a drive up in the rule text. On success: field 3 of the deciding
// line, field 4 copied into new_fw_out (CFS_NEW_FW_SIZE bytes, NUL-padded;
// a null new_fw_out takes nothing), cfs_error 0. Otherwise null with
// cfs_error 2, 5, 6, 7, 8 or 9; a null text gives null and leaves cfs_error
// alone. A field 4 longer than CFS_NEW_FW_SIZE - 1 makes its line malformed
// (5). Rule lines beyond the 512th count toward 7 and 8 like the others.
c_string find_cfs_entry(const char* text, const char* model, const char* fw, char* new_fw_out);

// Reads the whole rule text, every line as find_cfs_entry reads it, and so
// finds a malformed line wherever it stands (a lookup stops at the line that
// decides). Returns 0 when every rule line is well formed, with field 3 of
// each rule line that has one appended to images (when images is not null),
// in line order; -1 with cfs_error 5 at the first malformed line, or 2 when
// memory runs out. A null text gives -1 and leaves cfs_error alone. What a
// lookup returns is the same whether or not the text was checked.
int cfs_check_rules(const char* text, std::vector<std::string>* images);

// Wildcard match ('*' any run, '?' one character), one forward pass with one
// resume point. Returns 1 for a match, 0 for none.
int cfs_match(const char* pattern, const char* text);

// Triple-DES CFB64 in place under the build's key and IV, keystream position
// 0 at buf[0]. encrypt false deciphers. Returns 0, or -1 when the cipher
// cannot be set up (the buffer is then zeroed, never left half done).
int cfs_cipher(std::span<std::uint8_t> buf, bool encrypt);

// The same cipher under any key (K1 K2 K3) and initial vector. Key bytes are
// used as they are: parity is neither tested nor corrected and weak keys are
// not refused. Returns 0, or -1 (buffer zeroed) when the cipher cannot be set
// up.
int cfs_cipher_with(std::span<const std::uint8_t, 24> key, std::span<const std::uint8_t, 8> iv,
                    std::span<std::uint8_t> buf, bool encrypt);

// Inflates one gzip member (windowBits 31) into NUL-terminated text, held in
// storage of exactly its length and terminator, handing zlib at most
// max_piece input bytes at a time (load_cfs passes the largest count zlib
// takes). Bytes after the end
// of the member are ignored. Null on failure with *code 2 (memory) or 4
// (not one complete gzip member); *code is untouched on success.
c_string cfs_inflate(std::span<const std::uint8_t> gz, std::size_t max_piece, int* code);
