// The fuzz targets, one function each. Every one takes arbitrary bytes,
// drives one input-handling function of the program with them and checks
// the result against a model written here, apart from the code under test.
// All return 0 (libFuzzer's convention); a failed check aborts or throws
// (fuzz_check.h).
#pragma once

#include <cstddef>
#include <cstdint>

// The CFS container: the input is the plaintext of a CFS file (gzip member
// and pad); it is enciphered with the build key and loaded with load_cfs.
int fuzz_cfs_container(const std::uint8_t* data, std::size_t size);

// Rule lookup: model NUL revision NUL rule text, through find_cfs_entry.
int fuzz_cfs_lookup(const std::uint8_t* data, std::size_t size);

// Wildcard match: pattern NUL text, through cfs_match.
int fuzz_cfs_match(const std::uint8_t* data, std::size_t size);

// Sense decoding: an sg_io_hdr's results and up to 32 sense bytes, through
// decode_sg_reply.
int fuzz_sense_decode(const std::uint8_t* data, std::size_t size);

// IDENTIFY text: two 512-byte answers and buffer sizes, through
// model_from_identify and full_fw_from_answers.
int fuzz_identify_text(const std::uint8_t* data, std::size_t size);
