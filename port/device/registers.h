// Register blocks of the STM32F411xE that the device backend touches, as
// volatile overlays at their bus addresses. Only the registers in use are
// named; gaps are padding so that every named offset is checked below.
#ifndef VANTREL_PORT_DEVICE_REGISTERS_H
#define VANTREL_PORT_DEVICE_REGISTERS_H

#include <cstddef>
#include <cstdint>

namespace port::device {

using reg32 = volatile uint32_t;

// ---- Core: system control block, SysTick, interrupt controller -------------

struct Scb {
  reg32 CPUID;
  reg32 ICSR;
  reg32 VTOR;
  reg32 AIRCR;
  reg32 SCR;
  reg32 CCR;
  volatile uint8_t SHPR[12];  // priorities of system exceptions 4 to 15
  reg32 SHCSR;
  reg32 CFSR;
  reg32 HFSR;
  reg32 reserved0[22];
  reg32 CPACR;
};
static_assert(offsetof(Scb, VTOR) == 0x08);
static_assert(offsetof(Scb, AIRCR) == 0x0C);
static_assert(offsetof(Scb, SHPR) == 0x18);
static_assert(offsetof(Scb, SHCSR) == 0x24);
static_assert(offsetof(Scb, CFSR) == 0x28);
static_assert(offsetof(Scb, HFSR) == 0x2C);
static_assert(offsetof(Scb, CPACR) == 0x88);

struct SysTickRegs {
  reg32 CTRL;
  reg32 LOAD;
  reg32 VAL;
  reg32 CALIB;
};
static_assert(offsetof(SysTickRegs, LOAD) == 0x04);
static_assert(offsetof(SysTickRegs, VAL) == 0x08);

struct Nvic {
  reg32 ISER[8];
  reg32 reserved0[24];
  reg32 ICER[8];
  reg32 reserved1[24];
  reg32 ISPR[8];
  reg32 reserved2[24];
  reg32 ICPR[8];
  reg32 reserved3[24];
  reg32 IABR[8];
  reg32 reserved4[56];
  volatile uint8_t IPR[240];
};
static_assert(offsetof(Nvic, ICER) == 0x080);
static_assert(offsetof(Nvic, ISPR) == 0x100);
static_assert(offsetof(Nvic, ICPR) == 0x180);
static_assert(offsetof(Nvic, IABR) == 0x200);
static_assert(offsetof(Nvic, IPR) == 0x300);

constexpr uintptr_t kSysTickBase = 0xE000E010;
constexpr uintptr_t kNvicBase = 0xE000E100;
constexpr uintptr_t kScbBase = 0xE000ED00;

constexpr uint32_t kCpacrCp10Cp11Full = 0xFu << 20;  // CPACR.CP10, CPACR.CP11: full access (FPU)
constexpr uint32_t kAircrVectKey = 0x05FAu << 16;    // AIRCR.VECTKEY: write key
constexpr uint32_t kAircrVectKeyMask = 0xFFFFu << 16;  // AIRCR.VECTKEY field
constexpr uint32_t kAircrPrigroupShift = 8;          // AIRCR.PRIGROUP, bits 10:8
constexpr uint32_t kAircrPrigroupMask = 0x7u << 8;   // AIRCR.PRIGROUP field
constexpr uint32_t kSysTickCtrlEnable = 1u << 0;     // SYST_CSR.ENABLE
constexpr uint32_t kSysTickCtrlTickInt = 1u << 1;    // SYST_CSR.TICKINT
constexpr uint32_t kSysTickCtrlClkSource = 1u << 2;  // SYST_CSR.CLKSOURCE: processor clock
constexpr uint32_t kSysTickLoadMax = 0x00FFFFFFu;    // SYST_RVR.RELOAD, 24 bits
constexpr uint32_t kNvicPriorityBits = 4;            // implemented bits of each IPR byte

// ---- Reset and clock control ------------------------------------------------

struct Rcc {
  reg32 CR;
  reg32 PLLCFGR;
  reg32 CFGR;
  reg32 CIR;
  reg32 AHB1RSTR;
  reg32 AHB2RSTR;
  reg32 reserved0[2];
  reg32 APB1RSTR;
  reg32 APB2RSTR;
  reg32 reserved1[2];
  reg32 AHB1ENR;
  reg32 AHB2ENR;
  reg32 reserved2[2];
  reg32 APB1ENR;
  reg32 APB2ENR;
};
static_assert(offsetof(Rcc, PLLCFGR) == 0x04);
static_assert(offsetof(Rcc, CFGR) == 0x08);
static_assert(offsetof(Rcc, CIR) == 0x0C);
static_assert(offsetof(Rcc, AHB1ENR) == 0x30);
static_assert(offsetof(Rcc, APB1ENR) == 0x40);
static_assert(offsetof(Rcc, APB2ENR) == 0x44);

constexpr uintptr_t kRccBase = 0x40023800;

constexpr uint32_t kRccCrHsiOn = 1u << 0;          // RCC_CR.HSION
constexpr uint32_t kRccCrHsiRdy = 1u << 1;         // RCC_CR.HSIRDY
constexpr uint32_t kRccCrHsiTrimShift = 3;         // RCC_CR.HSITRIM, bits 7:3
constexpr uint32_t kRccCrHsiTrimMask = 0x1Fu << 3;  // RCC_CR.HSITRIM field
constexpr uint32_t kRccCrHseOn = 1u << 16;         // RCC_CR.HSEON
constexpr uint32_t kRccCrHseRdy = 1u << 17;        // RCC_CR.HSERDY
constexpr uint32_t kRccCrHseByp = 1u << 18;        // RCC_CR.HSEBYP
constexpr uint32_t kRccCrCssOn = 1u << 19;         // RCC_CR.CSSON
constexpr uint32_t kRccCrPllOn = 1u << 24;         // RCC_CR.PLLON
constexpr uint32_t kRccCrPllRdy = 1u << 25;        // RCC_CR.PLLRDY

constexpr uint32_t kRccPllcfgrReset = 0x24003010u;  // RCC_PLLCFGR reset value: M 16, N 192, P 2, Q 4, HSI
constexpr uint32_t kRccPllcfgrMMask = 0x3Fu;        // RCC_PLLCFGR.PLLM, bits 5:0
constexpr uint32_t kRccPllcfgrNShift = 6;           // RCC_PLLCFGR.PLLN, bits 14:6
constexpr uint32_t kRccPllcfgrNMask = 0x1FFu << 6;  // RCC_PLLCFGR.PLLN field
constexpr uint32_t kRccPllcfgrPShift = 16;          // RCC_PLLCFGR.PLLP, bits 17:16: 0 = /2 ... 3 = /8
constexpr uint32_t kRccPllcfgrPMask = 0x3u << 16;   // RCC_PLLCFGR.PLLP field
constexpr uint32_t kRccPllcfgrSrcHse = 1u << 22;    // RCC_PLLCFGR.PLLSRC: HSE when set
constexpr uint32_t kRccPllcfgrQShift = 24;          // RCC_PLLCFGR.PLLQ, bits 27:24
constexpr uint32_t kRccPllcfgrQMask = 0xFu << 24;   // RCC_PLLCFGR.PLLQ field

constexpr uint32_t kRccCfgrSwMask = 0x3u;          // RCC_CFGR.SW, bits 1:0: 0 HSI, 1 HSE, 2 PLL
constexpr uint32_t kRccCfgrSwsShift = 2;           // RCC_CFGR.SWS, bits 3:2: clock in use
constexpr uint32_t kRccCfgrSwsMask = 0x3u << 2;    // RCC_CFGR.SWS field
constexpr uint32_t kRccCfgrHpreShift = 4;          // RCC_CFGR.HPRE, bits 7:4
constexpr uint32_t kRccCfgrHpreMask = 0xFu << 4;   // RCC_CFGR.HPRE field
constexpr uint32_t kRccCfgrPpre1Shift = 10;        // RCC_CFGR.PPRE1, bits 12:10
constexpr uint32_t kRccCfgrPpre1Mask = 0x7u << 10;  // RCC_CFGR.PPRE1 field
constexpr uint32_t kRccCfgrPpre2Shift = 13;        // RCC_CFGR.PPRE2, bits 15:13
constexpr uint32_t kRccCfgrPpre2Mask = 0x7u << 13;  // RCC_CFGR.PPRE2 field
constexpr uint32_t kRccCfgrPpreDiv16 = 0x7u;       // RCC_CFGR.PPREx value: HCLK / 16

constexpr uint32_t kRccAhb1EnrGpioAEn = 1u << 0;   // RCC_AHB1ENR.GPIOAEN
constexpr uint32_t kRccAhb1EnrGpioBEn = 1u << 1;   // RCC_AHB1ENR.GPIOBEN
constexpr uint32_t kRccAhb1EnrGpioCEn = 1u << 2;   // RCC_AHB1ENR.GPIOCEN
constexpr uint32_t kRccAhb1EnrGpioHEn = 1u << 7;   // RCC_AHB1ENR.GPIOHEN
constexpr uint32_t kRccAhb1EnrDma2En = 1u << 22;   // RCC_AHB1ENR.DMA2EN
constexpr uint32_t kRccApb1EnrUsart2En = 1u << 17;  // RCC_APB1ENR.USART2EN
constexpr uint32_t kRccApb1EnrPwrEn = 1u << 28;    // RCC_APB1ENR.PWREN
constexpr uint32_t kRccApb2EnrUsart6En = 1u << 5;  // RCC_APB2ENR.USART6EN
constexpr uint32_t kRccApb2EnrSpi1En = 1u << 12;   // RCC_APB2ENR.SPI1EN
constexpr uint32_t kRccApb2EnrSyscfgEn = 1u << 14;  // RCC_APB2ENR.SYSCFGEN

// ---- Flash interface and power control --------------------------------------

struct FlashRegs {
  reg32 ACR;
  reg32 KEYR;
  reg32 OPTKEYR;
  reg32 SR;
  reg32 CR;
  reg32 OPTCR;
};
static_assert(offsetof(FlashRegs, ACR) == 0x00);

struct PwrRegs {
  reg32 CR;
  reg32 CSR;
};
static_assert(offsetof(PwrRegs, CR) == 0x00);

constexpr uintptr_t kFlashInterfaceBase = 0x40023C00;
constexpr uintptr_t kPwrBase = 0x40007000;

constexpr uint32_t kFlashAcrLatencyMask = 0xFu;  // FLASH_ACR.LATENCY, bits 3:0
constexpr uint32_t kFlashAcrPrftEn = 1u << 8;    // FLASH_ACR.PRFTEN
constexpr uint32_t kFlashAcrIcEn = 1u << 9;      // FLASH_ACR.ICEN
constexpr uint32_t kFlashAcrDcEn = 1u << 10;     // FLASH_ACR.DCEN
constexpr uint32_t kPwrCrVosMask = 0x3u << 14;   // PWR_CR.VOS, bits 15:14

// ---- GPIO, SYSCFG, EXTI ----------------------------------------------------

struct GpioRegs {
  reg32 MODER;
  reg32 OTYPER;
  reg32 OSPEEDR;
  reg32 PUPDR;
  reg32 IDR;
  reg32 ODR;
  reg32 BSRR;
  reg32 LCKR;
  reg32 AFR[2];
};
static_assert(offsetof(GpioRegs, OTYPER) == 0x04);
static_assert(offsetof(GpioRegs, OSPEEDR) == 0x08);
static_assert(offsetof(GpioRegs, PUPDR) == 0x0C);
static_assert(offsetof(GpioRegs, IDR) == 0x10);
static_assert(offsetof(GpioRegs, BSRR) == 0x18);
static_assert(offsetof(GpioRegs, AFR) == 0x20);

struct SyscfgRegs {
  reg32 MEMRMP;
  reg32 PMC;
  reg32 EXTICR[4];
};
static_assert(offsetof(SyscfgRegs, EXTICR) == 0x08);

struct ExtiRegs {
  reg32 IMR;
  reg32 EMR;
  reg32 RTSR;
  reg32 FTSR;
  reg32 SWIER;
  reg32 PR;
};
static_assert(offsetof(ExtiRegs, IMR) == 0x00);
static_assert(offsetof(ExtiRegs, EMR) == 0x04);
static_assert(offsetof(ExtiRegs, RTSR) == 0x08);
static_assert(offsetof(ExtiRegs, FTSR) == 0x0C);
static_assert(offsetof(ExtiRegs, PR) == 0x14);

constexpr uintptr_t kGpioABase = 0x40020000;
constexpr uintptr_t kGpioBBase = 0x40020400;
constexpr uintptr_t kGpioCBase = 0x40020800;
constexpr uintptr_t kGpioHBase = 0x40021C00;
constexpr uintptr_t kGpioPortStride = 0x400;  // port n at kGpioABase + n * stride; EXTICR codes n
constexpr uintptr_t kSyscfgBase = 0x40013800;
constexpr uintptr_t kExtiBase = 0x40013C00;

constexpr uint32_t kGpioBsrrResetShift = 16;  // GPIO_BSRR.BRy, bits 31:16
constexpr uint32_t kModerInput = 0;      // GPIO_MODER value: input
constexpr uint32_t kModerOutput = 1;     // GPIO_MODER value: general-purpose output
constexpr uint32_t kModerAlternate = 2;  // GPIO_MODER value: alternate function
constexpr uint32_t kModerAnalog = 3;     // GPIO_MODER value: analog
constexpr uint32_t kOspeedrHigh = 2;     // GPIO_OSPEEDR value: high speed
constexpr uint32_t kOspeedrVeryHigh = 3; // GPIO_OSPEEDR value: very high speed
constexpr uint32_t kPupdrNone = 0;       // GPIO_PUPDR value: no pull

// How the seam's GPIO_InitTypeDef::Mode word is laid out: which register
// each of its fields goes to.
constexpr uint32_t kModeModerMask = 0x3u;           // bits 1:0: the MODER value
constexpr uint32_t kModeOpenDrain = 1u << 4;        // OTYPER: open drain
constexpr uint32_t kModeExtiInterrupt = 1u << 16;   // EXTI_IMR: interrupt request
constexpr uint32_t kModeExtiEvent = 1u << 17;       // EXTI_EMR: event request
constexpr uint32_t kModeExtiRising = 1u << 20;      // EXTI_RTSR: rising edge
constexpr uint32_t kModeExtiFalling = 1u << 21;     // EXTI_FTSR: falling edge
constexpr uint32_t kModeExti = 1u << 28;            // the pin drives its EXTI line

// ---- SPI --------------------------------------------------------------------

struct SpiRegs {
  reg32 CR1;
  reg32 CR2;
  reg32 SR;
  reg32 DR;
  reg32 CRCPR;
  reg32 RXCRCR;
  reg32 TXCRCR;
  reg32 I2SCFGR;
  reg32 I2SPR;
};
static_assert(offsetof(SpiRegs, CR2) == 0x04);
static_assert(offsetof(SpiRegs, SR) == 0x08);
static_assert(offsetof(SpiRegs, DR) == 0x0C);
static_assert(offsetof(SpiRegs, CRCPR) == 0x10);
static_assert(offsetof(SpiRegs, I2SCFGR) == 0x1C);

constexpr uintptr_t kSpi1Base = 0x40013000;

constexpr uint32_t kSpiCr1Cpha = 1u << 0;       // SPI_CR1.CPHA
constexpr uint32_t kSpiCr1Cpol = 1u << 1;       // SPI_CR1.CPOL
constexpr uint32_t kSpiCr1Mstr = 1u << 2;       // SPI_CR1.MSTR
constexpr uint32_t kSpiCr1BrShift = 3;          // SPI_CR1.BR, bits 5:3: the clock is f_PCLK / 2^(BR+1)
constexpr uint32_t kSpiCr1BrMask = 0x7u << kSpiCr1BrShift;
constexpr uint32_t kSpiCr1Spe = 1u << 6;        // SPI_CR1.SPE
constexpr uint32_t kSpiCr1LsbFirst = 1u << 7;   // SPI_CR1.LSBFIRST
constexpr uint32_t kSpiCr1Ssi = 1u << 8;        // SPI_CR1.SSI
constexpr uint32_t kSpiCr1Ssm = 1u << 9;        // SPI_CR1.SSM
constexpr uint32_t kSpiCr1Dff = 1u << 11;       // SPI_CR1.DFF
constexpr uint32_t kSpiCr1CrcEn = 1u << 13;     // SPI_CR1.CRCEN
constexpr uint32_t kSpiCr1BidiMode = 1u << 15;  // SPI_CR1.BIDIMODE
constexpr uint32_t kSpiCr2Ssoe = 1u << 2;       // SPI_CR2.SSOE
constexpr uint32_t kSpiCr2Frf = 1u << 4;        // SPI_CR2.FRF (TI mode)
constexpr uint32_t kSpiSrRxne = 1u << 0;        // SPI_SR.RXNE
constexpr uint32_t kSpiSrTxe = 1u << 1;         // SPI_SR.TXE
constexpr uint32_t kSpiSrOvr = 1u << 6;         // SPI_SR.OVR
constexpr uint32_t kSpiSrBsy = 1u << 7;         // SPI_SR.BSY
constexpr uint32_t kSpiI2scfgrI2sMod = 1u << 11;  // SPI_I2SCFGR.I2SMOD

// ---- USART ------------------------------------------------------------------

struct UsartRegs {
  reg32 SR;
  reg32 DR;
  reg32 BRR;
  reg32 CR1;
  reg32 CR2;
  reg32 CR3;
  reg32 GTPR;
};
static_assert(offsetof(UsartRegs, DR) == 0x04);
static_assert(offsetof(UsartRegs, BRR) == 0x08);
static_assert(offsetof(UsartRegs, CR1) == 0x0C);
static_assert(offsetof(UsartRegs, CR2) == 0x10);
static_assert(offsetof(UsartRegs, CR3) == 0x14);

constexpr uintptr_t kUsart2Base = 0x40004400;
constexpr uintptr_t kUsart6Base = 0x40011400;

constexpr uint32_t kUsartSrPe = 1u << 0;       // USART_SR.PE
constexpr uint32_t kUsartSrFe = 1u << 1;       // USART_SR.FE
constexpr uint32_t kUsartSrNf = 1u << 2;       // USART_SR.NF
constexpr uint32_t kUsartSrOre = 1u << 3;      // USART_SR.ORE
constexpr uint32_t kUsartSrRxne = 1u << 5;     // USART_SR.RXNE
constexpr uint32_t kUsartSrTc = 1u << 6;       // USART_SR.TC
constexpr uint32_t kUsartSrTxe = 1u << 7;      // USART_SR.TXE
constexpr uint32_t kUsartCr1Re = 1u << 2;      // USART_CR1.RE
constexpr uint32_t kUsartCr1Te = 1u << 3;      // USART_CR1.TE
constexpr uint32_t kUsartCr1RxneIe = 1u << 5;  // USART_CR1.RXNEIE
constexpr uint32_t kUsartCr1TcIe = 1u << 6;    // USART_CR1.TCIE
constexpr uint32_t kUsartCr1TxeIe = 1u << 7;   // USART_CR1.TXEIE
constexpr uint32_t kUsartCr1PeIe = 1u << 8;    // USART_CR1.PEIE
constexpr uint32_t kUsartCr1Ps = 1u << 9;      // USART_CR1.PS
constexpr uint32_t kUsartCr1Pce = 1u << 10;    // USART_CR1.PCE
constexpr uint32_t kUsartCr1M = 1u << 12;      // USART_CR1.M
constexpr uint32_t kUsartCr1Ue = 1u << 13;     // USART_CR1.UE
constexpr uint32_t kUsartCr1Over8 = 1u << 15;  // USART_CR1.OVER8
constexpr uint32_t kUsartCr2StopMask = 0x3u << 12;  // USART_CR2.STOP, bits 13:12
constexpr uint32_t kUsartCr2ClkEn = 1u << 11;  // USART_CR2.CLKEN
constexpr uint32_t kUsartCr2LinEn = 1u << 14;  // USART_CR2.LINEN
constexpr uint32_t kUsartCr3Eie = 1u << 0;     // USART_CR3.EIE
constexpr uint32_t kUsartCr3IrEn = 1u << 1;    // USART_CR3.IREN
constexpr uint32_t kUsartCr3HdSel = 1u << 3;   // USART_CR3.HDSEL
constexpr uint32_t kUsartCr3ScEn = 1u << 5;    // USART_CR3.SCEN
constexpr uint32_t kUsartCr3RtsE = 1u << 8;    // USART_CR3.RTSE
constexpr uint32_t kUsartCr3CtsE = 1u << 9;    // USART_CR3.CTSE

// ---- DMA --------------------------------------------------------------------

struct DmaStreamRegs {
  reg32 CR;
  reg32 NDTR;
  reg32 PAR;
  reg32 M0AR;
  reg32 M1AR;
  reg32 FCR;
};
static_assert(offsetof(DmaStreamRegs, NDTR) == 0x04);
static_assert(offsetof(DmaStreamRegs, PAR) == 0x08);
static_assert(offsetof(DmaStreamRegs, M0AR) == 0x0C);
static_assert(offsetof(DmaStreamRegs, M1AR) == 0x10);
static_assert(offsetof(DmaStreamRegs, FCR) == 0x14);
static_assert(sizeof(DmaStreamRegs) == 0x18);

struct DmaRegs {
  reg32 LISR;   // streams 0 to 3
  reg32 HISR;   // streams 4 to 7
  reg32 LIFCR;  // a written 1 clears the flag
  reg32 HIFCR;
  DmaStreamRegs S[8];
};
static_assert(offsetof(DmaRegs, HISR) == 0x04);
static_assert(offsetof(DmaRegs, LIFCR) == 0x08);
static_assert(offsetof(DmaRegs, HIFCR) == 0x0C);
static_assert(offsetof(DmaRegs, S) == 0x10);
static_assert(offsetof(DmaRegs, S[6]) == 0xA0);

constexpr uintptr_t kDma2Base = 0x40026400;
constexpr uint32_t kConsoleTxStream = 6;  // DMA2 stream 6, channel 5: USART6_TX

constexpr uint32_t kDmaCrEn = 1u << 0;             // DMA_SxCR.EN
constexpr uint32_t kDmaCrDmeIe = 1u << 1;          // DMA_SxCR.DMEIE
constexpr uint32_t kDmaCrTeIe = 1u << 2;           // DMA_SxCR.TEIE
constexpr uint32_t kDmaCrHtIe = 1u << 3;           // DMA_SxCR.HTIE
constexpr uint32_t kDmaCrTcIe = 1u << 4;           // DMA_SxCR.TCIE
constexpr uint32_t kDmaCrDirShift = 6;             // DMA_SxCR.DIR, bits 7:6: 0 from, 1 to the peripheral
constexpr uint32_t kDmaCrDirMask = 0x3u << 6;      // DMA_SxCR.DIR field
constexpr uint32_t kDmaCrCirc = 1u << 8;           // DMA_SxCR.CIRC
constexpr uint32_t kDmaCrPinc = 1u << 9;           // DMA_SxCR.PINC
constexpr uint32_t kDmaCrMinc = 1u << 10;          // DMA_SxCR.MINC
constexpr uint32_t kDmaCrPsizeMask = 0x3u << 11;   // DMA_SxCR.PSIZE, bits 12:11: 0 byte
constexpr uint32_t kDmaCrMsizeMask = 0x3u << 13;   // DMA_SxCR.MSIZE, bits 14:13: 0 byte
constexpr uint32_t kDmaCrPlMask = 0x3u << 16;      // DMA_SxCR.PL, bits 17:16
constexpr uint32_t kDmaCrDbm = 1u << 18;           // DMA_SxCR.DBM
constexpr uint32_t kDmaCrChselShift = 25;          // DMA_SxCR.CHSEL, bits 27:25
constexpr uint32_t kDmaCrChselMask = 0x7u << 25;   // DMA_SxCR.CHSEL field
constexpr uint32_t kDmaFcrDmdis = 1u << 2;         // DMA_SxFCR.DMDIS: FIFO in use
// Flags of one stream in its half of LISR/HISR (streams 0 and 4 at bit 0,
// 1 and 5 at 6, 2 and 6 at 16, 3 and 7 at 22), and their clear bits.
constexpr uint32_t kDmaFlagFe = 1u << 0;           // FEIFx
constexpr uint32_t kDmaFlagDme = 1u << 2;          // DMEIFx
constexpr uint32_t kDmaFlagTe = 1u << 3;           // TEIFx
constexpr uint32_t kDmaFlagHt = 1u << 4;           // HTIFx
constexpr uint32_t kDmaFlagTc = 1u << 5;           // TCIFx
constexpr uint32_t kDmaFlagsAll = kDmaFlagFe | kDmaFlagDme | kDmaFlagTe | kDmaFlagHt | kDmaFlagTc;
constexpr uint32_t dma_flag_shift(uint32_t stream) { return (stream & 2) * 8 + (stream & 1) * 6; }
static_assert(dma_flag_shift(0) == 0 && dma_flag_shift(1) == 6 && dma_flag_shift(6) == 16 && dma_flag_shift(7) == 22);

constexpr uint32_t kUsartCr3DmaT = 1u << 7;    // USART_CR3.DMAT

// ---- Accessors --------------------------------------------------------------

template <typename Block>
inline Block& at(uintptr_t base) {
  return *reinterpret_cast<Block*>(base);
}
inline Scb& scb() { return at<Scb>(kScbBase); }
inline SysTickRegs& systick() { return at<SysTickRegs>(kSysTickBase); }
inline Nvic& nvic() { return at<Nvic>(kNvicBase); }
inline Rcc& rcc() { return at<Rcc>(kRccBase); }
inline FlashRegs& flash() { return at<FlashRegs>(kFlashInterfaceBase); }
inline PwrRegs& pwr() { return at<PwrRegs>(kPwrBase); }
inline SyscfgRegs& syscfg() { return at<SyscfgRegs>(kSyscfgBase); }
inline ExtiRegs& exti() { return at<ExtiRegs>(kExtiBase); }
inline DmaRegs& dma2() { return at<DmaRegs>(kDma2Base); }

}  // namespace port::device

#endif  // VANTREL_PORT_DEVICE_REGISTERS_H
