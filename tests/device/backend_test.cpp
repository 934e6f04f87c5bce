// The device backend run on a PC against register blocks mapped at their
// real addresses. A thread plays the parts of the hardware that answer the
// firmware (oscillator and PLL ready flags, the clock-switch status) and
// drives the 1 ms tick, so the clock set-up can succeed, or find a PLL that
// never locks, as it would on a board; the emulator cannot show either,
// since its RCC and GPIO are not modelled.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/registers.h"
#include "stm32f4xx_hal.h"

using namespace port::device;

// Defined on the device by the system init and the main module.
uint32_t SystemCoreClock = HSI_VALUE;
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};
DMA_HandleTypeDef hdma_usart6_tx;
static int tx_complete_callbacks;
static UART_HandleTypeDef* tx_complete_port;
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) {
  ++tx_complete_callbacks;
  tx_complete_port = huart;
}
static int exti_callbacks;
static uint16_t exti_callback_pin;
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  ++exti_callbacks;
  exti_callback_pin = GPIO_Pin;
}

namespace {

constexpr uintptr_t kPeripheralBase = 0x40000000;
constexpr size_t kPeripheralSize = 0x30000;  // APB1 up to the flash interface on AHB1
constexpr uintptr_t kCoreBase = 0xE000E000;
constexpr size_t kCoreSize = 0x1000;
constexpr uint32_t kLine8 = 1u << 8;  // EXTI line 8, PA8

// AddressSanitizer keeps a gap of its own where the core block lies
// (0xE000E000 on x86-64): there the window replaces the gap's reservation,
// through the raw system call, which the sanitizer does not vet, and so does
// the window's shadow, zeroed, so the sanitizer takes the registers for
// plain memory. Anywhere else a mapping of this program is never replaced.
void* map_fixed(uintptr_t base, size_t size, bool replace) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (replace ? MAP_FIXED : MAP_FIXED_NOREPLACE);
  return reinterpret_cast<void*>(syscall(SYS_mmap, base, size, PROT_READ | PROT_WRITE, flags, -1, 0));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerGap = true;
#else
constexpr bool kSanitizerGap = false;
#endif

void map_shadow(uintptr_t base, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  size_t scale = 0;
  size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = ((base >> scale) + offset) & ~(page - 1);
  uintptr_t last = ((base + size - 1) >> scale) + offset;
  ASSERT_EQ(map_fixed(first, last - first + 1, true), reinterpret_cast<void*>(first)) << "cannot map the shadow of " << base;
#else
  (void)base;
  (void)size;
#endif
}

void map_registers() {
  static bool mapped = false;
  if (mapped) return;
  for (auto [base, size] : {std::pair{kPeripheralBase, kPeripheralSize}, std::pair{kCoreBase, kCoreSize}}) {
    void* want = reinterpret_cast<void*>(base);
    void* got = map_fixed(base, size, false);
    if (got != want && kSanitizerGap) got = map_fixed(base, size, true);
    ASSERT_EQ(got, want) << "cannot map fake registers at " << want;
    map_shadow(base, size);
  }
  mapped = true;
}

// Register memory byte by byte, as the firmware stores to it: the library's
// memset would have the sanitizer vet the gap the core block lies in.
void fill_registers(uintptr_t base, uint8_t value, size_t size) {
  auto* bytes = reinterpret_cast<volatile uint8_t*>(base);
  for (size_t i = 0; i < size; ++i) bytes[i] = value;
}

// Sets bits the way hardware does: without losing a store the firmware makes meanwhile.
void hardware_update(reg32& reg, uint32_t mask, uint32_t bits) {
  auto* word = const_cast<uint32_t*>(&reg);
  uint32_t old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while ((old & mask) != bits &&
         !__atomic_compare_exchange_n(word, &old, (old & ~mask) | bits, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

class Board : public ::testing::Test {
 protected:
  std::atomic<bool> running{true};
  std::atomic<bool> pll_locks{true};
  std::atomic<bool> clock_switches{true};
  std::thread hardware;

  void SetUp() override {
    map_registers();
    fill_registers(kPeripheralBase, 0, kPeripheralSize);
    fill_registers(kCoreBase, 0, kCoreSize);
    rcc().CR = 0x83;  // reset value: HSI on and ready, trim 16
    rcc().PLLCFGR = kRccPllcfgrReset;
    // Bytes that must be written prove it by changing from this.
    fill_registers(reinterpret_cast<uintptr_t>(nvic().IPR), 0xF0, sizeof nvic().IPR);
    fill_registers(reinterpret_cast<uintptr_t>(scb().SHPR), 0xF0, sizeof scb().SHPR);
    SystemCoreClock = HSI_VALUE;
    hardware = std::thread([this] { run_hardware(); });
  }

  void TearDown() override {
    running = false;
    hardware.join();
  }

  // Ready flags follow their enables; the tick advances only after they
  // have, so a wait that sees its flag never runs out first.
  // Ready flags settle ten times a tick, as an oscillator or the PLL settles
  // well within a millisecond: a firmware thread the host holds back for a
  // while still finds them set before its time-out has run out.
  static constexpr unsigned kSettlesPerTick = 10;

  void run_hardware() {
    for (unsigned pass = 1; running; ++pass) {
      uint32_t cr = rcc().CR;
      uint32_t ready = ((cr & kRccCrHsiOn) ? kRccCrHsiRdy : 0) | ((cr & kRccCrHseOn) ? kRccCrHseRdy : 0) |
                       ((cr & kRccCrPllOn) && pll_locks ? kRccCrPllRdy : 0);
      hardware_update(rcc().CR, kRccCrHsiRdy | kRccCrHseRdy | kRccCrPllRdy, ready);
      if (clock_switches) hardware_update(rcc().CFGR, kRccCfgrSwsMask, (rcc().CFGR & kRccCfgrSwMask) << 2);
      if (pass % kSettlesPerTick == 0) HAL_IncTick();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  // The clock set-up of the firmware, with its parameters.
  static std::pair<HAL_StatusTypeDef, HAL_StatusTypeDef> configure_clocks() {
    __HAL_RCC_PWR_CLK_ENABLE();
    __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);
    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
    osc.HSIState = RCC_HSI_ON;
    osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, 16, 192, RCC_PLLP_DIV2, 4};
    HAL_StatusTypeDef osc_status = HAL_RCC_OscConfig(&osc);
    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    return {osc_status, HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3)};
  }

  static UART_HandleTypeDef serial_port(USART_TypeDef* instance) {
    UART_HandleTypeDef huart{};
    huart.Instance = instance;
    huart.Init = {115200, UART_WORDLENGTH_8B, UART_STOPBITS_1, UART_PARITY_NONE, UART_MODE_TX_RX,
                  UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
    return huart;
  }

  static UsartRegs& usart_regs(uintptr_t base) { return at<UsartRegs>(base); }
};

uint32_t field(uint32_t reg, uint32_t pin, uint32_t width) {
  return (reg >> (pin * width)) & ((1u << width) - 1);
}

TEST_F(Board, InitTurnsOnCachesGroupingTickAndRunsTheMspHook) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(flash().ACR, kFlashAcrIcEn | kFlashAcrDcEn | kFlashAcrPrftEn);
  EXPECT_EQ(scb().AIRCR, 0x05FA0300u) << "all four priority bits pre-empt; written with its key";
  EXPECT_EQ(systick().LOAD, 15999u) << "1 ms at 16 MHz";
  EXPECT_EQ(systick().CTRL, 0x7u) << "processor clock, interrupt, enabled";
  EXPECT_EQ(scb().SHPR[11], 0) << "SysTick at priority 0";
  // The program's hook: SYSCFG and PWR clocks, the RCC line at priority 0.
  EXPECT_TRUE(rcc().APB2ENR & kRccApb2EnrSyscfgEn);
  EXPECT_TRUE(rcc().APB1ENR & kRccApb1EnrPwrEn);
  EXPECT_EQ(nvic().ISER[0], 1u << RCC_IRQn);
  EXPECT_EQ(nvic().IPR[RCC_IRQn], 0);
}

TEST_F(Board, ClockTreeReaches96MHzAndRetimesTickAndSerialPorts) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  auto [osc, clk] = configure_clocks();
  EXPECT_EQ(osc, HAL_OK);
  EXPECT_EQ(clk, HAL_OK);
  EXPECT_EQ(SystemCoreClock, 96000000u);
  EXPECT_EQ(systick().LOAD, 95999u) << "still 1 ms";
  EXPECT_EQ(scb().SHPR[11], 0);
  EXPECT_EQ(rcc().PLLCFGR & 0x0F437FFFu, 16u | 192u << 6 | 0u << 16 | 4u << 24) << "M 16, N 192, P 2, Q 4, from HSI";
  EXPECT_EQ(rcc().CFGR & 0xFFFFu, 0x100Au) << "PLL in use, AHB / 1, APB1 / 2, APB2 / 1";
  EXPECT_EQ(flash().ACR & kFlashAcrLatencyMask, 3u);
  EXPECT_EQ(pwr().CR & kPwrCrVosMask, 0xC000u) << "regulator scale 1";
  EXPECT_TRUE(rcc().CR & kRccCrPllOn);

  UART_HandleTypeDef host = serial_port(USART2);
  UART_HandleTypeDef console = serial_port(USART6);
  ASSERT_EQ(HAL_UART_Init(&host), HAL_OK);
  ASSERT_EQ(HAL_UART_Init(&console), HAL_OK);
  EXPECT_EQ(usart_regs(kUsart2Base).BRR, 0x1A1u) << "48 MHz APB1 / 115200 = 416.7";
  EXPECT_EQ(usart_regs(kUsart6Base).BRR, 0x341u) << "96 MHz APB2 / 115200 = 833.3";
  EXPECT_EQ(usart_regs(kUsart2Base).CR1, kUsartCr1Ue | kUsartCr1Te | kUsartCr1Re);
}

TEST_F(Board, PllThatNeverLocksEndsInErrorsAndLeavesTheClocksUsable) {
  pll_locks = false;
  ASSERT_EQ(HAL_Init(), HAL_OK);
  uint32_t start = HAL_GetTick();
  auto [osc, clk] = configure_clocks();
  EXPECT_EQ(osc, HAL_TIMEOUT);
  EXPECT_GT(HAL_GetTick() - start, 2u) << "gave up before its 2 ms";
  EXPECT_EQ(clk, HAL_ERROR);
  EXPECT_EQ(SystemCoreClock, 16000000u);
  EXPECT_EQ(systick().LOAD, 15999u);
  EXPECT_EQ(rcc().CFGR, 0u) << "HSI still drives everything undivided";

  UART_HandleTypeDef console = serial_port(USART6);
  ASSERT_EQ(HAL_UART_Init(&console), HAL_OK);
  EXPECT_EQ(usart_regs(kUsart6Base).BRR, 139u) << "16 MHz / 115200 = 138.9";
}

TEST_F(Board, ClockSwitchThatNeverHappensTimesOutAndReportsTheClockInUse) {
  clock_switches = false;
  ASSERT_EQ(HAL_Init(), HAL_OK);
  uint32_t start = HAL_GetTick();
  auto [osc, clk] = configure_clocks();
  EXPECT_EQ(osc, HAL_OK);
  EXPECT_EQ(clk, HAL_TIMEOUT);
  EXPECT_GT(HAL_GetTick() - start, 5000u);
  EXPECT_EQ(SystemCoreClock, 16000000u) << "the core still runs on the HSI";
  EXPECT_EQ(systick().LOAD, 15999u);
  EXPECT_EQ(flash().ACR & kFlashAcrLatencyMask, 3u) << "wait states stay for the faster clock asked for";
}

TEST_F(Board, PinsChipSelectAndModuleLineAsTheBoardWiresThem) {
  // Every field starts set, so each one the set-up must clear shows.
  for (uintptr_t base : {kGpioABase, kGpioBBase, kGpioCBase}) {
    GpioRegs& r = at<GpioRegs>(base);
    r.OTYPER = r.OSPEEDR = r.PUPDR = r.AFR[0] = r.AFR[1] = 0xFFFFFFFFu;
  }
  at<GpioRegs>(kGpioABase).MODER = 0xA8000000u;  // reset value: the debug pins
  syscfg().EXTICR[2] = 0xFFFFu;
  exti().EMR = exti().FTSR = kLine8;

  // As the firmware's GPIO set-up does it: PB6 low before it drives.
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_6, GPIO_PIN_RESET);
  EXPECT_EQ(at<GpioRegs>(kGpioBBase).BSRR, 1u << (16 + 6));
  GPIO_InitTypeDef init{};
  init = {GPIO_PIN_8, GPIO_MODE_IT_RISING, GPIO_NOPULL, 0, 0};
  HAL_GPIO_Init(GPIOA, &init);
  init.Pin = GPIO_PIN_6;
  init.Mode = GPIO_MODE_OUTPUT_PP;
  init.Speed = GPIO_SPEED_FREQ_HIGH;
  HAL_GPIO_Init(GPIOB, &init);
  // Each hook enables its line with one write-1-to-set store; memory keeps
  // only the last, so each is looked at right after its hook.
  SPI_HandleTypeDef hspi{};
  hspi.Instance = SPI1;
  HAL_SPI_MspInit(&hspi);
  EXPECT_EQ(nvic().ISER[1], 1u << (SPI1_IRQn - 32));
  UART_HandleTypeDef host = serial_port(USART2);
  HAL_UART_MspInit(&host);
  EXPECT_EQ(nvic().ISER[1], 1u << (USART2_IRQn - 32));
  UART_HandleTypeDef console = serial_port(USART6);
  HAL_UART_MspInit(&console);
  EXPECT_EQ(nvic().ISER[2], 1u << (DMA2_Stream6_IRQn - 64)) << "the port's transmit stream, after the port's own line";
  EXPECT_EQ(console.hdmatx, &hdma_usart6_tx);
  EXPECT_EQ(hdma_usart6_tx.Parent, &console);
  EXPECT_TRUE(rcc().AHB1ENR & kRccAhb1EnrDma2En);

  struct Pin {
    uintptr_t port;
    uint32_t pin, mode, speed, alternate;
    const char* name;
  };
  const Pin pins[] = {
      {kGpioABase, 2, 2, 3, 7, "PA2 USART2 TX"}, {kGpioABase, 3, 2, 3, 7, "PA3 USART2 RX"},
      {kGpioABase, 5, 2, 3, 5, "PA5 SPI1 SCK"},  {kGpioABase, 6, 2, 3, 5, "PA6 SPI1 MISO"},
      {kGpioABase, 7, 2, 3, 5, "PA7 SPI1 MOSI"}, {kGpioCBase, 6, 2, 3, 8, "PC6 USART6 TX"},
      {kGpioCBase, 7, 2, 3, 8, "PC7 USART6 RX"}, {kGpioBBase, 6, 1, 2, 0xF, "PB6 chip select"},
      {kGpioABase, 8, 0, 3, 0xF, "PA8 module line"},
  };
  for (const Pin& p : pins) {
    const GpioRegs& r = at<GpioRegs>(p.port);
    EXPECT_EQ(field(r.MODER, p.pin, 2), p.mode) << p.name;
    EXPECT_EQ(field(r.PUPDR, p.pin, 2), 0u) << p.name << ": floating";
    if (p.mode == 0) continue;  // an input keeps speed, type and function as they were
    EXPECT_EQ(field(r.OTYPER, p.pin, 1), 0u) << p.name << ": push-pull";
    EXPECT_EQ(field(r.OSPEEDR, p.pin, 2), p.speed) << p.name;
    EXPECT_EQ(field(r.AFR[p.pin / 8], p.pin % 8, 4), p.alternate) << p.name;
  }
  EXPECT_EQ(at<GpioRegs>(kGpioABase).MODER >> 26, 0x2Au) << "the debug pins PA13 to PA15 untouched";

  EXPECT_EQ(syscfg().EXTICR[2], 0xFFF0u) << "line 8 from port A, lines 9 to 11 untouched";
  EXPECT_EQ(exti().IMR, kLine8);
  EXPECT_EQ(exti().EMR, 0u) << "no event request";
  EXPECT_EQ(exti().RTSR, kLine8);
  EXPECT_EQ(exti().FTSR, 0u) << "falling edges do not count";

  EXPECT_EQ(rcc().AHB1ENR, kRccAhb1EnrGpioAEn | kRccAhb1EnrGpioCEn | kRccAhb1EnrDma2En);
  EXPECT_EQ(rcc().APB1ENR, kRccApb1EnrUsart2En);
  EXPECT_EQ(rcc().APB2ENR, kRccApb2EnrSpi1En | kRccApb2EnrUsart6En | kRccApb2EnrSyscfgEn);
  for (IRQn_Type irq : {SPI1_IRQn, USART2_IRQn, USART6_IRQn}) EXPECT_EQ(nvic().IPR[irq], 0) << "IRQ " << irq;
}

TEST_F(Board, ExtiHandlerCallsBackOnlyForAPendingLine) {
  exti_callbacks = 0;
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_8);
  EXPECT_EQ(exti_callbacks, 0);
  exti().PR = kLine8;
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_8);
  EXPECT_EQ(exti_callbacks, 1);
  EXPECT_EQ(exti_callback_pin, GPIO_PIN_8);
}

TEST_F(Board, SpiExchangeIsFullDuplexInPlaceAndGivesUpAfterItsTimeout) {
  SPI_HandleTypeDef hspi{};
  hspi.Instance = SPI1;
  hspi.Init = {SPI_MODE_MASTER, SPI_DIRECTION_2LINES, SPI_DATASIZE_8BIT, SPI_POLARITY_LOW, SPI_PHASE_1EDGE,
               SPI_NSS_SOFT, SPI_BAUDRATEPRESCALER_4, SPI_FIRSTBIT_MSB, SPI_TIMODE_DISABLE,
               SPI_CRCCALCULATION_DISABLE, 10};
  ASSERT_EQ(HAL_SPI_Init(&hspi), HAL_OK);
  SpiRegs& r = at<SpiRegs>(kSpi1Base);
  EXPECT_EQ(r.CR1, 0x034Cu) << "enabled master, internal select high, software select, clock / 4, mode 0, MSB first";
  EXPECT_EQ(r.CRCPR, 10u);

  // With the data register reading back what was written, the buffer that
  // goes out comes back in place.
  r.SR = kSpiSrTxe | kSpiSrRxne;
  uint8_t frame[] = {0x91, 0x04, 0x00, 'A', 'T'};
  EXPECT_EQ(HAL_SPI_TransmitReceive(&hspi, frame, frame, sizeof frame, 10), HAL_OK);
  EXPECT_EQ(frame[4], 'T');
  EXPECT_TRUE(r.CR1 & kSpiCr1Spe);

  for (uint32_t stuck : {0u, kSpiSrTxe, kSpiSrTxe | kSpiSrRxne | kSpiSrBsy}) {
    r.SR = stuck;
    uint8_t tx[4] = {1, 2, 3, 4};
    uint8_t rx[4] = {9, 9, 9, 9};
    uint32_t start = HAL_GetTick();
    EXPECT_EQ(HAL_SPI_TransmitReceive(&hspi, tx, rx, sizeof tx, 10), HAL_TIMEOUT) << "SR " << stuck;
    EXPECT_GT(HAL_GetTick() - start, 10u) << "SR " << stuck;
    if (stuck != (kSpiSrTxe | kSpiSrRxne | kSpiSrBsy)) {
      EXPECT_EQ(rx[0], 9) << "nothing came in";
    }
  }
}

TEST_F(Board, TransmitTimesOutWithoutStoppingReception) {
  UART_HandleTypeDef huart = serial_port(USART2);
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  uint8_t target = 0x5A;
  ASSERT_EQ(HAL_UART_Receive_IT(&huart, &target, 1), HAL_OK);
  EXPECT_EQ(HAL_UART_Receive_IT(&huart, &target, 1), HAL_BUSY) << "armed once, for good";
  UsartRegs& r = usart_regs(kUsart2Base);
  const uint32_t armed_cr1 = kUsartCr1Ue | kUsartCr1Te | kUsartCr1Re | kUsartCr1RxneIe | kUsartCr1PeIe;
  EXPECT_EQ(r.CR1, armed_cr1);
  EXPECT_EQ(r.CR3, kUsartCr3Eie);

  r.SR = kUsartSrTxe | kUsartSrTc;
  const uint8_t text[] = "AT\r\n";
  EXPECT_EQ(HAL_UART_Transmit(&huart, text, 4, 5), HAL_OK);
  EXPECT_EQ(r.DR, '\n');

  r.SR = 0;  // a transmitter that never gets ready
  uint32_t start = HAL_GetTick();
  EXPECT_EQ(HAL_UART_Transmit(&huart, text, 4, 5), HAL_TIMEOUT);
  EXPECT_GT(HAL_GetTick() - start, 5u);
  EXPECT_EQ(r.CR1, armed_cr1);
  EXPECT_EQ(r.CR3, kUsartCr3Eie);
  EXPECT_EQ(target, 0x5A) << "the byte target is never written";
}

TEST_F(Board, TransmitInterruptSourcesTouchOnlyTheirBitsAndPendingReachesTheNvic) {
  UART_HandleTypeDef huart = serial_port(USART6);
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  UsartRegs& r = usart_regs(kUsart6Base);
  const uint32_t idle_cr1 = r.CR1;
  __HAL_UART_ENABLE_IT(&huart, UART_IT_TXE);
  EXPECT_EQ(r.CR1, idle_cr1 | kUsartCr1TxeIe);
  __HAL_UART_ENABLE_IT(&huart, UART_IT_TC);
  __HAL_UART_DISABLE_IT(&huart, UART_IT_TXE);
  EXPECT_EQ(r.CR1, idle_cr1 | kUsartCr1TcIe);
  __HAL_UART_DISABLE_IT(&huart, UART_IT_TC);
  EXPECT_EQ(r.CR1, idle_cr1);

  port::uart_write_data(&huart, 'x');
  EXPECT_EQ(r.DR, 'x');
  r.SR = kUsartSrOre;
  EXPECT_TRUE(__HAL_UART_GET_FLAG(&huart, UART_FLAG_ORE | UART_FLAG_FE));
  EXPECT_FALSE(__HAL_UART_GET_FLAG(&huart, UART_FLAG_RXNE));

  HAL_NVIC_SetPendingIRQ(USART6_IRQn);
  EXPECT_EQ(nvic().ISPR[2], 1u << (USART6_IRQn - 64));
}

TEST_F(Board, FaultConsoleWritesStraightToUsart6AndNeverHangs) {
  UsartRegs& console = usart_regs(kUsart6Base);
  console.SR = kUsartSrTxe;
  port::fault_console_write("Hard Fault\r\n");
  EXPECT_EQ(console.DR, '\n');
  console.SR = 0;  // not clocked, or never set up
  console.DR = 0;
  port::fault_console_write("Hard Fault\r\n");
  EXPECT_EQ(console.DR, '\n') << "each character is written once its bounded wait ends";
}

// The console's stream as the firmware sets it up, one transfer through it,
// and the fault path taking the port back from a transfer in flight.
TEST_F(Board, ConsoleStreamFeedsUsart6AndStopsForTheFaultMessage) {
  DmaStreamRegs& s = dma2().S[kConsoleTxStream];
  s.FCR = kDmaFcrDmdis | 0x21;  // the reset value with the FIFO switched on: direct mode must be chosen
  DMA_HandleTypeDef hdma{};
  hdma.Instance = DMA2_Stream6;
  hdma.Init = {DMA_CHANNEL_5, DMA_MEMORY_TO_PERIPH, DMA_PINC_DISABLE, DMA_MINC_ENABLE, DMA_PDATAALIGN_BYTE,
               DMA_MDATAALIGN_BYTE, DMA_NORMAL, DMA_PRIORITY_LOW};
  ASSERT_EQ(HAL_DMA_Init(&hdma), HAL_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&s), kDma2Base + 0xA0);
  EXPECT_EQ(s.CR, 5u << 25 | kDmaCrMinc | 1u << 6 | kDmaCrTcIe) << "channel 5, memory to USART, bytes, disabled";
  EXPECT_EQ(s.FCR & kDmaFcrDmdis, 0u);
  EXPECT_EQ(dma2().HIFCR, kDmaFlagsAll << 16) << "stream 6's flags cleared";

  UART_HandleTypeDef huart = serial_port(USART6);
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  huart.hdmatx = nullptr;  // as where no controller kept the set-up
  static const uint8_t text[] = "console";
  EXPECT_EQ(HAL_UART_Transmit_DMA(&huart, text, 7), HAL_ERROR) << "no stream linked";
  __HAL_LINKDMA(&huart, hdmatx, hdma);
  dma2().HIFCR = 0;
  EXPECT_EQ(HAL_UART_Transmit_DMA(&huart, text, 0), HAL_ERROR);
  ASSERT_EQ(HAL_UART_Transmit_DMA(&huart, text, 7), HAL_OK);
  UsartRegs& r = usart_regs(kUsart6Base);
  EXPECT_EQ(dma2().HIFCR, kDmaFlagsAll << 16) << "flags cleared before the stream starts";
  EXPECT_EQ(s.PAR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r.DR)));
  EXPECT_EQ(s.M0AR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)));
  EXPECT_EQ(s.NDTR, 7u);
  EXPECT_TRUE(s.CR & kDmaCrEn);
  EXPECT_TRUE(r.CR3 & kUsartCr3DmaT);
  EXPECT_EQ(HAL_UART_Transmit_DMA(&huart, text, 7), HAL_BUSY) << "one transfer at a time";

  s.NDTR = 3;  // the stream has moved four
  EXPECT_EQ(__HAL_DMA_GET_COUNTER(&hdma), 3u);
  tx_complete_callbacks = 0;
  dma2().HISR = kDmaFlagHt << 16 | kDmaFlagTc << 22;  // another stream's completion
  HAL_DMA_IRQHandler(&hdma);
  EXPECT_EQ(tx_complete_callbacks, 0) << "no completion of its own yet";
  dma2().HISR = kDmaFlagTc << 16;
  HAL_DMA_IRQHandler(&hdma);
  EXPECT_EQ(tx_complete_callbacks, 1);
  EXPECT_EQ(tx_complete_port, &huart);
  EXPECT_EQ(huart.gState, HAL_UART_STATE_READY) << "ready for the next transfer";

  ASSERT_EQ(HAL_UART_Transmit_DMA(&huart, text, 7), HAL_OK);
  r.SR = kUsartSrTxe;
  port::fault_console_write("Hard Fault\r\n");
  EXPECT_FALSE(s.CR & kDmaCrEn) << "the stream stopped before the text";
  EXPECT_FALSE(r.CR3 & kUsartCr3DmaT);
  EXPECT_EQ(r.DR, '\n');
}

TEST_F(Board, DelayLastsAtLeastItsFigure) {
  for (uint32_t ms : {0u, 1u, 7u}) {
    uint32_t start = HAL_GetTick();
    HAL_Delay(ms);
    EXPECT_GE(HAL_GetTick() - start, ms + 1) << ms << " ms";
  }
}

}  // namespace
