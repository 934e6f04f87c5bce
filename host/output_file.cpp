/*
 * Writes bytes to a named file or, for "-", to standard output, and keeps the first failure as a
 * message. After a failure, later writes and flushes do nothing, so a caller can write on and
 * check the result of close(). Standard output outlives the object; close_stdout ends it once the
 * last writer is done.
 */
#include "output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tools {

OutputFile::~OutputFile() {
  if (file_ != nullptr && file_ != stdout) (void)std::fclose(file_);
}

std::string output_name(const std::string& path) { return path == "-" ? "standard output" : path; }

bool OutputFile::open(const std::string& path) {
  path_ = path;
  error_.clear();
  file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) fail("write");
  return file_ != nullptr;
}

void OutputFile::fail(const char* what) {
  // The first message wins: a failed flush inside close() is not replaced by a failing fclose
  // after it.
  if (error_.empty()) error_ = std::string("cannot ") + what + " " + output_name(path_) + ": " + std::strerror(errno);
}

void OutputFile::write(const void* data, std::size_t size) {
  if (file_ == nullptr || failed() || size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) fail("write");
}

void OutputFile::put(uint8_t byte) {
  if (file_ == nullptr || failed()) return;
  if (std::fputc(byte, file_) == EOF) fail("write");
}

void OutputFile::flush() {
  if (file_ == nullptr || failed()) return;
  if (std::fflush(file_) != 0) fail("write");
}

bool OutputFile::close() {
  if (file_ == nullptr) return !failed();
  flush();
  std::FILE* file = file_;
  // Cleared first, so the destructor cannot close the file twice and a repeated close() just
  // returns the same result.
  file_ = nullptr;
  // Standard output stays open for the rest of the program: close_stdout.
  if (file == stdout) return !failed();
  if (std::fclose(file) != 0) fail("close");
  return !failed();
}

bool close_stdout(std::string& error) {
  // ferror catches an earlier failed write that a successful flush would hide.
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  if (!written) error = std::string("cannot write standard output: ") + std::strerror(errno);
  if (std::fclose(stdout) != 0 && written) {
    error = std::string("cannot close standard output: ") + std::strerror(errno);
    written = false;
  }
  return written;
}

bool same_file(const std::string& first, const std::string& second) {
  if (first == "-" || second == "-") return first == second;
  struct stat a {};
  struct stat b {};
  if (stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0) {
    // Character devices never count as the same file, so /dev/null can be given twice.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
  }
  std::error_code ignored;
  // Without both files existing there are no inodes to compare, so normalised paths decide:
  // /tmp/./a equals /tmp/a.
  return std::filesystem::weakly_canonical(first, ignored) == std::filesystem::weakly_canonical(second, ignored);
}

}  // namespace tools
