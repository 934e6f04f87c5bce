// The host tools live in namespace tools, apart from the board model's sim;
// these are the board model's names they speak in.
#ifndef VANTREL_HOST_BOARD_NAMES_H
#define VANTREL_HOST_BOARD_NAMES_H

#include "sim/board.h"

namespace tools {

using sim::board;
using sim::Board;
using sim::kMicro;
using sim::kMilli;
using sim::kNever;
using sim::kSecond;
using sim::kSpiByteNs;
using sim::kUartCharNs;
using sim::Nanos;
using sim::Pacer;
using sim::SimModule;
using sim::SimUart;
using sim::Wire;
using sim::WireObserver;

}  // namespace tools

#endif  // VANTREL_HOST_BOARD_NAMES_H
