// Vantrel bridge: a host speaking AT commands on USART2 drives a Wi-Fi module
// that is an SPI slave on SPI1; everything is traced on the USART6 console.
#include "main.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// ---- Bridge state -----------------------------------------------------------

uint8_t RX_Flag;
volatile uint8_t RX_Flag_U6;
volatile uint8_t Spi_rx_flag;
uint8_t transmode;
uint8_t sendmode;
uint8_t Pelloran_Boot;
uint8_t rxData;
uint16_t RX_Index;
volatile uint16_t RX_Index_U6;
int32_t sendsize;

SPI_HandleTypeDef hspi1;
UART_HandleTypeDef huart2;
UART_HandleTypeDef huart6;

uint8_t RX_BUFFER[RX_BUFFER_SIZE];
uint8_t RX_BUFFER_U6[RX_BUFFER_SIZE];
uint8_t SPI_TX_BUFF[SPI_BUFF_SIZE];
uint8_t SPI_RX_BUFF[SPI_BUFF_SIZE];

// Host bytes travel from the USART2 interrupt to the loop through this ring,
// so none is lost while the loop echoes, polls or sends. The counters run
// freely; their difference is the fill level.
static volatile uint8_t host_rx_ring[HOST_RX_RING_SIZE];
static volatile uint16_t host_rx_head;     // written by the interrupt only
static volatile uint16_t host_rx_tail;     // written by the loop only
static volatile uint32_t host_rx_dropped;  // bytes that found the ring full
static uint32_t host_rx_dropped_reported;

// A line longer than a unit is sent in pieces; only its first piece may be a
// command or the escape.
static uint8_t host_line_cut;        // the last line unit ended without its LF
static uint8_t host_unit_continues;  // the unit being collected continues it

static_assert(HOST_RX_RING_SIZE <= 65536 && 65536 % HOST_RX_RING_SIZE == 0,
              "free-running 16-bit counters must wrap on a ring boundary");

static void SystemClock_Config(void);
static void MX_GPIO_Init(void);
static void MX_SPI1_Init(void);
static void MX_USART2_UART_Init(void);
static void MX_USART6_UART_Init(void);

// ---- Console ----------------------------------------------------------------

PUTCHAR_PROTOTYPE {
  (void)f;  // every stream ends on the console
  auto byte = static_cast<uint8_t>(ch);
  HAL_UART_Transmit(&huart6, &byte, 1, UART_TIMEOUT_MS);
  return ch;
}

static void console_putc(char c) { (void)fputc(static_cast<unsigned char>(c), stdout); }

static void console_pad(int count, char fill) {
  for (; count > 0; --count) console_putc(fill);
}

// The digits of value in base, padded to width: spaces go before the sign,
// zeros after it.
static void console_number(uint32_t value, uint32_t base, bool negative, int width, char fill) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  int length = count + (negative ? 1 : 0);
  if (fill == ' ') console_pad(width - length, ' ');
  if (negative) console_putc('-');
  if (fill == '0') console_pad(width - length, '0');
  while (count > 0) console_putc(digits[--count]);
}

// One conversion, its flags already read.
static void console_convert(char conversion, va_list* args, int width, char fill, int precision) {
  switch (conversion) {
    case 'd':
    case 'x': {
      bool negative = false;
      uint32_t value;
      if (conversion == 'd') {
        int32_t number = va_arg(*args, int);
        negative = number < 0;
        value = negative ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
      } else {
        value = va_arg(*args, unsigned);
      }
      console_number(value, conversion == 'd' ? 10 : 16, negative, width, fill);
      break;
    }
    case 'c':
      console_putc(static_cast<char>(va_arg(*args, int)));
      break;
    case 's': {
      const char* text = va_arg(*args, const char*);
      for (int i = 0; (precision < 0 || i < precision) && text[i] != '\0'; ++i) console_putc(text[i]);
      break;
    }
    case '%':
      console_putc('%');
      break;
    default:  // not a conversion this firmware uses: print it as it stands
      console_putc('%');
      console_putc(conversion);
      break;
  }
}

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      console_putc(*p);
      continue;
    }
    ++p;
    char fill = ' ';
    if (*p == '0') {
      fill = '0';
      ++p;
    }
    int width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + (*p - '0');
    int precision = -1;
    if (*p == '.' && p[1] == '*') {
      precision = va_arg(args, int);
      p += 2;
    }
    if (*p == '\0') {  // a format that ends inside a conversion
      console_putc('%');
      break;
    }
    console_convert(*p, &args, width, fill, precision);
  }
  va_end(args);
}

// Interrupt context. Bytes that arrive while a finished line waits are
// dropped, so the LF of a CR LF terminal never starts the next line, and the
// loop's hand-over has no window for a stale or empty line.
void uart6_recv_func(uint8_t Data) {
  if (RX_Flag_U6 == 1) return;
  uint16_t index = RX_Index_U6;
  if (Data != '\r') {
    if (index < CONSOLE_LINE_MAX) {
      RX_BUFFER_U6[index] = Data;
      RX_Index_U6 = index + 1;
    }
    return;
  }
  RX_BUFFER_U6[index] = Data;
  RX_BUFFER_U6[index + 1] = 0;
  RX_Index_U6 = index + 1;
  std::atomic_signal_fence(std::memory_order_release);
  RX_Flag_U6 = 1;
}

// ---- Host line receiver -----------------------------------------------------

// Interrupt context: one call per byte received on USART2.
void host_rx_put(uint8_t Data) {
  uint16_t head = host_rx_head;
  if (static_cast<uint16_t>(head - host_rx_tail) >= HOST_RX_RING_SIZE) {
    host_rx_dropped = host_rx_dropped + 1;
    return;
  }
  host_rx_ring[head % HOST_RX_RING_SIZE] = Data;
  host_rx_head = head + 1;
}

static bool host_rx_get(uint8_t* Data) {
  uint16_t tail = host_rx_tail;
  if (tail == host_rx_head) return false;
  *Data = host_rx_ring[tail % HOST_RX_RING_SIZE];
  host_rx_tail = tail + 1;
  return true;
}

static void host_rx_report_drops(void) {
  uint32_t dropped = host_rx_dropped;
  if (dropped == host_rx_dropped_reported) return;
  console_printf("Host RX overflow: %d bytes dropped\r\n", static_cast<int>(dropped - host_rx_dropped_reported));
  host_rx_dropped_reported = dropped;
}

static void host_unit_finish(uint16_t length) {
  RX_BUFFER[length] = 0;
  RX_Flag = 1;
}

// Groups host bytes into units: a line ended by LF, the "+++" escape, or a
// counted block while fixed-length send mode is armed. Runs in the loop on
// bytes taken from the ring, with the modes that the last unit left.
void uart2_recv_func(uint8_t Data) {
  RX_BUFFER[RX_Index] = Data;
  uint16_t n = RX_Index + 1;
  RX_Index = n;
  if (n == 1) host_unit_continues = host_line_cut;

  if (sendmode == 1) {
    if (static_cast<int32_t>(n) < sendsize && n < HOST_UNIT_MAX) return;
    // The block, or a full piece of a longer one; sendsize keeps the rest.
    sendsize -= n;
    host_line_cut = 0;
    host_unit_finish(n);
    return;
  }
  if (Data == '\n') {
    host_line_cut = 0;
    host_unit_finish(n);
    return;
  }
  if (n == 3 && host_unit_continues == 0 && RX_BUFFER[0] == '+' && RX_BUFFER[1] == '+' && RX_BUFFER[2] == '+') {
    transmode = 0;
    host_unit_finish(n);
    return;
  }
  if (n == HOST_UNIT_MAX) {
    host_line_cut = 1;
    host_unit_finish(n);
  }
}

// ---- AT command inspector ---------------------------------------------------

int Int2StrNull(const uint8_t* data) {
  char temp_data[6];
  int count = 0;
  while (data[count] != '\0' && data[count] != '\r' && data[count] != '\n') {
    if (count == 5) return -1;
    temp_data[count] = static_cast<char>(data[count]);
    ++count;
  }
  temp_data[count] = '\0';
  // NOLINTNEXTLINE(cert-err34-c): 5 characters cannot overflow, and no digits must give 0
  return atoi(temp_data);
}

int CMD_check_mode(void) {
  const char* line = reinterpret_cast<const char*>(RX_BUFFER);
  if (strncmp(line, "AT+CIPMODE=", 11) == 0) {
    if (RX_BUFFER[11] == '1') transmode = 1;
    else if (RX_BUFFER[11] == '0') transmode = 0;
    else console_printf("CMD Value Error!!\r\n");
    return 0;
  }
  if (strncmp(line, "AT+CIPSEND", 10) != 0) return 0;

  console_printf("<CMD CIPSEND> RX_BUFFER[10]= %c\r\n", RX_BUFFER[10]);
  uint8_t* field;
  const char* error;
  if (RX_BUFFER[10] == '=') {
    field = &RX_BUFFER[11];
    error = "CMD SEND SIZE Error!!\r\n";
  } else if (strncmp(line + 10, "BUF=", 4) == 0) {
    field = &RX_BUFFER[14];
    error = "CMD SEND BUF SIZE Error!!\r\n";
  } else if (strncmp(line + 10, "EX=", 3) == 0) {
    field = &RX_BUFFER[13];
    error = "CMD SEND EX SIZE Error!!\r\n";
  } else {
    return 0;
  }
  sendsize = Int2StrNull(field);
  if (sendsize > 0) sendmode = 1;  // after sendsize: the receiver counts against it
  else console_printf("%s", error);
  int shown = RX_Index > 11 ? RX_Index - 11 : 0;
  console_printf("S:%.*s I:%d \r\n", shown, line + 11, static_cast<int>(sendsize));
  return 0;
}

// ---- Module response watcher ------------------------------------------------

int recv_check_message(void) {
  const char* chunk = reinterpret_cast<const char*>(SPI_RX_BUFF);
  if (sendmode == 1) {
    if (strncmp(chunk, "link is not valid", 17) == 0) {
      console_printf("send error!! \r\n");
      sendmode = 0;
    }
    return 0;
  }
  if (transmode != 0) return 0;
  if (strncmp(chunk, "\r\nready", 5) == 0) {
    Pelloran_Boot = 1;
    console_printf("Pelloran Boot\r\n");
  }
  if (Pelloran_Boot == 1 && strncmp(chunk, "CONNECT\r\n", 9) == 0) console_printf("Pelloran Server Connect \r\n");
  return 0;
}

// ---- Module SPI link --------------------------------------------------------

static void spi_exchange(uint8_t* tx, uint8_t* rx, uint16_t size) {
  HAL_SPI_TransmitReceive(&hspi1, tx, rx, size, SPI_TIMEOUT_MS);
}

// The caller frames it with SPI_CS_OFF and SPI_CS_ON.
uint16_t SPI_Read_Register(uint8_t CMD) {
  uint8_t dropped = 0;
  uint8_t low = 0;
  uint8_t high = 0;
  uint8_t filler = SPI_FILLER;
  spi_exchange(&CMD, &dropped, 1);
  spi_exchange(&filler, &low, 1);
  filler = SPI_FILLER;
  spi_exchange(&filler, &high, 1);
  return static_cast<uint16_t>(low + 256 * high);
}

static uint16_t spi_read_framed(uint8_t reg) {
  SPI_CS_OFF;
  uint16_t value = SPI_Read_Register(reg);
  SPI_CS_ON;
  return value;
}

uint16_t SPI_Read_STTS(void) {
  uint16_t status = spi_read_framed(SPI_REG_INT_STTS);
  console_printf("SPI_INT_STTS %08x\r\n", status);
  uint16_t length = spi_read_framed(SPI_REG_RX_DAT_LEN);
  console_printf("SPI_RXDATLEN %08x %d\r\n", length, length);
  if (length != 0) SPI_RECV();
  return 0;
}

uint8_t SPI_SEND(uint8_t type, uint8_t* data, uint16_t len) {
  if (len > SPI_TX_PAYLOAD_MAX) len = SPI_TX_PAYLOAD_MAX;
  memset(SPI_TX_BUFF, 0, sizeof SPI_TX_BUFF);

  uint8_t retry = 0;
  for (;;) {
    ++retry;
    uint16_t avail = spi_read_framed(SPI_REG_TX_BUFF_AVAIL);
    console_printf("SPI_REG_TX_BUFF_AVAIL[%d]\r\n", avail);
    if (retry > SPI_AVAIL_MAX_READS) {
      console_printf("SPI CMD timeout-------------------------------------------\r\n");
      return 0;
    }
    console_printf("Retry[%d] [%02x]\r\n", retry, avail);
    for (volatile uint32_t wait = 10000; wait > 3; wait = wait - 1) {
    }
    if (avail != 0) break;
  }

  auto TX_len = static_cast<uint16_t>((len + 2 + 3) & ~3u);
  uint8_t opcode = type == 0 ? SPI_CMD_TX_CMD : SPI_CMD_TX_DATA;
  uint8_t dropped = 0;
  SPI_CS_OFF;
  spi_exchange(&opcode, &dropped, 1);
  SPI_TX_BUFF[0] = static_cast<uint8_t>(len);
  SPI_TX_BUFF[1] = static_cast<uint8_t>(len >> 8);
  memcpy(&SPI_TX_BUFF[2], data, len);
  spi_exchange(SPI_TX_BUFF, SPI_TX_BUFF, TX_len);  // what comes back is not needed
  SPI_CS_ON;
  console_printf("<<%.*s", len, reinterpret_cast<const char*>(data));
  return 1;
}

// Reads the module's pending output in one read frame. Output longer than
// SPI_RX_BUFF is clocked through it in pieces, each traced and forwarded.
int SPI_RECV(void) {
  uint16_t status = spi_read_framed(SPI_REG_INT_STTS);
  if (status != 1) return 0;
  console_printf("SPI_REG_INT_STTS[%x]\r\n", status);
  uint16_t length = spi_read_framed(SPI_REG_RX_DAT_LEN);
  console_printf("SPI_REG_RX_DAT_LEN[%d]\r\n", length);
  if (length == 0) return 0;

  uint8_t opcode = SPI_CMD_RX_DATA;
  uint8_t dropped = 0;
  SPI_CS_OFF;
  spi_exchange(&opcode, &dropped, 1);
  uint8_t* piece = SPI_RX_BUFF;
  uint16_t capacity = SPI_RX_PIECE_MAX;
  uint16_t remaining = length;
  for (;;) {
    uint16_t size = remaining < capacity ? remaining : capacity;
    memset(piece, SPI_FILLER, size);
    spi_exchange(piece, piece, size);
    piece[size] = 0;
    remaining -= size;
    if (remaining == 0) SPI_CS_ON;
    console_printf(">>%s", reinterpret_cast<const char*>(piece));
    HAL_UART_Transmit(&huart2, piece, size, UART_TIMEOUT_MS);
    if (remaining == 0) break;
    piece = &SPI_RX_BUFF[SPI_RX_HEAD];
    capacity = SPI_RX_PIECE_MAX - SPI_RX_HEAD;
  }
  return length;
}

// ---- Main loop --------------------------------------------------------------

static void host_unit_handle(void) {
  uint16_t length = RX_Index;
  console_printf("[%d]%.*s", length, length, reinterpret_cast<const char*>(RX_BUFFER));

  uint8_t saved_transmode = transmode;
  uint8_t saved_sendmode = sendmode;
  int32_t saved_sendsize = sendsize;
  bool inspected = false;
  if (transmode == 1) {
    // transparent: nothing is inspected
  } else if (sendmode == 1) {
    if (sendsize <= 0) sendmode = 0;  // the last piece of the counted block
  } else if (host_unit_continues == 0) {
    CMD_check_mode();
    inspected = true;
  }

  if (SPI_SEND(0, RX_BUFFER, length) == 0 && inspected) {
    // The module never saw the command, so it changed nothing.
    transmode = saved_transmode;
    sendmode = saved_sendmode;
    sendsize = saved_sendsize;
  }
  RX_Flag = 0;
  RX_Index = 0;
}

int main(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_SPI1_Init();
  MX_USART2_UART_Init();
  MX_USART6_UART_Init();
  HAL_UART_Receive_IT(&huart2, &rxData, 1);
  HAL_UART_Receive_IT(&huart6, &rxData, 1);
  HAL_Delay(1000);

  console_printf("----------------------------------------------------\r\n");
  console_printf("||         Pelloran SPI to UART Test Program       ||\r\n");
  console_printf("||                   Ver 0.1                       ||\r\n");
  console_printf("----------------------------------------------------\r\n");

  while (true) {
    host_rx_report_drops();

    uint8_t byte;
    while (RX_Flag == 0 && host_rx_get(&byte)) uart2_recv_func(byte);
    if (RX_Flag == 1) host_unit_handle();

    // Lowered before the attempt, so an edge during it is not forgotten.
    if (Spi_rx_flag != 0 || SPI_INT_STTS == GPIO_PIN_RESET) {
      Spi_rx_flag = 0;
      int SPI_RECV_LEN = SPI_RECV();
      if (SPI_RECV_LEN > 0) recv_check_message();
    }

    if (RX_Flag_U6 == 1) {
      std::atomic_signal_fence(std::memory_order_acquire);
      console_printf("%.*s", RX_Index_U6, reinterpret_cast<const char*>(RX_BUFFER_U6));
      if (strncmp(reinterpret_cast<const char*>(RX_BUFFER_U6), "check", 5) == 0) SPI_Read_STTS();
      RX_Index_U6 = 0;  // the receiver stores nothing while the flag is up
      RX_Flag_U6 = 0;
    }
  }
}

// ---- Set-up -----------------------------------------------------------------

static void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct;
  RCC_ClkInitTypeDef RCC_ClkInitStruct;
  memset(&RCC_OscInitStruct, 0, sizeof RCC_OscInitStruct);
  memset(&RCC_ClkInitStruct, 0, sizeof RCC_ClkInitStruct);

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  RCC_OscInitStruct.PLL.PLLM = 16;
  RCC_OscInitStruct.PLL.PLLN = 192;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;
  RCC_OscInitStruct.PLL.PLLQ = 4;
  HAL_RCC_OscConfig(&RCC_OscInitStruct);

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_3);
}

static void MX_GPIO_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct;
  memset(&GPIO_InitStruct, 0, sizeof GPIO_InitStruct);

  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();

  // Low before it becomes an output: chip select never pulses high here.
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_6, GPIO_PIN_RESET);

  GPIO_InitStruct.Pin = GPIO_PIN_8;
  GPIO_InitStruct.Mode = GPIO_MODE_IT_RISING;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = GPIO_PIN_6;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  HAL_NVIC_SetPriority(EXTI9_5_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI9_5_IRQn);
}

static void MX_SPI1_Init(void) {
  hspi1.Instance = SPI1;
  hspi1.Init.Mode = SPI_MODE_MASTER;
  hspi1.Init.Direction = SPI_DIRECTION_2LINES;
  hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
  hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
  hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
  hspi1.Init.NSS = SPI_NSS_SOFT;
  hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4;
  hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
  hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
  hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  hspi1.Init.CRCPolynomial = 10;
  if (HAL_SPI_Init(&hspi1) != HAL_OK) Error_Handler();
}

static void uart_init_115200_8n1(UART_HandleTypeDef* huart, USART_TypeDef* instance) {
  huart->Instance = instance;
  huart->Init.BaudRate = 115200;
  huart->Init.WordLength = UART_WORDLENGTH_8B;
  huart->Init.StopBits = UART_STOPBITS_1;
  huart->Init.Parity = UART_PARITY_NONE;
  huart->Init.Mode = UART_MODE_TX_RX;
  huart->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart->Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(huart) != HAL_OK) Error_Handler();
}

static void MX_USART2_UART_Init(void) { uart_init_115200_8n1(&huart2, USART2); }

static void MX_USART6_UART_Init(void) { uart_init_115200_8n1(&huart6, USART6); }

// ---- Callbacks --------------------------------------------------------------

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (GPIO_Pin == GPIO_PIN_8) Spi_rx_flag = 1;
}

void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) { (void)huart; }

void Error_Handler(void) {}
