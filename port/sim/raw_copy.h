// Copies of the firmware's memory that the board makes as its loader: the
// image's RAM put back at power-on or from a snapshot, a stack saved and
// restored. Under AddressSanitizer the gaps between the image's variables are
// poisoned; these copies are no access by the firmware.
#ifndef VANTREL_SIM_RAW_COPY_H
#define VANTREL_SIM_RAW_COPY_H

#include <cstddef>
#include <cstdint>

namespace sim {

__attribute__((no_sanitize("address"))) inline void copy_raw(uint8_t* to, const uint8_t* from, std::size_t size) {
  std::size_t i = 0;
  // A word at a time where both sides allow it.
  if ((reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) % sizeof(uint64_t) == 0) {
    for (; i < size && reinterpret_cast<uintptr_t>(to + i) % sizeof(uint64_t) != 0; ++i)
      static_cast<volatile uint8_t*>(to)[i] = from[i];
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t))
      *reinterpret_cast<volatile uint64_t*>(to + i) = *reinterpret_cast<const volatile uint64_t*>(from + i);
  }
  for (; i < size; ++i) static_cast<volatile uint8_t*>(to)[i] = from[i];
}

}  // namespace sim

#endif  // VANTREL_SIM_RAW_COPY_H
