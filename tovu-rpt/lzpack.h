// LZMA-alone decoding and minitar unpacking.
//
// A minitar archive is a root folder name, an entry count (at most 8192),
// then for every file its relative path, its size and its bytes; every
// integer is 32-bit little-endian and every string is a 32-bit length and its
// bytes. It travels bare or as one LZMA-alone stream (13-byte header:
// properties byte, dictionary size, 64-bit unpacked size below 128 MiB).
//
// Names are checked before anything is written: "." and anything holding
// ".." or a NUL byte are refused, as are entry names made only of slashes and an empty root
// name where a lock directory or a suffix would move the root beside dest;
// a path is never written through a symbolic link, so an archive writes only
// below its root folder. Files end up with mode 0755 (set through the
// descriptor written).
// Failures throw tovu::exception; what was written before stays on disk.
#pragma once

#include <set>
#include <string>

#include "tovu-rpt/netbuf.h"

namespace tovu {

class lock_directory;

// Decodes the LZMA-alone data in in; out then holds exactly the unpacked
// bytes (its earlier content is dropped).
void extract_lz_buffer(const netbuf& in, netbuf& out);

// Unpacks a minitar archive below dest (the root folder is dest + "/" + the
// archive's root name, + suffix). files, when given, receives the full path
// of every file written. lock, when given, receives a new lock_directory on
// the root folder, owned by the caller (also when a later step fails).
void extract_tar_files(const std::string& dest, const netbuf& archive, std::set<std::string>* files,
                       lock_directory** lock, const std::string& suffix);

// extract_lz_buffer, then extract_tar_files with the same arguments.
void extract_lz_files(const std::string& dest, const netbuf& packed, std::set<std::string>* files,
                      lock_directory** lock, const std::string& suffix);
// The same over packed data held in a string, which is read in place.
// Catches every failure: true when the extraction FAILED, false on success.
bool extract_lz_files(const std::string& dest, const std::string& packed,
                      std::set<std::string>* files, lock_directory** lock,
                      const std::string& suffix);

// Unpacks into a locked root folder; when that fails, tries once more under
// the root name + "_" + 8 random hex digits. Returns the lock directory
// (owned by the caller), or null when both attempts failed. files then
// lists the files of the attempt that succeeded. Never throws for a failed
// extraction.
lock_directory* extract_lz_files_ex(const std::string& dest, const netbuf& packed,
                                    std::set<std::string>* files);
lock_directory* extract_lz_files_ex(const std::string& dest, const std::string& packed,
                                    std::set<std::string>* files);

}  // namespace tovu
