// What the tools take from their users before anything runs: names and
// texts made safe to print, input files that cannot block or bring the
// program down, and the version they report.
#ifndef VANTREL_HOST_TOOL_INPUT_H
#define VANTREL_HOST_TOOL_INPUT_H

#include <string>

namespace tools {

// The project's version, as --version reports it.
const char* version();

// `text` with every control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 written as \xHH, \r, \n or \t, so that a message
// quoting a script or a name cannot drive the terminal.
std::string printable(const std::string& text);

// The whole of a regular file; a FIFO, device or directory is refused at
// once rather than waited on. False with `error` set ("NAME: reason").
bool read_regular_file(const std::string& path, std::string& text, std::string& error);

// Checks that `path` is a complete ELF shared object of this machine's
// kind before the loader maps it: a truncated one would fault when touched.
// `loadable` is the path to hand the loader: a name without a slash is a
// file in the current directory, not a library to search for. False with
// `error` set.
bool check_image(const std::string& path, std::string& loadable, std::string& error);

}  // namespace tools

#endif  // VANTREL_HOST_TOOL_INPUT_H
