/*
 * Vets what users hand to the command-line tools before anything acts on it. File input takes one
 * path: open_regular refuses whatever is not a regular file, read_all drains the descriptor, and
 * read_regular_file owns and closes it. check_image builds on that to read a whole firmware image
 * into memory and test its ELF headers, without mapping it. Failures come back as false with an
 * error text whose path has passed through printable.
 */
#include "tool_input.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools {

const char* version() { return VANTREL_VERSION; }

namespace {

// Length of the valid UTF-8 sequence at `at` that is no control character,
// or 0.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  // The cast keeps bytes from 0x80 up positive where char is signed, so the range tests below
  // hold.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  // 80 to BF only continue a sequence and C0 and C1 could only start overlong forms, so they yield
  // 0. F5 and up land in the 3-byte case here and are refused on the next line.
  std::size_t length = first >= 0xF0 && first <= 0xF4 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
  if (first >= 0xF5 || length == 0 || at + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 for a length of 2, 3 or 4. C3 A9 gives 3,
  // then 3 << 6 | 0x29 = 0xE9.
  uint32_t code = first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a 3-byte sequence must
  // reach.
  bool shortest = code >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u);
  bool valid = shortest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid && code >= 0xA0 ? length : 0;  // U+0080 to U+009F are controls
}

// Opens without waiting on a FIFO's writer, and keeps only regular files.
int open_regular(const std::string& path, off_t& size, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = printable(path) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat status {};
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = printable(path) + ": " +
            (S_ISDIR(status.st_mode) ? "is a directory" : S_ISFIFO(status.st_mode) ? "is a FIFO, not a file"
                                                                                   : "is not a regular file");
    close(fd);
    return -1;
  }
  // Only the open had to be non-blocking; reads from here on block as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = status.st_size;
  return fd;
}

// Appends, so text keeps what arrived before a failure; errno then holds the reason.
bool read_all(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += text[i++];
      continue;
    }
    // A byte that starts no valid sequence is escaped alone and the scan resumes right after it:
    // C3 28 comes out as \xc3 followed by an opening parenthesis.
    std::size_t length = c >= 0x80 ? utf8_length(text, i) : 0;
    if (length > 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    char escaped[8];
    if (c == '\r' || c == '\n' || c == '\t') {
      std::snprintf(escaped, sizeof escaped, "\\%c", c == '\r' ? 'r' : c == '\n' ? 'n' : 't');
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    }
    out += escaped;
    ++i;
  }
  return out;
}

bool read_regular_file(const std::string& path, std::string& text, std::string& error) {
  off_t size = 0;
  int fd = open_regular(path, size, error);
  if (fd < 0) return false;
  bool read = read_all(fd, text);
  // Built before close, which may change errno.
  if (!read) error = printable(path) + ": " + std::strerror(errno);
  close(fd);
  return read;
}

bool check_image(const std::string& path, std::string& loadable, std::string& error) {
  loadable = path.find('/') == std::string::npos ? "./" + path : path;
  std::string image;
  if (!read_regular_file(loadable, image, error)) return false;
  auto fail = [&](const char* why) {
    error = printable(path) + ": " + why;
    return false;
  };
  ElfW(Ehdr) header{};
  if (image.size() < sizeof header || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    return fail("not an ELF file, so no firmware image");
  }
  std::memcpy(&header, image.data(), sizeof header);
  // The shipped image runs on the register-level board, which checks it as it loads it.
  Elf32_Ehdr arm{};
  std::memcpy(&arm, image.data(), sizeof arm);  // shorter than the header checked above
  if (arm.e_ident[EI_CLASS] == ELFCLASS32 && arm.e_ident[EI_DATA] == ELFDATA2LSB && arm.e_machine == EM_ARM) return true;
  // This program's own header tells the class, byte order and machine.
  ElfW(Ehdr) self{};
  int own = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  // If the program cannot read its own header, the comparison is skipped and the image is not
  // refused for it.
  bool known = own >= 0 && read(own, &self, sizeof self) == static_cast<ssize_t>(sizeof self);
  if (own >= 0) close(own);
  if (known) {
    if (header.e_ident[EI_CLASS] != self.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != self.e_ident[EI_DATA] ||
        header.e_machine != self.e_machine) {
      return fail("an ELF file for another machine");
    }
  }
  if (header.e_type != ET_DYN) return fail("not a shared object, so no firmware image");
  const std::size_t size = image.size();
  // Subtracting instead of adding keeps a huge offset or length from wrapping round. With size
  // 100, offset 90 and length 20, 20 <= 10 is false.
  auto within = [size](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
  // Insisting on this entry size is what lets the loop below step by sizeof segment.
  if (header.e_phentsize != sizeof(ElfW(Phdr)) ||
      !within(header.e_phoff, static_cast<uint64_t>(header.e_phnum) * header.e_phentsize)) {
    return fail("its program headers are cut off (a truncated or damaged file)");
  }
  if (header.e_shoff != 0 && !within(header.e_shoff, static_cast<uint64_t>(header.e_shnum) * header.e_shentsize)) {
    return fail("its section headers are cut off (a truncated or damaged file)");
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    // p_filesz rather than p_memsz: the zero-filled tail of a segment has no bytes in the file.
    if ((segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC) && !within(segment.p_offset, segment.p_filesz)) {
      return fail("a segment reaches past its end (a truncated or damaged file)");
    }
  }
  return true;
}

}  // namespace tools
