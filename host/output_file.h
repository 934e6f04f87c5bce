// Files the tools write, standard output among them. Every failure to write,
// flush or close is kept with the file's name, so that a tool can end with a
// message naming it instead of leaving a short or empty file behind.
#ifndef VANTREL_HOST_OUTPUT_FILE_H
#define VANTREL_HOST_OUTPUT_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // "-" is standard output. False with error() set.
  bool open(const std::string& path);
  bool is_open() const { return file_ != nullptr; }
  void write(const void* data, std::size_t size);
  void put(uint8_t byte);
  void flush();
  // Flushes and closes (standard output too); false with error() set.
  bool close();

  bool failed() const { return !error_.empty(); }
  // "cannot write NAME: reason"; empty while nothing failed.
  const std::string& error() const { return error_; }

 private:
  void fail(const char* what);

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string error_;
};

// What a user calls a path: "-" is standard output.
std::string output_name(const std::string& path);

// Flushes and closes standard output, for a tool that printed to it without
// an OutputFile; false with `error` set.
bool close_stdout(std::string& error);

// Both paths lead to one file (a device such as /dev/null aside), so that
// writing both would clobber one with the other.
bool same_file(const std::string& first, const std::string& second);

}  // namespace tools

#endif  // VANTREL_HOST_OUTPUT_FILE_H
