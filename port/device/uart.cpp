// USART set-up, blocking transmit, the receive-interrupt switch and the
// fault console.
#include "device/backend.h"

namespace port::device {
namespace {

constexpr uintptr_t kApb2Base = 0x40010000;  // USART1 and USART6 sit on APB2, above this
constexpr uint32_t kCr1FrameMask = kUsartCr1M | kUsartCr1Pce | kUsartCr1Ps | kUsartCr1Te | kUsartCr1Re | kUsartCr1Over8;
// At least a millisecond at 96 MHz, far more at 16 MHz: over ten characters
// at 115200 baud, so a working port never loses a byte to the bound.
constexpr uint32_t kFaultPollsPerChar = 20000;

uint32_t bus_clock_hz(USART_TypeDef* instance) {
  return reinterpret_cast<uintptr_t>(instance) >= kApb2Base ? pclk2_hz() : pclk1_hz();
}

// BRR holds the divisor in 1/16 (or 1/8) steps: mantissa above bit 4, fraction below.
uint32_t baud_register(uint32_t pclk, uint32_t baud, bool over8) {
  if (!over8) return (pclk + baud / 2) / baud;
  uint32_t eighths = (2 * pclk + baud / 2) / baud;
  return ((eighths & ~0x7u) << 1) | (eighths & 0x7u);
}

}  // namespace
}  // namespace port::device

using namespace port::device;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance == nullptr || huart->Init.BaudRate == 0) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);
  UsartRegs& r = usart(huart->Instance);
  const UART_InitTypeDef& init = huart->Init;
  r.CR1 &= ~kUsartCr1Ue;
  r.CR2 = (r.CR2 & ~kUsartCr2StopMask) | (init.StopBits & kUsartCr2StopMask);
  r.CR1 = (r.CR1 & ~kCr1FrameMask) | ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & kCr1FrameMask);
  r.CR3 = (r.CR3 & ~(kUsartCr3RtsE | kUsartCr3CtsE)) | (init.HwFlowCtl & (kUsartCr3RtsE | kUsartCr3CtsE));
  r.BRR = baud_register(bus_clock_hz(huart->Instance), init.BaudRate, (init.OverSampling & kUsartCr1Over8) != 0);
  // Plain asynchronous mode: no LIN, no clock pin, no smartcard, IrDA or half duplex.
  r.CR2 &= ~(kUsartCr2LinEn | kUsartCr2ClkEn);
  r.CR3 &= ~(kUsartCr3ScEn | kUsartCr3HdSel | kUsartCr3IrEn);
  r.CR1 |= kUsartCr1Ue;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// The time-out covers the whole call. On a time-out the receive interrupts
// stay as they are: reception is armed once and must never stop.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout) {
  if (huart == nullptr || huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  uint32_t start = HAL_GetTick();
  UsartRegs& r = usart(huart->Instance);
  for (uint16_t i = 0; i < Size; ++i) {
    if (!wait_flag(r.SR, kUsartSrTxe, true, start, Timeout)) return HAL_TIMEOUT;
    r.DR = pData[i];
  }
  return wait_flag(r.SR, kUsartSrTc, true, start, Timeout) ? HAL_OK : HAL_TIMEOUT;
}

// Only switches the receive, parity-error and error interrupts on; the bytes
// are the interrupt handler's, so nothing is ever stored through pData.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  if (huart == nullptr || huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  UsartRegs& r = usart(huart->Instance);
  r.CR1 |= kUsartCr1PeIe;
  r.CR3 |= kUsartCr3Eie;
  r.CR1 |= kUsartCr1RxneIe;
  return HAL_OK;
}

// The handlers take every byte and clear every error before this runs.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) { (void)huart; }

bool port::uart_flag(const UART_HandleTypeDef* huart, uint32_t flag) {
  return (usart(huart->Instance).SR & flag) != 0;
}

uint8_t port::uart_read_data(UART_HandleTypeDef* huart) { return static_cast<uint8_t>(usart(huart->Instance).DR); }

// The seam's values are the register bits themselves.
static_assert(UART_MODE_TX_RX == (kUsartCr1Te | kUsartCr1Re));
static_assert(UART_WORDLENGTH_8B == 0 && UART_PARITY_NONE == 0 && UART_OVERSAMPLING_16 == 0 && UART_STOPBITS_1 == 0);
static_assert(UART_FLAG_PE == kUsartSrPe && UART_FLAG_FE == kUsartSrFe && UART_FLAG_NE == kUsartSrNf &&
              UART_FLAG_ORE == kUsartSrOre && UART_FLAG_RXNE == kUsartSrRxne && UART_FLAG_TC == kUsartSrTc &&
              UART_FLAG_TXE == kUsartSrTxe);
static_assert(UART_IT_TXE == kUsartCr1TxeIe && UART_IT_TC == kUsartCr1TcIe);

void port::uart_write_data(UART_HandleTypeDef* huart, uint8_t byte) { usart(huart->Instance).DR = byte; }

void port::uart_interrupt_source(UART_HandleTypeDef* huart, uint32_t source, bool on) {
  UsartRegs& r = usart(huart->Instance);
  uint32_t bits = source & (kUsartCr1TxeIe | kUsartCr1TcIe);
  if (on) r.CR1 |= bits;
  else r.CR1 &= ~bits;
}

void port::uart_clear_errors(UART_HandleTypeDef* huart) {
  UsartRegs& r = usart(huart->Instance);
  (void)r.SR;
  (void)r.DR;
}

// Straight to the console's data register once its stream has stopped:
// works whatever state the handle, the tick or a transmission in progress is
// in. A port that never becomes ready costs a bounded wait per character,
// and the text is lost.
void port::fault_console_write(const char* text) {
  auto& console = at<UsartRegs>(kUsart6Base);
  // A transmission the stream still feeds would interleave with the text.
  DmaStreamRegs& stream = dma2().S[kConsoleTxStream];
  stream.CR &= ~kDmaCrEn;
  for (uint32_t polls = kStreamStopPolls; polls != 0 && (stream.CR & kDmaCrEn) != 0; --polls) {
  }
  console.CR3 &= ~kUsartCr3DmaT;
  for (; *text != '\0'; ++text) {
    for (uint32_t polls = kFaultPollsPerChar; polls != 0 && (console.SR & kUsartSrTxe) == 0; --polls) {
    }
    console.DR = static_cast<uint8_t>(*text);
  }
}

extern "C" __attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) { (void)huart; }
extern "C" __attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) { (void)huart; }
