#include "sim/firmware_image.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
[[noreturn]] void fail(const std::string& path, const char* why) {
  (void)std::fprintf(stderr, "vantrel-sim: cannot load the firmware image %s: %s\n", path.c_str(), why);
  std::exit(3);
}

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

struct Segments {
  ElfW(Addr) base;
  std::vector<std::pair<uintptr_t, uintptr_t>> writable;  // [start, end)
  uintptr_t relro_start = 0;
  uintptr_t relro_end = 0;
  bool found = false;
};

int find_segments(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* segments = static_cast<Segments*>(data);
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
      segments->relro_end = (start + header.p_memsz) & ~(page - 1);
    }
  }
  segments->found = true;
  return 1;
}

// Under AddressSanitizer the gaps between the image's variables are poisoned;
// putting its RAM back is the loader's business, not an access by the firmware.
__attribute__((no_sanitize("address"))) void copy_raw(uint8_t* to, const uint8_t* from, std::size_t size) {
  volatile uint8_t* out = to;
  for (std::size_t i = 0; i < size; ++i) out[i] = from[i];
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
  for (const InterruptLine& line : kInterruptLines) resolve(handle_, path, line.handler, handlers_[static_cast<std::size_t>(line.irq)]);
  resolve(handle_, path, "HAL_GPIO_EXTI_Callback", HAL_GPIO_EXTI_Callback);
  path_ = path;
  snapshot_ram();
}

void FirmwareImage::snapshot_ram() {
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) fail(path_, dlerror());
  Segments segments{map->l_addr, {}};
  dl_iterate_phdr(find_segments, &segments);
  if (!segments.found) fail(path_, "its memory map cannot be found");
  ram_.clear();
  auto keep = [this](uintptr_t start, uintptr_t end) {
    if (start >= end) return;
    auto* first = reinterpret_cast<uint8_t*>(start);
    ram_.push_back(Region{first, std::vector<uint8_t>(end - start)});
    copy_raw(ram_.back().initial.data(), first, end - start);
  };
  for (auto [start, end] : segments.writable) {
    // All but the read-only part: initialised data, zeroed data and the
    // resolved links to the board's port operations.
    keep(start, std::min(end, std::max(start, segments.relro_start)));
    keep(std::max(start, segments.relro_end), end);
  }
}

void FirmwareImage::restart() {
  for (Region& region : ram_) copy_raw(region.start, region.initial.data(), region.initial.size());
}

void* FirmwareImage::variable(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

void FirmwareImage::unload() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  ram_.clear();
  // Another image must not find this one's RAM.
  void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (still != nullptr) fail(path_, "the previous image could not be unloaded");
}

}  // namespace sim
