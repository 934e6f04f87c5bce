// The port operations of the simulated board. Each one costs simulated time
// and lets the board deliver interrupts; handlers' calls cost nothing.
#include "stm32f4xx_hal.h"

#include <cstdio>
#include <cstdlib>

#include "sim/board_port.h"

using Port = sim::BoardPort;

struct GPIO_TypeDef {
  int port;
};
struct SPI_TypeDef {};  // the board has one SPI
struct USART_TypeDef {
  int index;
};
struct DMA_Stream_TypeDef {};  // the board has one stream: USART6's transmit

namespace {
// The number is the port's place in the alphabet, A being 0, which is why H is 7.
GPIO_TypeDef gpio_a{0}, gpio_b{1}, gpio_c{2}, gpio_h{7};
SPI_TypeDef spi_1;
USART_TypeDef usart_2{2}, usart_6{6};
DMA_Stream_TypeDef dma2_stream_6;

// Leaves through exit_program() because the caller may be standing on the firmware's stack.
[[noreturn]] void unmodelled(const char* what) {
  (void)std::fprintf(stderr, "vantrel-sim: %s; the board models DMA2 stream 6 feeding USART6 only\n", what);
  sim::exit_program(3);
}

sim::SimUart& uart_of(const UART_HandleTypeDef* huart) { return Port::uart(huart->Instance->index); }

// Carries the PLL settings from HAL_RCC_OscConfig to HAL_RCC_ClockConfig, which is where they take
// effect. All zero until the first is called with the PLL on.
RCC_PLLInitTypeDef pll_config;
}  // namespace

extern "C" {

GPIO_TypeDef* const GPIOA = &gpio_a;
GPIO_TypeDef* const GPIOB = &gpio_b;
GPIO_TypeDef* const GPIOC = &gpio_c;
GPIO_TypeDef* const GPIOH = &gpio_h;
SPI_TypeDef* const SPI1 = &spi_1;
USART_TypeDef* const USART2 = &usart_2;
USART_TypeDef* const USART6 = &usart_6;
DMA_Stream_TypeDef* const DMA2_Stream6 = &dma2_stream_6;

uint32_t SystemCoreClock = HSI_VALUE;
// Right shifts, indexed by the prescaler field of the clock register: AHB index 8 gives 1, a
// division by 2, and index 15 gives 9, a division by 512.
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// ---- Core, tick, interrupt controller ----

HAL_StatusTypeDef HAL_Init(void) {
  Port::main_loop_only("HAL_Init");
  Port::port_call(sim::kPortCallNs);
  // Back to the reset clock, since this variable lives in the host and is not part of the image's
  // RAM that a restart puts back.
  SystemCoreClock = HSI_VALUE;
  Port::start_tick();
  Port::image().HAL_MspInit();
  return HAL_OK;
}

void HAL_IncTick(void) { ++Port::tick(); }

// The loop reads the tick on every pass and while it waits: a poll, so an
// idle loop lets time jump to the next event.
uint32_t HAL_GetTick(void) {
  // A handler gets the tick as it stands: polling is for the main loop, where time may move on.
  if (!Port::in_interrupt()) Port::idle_poll();
  return Port::tick();
}

void HAL_Delay(uint32_t Delay) {
  Port::main_loop_only("HAL_Delay");
  Port::port_call(sim::kPortCallNs);
  uint32_t start = Port::tick();
  // The call can fall late in a millisecond, so one more tick is awaited: a Delay of 5 begun at
  // tick 10 ends at tick 16. HAL_MAX_DELAY is left alone because adding 1 would wrap it to 0. The
  // unsigned difference in the loop holds when the tick itself wraps.
  uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1 : Delay;  // at least Delay whole ms
  while (Port::tick() - start < wait) Port::wait_for_event();
}

// Priorities have no effect here; lines are served in the fixed order of kInterruptLines.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  Port::main_loop_only("HAL_NVIC_SetPriority");
  (void)IRQn;
  (void)PreemptPriority;
  (void)SubPriority;
  Port::port_call(sim::kPortCallNs);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  Port::main_loop_only("HAL_NVIC_EnableIRQ");
  Port::port_call(sim::kPortCallNs);
  Port::nvic_enable(sim::irq_of(IRQn));
}

// Open to handlers as well as the main loop. The pend must precede the port call, which is the
// point where the line can be taken.
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  Port::nvic_set_pending(sim::irq_of(IRQn));
  Port::port_call(sim::kPortCallNs);  // taken here, unless a handler runs already
}

// ---- Clocks ----

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  Port::main_loop_only("HAL_RCC_OscConfig");
  Port::port_call(sim::kPortCallNs);
  // A call that leaves the PLL off or untouched keeps the settings stored earlier.
  if (RCC_OscInitStruct->PLL.PLLState == RCC_PLL_ON) pll_config = RCC_OscInitStruct->PLL;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
  Port::main_loop_only("HAL_RCC_ClockConfig");
  (void)FLatency;
  Port::port_call(sim::kPortCallNs);
  uint32_t sysclk = HSI_VALUE;
  // With an HSI of 16000000, M 16, N 336 and P 4 the result is 84000000. Dividing by M first keeps
  // the product within 32 bits, as 16000000 times 336 would not fit. The zero checks cover a PLL
  // chosen before it was configured, when the clock stays at HSI.
  if (RCC_ClkInitStruct->SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK && pll_config.PLLM != 0 && pll_config.PLLP != 0)
    sysclk = HSI_VALUE / pll_config.PLLM * pll_config.PLLN / pll_config.PLLP;
  // Bits 4 to 7 of the divider are the table's index: 0x80 selects entry 8 and halves the clock.
  SystemCoreClock = sysclk >> AHBPrescTable[(RCC_ClkInitStruct->AHBCLKDivider >> 4) & 0xF];
  return HAL_OK;  // the tick stays 1 ms: it is modelled in time, not in cycles
}

// ---- GPIO and EXTI ----

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  Port::main_loop_only("HAL_GPIO_Init");
  Port::port_call(sim::kPortCallNs);
  Port::gpio_configure(GPIOx->port, static_cast<uint16_t>(GPIO_Init->Pin), GPIO_Init->Mode);
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // The level changes before time is charged, so whatever happens during the call already sees it.
  Port::gpio_write(GPIOx->port, GPIO_Pin, PinState == GPIO_PIN_SET);
  Port::port_call(sim::kPortCallNs);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  // PA8 read by the firmware counts as a poll, like the tick, so a loop waiting on that pin lets
  // time jump to the next event. The level is sampled afterwards.
  if (GPIOx == GPIOA && GPIO_Pin == GPIO_PIN_8) Port::idle_poll();
  else Port::port_call(sim::kPortCallNs);
  return Port::gpio_read(GPIOx->port, GPIO_Pin) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  Port::port_call(sim::kPortCallNs);
  // Cleared before the callback, so that an edge arriving while it runs stays pending and is not
  // lost.
  if (GPIO_Pin == GPIO_PIN_8 && Port::exti_pending()) {
    Port::exti_clear();
    Port::image().HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

// ---- SPI ----

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  Port::main_loop_only("HAL_SPI_Init");
  Port::port_call(sim::kPortCallNs);
  // The image's pin and clock set-up runs only for a handle still in the reset state; a repeated
  // init skips it.
  if (hspi->State == HAL_SPI_STATE_RESET) Port::image().HAL_SPI_MspInit(hspi);
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, const uint8_t* pTxData, uint8_t* pRxData,
                                          uint16_t Size, uint32_t Timeout) {
  Port::main_loop_only("HAL_SPI_TransmitReceive");
  (void)hspi;
  // What fits in the time-out is clocked; the rest is not.
  uint64_t budget = static_cast<uint64_t>(Timeout) * sim::kMilli;
  // If a call cost 2000 and a byte 1000, a budget of 10000 would fit 8 bytes: a Size of 12 clocks
  // 8 and returns HAL_TIMEOUT. A budget no larger than the call cost fits none; subtracting there
  // would wrap around.
  uint64_t fits = budget > sim::kSpiCallNs ? (budget - sim::kSpiCallNs) / sim::kSpiByteNs : 0;
  uint16_t clocked = Size <= fits ? Size : static_cast<uint16_t>(fits);
  Port::spi_exchange(pTxData, pRxData, clocked);
  return clocked == Size ? HAL_OK : HAL_TIMEOUT;
}

void HAL_SPI_IRQHandler(SPI_HandleTypeDef* hspi) {
  (void)hspi;
  Port::port_call(sim::kPortCallNs);
}

// ---- UART ----

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  Port::main_loop_only("HAL_UART_Init");
  Port::port_call(sim::kPortCallNs);
  if (huart->gState == HAL_UART_STATE_RESET) Port::image().HAL_UART_MspInit(huart);
  // The transmitter runs at the rate set; a rate more than 2 % off the
  // line's would be garbage at the far end, which this board does not model.
  uint64_t baud = huart->Init.BaudRate;
  sim::SimUart& uart = uart_of(huart);
  uint64_t line = uart.line_baud;
  // A difference times 50 above the line rate means more than 2 %. On a 115200 line, 117504 passes
  // and 117505 ends the run. The larger value is always the one subtracted from, as the numbers
  // are unsigned.
  if (baud == 0 || (baud > line ? baud - line : line - baud) * 50 > line) {
    (void)std::fprintf(stderr, "vantrel-sim: USART%d is set to %u baud; its line runs at %u\n", huart->Instance->index,
                       static_cast<unsigned>(baud), static_cast<unsigned>(line));
    sim::exit_program(3);
  }
  // A nonzero forced character time overrides the one derived from the baud rate.
  uart.tx_char_ns = uart.tx_char_forced != 0 ? uart.tx_char_forced : sim::uart_char_ns(static_cast<uint32_t>(baud));
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  Port::main_loop_only("HAL_UART_Transmit");
  (void)Timeout;  // the simulated transmitter never stalls
  Port::uart_transmit(uart_of(huart), pData, Size);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  Port::main_loop_only("HAL_UART_Receive_IT");
  Port::port_call(sim::kPortCallNs);
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  // Enabled last, when the handle already describes the reception. The buffer is only noted here:
  // HAL_UART_IRQHandler below charges time and moves no bytes into it.
  uart_of(huart).enable_rx_interrupts();
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  (void)huart;
  Port::port_call(sim::kPortCallNs);
}

// ---- DMA ----

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  Port::main_loop_only("HAL_DMA_Init");
  Port::port_call(sim::kPortCallNs);
  const DMA_InitTypeDef& init = hdma->Init;
  if (hdma->Instance != DMA2_Stream6 || init.Channel != DMA_CHANNEL_5 || init.Direction != DMA_MEMORY_TO_PERIPH ||
      init.PeriphInc != DMA_PINC_DISABLE || init.MemInc != DMA_MINC_ENABLE ||
      init.PeriphDataAlignment != DMA_PDATAALIGN_BYTE || init.MemDataAlignment != DMA_MDATAALIGN_BYTE ||
      init.Mode != DMA_NORMAL)
    unmodelled("HAL_DMA_Init sets up another transfer");
  // Drops any transfer under way and its completion mark, so that HAL_DMA_IRQHandler does not
  // report an old transfer as the new one's end.
  Port::console_dma().stop();
  Port::console_dma().clear_complete();
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size) {
  Port::port_call(sim::kPortCallNs);
  if (huart == nullptr || huart->hdmatx == nullptr || pData == nullptr || Size == 0) return HAL_ERROR;
  if (huart->Instance != USART6 || huart->hdmatx->Instance != DMA2_Stream6) unmodelled("a transfer for another port");
  // The port stays busy until HAL_DMA_IRQHandler sees the transfer complete, so a second call
  // before then is refused and leaves the first undisturbed.
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->hdmatx->State = HAL_DMA_STATE_BUSY;
  Port::console_dma().start(pData, Size);  // the board moves its first bytes once this handler returns
  return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  Port::port_call(sim::kPortCallNs);
  // The line can also be pended by software, with no finished transfer behind it; the handle is
  // then left as it is.
  if (!Port::console_dma().complete()) return;
  Port::console_dma().clear_complete();
  hdma->State = HAL_DMA_STATE_READY;
  if (hdma->Parent == nullptr) return;
  // Ready before the callback, so the callback can start the next transfer with
  // HAL_UART_Transmit_DMA instead of getting HAL_BUSY. The completion mark is cleared earlier for
  // the same reason: it must not wipe out the next transfer's.
  hdma->Parent->gState = HAL_UART_STATE_READY;
  Port::image().HAL_UART_TxCpltCallback(hdma->Parent);
}

}  // extern "C"

namespace port {

void clock_enable(Clock clock) {
  Port::main_loop_only("port::clock_enable");
  (void)clock;
  Port::port_call(sim::kPortCallNs);
}

void pwr_voltage_scaling(uint32_t scale) {
  Port::main_loop_only("port::pwr_voltage_scaling");
  (void)scale;
  Port::port_call(sim::kPortCallNs);
}

bool uart_flag(const UART_HandleTypeDef* huart, uint32_t flag) {
  Port::port_call(sim::kPortCallNs);
  sim::SimUart& uart = uart_of(huart);
  Port::uart_state_read(uart);
  // Read once, whichever flags are asked for: a status read is half of the sequence that clears an
  // overrun, as uart_clear_errors shows. With several flags given, one that is set is enough for
  // true.
  bool rxne = uart.read_status_rxne();
  return ((flag & UART_FLAG_RXNE) != 0 && rxne) || ((flag & UART_FLAG_ORE) != 0 && uart.overrun()) ||
         ((flag & UART_FLAG_TXE) != 0 && uart.txe()) || ((flag & UART_FLAG_TC) != 0 && uart.tc());
}

void uart_write_data(UART_HandleTypeDef* huart, uint8_t byte) {
  Port::port_call(sim::kPortCallNs);
  Port::uart_write_data(uart_of(huart), byte);
}

// The two sources are independent and may be switched in one call; other bits are ignored. The
// first argument to set_tx_interrupt picks TXE when true and TC when false.
void uart_interrupt_source(UART_HandleTypeDef* huart, uint32_t source, bool on) {
  Port::port_call(sim::kPortCallNs);
  if ((source & UART_IT_TXE) != 0) uart_of(huart).set_tx_interrupt(true, on);
  if ((source & UART_IT_TC) != 0) uart_of(huart).set_tx_interrupt(false, on);
}

// Charged at the device's cycles per pass and its core clock.
void busy_wait(uint32_t passes) {
  Port::main_loop_only("port::busy_wait");
  uint64_t cycles = static_cast<uint64_t>(passes) * sim::kBusyWaitCyclesPerPass;
  // Uses the clock last set by HAL_RCC_ClockConfig: 840 cycles take 10 microseconds at 84 MHz but
  // 52.5 at 16 MHz. The 64-bit product is formed before dividing, so short waits do not round to
  // nothing.
  Port::busy_wait(cycles * sim::kSecond / SystemCoreClock);
}

uint8_t uart_read_data(UART_HandleTypeDef* huart) {
  Port::port_call(sim::kPortCallNs);
  Port::uart_state_read(uart_of(huart));
  return uart_of(huart).read_data();
}

// Status first, then data, is the order in which the device clears an overrun. Both results are
// discarded, so a byte waiting in the data register is lost.
void uart_clear_errors(UART_HandleTypeDef* huart) {
  Port::port_call(sim::kPortCallNs);
  uart_of(huart).read_status_rxne();
  uart_of(huart).read_data();
}

uint16_t dma_remaining(const DMA_HandleTypeDef* hdma) {
  (void)hdma;
  Port::port_call(sim::kPortCallNs);
  // The stream feeds USART6, so that port's state is read before the count is taken.
  Port::uart_state_read(Port::uart(6));
  return Port::console_dma().remaining();
}

// Charges no time and makes no port call, so no interrupt is delivered while the text goes out.
// The stream is stopped first to keep its remaining bytes out of the message.
void fault_console_write(const char* text) {
  Port::console_dma().stop();
  for (; *text != '\0'; ++text) Port::uart(6).record_transmit(static_cast<uint8_t>(*text));
}

}  // namespace port
