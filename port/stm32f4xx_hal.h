// The hardware seam of the Vantrel bridge.
//
// The bridge logic (Src/) reaches the board only through the operations
// declared here, under the HAL names it was written against. Two backends
// implement them and CMake links exactly one:
//   port/device/  registers of the STM32F411xE
//   port/sim/     the simulated board used on a PC
//
// Downward, called by the logic. Three contexts:
//   main loop only (never from a handler; the simulated board stops the run
//   when one is): HAL_Init, HAL_Delay, HAL_RCC_OscConfig, HAL_RCC_ClockConfig,
//   the clock-enable macros, HAL_NVIC_SetPriority, HAL_NVIC_EnableIRQ,
//   port::busy_wait, HAL_GPIO_Init, HAL_SPI_Init, HAL_SPI_TransmitReceive,
//   HAL_UART_Init, HAL_UART_Transmit, HAL_UART_Receive_IT
//   either context: HAL_GetTick, HAL_NVIC_SetPendingIRQ, HAL_GPIO_WritePin,
//   HAL_GPIO_ReadPin
//   handlers: HAL_IncTick (SysTick), HAL_GPIO_EXTI_IRQHandler (EXTI),
//   HAL_SPI_IRQHandler (SPI1), HAL_UART_IRQHandler, __HAL_UART_GET_FLAG,
//   port::uart_read_data, __HAL_UART_CLEAR_PEFLAG, port::uart_write_data,
//   __HAL_UART_ENABLE_IT, __HAL_UART_DISABLE_IT (USART interrupts),
//   port::fault_console_write (hard-fault handler, nothing else may run)
//
// Upward (defined by the logic, called by the backend):
//   HAL_MspInit          main loop context, last step of HAL_Init
//   HAL_SPI_MspInit      main loop context, first step of HAL_SPI_Init
//   HAL_UART_MspInit     main loop context, first step of HAL_UART_Init
//   HAL_GPIO_EXTI_Callback  interrupt context, from HAL_GPIO_EXTI_IRQHandler
//   HAL_UART_TxCpltCallback interrupt context, from HAL_DMA_IRQHandler
//   HAL_UART_RxCpltCallback never called: reception is armed once and the
//                        port's own receive path never completes (below)
//   the handlers of Inc/stm32f4xx_it.h, interrupt context, all one priority,
//   so none pre-empts another.
//
// Every blocking operation returns only after its effect on the wire is
// complete; results are returned but the bridge does not look at them.
#ifndef VANTREL_PORT_STM32F4XX_HAL_H
#define VANTREL_PORT_STM32F4XX_HAL_H

#include <cstddef>
#include <cstdint>

#include "stm32f4xx_hal_conf.h"

extern "C" {

// ---- Common types ---------------------------------------------------------

typedef enum { HAL_OK = 0, HAL_ERROR = 1, HAL_BUSY = 2, HAL_TIMEOUT = 3 } HAL_StatusTypeDef;

typedef enum { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 } GPIO_PinState;

// Exception numbers minus 16, as the interrupt controller counts them.
typedef enum {
  SysTick_IRQn = -1,
  RCC_IRQn = 5,
  EXTI9_5_IRQn = 23,
  SPI1_IRQn = 35,
  USART2_IRQn = 38,
  DMA2_Stream6_IRQn = 69,
  USART6_IRQn = 71,
} IRQn_Type;

#define HAL_MAX_DELAY 0xFFFFFFFFu

// Register blocks are the backend's business; the logic only passes them on.
struct GPIO_TypeDef;
struct SPI_TypeDef;
struct USART_TypeDef;
struct DMA_Stream_TypeDef;

extern GPIO_TypeDef* const GPIOA;
extern GPIO_TypeDef* const GPIOB;
extern GPIO_TypeDef* const GPIOC;
extern GPIO_TypeDef* const GPIOH;
extern SPI_TypeDef* const SPI1;
extern USART_TypeDef* const USART2;
extern USART_TypeDef* const USART6;
extern DMA_Stream_TypeDef* const DMA2_Stream6;  // USART6_TX on channel 5

extern uint32_t SystemCoreClock;  // HCLK in Hz
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];

// ---- Core, tick, interrupt controller -------------------------------------

HAL_StatusTypeDef HAL_Init(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);  // at least Delay ms

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
// Makes an enabled device interrupt pending, so its handler runs as soon as
// no other handler is running: how the loop hands new output to a USART
// whose transmit interrupt may not be raised by itself.
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);

void HAL_MspInit(void);  // upward

// ---- Clocks ---------------------------------------------------------------

typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLQ;
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_OSCILLATORTYPE_HSE 0x1u
#define RCC_OSCILLATORTYPE_HSI 0x2u
#define RCC_HSI_ON 0x1u
#define RCC_HSICALIBRATION_DEFAULT 16u
#define RCC_PLL_NONE 0x0u
#define RCC_PLL_OFF 0x1u
#define RCC_PLL_ON 0x2u
#define RCC_PLLSOURCE_HSI 0x0u
#define RCC_PLLSOURCE_HSE 0x00400000u  // PLLCFGR.PLLSRC
#define RCC_PLLP_DIV2 2u
#define RCC_PLLP_DIV4 4u
#define RCC_PLLP_DIV6 6u
#define RCC_PLLP_DIV8 8u

#define RCC_CLOCKTYPE_SYSCLK 0x1u
#define RCC_CLOCKTYPE_HCLK 0x2u
#define RCC_CLOCKTYPE_PCLK1 0x4u
#define RCC_CLOCKTYPE_PCLK2 0x8u
#define RCC_SYSCLKSOURCE_HSI 0x0u     // CFGR.SW
#define RCC_SYSCLKSOURCE_HSE 0x1u
#define RCC_SYSCLKSOURCE_PLLCLK 0x2u
#define RCC_SYSCLK_DIV1 0x0u          // CFGR.HPRE
#define RCC_HCLK_DIV1 0x0u            // CFGR.PPRE1 (shifted by 3 for PPRE2)
#define RCC_HCLK_DIV2 0x1000u
#define RCC_HCLK_DIV4 0x1400u
#define FLASH_LATENCY_3 3u
#define PWR_REGULATOR_VOLTAGE_SCALE1 0xC000u  // PWR_CR.VOS

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// Also sets SystemCoreClock and re-times the 1 ms tick.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);

}  // extern "C"

namespace port {
// Peripheral clock gates: the enable register and its bit.
enum class Clock : uint32_t {
  GpioA, GpioB, GpioC, GpioH,  // AHB1ENR bits 0, 1, 2, 7
  Dma2,                        // AHB1ENR bit 22
  Usart2, Pwr,                 // APB1ENR bits 17, 28
  Usart6, Spi1, Syscfg,        // APB2ENR bits 5, 12, 14
};
// Sets the enable bit, then reads it back so the clock runs before the caller goes on.
void clock_enable(Clock clock);
void pwr_voltage_scaling(uint32_t scale);
// Main loop: an empty loop of `passes` passes, timed by no clock. On the
// device it takes what the compiled loop takes; the simulated board charges
// that device time.
void busy_wait(uint32_t passes);
}  // namespace port

#define __HAL_RCC_GPIOA_CLK_ENABLE() port::clock_enable(port::Clock::GpioA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() port::clock_enable(port::Clock::GpioB)
#define __HAL_RCC_GPIOC_CLK_ENABLE() port::clock_enable(port::Clock::GpioC)
#define __HAL_RCC_GPIOH_CLK_ENABLE() port::clock_enable(port::Clock::GpioH)
#define __HAL_RCC_DMA2_CLK_ENABLE() port::clock_enable(port::Clock::Dma2)
#define __HAL_RCC_USART2_CLK_ENABLE() port::clock_enable(port::Clock::Usart2)
#define __HAL_RCC_PWR_CLK_ENABLE() port::clock_enable(port::Clock::Pwr)
#define __HAL_RCC_USART6_CLK_ENABLE() port::clock_enable(port::Clock::Usart6)
#define __HAL_RCC_SPI1_CLK_ENABLE() port::clock_enable(port::Clock::Spi1)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() port::clock_enable(port::Clock::Syscfg)
#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale) port::pwr_voltage_scaling(scale)

extern "C" {

// ---- GPIO and EXTI --------------------------------------------------------

typedef struct {
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
  uint32_t Alternate;
} GPIO_InitTypeDef;

#define GPIO_PIN_2 0x0004u
#define GPIO_PIN_3 0x0008u
#define GPIO_PIN_5 0x0020u
#define GPIO_PIN_6 0x0040u
#define GPIO_PIN_7 0x0080u
#define GPIO_PIN_8 0x0100u

#define GPIO_MODE_INPUT 0x0u
#define GPIO_MODE_OUTPUT_PP 0x1u
#define GPIO_MODE_AF_PP 0x2u
#define GPIO_MODE_IT_RISING 0x10110000u  // EXTI interrupt, rising edge
#define GPIO_NOPULL 0x0u
#define GPIO_SPEED_FREQ_LOW 0x0u
#define GPIO_SPEED_FREQ_HIGH 0x2u
#define GPIO_SPEED_FREQ_VERY_HIGH 0x3u
#define GPIO_AF5_SPI1 5u
#define GPIO_AF7_USART2 7u
#define GPIO_AF8_USART6 8u

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// Interrupt context: if the EXTI line of GPIO_Pin is pending, clears it and
// calls HAL_GPIO_EXTI_Callback(GPIO_Pin).
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);  // upward, interrupt context

// ---- SPI ------------------------------------------------------------------

typedef enum { HAL_SPI_STATE_RESET = 0, HAL_SPI_STATE_READY = 1 } HAL_SPI_StateTypeDef;

typedef struct {
  uint32_t Mode;
  uint32_t Direction;
  uint32_t DataSize;
  uint32_t CLKPolarity;
  uint32_t CLKPhase;
  uint32_t NSS;
  uint32_t BaudRatePrescaler;
  uint32_t FirstBit;
  uint32_t TIMode;
  uint32_t CRCCalculation;
  uint32_t CRCPolynomial;
} SPI_InitTypeDef;

typedef struct {
  SPI_TypeDef* Instance;
  SPI_InitTypeDef Init;
  HAL_SPI_StateTypeDef State;
} SPI_HandleTypeDef;

#define SPI_MODE_MASTER 0x104u           // CR1.MSTR | CR1.SSI
#define SPI_DIRECTION_2LINES 0x0u
#define SPI_DATASIZE_8BIT 0x0u
#define SPI_POLARITY_LOW 0x0u
#define SPI_PHASE_1EDGE 0x0u
#define SPI_NSS_SOFT 0x200u              // CR1.SSM
#define SPI_BAUDRATEPRESCALER_4 0x8u     // CR1.BR = 1
#define SPI_FIRSTBIT_MSB 0x0u
#define SPI_TIMODE_DISABLE 0x0u
#define SPI_CRCCALCULATION_DISABLE 0x0u

// Calls HAL_SPI_MspInit first when the handle is still in reset state.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
// Blocking full duplex: byte i of pTxData goes out while byte i of pRxData
// comes in. pTxData and pRxData may be the same buffer: each byte is sent
// before its place is overwritten. Returns after Size bytes, or HAL_TIMEOUT
// once Timeout ms have passed since the call.
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, const uint8_t* pTxData, uint8_t* pRxData,
                                          uint16_t Size, uint32_t Timeout);
void HAL_SPI_IRQHandler(SPI_HandleTypeDef* hspi);  // interrupt context; no source is ever enabled
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);     // upward

// ---- DMA ------------------------------------------------------------------
//
// A stream moves a USART's transmission from memory, one byte each time the
// USART's data register empties; nothing else is transferred.

typedef enum { HAL_DMA_STATE_RESET = 0, HAL_DMA_STATE_READY = 1, HAL_DMA_STATE_BUSY = 2 } HAL_DMA_StateTypeDef;

typedef struct {
  uint32_t Channel;
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
} DMA_InitTypeDef;

struct UART_HandleTypeDef;

typedef struct {
  DMA_Stream_TypeDef* Instance;
  DMA_InitTypeDef Init;
  HAL_DMA_StateTypeDef State;
  struct UART_HandleTypeDef* Parent;  // the USART it feeds (__HAL_LINKDMA)
} DMA_HandleTypeDef;

// The values are the stream's control register fields.
#define DMA_CHANNEL_5 0x0A000000u          // CR.CHSEL = 5
#define DMA_MEMORY_TO_PERIPH 0x40u         // CR.DIR = 1
#define DMA_PINC_DISABLE 0x0u
#define DMA_MINC_ENABLE 0x400u             // CR.MINC
#define DMA_PDATAALIGN_BYTE 0x0u
#define DMA_MDATAALIGN_BYTE 0x0u
#define DMA_NORMAL 0x0u                    // not circular
#define DMA_PRIORITY_LOW 0x0u              // CR.PL = 0

// Sets the stream up from Init, disabled, with its transfer-complete
// interrupt on and no FIFO. HAL_ERROR when the stream does not keep the
// set-up (no controller answers at its address): the caller then feeds the
// USART itself.
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
// Interrupt context (the stream's handler): once the stream has moved its
// last byte, clears its flags, makes the stream and its USART ready again
// and calls HAL_UART_TxCpltCallback(Parent).
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);

#define __HAL_LINKDMA(uart, member, dma) \
  do {                                   \
    (uart)->member = &(dma);             \
    (dma).Parent = (uart);               \
  } while (0)

// ---- UART -----------------------------------------------------------------

typedef enum {
  HAL_UART_STATE_RESET = 0,
  HAL_UART_STATE_READY = 1,
  HAL_UART_STATE_BUSY_RX = 2,
  HAL_UART_STATE_BUSY_TX = 3
} HAL_UART_StateTypeDef;

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
} UART_InitTypeDef;

typedef struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  uint8_t* pRxBuffPtr;
  uint16_t RxXferSize;
  HAL_UART_StateTypeDef gState;
  HAL_UART_StateTypeDef RxState;
  DMA_HandleTypeDef* hdmatx;  // its transmit stream, or nullptr
} UART_HandleTypeDef;

#define UART_WORDLENGTH_8B 0x0u
#define UART_STOPBITS_1 0x0u
#define UART_PARITY_NONE 0x0u
#define UART_MODE_TX_RX 0xCu          // CR1.TE | CR1.RE
#define UART_HWCONTROL_NONE 0x0u
#define UART_OVERSAMPLING_16 0x0u
#define UART_FLAG_PE 0x01u            // SR.PE
#define UART_FLAG_FE 0x02u            // SR.FE
#define UART_FLAG_NE 0x04u            // SR.NF
#define UART_FLAG_ORE 0x08u           // SR.ORE
#define UART_FLAG_RXNE 0x20u          // SR.RXNE
#define UART_FLAG_TC 0x40u            // SR.TC
#define UART_FLAG_TXE 0x80u           // SR.TXE
#define UART_IT_TC 0x40u              // CR1.TCIE
#define UART_IT_TXE 0x80u             // CR1.TXEIE

// Calls HAL_UART_MspInit first when the handle is still in reset state; the
// baud divisor comes from the bus clock in force.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Blocking: returns once the last byte has left the transmitter completely,
// or HAL_TIMEOUT after Timeout ms. Main loop only, and not while the port's
// transmit interrupt is in use.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout);
// Switches the port's receive, parity-error and error interrupts on for good.
// The port never stores a byte through pData and never completes this
// reception: every received byte is left to the USART interrupt handler.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
// Interrupt context (the USART's or its stream's handler, which never run at
// once): hands Size bytes at pData to the port's transmit stream, which
// moves each into the data register as it empties; the bytes must stay
// until the stream has moved them. HAL_BUSY while a transfer is in flight,
// HAL_ERROR for no bytes or no stream linked.
HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);  // interrupt context; takes nothing
void HAL_UART_MspInit(UART_HandleTypeDef* huart);     // upward
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);  // upward, never called
// Upward, interrupt context: the stream has moved the last byte of a
// HAL_UART_Transmit_DMA into the data register (it has yet to leave the
// line); the port is ready for the next one.
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);

}  // extern "C"

namespace port {
// Interrupt context helpers for the USART handlers.
bool uart_flag(const UART_HandleTypeDef* huart, uint32_t flag);  // status register test
uint8_t uart_read_data(UART_HandleTypeDef* huart);  // data register read; clears RXNE
void uart_clear_errors(UART_HandleTypeDef* huart);  // status read then data read
// Data register write: the byte goes to the shift register at once when it
// is idle, else waits in the data register (TXE low until it moves on).
// Clears TC. Only with TXE set, or the byte waiting there is overwritten.
void uart_write_data(UART_HandleTypeDef* huart, uint8_t byte);
// Switches a transmit interrupt source (UART_IT_TXE, UART_IT_TC) on or off.
// Only the port's own handler does, so the control register needs no lock.
void uart_interrupt_source(UART_HandleTypeDef* huart, uint32_t source, bool on);
// Hard-fault path: stops the console's transmit stream, then writes text
// straight to the USART6 data register with a bounded wait per character;
// needs no tick, interrupt or HAL state.
void fault_console_write(const char* text);
// Either context: bytes of the transfer in flight the stream has not yet
// moved (its NDTR); 0 once it has moved them all, and while none was started.
uint16_t dma_remaining(const DMA_HandleTypeDef* hdma);
}  // namespace port

#define __HAL_DMA_GET_COUNTER(handle) (port::dma_remaining(handle))
#define __HAL_UART_GET_FLAG(handle, flag) (port::uart_flag((handle), (flag)))
#define __HAL_UART_CLEAR_PEFLAG(handle) (port::uart_clear_errors(handle))
#define __HAL_UART_ENABLE_IT(handle, source) (port::uart_interrupt_source((handle), (source), true))
#define __HAL_UART_DISABLE_IT(handle, source) (port::uart_interrupt_source((handle), (source), false))

#endif  // VANTREL_PORT_STM32F4XX_HAL_H
