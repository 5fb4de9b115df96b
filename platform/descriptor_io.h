// Whole transfers on an open descriptor: the lowest file I/O, shared by the
// stand-ins here and the framework above them (tovu::read_all and
// tovu::write_all are these).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Again after EINTR; false on a failure (errno tells which) or, for
// write_all, a write that makes no progress. write_all allocates nothing
// and takes no lock: the crash path writes through it.
bool write_all(int fd, const char* data, size_t length);
// Appends everything up to the end of the file to out.
bool read_all(int fd, std::string& out);
// A whole file through read(2), as /proc and /sys files report no size;
// false when it cannot be opened or read.
bool read_text_file(const std::string& path, std::string& out);
// Appends line and a line feed to the file at path in one write (so lines
// of several processes never interleave), creating it with mode and its
// folders (0755) when missing; never through a link. 0, else the errno.
int append_line(const std::string& path, const std::string& line, unsigned mode);

}  // namespace platform
