// Where `ucodepush-cfs pack` puts the CFS file it makes: standard output, or
// a regular file replaced in one step, never anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes image, the CFS file of the rules text text, to out:
// - "-": to standard output (not a terminal);
// - a name that does not exist: a new file, with the mode that the umask
//   leaves of 0666;
// - a regular file: replaced in one step by a rename, keeping its mode and,
//   where allowed, its owner;
// - a symbolic link: the file it leads to (links followed to the end) is
//   replaced in one step in its own directory; the link stays;
// - anything else (a device, a FIFO, a socket, a directory, a link to one or
//   to nothing): refused, nothing written.
// The image is read back with the update program's own load first, and
// written only if it gives text. The temporary file beside the target is
// removed on every failure and by SIGINT, SIGTERM and SIGHUP; one that a
// killed run left is removed by the next write of the same target. False
// after a message on standard error, with nothing written.
bool write_cfs_out(const std::string& out, const std::vector<std::uint8_t>& image,
                   const std::string& text);
