/*
 * Loads the firmware's shared object, binds the entry points the board calls and keeps a copy of
 * its writable memory, so that a run can be rewound without loading again. load() resolves the
 * symbols first; snapshot_ram() then combines the loader's program headers with section and symbol
 * tables read from the file on disk. The regions it records in ram_ are shared by restart(),
 * save_ram() and restore_ram(), and their order is the layout of a saved copy. A failed load or
 * unload ends the program with status 3.
 */
#include "sim/firmware_image.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "sim/raw_copy.h"

namespace sim {

namespace {
[[noreturn]] void fail(const std::string& path, const char* why) {
  (void)std::fprintf(stderr, "vantrel-sim: cannot load the firmware image %s: %s\n", path.c_str(), why);
  std::exit(3);
}

// The handle comes by reference so that it can be nulled before fail() exits: a destructor run at
// exit then finds nothing to close a second time in unload().
template <typename Function>
void resolve(void*& handle, const std::string& path, const char* name, Function*& entry) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    // Not an image: let go of it, so that exiting has no image to unload.
    dlclose(handle);
    handle = nullptr;
    fail(path, (std::string("it has no ") + name).c_str());
  }
  entry = reinterpret_cast<Function*>(symbol);
}

// `base` is the search key, set by the caller; find_segments() fills in the rest. Without a relro
// header both relro bounds stay 0, and snapshot_ram() then keeps each writable segment whole.
struct Segments {
  ElfW(Addr) base;
  std::vector<std::pair<uintptr_t, uintptr_t>> writable;  // [start, end)
  uintptr_t relro_start = 0;
  uintptr_t relro_end = 0;
  bool found = false;
};

int find_segments(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* segments = static_cast<Segments*>(data);
  // Returning 0 moves dl_iterate_phdr on to the next object; the 1 at the end stops it at the
  // match.
  if (info->dlpi_addr != segments->base) return 0;
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) {
      segments->writable.emplace_back(start, start + header.p_memsz);
    } else if (header.p_type == PT_GNU_RELRO) {
      // The loader makes whole pages of it read-only once relocated.
      segments->relro_start = start & ~(page - 1);
      // Both ends round down. With 4096-byte pages, a start of 0x3d80 and a size of 0x290 give
      // 0x3000 to 0x4000, and the last 0x10 bytes still count as writable.
      segments->relro_end = (start + header.p_memsz) & ~(page - 1);
    }
  }
  segments->found = true;
  return 1;
}

// Sections of the image that are not its RAM: the counters that a fuzzer's
// or a coverage tool's instrumentation keeps there, which belong to them.
std::vector<std::pair<uintptr_t, uintptr_t>> foreign_sections(const std::vector<char>& elf, uintptr_t base) {
  std::vector<std::pair<uintptr_t, uintptr_t>> found;
  if (elf.size() < sizeof(ElfW(Ehdr))) return found;
  ElfW(Ehdr) header;
  std::memcpy(&header, elf.data(), sizeof header);
  // Copies a header out only when it lies wholly within the file; memcpy spares the byte buffer
  // any alignment demands.
  auto section = [&](std::size_t index, ElfW(Shdr)& out) {
    std::size_t at = header.e_shoff + index * sizeof(ElfW(Shdr));
    if (at + sizeof out > elf.size()) return false;
    std::memcpy(&out, elf.data() + at, sizeof out);
    return true;
  };
  ElfW(Shdr) names;
  if (!section(header.e_shstrndx, names)) return found;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) s;
    // A section with address 0 takes no place in the loaded image, so there is nothing of it to
    // leave out.
    if (!section(i, s) || names.sh_offset + s.sh_name >= elf.size() || s.sh_addr == 0) continue;
    const char* name = elf.data() + names.sh_offset + s.sh_name;
    if (std::strncmp(name, "__sancov_", 9) == 0 || std::strncmp(name, "__llvm_prf_", 11) == 0)
      found.emplace_back(base + s.sh_addr, base + s.sh_addr + s.sh_size);
  }
  return found;
}

// The image's variables of internal linkage (file-scope statics), which the
// loader does not export but its symbol table names, as a debugger finds them.
std::map<std::string, uintptr_t> local_objects(const std::vector<char>& elf, uintptr_t base) {
  std::map<std::string, uintptr_t> found;
  if (elf.size() < sizeof(ElfW(Ehdr))) return found;
  ElfW(Ehdr) header;
  std::memcpy(&header, elf.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) table;
    std::size_t at = header.e_shoff + i * sizeof table;
    if (at + sizeof table > elf.size()) break;
    std::memcpy(&table, elf.data() + at, sizeof table);
    // A stripped file has no such table; the map then stays empty and only exported names can be
    // found.
    if (table.sh_type != SHT_SYMTAB) continue;
    ElfW(Shdr) strings;
    std::size_t strings_at = header.e_shoff + table.sh_link * sizeof strings;
    if (strings_at + sizeof strings > elf.size()) break;
    std::memcpy(&strings, elf.data() + strings_at, sizeof strings);
    for (std::size_t k = 0; (k + 1) * sizeof(ElfW(Sym)) <= table.sh_size; ++k) {
      ElfW(Sym) symbol;
      std::size_t symbol_at = table.sh_offset + k * sizeof symbol;
      if (symbol_at + sizeof symbol > elf.size()) break;
      std::memcpy(&symbol, elf.data() + symbol_at, sizeof symbol);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_OBJECT || ELF64_ST_BIND(symbol.st_info) != STB_LOCAL) continue;
      if (strings.sh_offset + symbol.st_name >= elf.size()) continue;
      // Statics of the same name in different source files share one key, and the last one in the
      // table wins.
      found[elf.data() + strings.sh_offset + symbol.st_name] = base + symbol.st_value;
    }
  }
  return found;
}

}  // namespace

void FirmwareImage::load(const std::string& path) {
  unload();  // a handle still open would keep the old image and its RAM
  // RTLD_LOCAL keeps the image's main and fputc out of the host program's way.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) fail(path, dlerror());
  resolve(handle_, path, "main", main);
  resolve(handle_, path, "HAL_MspInit", HAL_MspInit);
  resolve(handle_, path, "HAL_SPI_MspInit", HAL_SPI_MspInit);
  resolve(handle_, path, "HAL_UART_MspInit", HAL_UART_MspInit);
  // The table has one entry for each Irq value, so this fills every slot that handler() can index.
  for (const InterruptLine& line : kInterruptLines) resolve(handle_, path, line.handler, handlers_[static_cast<std::size_t>(line.irq)]);
  resolve(handle_, path, "HAL_GPIO_EXTI_Callback", HAL_GPIO_EXTI_Callback);
  resolve(handle_, path, "HAL_UART_TxCpltCallback", HAL_UART_TxCpltCallback);
  path_ = path;
  // Comes last because it needs path_ to read the file. Any initialisers of the image have already
  // run inside dlopen, so their effects are part of the snapshot.
  snapshot_ram();
}

void FirmwareImage::snapshot_ram() {
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) fail(path_, dlerror());
  Segments segments{map->l_addr, {}};
  dl_iterate_phdr(find_segments, &segments);
  if (!segments.found) fail(path_, "its memory map cannot be found");
  ram_.clear();
  std::ifstream file(path_, std::ios::binary);
  const std::vector<char> elf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto foreign = foreign_sections(elf, map->l_addr);
  locals_ = local_objects(elf, map->l_addr);
  // Records a range minus the foreign sections, calling itself on what is left either side of an
  // overlap: 100 to 200 with a foreign 140 to 160 becomes 100 to 140 and 160 to 200. Empty pieces
  // are dropped.
  std::function<void(uintptr_t, uintptr_t)> keep = [&](uintptr_t start, uintptr_t end) {
    if (start >= end) return;
    for (auto [from, to] : foreign) {
      if (from < end && to > start) {
        keep(start, std::max(start, from));
        keep(std::min(end, to), end);
        return;
      }
    }
    auto* first = reinterpret_cast<uint8_t*>(start);
    ram_.push_back(Region{first, std::vector<uint8_t>(end - start)});
    copy_raw(ram_.back().initial.data(), first, end - start);
  };
  for (auto [start, end] : segments.writable) {
    // All but the read-only part: initialised data, zeroed data and the
    // resolved links to the board's port operations.
    keep(start, std::min(end, std::max(start, segments.relro_start)));
    // For a segment 0x3d80 to 0x5000 with relro 0x3000 to 0x4000, the call above gets an empty
    // range and this one keeps 0x4000 to 0x5000. Including the read-only pages would make
    // restart() fault on writing them.
    keep(std::max(start, segments.relro_end), end);
  }
}

void FirmwareImage::restart() {
  for (Region& region : ram_) copy_raw(region.start, region.initial.data(), region.initial.size());
}

void FirmwareImage::save_ram(std::vector<std::vector<uint8_t>>& saved) const {
  saved.resize(ram_.size());
  for (std::size_t i = 0; i < ram_.size(); ++i) {
    saved[i].resize(ram_[i].initial.size());
    copy_raw(saved[i].data(), ram_[i].start, saved[i].size());
  }
}

// Copies are matched to regions by position alone, so `saved` must come from save_ram() on the
// same loaded image.
void FirmwareImage::restore_ram(const std::vector<std::vector<uint8_t>>& saved) {
  if (saved.size() != ram_.size()) fail(path_, "its RAM was saved from another image");
  for (std::size_t i = 0; i < ram_.size(); ++i) copy_raw(ram_[i].start, saved[i].data(), saved[i].size());
}

void* FirmwareImage::variable(const char* name) const {
  // glibc takes a null handle as RTLD_DEFAULT, so dlsym would otherwise search the host program.
  if (handle_ == nullptr) return nullptr;
  if (void* exported = dlsym(handle_, name)) return exported;
  // A file-scope static: its name as the compiler gives it internal linkage.
  auto local = locals_.find("_ZL" + std::to_string(std::strlen(name)) + name);
  // The mangled form is tried first, `count` as `_ZL5count`; the plain name serves statics with C
  // naming.
  if (local == locals_.end()) local = locals_.find(name);
  return local != locals_.end() ? reinterpret_cast<void*>(local->second) : nullptr;
}

// The entry pointers keep their old values, so nothing may be called through them until another
// load(). path_ stays too, as the check below needs it.
void FirmwareImage::unload() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  ram_.clear();
  locals_.clear();
  // Another image must not find this one's RAM.
  void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only if the object is still resident; a later load() of that path
  // would get the same mapping, with its RAM already used.
  if (still != nullptr) fail(path_, "the previous image could not be unloaded");
}

}  // namespace sim
