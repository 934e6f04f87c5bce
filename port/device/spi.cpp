// SPI master: set-up and the blocking full-duplex exchange.
#include "device/backend.h"

namespace port::device {
namespace {

constexpr uint32_t kCr1InitMask = 0xFFBFu;  // every SPI_CR1 bit but SPE, which is set last

// The seam's SPI values are the SPI_CR1 bits they stand for.
static_assert(SPI_MODE_MASTER == (kSpiCr1Mstr | kSpiCr1Ssi));
static_assert(SPI_NSS_SOFT == kSpiCr1Ssm);
static_assert(SPI_BAUDRATEPRESCALER_4 == (1u << kSpiCr1BrShift));  // f_PCLK / 4
static_assert(SPI_POLARITY_LOW == 0 && SPI_PHASE_1EDGE == 0 && SPI_FIRSTBIT_MSB == 0 && SPI_DATASIZE_8BIT == 0 &&
              SPI_DIRECTION_2LINES == 0 && SPI_CRCCALCULATION_DISABLE == 0);  // CPOL, CPHA, LSBFIRST, DFF, BIDIMODE, CRCEN clear

void discard_stale(SpiRegs& r) {
  // A byte left over from an exchange that timed out would shift every
  // answer by one; reading DR then SR also clears an overrun.
  if ((r.SR & (kSpiSrRxne | kSpiSrOvr)) != 0) {
    (void)r.DR;
    (void)r.SR;
  }
}

}  // namespace
}  // namespace port::device

using namespace port::device;

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  if (hspi == nullptr || hspi->Instance == nullptr) return HAL_ERROR;
  if (hspi->State == HAL_SPI_STATE_RESET) HAL_SPI_MspInit(hspi);
  SpiRegs& r = spi(hspi->Instance);
  const SPI_InitTypeDef& init = hspi->Init;
  r.CR1 &= ~kSpiCr1Spe;
  r.CR1 = (init.Mode | init.Direction | init.DataSize | init.CLKPolarity | init.CLKPhase | (init.NSS & kSpiCr1Ssm) |
           init.BaudRatePrescaler | init.FirstBit | init.CRCCalculation) &
          kCr1InitMask;
  // An NSS value carries the select-output bit (CR2.SSOE) in its upper half.
  r.CR2 = ((init.NSS >> 16) & kSpiCr2Ssoe) | (init.TIMode & kSpiCr2Frf);
  r.CRCPR = init.CRCPolynomial;
  r.I2SCFGR &= ~kSpiI2scfgrI2sMod;
  // Chip select is already low: enabling now drives SCK to its idle level,
  // where a floating clock could shift stray bits into the module.
  r.CR1 |= kSpiCr1Spe;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

// One byte in flight at a time: an interrupt between bytes only stretches the
// gap and can never overrun the receiver. Byte i is written out before byte i
// comes back, so the two buffers may be the same.
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, const uint8_t* pTxData, uint8_t* pRxData,
                                          uint16_t Size, uint32_t Timeout) {
  if (hspi == nullptr || hspi->State != HAL_SPI_STATE_READY) return HAL_BUSY;
  if (pTxData == nullptr || pRxData == nullptr || Size == 0) return HAL_ERROR;
  uint32_t start = HAL_GetTick();
  SpiRegs& r = spi(hspi->Instance);
  if ((r.CR1 & kSpiCr1Spe) == 0) r.CR1 |= kSpiCr1Spe;
  discard_stale(r);
  for (uint16_t i = 0; i < Size; ++i) {
    if (!wait_flag(r.SR, kSpiSrTxe, true, start, Timeout)) return HAL_TIMEOUT;
    r.DR = pTxData[i];
    if (!wait_flag(r.SR, kSpiSrRxne, true, start, Timeout)) return HAL_TIMEOUT;
    pRxData[i] = static_cast<uint8_t>(r.DR);
  }
  // The last clock edge is out only once the bus is idle; the caller may raise
  // chip select right after the return.
  if (!wait_flag(r.SR, kSpiSrBsy, false, start, Timeout)) return HAL_TIMEOUT;
  return HAL_OK;
}

void HAL_SPI_IRQHandler(SPI_HandleTypeDef* hspi) { (void)hspi; }

extern "C" __attribute__((weak)) void HAL_SPI_ErrorCallback(SPI_HandleTypeDef* hspi) { (void)hspi; }
