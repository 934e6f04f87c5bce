// DMA2 streams that feed a USART's transmitter from memory.
#include "device/backend.h"

namespace port::device {
namespace {

void stop_stream(DmaStreamRegs& s) {
  s.CR &= ~kDmaCrEn;
  for (uint32_t polls = kStreamStopPolls; polls != 0 && (s.CR & kDmaCrEn) != 0; --polls) {
  }
}

uint32_t stream_index(DMA_Stream_TypeDef* instance) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(instance) - kDma2Base - offsetof(DmaRegs, S)) /
                               sizeof(DmaStreamRegs));
}

// The stream's flags are written 1 to clear, in its half of the clear registers.
void clear_flags(uint32_t index) {
  uint32_t bits = kDmaFlagsAll << dma_flag_shift(index);
  if (index < 4) dma2().LIFCR = bits;
  else dma2().HIFCR = bits;
}

uint32_t flags(uint32_t index) {
  uint32_t isr = index < 4 ? dma2().LISR : dma2().HISR;
  return (isr >> dma_flag_shift(index)) & kDmaFlagsAll;
}

}  // namespace
}  // namespace port::device

using namespace port::device;

// The seam's values are the register fields themselves.
static_assert(DMA_CHANNEL_5 == 5u << kDmaCrChselShift);
static_assert(DMA_MEMORY_TO_PERIPH == 1u << kDmaCrDirShift);
static_assert(DMA_MINC_ENABLE == kDmaCrMinc);
static_assert((DMA_PINC_DISABLE | DMA_NORMAL | DMA_PDATAALIGN_BYTE | DMA_MDATAALIGN_BYTE | DMA_PRIORITY_LOW) == 0);

extern "C" {

DMA_Stream_TypeDef* const DMA2_Stream6 =
    reinterpret_cast<DMA_Stream_TypeDef*>(kDma2Base + offsetof(DmaRegs, S) + kConsoleTxStream * sizeof(DmaStreamRegs));

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) return HAL_ERROR;
  DmaStreamRegs& s = stream(hdma->Instance);
  stop_stream(s);
  const DMA_InitTypeDef& init = hdma->Init;
  uint32_t cr = (init.Channel & kDmaCrChselMask) | (init.Direction & kDmaCrDirMask) | (init.PeriphInc & kDmaCrPinc) |
                (init.MemInc & kDmaCrMinc) | (init.PeriphDataAlignment & kDmaCrPsizeMask) |
                (init.MemDataAlignment & kDmaCrMsizeMask) | (init.Mode & kDmaCrCirc) | (init.Priority & kDmaCrPlMask) |
                kDmaCrTcIe;
  s.CR = cr;
  s.FCR &= ~kDmaFcrDmdis;  // direct mode: each request moves one byte
  clear_flags(stream_index(hdma->Instance));
  if (s.CR != cr) {
    hdma->State = HAL_DMA_STATE_RESET;
    return HAL_ERROR;
  }
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

// The stream is disabled and its flags clear before it starts, as the
// controller requires; it stops by itself after the last byte.
HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size) {
  if (huart == nullptr || huart->hdmatx == nullptr || pData == nullptr || Size == 0) return HAL_ERROR;
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  DMA_HandleTypeDef* hdma = huart->hdmatx;
  DmaStreamRegs& s = stream(hdma->Instance);
  UsartRegs& r = usart(huart->Instance);
  huart->gState = HAL_UART_STATE_BUSY_TX;
  hdma->State = HAL_DMA_STATE_BUSY;
  clear_flags(stream_index(hdma->Instance));
  s.PAR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r.DR));
  s.M0AR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
  s.NDTR = Size;
  s.CR |= kDmaCrEn;
  r.CR3 |= kUsartCr3DmaT;
  return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  uint32_t index = stream_index(hdma->Instance);
  if ((flags(index) & kDmaFlagTc) == 0) return;
  clear_flags(index);
  hdma->State = HAL_DMA_STATE_READY;
  UART_HandleTypeDef* huart = hdma->Parent;
  if (huart == nullptr) return;
  huart->gState = HAL_UART_STATE_READY;
  HAL_UART_TxCpltCallback(huart);
}

}  // extern "C"

uint16_t port::dma_remaining(const DMA_HandleTypeDef* hdma) {
  return static_cast<uint16_t>(stream(hdma->Instance).NDTR);
}
