// Vantrel bridge: a host speaking AT commands on USART2 drives a Wi-Fi module
// that is an SPI slave on SPI1; everything is traced on the USART6 console.
#include "main.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// ---- Bridge state -----------------------------------------------------------

uint8_t RX_Flag;
uint8_t RX_Flag_U6;
volatile uint8_t Spi_rx_flag;
uint8_t transmode;
uint8_t sendmode;
uint8_t Pelloran_Boot;
uint8_t rxData;
uint16_t RX_Index;
uint16_t RX_Index_U6;
int32_t sendsize;

SPI_HandleTypeDef hspi1;
UART_HandleTypeDef huart2;
UART_HandleTypeDef huart6;
DMA_HandleTypeDef hdma_usart6_tx;

uint8_t RX_BUFFER[RX_BUFFER_SIZE];
uint8_t RX_BUFFER_U6[RX_BUFFER_SIZE];
uint8_t SPI_TX_BUFF[SPI_BUFF_SIZE];
uint8_t SPI_RX_BUFF[SPI_BUFF_SIZE];

// A ring of bytes between one producer and one consumer that run in
// different contexts (an interrupt handler and the loop). The counters run
// freely and wrap on a ring boundary; their difference is the fill level.
template <uint32_t Size, typename Index = uint16_t>
struct ByteRing {
  static constexpr uint64_t kCounterRange = uint64_t{1} << (8 * sizeof(Index));
  static_assert(Size <= kCounterRange / 2 && kCounterRange % Size == 0,
                "free-running counters must wrap on a ring boundary");
  volatile uint8_t data[Size];
  volatile Index head;  // written by the producer only
  volatile Index tail;  // written by the consumer only

  Index used() const { return static_cast<Index>(head - tail); }
  Index room() const { return static_cast<Index>(Size - used()); }
  volatile uint8_t& at(Index count) { return data[count % Size]; }
  // Producer: false when the ring is full and the byte is not taken.
  bool put(uint8_t byte) {
    Index next = head;
    if (static_cast<Index>(next - tail) >= Size) return false;
    at(next) = byte;
    head = static_cast<Index>(next + 1);
    return true;
  }
  // Producer: copies size bytes in `offset` bytes behind the head, where the
  // caller has found room; publish() lets the consumer have them.
  void fill(Index offset, const uint8_t* bytes, uint32_t size) {
    uint32_t slot = static_cast<Index>(head + offset) % Size;
    uint32_t first = Size - slot < size ? Size - slot : size;
    auto* store = const_cast<uint8_t*>(data);  // slots behind the head are the producer's alone
    memcpy(store + slot, bytes, first);
    if (first < size) memcpy(store, bytes + first, size - first);
  }
  void publish(Index count) {
    std::atomic_signal_fence(std::memory_order_release);  // the bytes before the head that covers them
    head = static_cast<Index>(head + count);
  }
  // Consumer: false when the ring is empty.
  bool get(uint8_t* byte) {
    Index next = tail;
    if (next == head) return false;
    *byte = at(next);
    tail = static_cast<Index>(next + 1);
    return true;
  }
};

// Host bytes travel from the USART2 interrupt to the loop through this ring,
// so none is lost while the loop echoes, polls or sends. Beside each byte, what
// came before it: the guard time of silence, and the escape's hold time (a
// whole byte a slot, so the handler stores it without reading it first).
static ByteRing<HOST_RX_RING_SIZE> host_rx;
enum HostRxSilence : uint8_t { HOST_RX_AFTER_SILENCE = 1, HOST_RX_AFTER_HOLD = 2 };
static volatile uint8_t host_rx_silence[HOST_RX_RING_SIZE];
static volatile uint32_t host_rx_last_tick;  // when the last host byte arrived
static volatile uint8_t host_rx_seen;        // a host byte has arrived since reset
static volatile uint32_t host_rx_dropped;    // bytes that found the ring full
static uint32_t host_rx_dropped_reported;

// Module output on its way to the host, drained by USART2's transmit
// interrupt. It takes the longest output the module can report, so a read
// never waits for room once it has begun.
static ByteRing<HOST_TX_RING_SIZE, uint32_t> host_tx;
using HostTxIndex = uint32_t;
static volatile uint8_t host_txe_on;  // USART2's transmit interrupt is on; written by it only
// A length the module reported that did not fit the ring yet: its read frame
// follows once it does, and no register is read until then.
static uint16_t module_read_waiting;

// Console text on its way out, sent by USART6's transmit stream in runs of
// the ring (or drained by its transmit interrupt where no stream answers),
// and console bytes on their way in.
static ByteRing<CONSOLE_TX_RING_SIZE> console_tx;
// The run the stream sends, from the tail on; 0 while none is in flight.
// Written by interrupts only; the tail moves past a run once it is sent.
static volatile uint16_t console_run;
static ByteRing<CONSOLE_RX_RING_SIZE> console_rx;
static volatile uint32_t console_rx_dropped;
static uint32_t console_rx_dropped_reported;
static uint8_t console_line_ended;  // the last byte taken was the CR that ended a line

// A line longer than a unit is sent in pieces; only its first piece may be a
// command or the escape.
static uint8_t host_line_cut;        // the last line unit ended without its LF
static uint8_t host_unit_continues;  // the unit being collected continues it
static uint8_t host_unit_after_silence;  // its first byte came after the guard time of silence

enum HostUnitKind : uint8_t { HOST_UNIT_LINE, HOST_UNIT_ESCAPE, HOST_UNIT_BLOCK };
static uint8_t host_unit_kind;  // what the finished unit in RX_BUFFER is

// What the module was told: its transparent setting (AT+CIPMODE=) and
// several links (AT+CIPMUX=). transmode is transparent transmission, which a
// bare AT+CIPSEND starts while the setting is on. AT+CIPMODE=1 starts it at
// once, as hosts expect; until the bare AT+CIPSEND the module still takes
// commands, so whole lines are still inspected.
static uint8_t host_trans_setting;
static uint8_t host_trans_waiting;  // transmode set by AT+CIPMODE=1, no AT+CIPSEND yet
// A bare AT+CIPSEND started transmission and nothing was sent since: the
// module may still refuse it ("link is not valid" with no link open).
static uint8_t host_trans_confirming;
static uint8_t host_mux;

// The counted block being collected: an AT+CIPSENDEX= block also ends at the
// two bytes backslash and zero, where the module ends it.
static uint8_t host_block_ex;
static uint8_t host_block_last;  // its byte before the current one

// A refused send ends the block for host bytes that arrived after the
// refusal had left the host port. The loop marks where the refusal ends in
// the host transmit stream; the USART2 interrupt, once that byte is out,
// notes how many host bytes had arrived by then.
static uint8_t host_refusal_pending;
static volatile uint8_t host_tx_mark_armed;
static volatile HostTxIndex host_tx_mark;
static volatile uint8_t host_rx_cut_valid;
static volatile uint16_t host_rx_cut;

static void SystemClock_Config(void);
static void MX_GPIO_Init(void);
static void MX_SPI1_Init(void);
static void MX_USART2_UART_Init(void);
static void MX_USART6_UART_Init(void);

// ---- Console ----------------------------------------------------------------

// The message being formatted. Its bytes go into the ring behind the head and
// count only once the whole message is in, so the interrupt never sends part
// of one. A message that does not fit is only counted.
static uint8_t console_msg_open;
static uint8_t console_msg_fits;
static uint8_t console_msg_counting;  // measuring a message before it is written
static uint32_t console_msg_length;
static uint32_t console_msg_room;  // room the ring was last seen to have; the interrupt only adds to it
static uint32_t console_dropped;   // bytes of dropped messages not yet announced
static uint8_t console_dropping;   // messages are dropped until the ring has drained to half
// The console's transmit interrupt is on and takes whatever is published,
// so a new message needs no pend. Written by the interrupt only.
static volatile uint8_t console_txe_on;

// Bytes of the ring the transmitter has taken: the tail and what the stream
// has moved of its run, each byte freed as the USART takes it. A run that
// ends meanwhile moves the tail, and the count is read again.
static uint16_t console_taken(void) {
  for (;;) {
    uint16_t tail = console_tx.tail;
    uint16_t run = console_run;
    uint16_t left = run != 0 ? __HAL_DMA_GET_COUNTER(&hdma_usart6_tx) : 0;
    if (tail == console_tx.tail) return static_cast<uint16_t>(tail + run - left);
  }
}

static uint16_t console_used(void) { return static_cast<uint16_t>(console_tx.head - console_taken()); }
static uint16_t console_room(void) { return static_cast<uint16_t>(CONSOLE_TX_RING_SIZE - console_used()); }

// Whether the ring holds at most `limit` bytes. No run is longer than
// CONSOLE_RUN_MAX, so the stream's count is read only when a run could
// decide it: a loop that asks on every pass does not read it as every byte goes.
static bool console_used_at_most(uint16_t limit) {
  if (static_cast<uint16_t>(console_tx.head - console_tx.tail) > limit + CONSOLE_RUN_MAX) return false;
  return console_used() <= limit;
}

static void console_msg_begin(bool counting) {
  console_msg_open = 1;
  console_msg_fits = 1;
  console_msg_counting = counting ? 1 : 0;
  console_msg_length = 0;
  console_msg_room = 0;
}

// Whether `end` bytes of the message fit the ring; the room is read again
// only when what was seen is not enough.
static bool console_msg_has_room(uint32_t end) {
  if (console_msg_counting == 1 || console_msg_fits == 0) return false;
  if (end > console_msg_room) console_msg_room = console_room();
  return end <= console_msg_room;
}

// Bytes of the message: into the ring while the whole message so far fits,
// otherwise only counted. Short runs byte by byte, long ones in blocks.
static void console_msg_write(const char* text, uint32_t size) {
  uint32_t end = console_msg_length + size;
  if (!console_msg_has_room(end)) {
    console_msg_fits = 0;
  } else if (size >= 16) {
    console_tx.fill(static_cast<uint16_t>(console_msg_length), reinterpret_cast<const uint8_t*>(text), size);
  } else {
    auto* store = const_cast<uint8_t*>(console_tx.data);  // slots behind the head are the loop's alone
    uint32_t at = console_tx.head + console_msg_length;
    for (uint32_t i = 0; i < size; ++i) store[(at + i) % CONSOLE_TX_RING_SIZE] = static_cast<uint8_t>(text[i]);
  }
  console_msg_length = end;
}

// Whether the message went into the ring.
static bool console_msg_end(void) {
  console_msg_open = 0;
  if (console_msg_counting == 1 || console_msg_fits == 0) return false;
  console_tx.publish(static_cast<uint16_t>(console_msg_length));
  // Starts the idle transmitter; a run in flight is followed by the next.
  if (console_txe_on == 0 && console_run == 0) HAL_NVIC_SetPendingIRQ(USART6_IRQn);
  return true;
}

// One byte of the message, as console_msg_write takes a run.
static void console_msg_put(uint8_t byte) {
  if (console_msg_has_room(console_msg_length + 1)) {
    console_tx.at(static_cast<uint16_t>(console_tx.head + console_msg_length)) = byte;
  } else {
    console_msg_fits = 0;
  }
  ++console_msg_length;
}

PUTCHAR_PROTOTYPE {
  (void)f;  // every stream ends on the console
  if (console_msg_open == 1) {
    console_msg_put(static_cast<uint8_t>(ch));
    return ch;
  }
  console_msg_begin(console_dropping == 1);  // a character on its own is a message of one
  console_msg_put(static_cast<uint8_t>(ch));
  if (!console_msg_end()) {
    ++console_dropped;
    console_dropping = 1;
  }
  return ch;
}

static void console_putc(char c) { (void)fputc(static_cast<unsigned char>(c), stdout); }

static void console_pad(int count, char fill) {
  static const char kSpaces[] = "                ";
  static const char kZeros[] = "0000000000000000";
  const char* run = fill == '0' ? kZeros : kSpaces;
  for (; count > 0; count -= 16) console_msg_write(run, count < 16 ? static_cast<uint32_t>(count) : 16);
}

// The digits of value in base, padded to width: spaces go before the sign,
// zeros after it.
static void console_number(uint32_t value, uint32_t base, bool negative, int width, char fill) {
  char digits[12];
  int first = sizeof digits;
  do {
    digits[--first] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  int count = static_cast<int>(sizeof digits) - first;
  int length = count + (negative ? 1 : 0);
  if (fill == ' ') console_pad(width - length, ' ');
  if (negative) console_putc('-');
  if (fill == '0') console_pad(width - length, '0');
  console_msg_write(digits + first, static_cast<uint32_t>(count));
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
      const void* nul = precision < 0 ? nullptr : memchr(text, 0, static_cast<size_t>(precision));
      size_t size = precision < 0 ? strlen(text) : nul != nullptr ? static_cast<const char*>(nul) - text : precision;
      console_msg_write(text, static_cast<uint32_t>(size));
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

static void console_format(const char* format, va_list arguments) {
  va_list args;  // a copy of its own: a va_list parameter may be an array in disguise
  va_copy(args, arguments);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      const char* text = p;
      while (text[1] != '\0' && text[1] != '%') ++text;
      console_msg_write(p, static_cast<uint32_t>(text - p + 1));
      p = text;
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

static void console_vnotice(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  console_msg_begin(true);
  console_format(format, measure);
  va_end(measure);
  uint32_t length = console_msg_length;
  console_msg_end();
  if (length > CONSOLE_TX_RING_SIZE) return;  // no message of this firmware is that long
  while (console_room() < length) (void)HAL_GetTick();  // the transmitter drains the ring meanwhile
  console_msg_begin(false);
  console_format(format, args);
  console_msg_end();
}

void console_notice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vnotice(format, args);
  va_end(args);
}

static void console_notice_overflow(void) {
  console_dropping = 0;
  uint32_t dropped = console_dropped;
  console_dropped = 0;
  console_notice("Console overflow: %d bytes dropped\r\n", static_cast<int>(dropped));
}

// Once messages were dropped, the trace resumes only when the ring has
// drained to half full, behind one line that says how much is missing, so
// a long overload gives a few such lines rather than one per message.
static void console_check_overflow(void) {
  if (console_dropping == 1 && console_used_at_most(CONSOLE_TX_RING_SIZE / 2)) console_notice_overflow();
}

void console_printf(const char* format, ...) {
  console_check_overflow();
  va_list args;
  va_start(args, format);
  console_msg_begin(console_dropping == 1);
  console_format(format, args);
  va_end(args);
  if (!console_msg_end()) {
    console_dropped += console_msg_length;
    console_dropping = 1;
  }
}

// Interrupt context: hands the transmitter bytes of the ring up to `end` for
// as long as it takes them. Whether it got there; if not, the transmit
// interrupt is on (txe_on says so) and brings the rest.
template <uint32_t Size, typename Index>
static bool uart_feed(ByteRing<Size, Index>& ring, UART_HandleTypeDef* huart, Index end, volatile uint8_t& txe_on) {
  for (Index tail = ring.tail; tail != end; tail = ring.tail) {
    if (!__HAL_UART_GET_FLAG(huart, UART_FLAG_TXE)) {
      if (txe_on == 0) __HAL_UART_ENABLE_IT(huart, UART_IT_TXE);
      txe_on = 1;
      return false;
    }
    port::uart_write_data(huart, ring.at(tail));
    ring.tail = static_cast<Index>(tail + 1);
  }
  return true;
}

static void uart_txe_off(UART_HandleTypeDef* huart, volatile uint8_t& txe_on) {
  if (txe_on == 1) __HAL_UART_DISABLE_IT(huart, UART_IT_TXE);
  txe_on = 0;
}

// Interrupt context: the stream's next run, as much of the ring as lies
// unbroken behind the tail, up to CONSOLE_RUN_MAX, so a bounded run follows
// whatever was published meanwhile.
static void console_run_start(void) {
  uint16_t tail = console_tx.tail;
  uint32_t used = static_cast<uint16_t>(console_tx.head - tail);
  if (used == 0) return;
  uint32_t slot = tail % CONSOLE_TX_RING_SIZE;
  uint32_t size = CONSOLE_TX_RING_SIZE - slot < used ? CONSOLE_TX_RING_SIZE - slot : used;
  if (size > CONSOLE_RUN_MAX) size = CONSOLE_RUN_MAX;
  // The loop cannot run before this handler returns, so the run counts from here.
  if (HAL_UART_Transmit_DMA(&huart6, const_cast<const uint8_t*>(&console_tx.data[slot]), static_cast<uint16_t>(size)) ==
      HAL_OK)
    console_run = static_cast<uint16_t>(size);
}

// Interrupt context (USART6): starts the idle stream, or without one feeds
// the transmitter itself.
void console_tx_drain(void) {
  if (huart6.hdmatx != nullptr) {
    if (console_run == 0) console_run_start();
    return;
  }
  if (uart_feed(console_tx, &huart6, console_tx.head, console_txe_on)) uart_txe_off(&huart6, console_txe_on);
}

// Interrupt context (the console stream): its run has gone to the USART.
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;  // only the console's port has a transmit stream
  console_tx.tail = static_cast<uint16_t>(console_tx.tail + console_run);
  console_run = 0;
  console_run_start();
}

// Interrupt context (USART6): one call per byte received.
void console_rx_put(uint8_t Data) {
  if (!console_rx.put(Data)) console_rx_dropped = console_rx_dropped + 1;
}

// Gathers console bytes into a line ended by CR. The LF of a CR LF terminal,
// right behind the CR that ended a line, never starts the next line.
void uart6_recv_func(uint8_t Data) {
  bool after_cr = console_line_ended == 1;
  console_line_ended = 0;
  if (after_cr && Data == '\n') return;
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
  RX_Flag_U6 = 1;
  console_line_ended = 1;
}

// ---- Host line receiver -----------------------------------------------------

// Interrupt context: one call per byte received on USART2.
void host_rx_put(uint8_t Data) {
  uint32_t now = HAL_GetTick();
  uint32_t last = host_rx_last_tick;
  bool first = host_rx_seen == 0;
  bool after_silence = first || now - last >= HOST_SILENCE_TICKS;
  bool after_hold = first || now - last >= HOST_ESCAPE_HOLD_TICKS;
  host_rx_last_tick = now;
  host_rx_seen = 1;
  uint16_t head = host_rx.head;
  if (!host_rx.put(Data)) {
    host_rx_dropped = host_rx_dropped + 1;
    return;
  }
  // The loop cannot run before this handler ends, so what came before the
  // byte may follow the byte.
  host_rx_silence[head % HOST_RX_RING_SIZE] =
      static_cast<uint8_t>((after_silence ? HOST_RX_AFTER_SILENCE : 0) | (after_hold ? HOST_RX_AFTER_HOLD : 0));
}

static void report_drops(const char* port, const volatile uint32_t* dropped, uint32_t* reported) {
  uint32_t now = *dropped;
  if (now == *reported) return;
  console_notice("%s RX overflow: %d bytes dropped\r\n", port, static_cast<int>(now - *reported));
  *reported = now;
}

// A terminal that sends CR alone on Enter gets no answer: once a while the
// console says that a line waits for its LF.
static uint8_t host_lf_hint_given;  // for the line being collected
static uint8_t host_lf_hint_ever;
static uint32_t host_lf_hint_tick;

static void host_lf_hint(uint32_t quiet) {
  if (host_lf_hint_given == 1 || RX_Index == 0 || transmode == 1 || sendmode == 1 || quiet < HOST_LF_HINT_TICKS) return;
  uint32_t now = HAL_GetTick();
  if (host_lf_hint_ever == 1 && now - host_lf_hint_tick < HOST_LF_HINT_SPACING_TICKS) return;
  host_lf_hint_given = 1;
  host_lf_hint_ever = 1;
  host_lf_hint_tick = now;
  console_printf("waiting for LF: %d bytes of a line so far; Enter must send CR LF\r\n", RX_Index);
}

static void host_unit_finish(uint16_t length, HostUnitKind kind) {
  host_lf_hint_given = 0;
  RX_BUFFER[length] = 0;
  host_unit_kind = kind;
  RX_Flag = 1;
}

// Groups host bytes into units: a line ended by LF, the "+++" escape, or a
// counted block while fixed-length send mode is armed. Runs in the loop on
// bytes taken from the ring, with the modes that the last unit left.
void uart2_recv_func(uint8_t Data, bool after_silence) {
  RX_BUFFER[RX_Index] = Data;
  uint16_t n = RX_Index + 1;
  RX_Index = n;
  if (n == 1) {
    host_unit_continues = host_line_cut;
    host_unit_after_silence = after_silence ? 1 : 0;
  }

  if (sendmode == 1) {
    bool ex_end = host_block_ex == 1 && host_block_last == '\\' && Data == '0';
    host_block_last = Data;
    if (!ex_end && static_cast<int32_t>(n) < sendsize && n < HOST_UNIT_MAX) return;
    // The block, or a full piece of a longer one; sendsize keeps the rest.
    sendsize = ex_end ? 0 : sendsize - n;
    host_line_cut = 0;
    host_unit_finish(n, HOST_UNIT_BLOCK);
    return;
  }
  if (Data == '\n') {
    host_line_cut = 0;
    host_unit_finish(n, HOST_UNIT_LINE);
    return;
  }
  // In transparent mode "+++" is the escape only when sent alone; the
  // silence around it decides (host_unit_silence_end).
  if (n == 3 && transmode != 1 && host_unit_continues == 0 && RX_BUFFER[0] == '+' && RX_BUFFER[1] == '+' &&
      RX_BUFFER[2] == '+') {
    host_unit_finish(n, HOST_UNIT_ESCAPE);
    return;
  }
  if (n == HOST_UNIT_MAX) {
    host_line_cut = 1;
    host_unit_finish(n, HOST_UNIT_LINE);
  }
}

// Transparent mode: the unit being collected has seen the guard time of
// silence, and `held` whether that silence lasted the escape's hold time.
// Whether it was finished.
static bool host_unit_silence_end(bool held) {
  uint16_t n = RX_Index;
  if (n == 0 || transmode != 1 || sendmode == 1) return false;
  bool plus_signs = n <= 3;
  for (uint16_t i = 0; i < n && plus_signs; ++i) plus_signs = RX_BUFFER[i] == '+';
  if (plus_signs && host_unit_after_silence == 1) {
    if (n < 3 && !held) return false;  // someone typing the escape
    if (n == 3) {
      // Before transmission the module still gathers a line: one it has
      // begun goes on behind the escape.
      if (host_trans_waiting == 0) host_line_cut = 0;
      host_unit_finish(n, HOST_UNIT_ESCAPE);
      return true;
    }
  }
  host_line_cut = host_trans_waiting;  // the same for data without LF
  host_unit_finish(n, HOST_UNIT_LINE);  // data without LF goes as it stands
  return true;
}

static void host_refusal_begin(void) {
  host_refusal_pending = 1;
  host_rx_cut_valid = 0;
  host_tx_mark = host_tx.head;
  host_tx_mark_armed = 1;
  HAL_NVIC_SetPendingIRQ(USART2_IRQn);
}

// Before the host byte counted `index` is taken: once the refusal has left
// the host port, the bytes that arrived before it have completed the block
// and this one no longer belongs to it.
static void host_refusal_check(uint16_t index) {
  if (host_refusal_pending == 0 || host_rx_cut_valid == 0) return;
  if (static_cast<uint16_t>(index - host_rx_cut) >= 0x8000) return;  // it arrived before the cut
  host_refusal_pending = 0;
  if (sendmode != 1) return;
  sendsize = 0;
  if (RX_Index > 0) {
    host_line_cut = 0;  // as at the end of any block
    host_unit_finish(RX_Index, HOST_UNIT_BLOCK);  // the block as far as it came
  } else {
    sendmode = 0;
  }
}

// Takes host bytes from the ring until a unit is finished or none is left.
static void host_take_bytes(void) {
  while (RX_Flag == 0) {
    uint16_t index = host_rx.tail;
    host_refusal_check(index);
    if (RX_Flag == 1) return;
    if (index == host_rx.head) {
      // Read on every pass that finds the ring empty: the silence rules need
      // it, and the simulated board lets time move on it.
      uint32_t quiet = HAL_GetTick() - host_rx_last_tick;
      // Silence matters only to a unit being collected.
      if (RX_Index != 0 && host_rx_seen == 1 && quiet >= HOST_SILENCE_TICKS && host_rx.tail == host_rx.head) {
        (void)host_unit_silence_end(quiet >= HOST_ESCAPE_HOLD_TICKS);
        host_lf_hint(quiet);
      }
      return;
    }
    uint16_t slot = index % HOST_RX_RING_SIZE;
    uint8_t before = host_rx_silence[slot];
    bool after_silence = (before & HOST_RX_AFTER_SILENCE) != 0;
    if (after_silence && host_unit_silence_end((before & HOST_RX_AFTER_HOLD) != 0)) return;  // the byte starts the next unit
    uint8_t byte = 0;
    (void)host_rx.get(&byte);
    uart2_recv_func(byte, after_silence);
  }
}

// Interrupt context (USART2). At the end of a refusal it waits until the
// last stop bit is out and notes how many host bytes had arrived by then.
void host_tx_drain(void) {
  if (host_tx_mark_armed == 1) {
    if (!uart_feed(host_tx, &huart2, host_tx_mark, host_txe_on)) return;
    if (!__HAL_UART_GET_FLAG(&huart2, UART_FLAG_TC)) {
      uart_txe_off(&huart2, host_txe_on);
      __HAL_UART_ENABLE_IT(&huart2, UART_IT_TC);
      return;
    }
    host_rx_cut = host_rx.head;
    host_rx_cut_valid = 1;
    host_tx_mark_armed = 0;
    __HAL_UART_DISABLE_IT(&huart2, UART_IT_TC);
  }
  if (uart_feed(host_tx, &huart2, host_tx.head, host_txe_on)) uart_txe_off(&huart2, host_txe_on);
}

// The caller has made room for size bytes.
static void host_tx_write(const uint8_t* data, uint16_t size) {
  host_tx.fill(0, data, size);
  host_tx.publish(size);
  HAL_NVIC_SetPendingIRQ(USART2_IRQn);  // starts the transmitter if it is idle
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

// AT+CIPMODE= and AT+CIPMUX=: whether the line was one.
static bool check_setting(const char* line) {
  if (strncmp(line, "AT+CIPMODE=", 11) == 0) {
    if (RX_BUFFER[11] == '1' && host_mux == 1) return true;  // the module refuses it with several links
    if (RX_BUFFER[11] == '1' || RX_BUFFER[11] == '0') {
      host_trans_setting = RX_BUFFER[11] == '1' ? 1 : 0;
      transmode = host_trans_setting;
      host_trans_waiting = host_trans_setting;
    } else {
      console_printf("CMD Value Error!!\r\n");
    }
    return true;
  }
  if (strncmp(line, "AT+CIPMUX=", 10) == 0) {
    if (RX_BUFFER[10] == '1' || RX_BUFFER[10] == '0') host_mux = RX_BUFFER[10] == '1' ? 1 : 0;
    return true;
  }
  return false;
}

// A bare AT+CIPSEND starts transparent transmission while the setting is on
// and one link is in use.
static void check_bare_send(void) {
  bool bare = RX_Index > 10;
  for (uint16_t i = 10; i < RX_Index && bare; ++i) bare = RX_BUFFER[i] == '\r' || RX_BUFFER[i] == '\n';
  if (bare && host_trans_setting == 1 && host_mux == 0) {
    transmode = 1;
    host_trans_waiting = 0;
    host_trans_confirming = 1;
  }
}

// The count of a send command whose field starts at `field`: with several
// links behind the link id and a comma. The module takes no counted send
// while its transparent setting is on.
static int32_t send_count(const uint8_t* field) {
  if (host_mux == 1) field = field[0] >= '0' && field[0] <= '4' && field[1] == ',' ? field + 2 : nullptr;
  return field != nullptr && host_trans_setting == 0 ? Int2StrNull(field) : 0;
}

int CMD_check_mode(void) {
  const char* line = reinterpret_cast<const char*>(RX_BUFFER);
  if (check_setting(line)) return 0;
  if (strncmp(line, "AT+CIPSEND", 10) != 0) return 0;

  console_printf("<CMD CIPSEND> RX_BUFFER[10]= %c\r\n", RX_BUFFER[10]);
  uint8_t* field;
  const char* error;
  bool ex = false;
  if (RX_BUFFER[10] == '=') {
    field = &RX_BUFFER[11];
    error = "CMD SEND SIZE Error!!\r\n";
  } else if (strncmp(line + 10, "BUF=", 4) == 0) {
    field = &RX_BUFFER[14];
    error = "CMD SEND BUF SIZE Error!!\r\n";
  } else if (strncmp(line + 10, "EX=", 3) == 0) {
    field = &RX_BUFFER[13];
    error = "CMD SEND EX SIZE Error!!\r\n";
    ex = true;
  } else {
    check_bare_send();
    return 0;
  }
  sendsize = send_count(field);
  if (sendsize > 0) {
    host_block_ex = ex ? 1 : 0;
    host_block_last = 0;
    host_refusal_pending = 0;  // a refusal of an earlier block says nothing of this one
    sendmode = 1;  // after sendsize: the receiver counts against it
  } else {
    console_printf("%s", error);
  }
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
      // Send mode ends where the host could know of the first refusal; a
      // later one before that changes nothing.
      if (host_refusal_pending == 0) host_refusal_begin();
    }
    return 0;
  }
  if (host_trans_confirming == 1 && strncmp(chunk, "link is not valid", 17) == 0) {
    console_printf("send error!! \r\n");
    transmode = 0;  // the module never began transparent transmission
    host_trans_confirming = 0;
    return 0;
  }
  if (transmode != 0) return 0;
  if (strncmp(chunk, "\r\nready", 5) == 0) {
    Pelloran_Boot = 1;
    host_trans_setting = 0;  // a module that starts has its settings as made
    host_mux = 0;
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
// The command byte, then two fillers that clock the value out, low byte
// first: one exchange of three bytes.
uint16_t SPI_Read_Register(uint8_t CMD) {
  uint8_t out[3] = {CMD, SPI_FILLER, SPI_FILLER};
  uint8_t in[3] = {0, 0, 0};
  spi_exchange(out, in, 3);
  return static_cast<uint16_t>(in[1] + 256 * in[2]);
}

static uint16_t spi_read_framed(uint8_t reg) {
  SPI_CS_OFF;
  uint16_t value = SPI_Read_Register(reg);
  SPI_CS_ON;
  return value;
}

uint16_t SPI_Read_STTS(void) {
  uint16_t status = spi_read_framed(SPI_REG_INT_STTS);
  console_notice("SPI_INT_STTS %08x\r\n", status);
  uint16_t length = spi_read_framed(SPI_REG_RX_DAT_LEN);
  console_notice("SPI_RXDATLEN %08x %d\r\n", length, length);
  module_read_waiting = 0;  // what the module says now replaces a length that waits
  if (length != 0) SPI_RECV();
  return 0;
}

uint8_t SPI_SEND(uint8_t type, uint8_t* data, uint16_t len) {
  if (len > SPI_TX_PAYLOAD_MAX) len = SPI_TX_PAYLOAD_MAX;

  uint8_t retry = 0;
  uint32_t first_read = 0;
  uint16_t avail;
  for (;;) {
    ++retry;
    avail = spi_read_framed(SPI_REG_TX_BUFF_AVAIL);
    if (retry == 1) first_read = HAL_GetTick();
    if (avail != 0 && retry <= SPI_AVAIL_MAX_READS) break;  // the read's trace follows the frame: data first
    console_printf("SPI_REG_TX_BUFF_AVAIL[%d]\r\n", avail);
    if (retry > SPI_AVAIL_MAX_READS) {
      console_notice("SPI CMD timeout-------------------------------------------\r\n");
      return 0;
    }
    console_printf("Retry[%d] [%02x]\r\n", retry, avail);
    // No room: wait before the re-read, which is due a fixed time after the
    // first read, however long the trace takes.
    port::busy_wait(SPI_AVAIL_WAIT_PASSES);
    uint32_t due_ms = (static_cast<uint32_t>(retry) * SPI_AVAIL_REREAD_US + 999) / 1000;
    while (HAL_GetTick() - first_read < due_ms) {
    }
  }

  auto TX_len = static_cast<uint16_t>((len + 2 + 3) & ~3u);
  uint8_t opcode = type == 0 ? SPI_CMD_TX_CMD : SPI_CMD_TX_DATA;
  uint8_t dropped = 0;
  SPI_CS_OFF;
  spi_exchange(&opcode, &dropped, 1);
  SPI_TX_BUFF[0] = static_cast<uint8_t>(len);
  SPI_TX_BUFF[1] = static_cast<uint8_t>(len >> 8);
  memcpy(&SPI_TX_BUFF[2], data, len);
  memset(&SPI_TX_BUFF[2 + len], 0, TX_len - 2 - len);  // the padding to a whole word
  spi_exchange(SPI_TX_BUFF, SPI_TX_BUFF, TX_len);  // what comes back is not needed
  SPI_CS_ON;
  console_printf("SPI_REG_TX_BUFF_AVAIL[%d]\r\n", avail);
  console_printf("Retry[%d] [%02x]\r\n", retry, avail);
  console_printf("<<%.*s", len, reinterpret_cast<const char*>(data));
  return 1;
}

// Reads `length` bytes of module output in one read frame; the host ring has
// room for all of them. Output longer than SPI_RX_BUFF is clocked through it
// in pieces, each traced and queued for the host.
static void spi_read_frame(uint16_t length) {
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
    host_tx_write(piece, size);
    if (remaining == 0) break;
    piece = &SPI_RX_BUFF[SPI_RX_HEAD];
    capacity = SPI_RX_PIECE_MAX - SPI_RX_HEAD;
  }
}

// Reads the module's pending output. A length that does not fit the host
// ring yet is kept, and the loop reads it once it fits: the host direction
// goes on meanwhile.
int SPI_RECV(void) {
  uint16_t status = spi_read_framed(SPI_REG_INT_STTS);
  if (status != 1) return 0;
  console_printf("SPI_REG_INT_STTS[%x]\r\n", status);
  uint16_t length = spi_read_framed(SPI_REG_RX_DAT_LEN);
  console_printf("SPI_REG_RX_DAT_LEN[%d]\r\n", length);
  module_read_waiting = 0;
  if (length == 0) return 0;
  if (host_tx.room() < length) {
    module_read_waiting = length;
    return 0;
  }
  spi_read_frame(length);
  return length;
}

// ---- Main loop --------------------------------------------------------------

static void host_unit_handle(void) {
  uint16_t length = RX_Index;
  console_printf("[%d]%.*s", length, length, reinterpret_cast<const char*>(RX_BUFFER));

  uint8_t saved_transmode = transmode;
  uint8_t saved_sendmode = sendmode;
  int32_t saved_sendsize = sendsize;
  uint8_t saved_setting = host_trans_setting;
  uint8_t saved_waiting = host_trans_waiting;
  uint8_t saved_mux = host_mux;
  bool inspected = false;
  host_trans_confirming = 0;  // the module answered, or the host did not wait for it
  if (host_unit_kind == HOST_UNIT_BLOCK) {
    // A counted block is payload, whatever the modes now.
    if (sendsize <= 0) {
      sendmode = 0;  // its last piece
      host_refusal_pending = 0;
    }
  } else if (host_unit_kind == HOST_UNIT_ESCAPE) {
    transmode = 0;
    host_trans_waiting = 0;
  } else if (host_unit_continues == 0 && (transmode != 1 || (host_trans_waiting == 1 && RX_BUFFER[length - 1] == '\n'))) {
    CMD_check_mode();
    inspected = true;
  }

  uint8_t sent;
  if (host_unit_kind == HOST_UNIT_LINE && length == 3 && memcmp(RX_BUFFER, "+++", 3) == 0) {
    // The module takes a frame of exactly "+++" for the escape: data goes in
    // two. Once the first has gone the module has begun the unit; once it was
    // given up, the rest goes with it.
    sent = SPI_SEND(0, RX_BUFFER, 2);
    if (sent != 0) (void)SPI_SEND(0, &RX_BUFFER[2], 1);
  } else {
    sent = SPI_SEND(0, RX_BUFFER, length);
  }
  // Nor did it see the line this unit began or went on with.
  if (sent == 0) host_line_cut = host_unit_continues;
  if (sent == 0 && (inspected || host_unit_kind == HOST_UNIT_ESCAPE)) {
    // The module never saw the command, so it changed nothing.
    transmode = saved_transmode;
    sendmode = saved_sendmode;
    sendsize = saved_sendsize;
    host_trans_setting = saved_setting;
    host_trans_waiting = saved_waiting;
    host_mux = saved_mux;
    host_trans_confirming = 0;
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

  console_notice("----------------------------------------------------\r\n");
  console_notice("||         Pelloran SPI to UART Test Program       ||\r\n");
  console_notice("||                   Ver 0.1                       ||\r\n");
  console_notice("----------------------------------------------------\r\n");

  while (true) {
    report_drops("Host", &host_rx_dropped, &host_rx_dropped_reported);
    report_drops("Console", &console_rx_dropped, &console_rx_dropped_reported);
    console_check_overflow();

    host_take_bytes();
    if (RX_Flag == 1) host_unit_handle();

    // A length that did not fit the host ring is read once it fits. The
    // flag is lowered before an attempt, so an edge during it is not
    // forgotten.
    if (module_read_waiting != 0) {
      uint16_t length = module_read_waiting;
      if (host_tx.room() >= length) {
        module_read_waiting = 0;
        spi_read_frame(length);
        recv_check_message();
      }
    } else if (Spi_rx_flag != 0 || SPI_INT_STTS == GPIO_PIN_RESET) {
      Spi_rx_flag = 0;
      int SPI_RECV_LEN = SPI_RECV();
      if (SPI_RECV_LEN > 0) recv_check_message();
    }

    uint8_t byte;
    while (RX_Flag_U6 == 0 && console_rx.get(&byte)) uart6_recv_func(byte);
    if (RX_Flag_U6 == 1) {
      console_printf("%.*s", RX_Index_U6, reinterpret_cast<const char*>(RX_BUFFER_U6));
      if (strncmp(reinterpret_cast<const char*>(RX_BUFFER_U6), "check", 5) == 0) SPI_Read_STTS();
      RX_Flag_U6 = 0;
      RX_Index_U6 = 0;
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

// The clock tree SystemClock_Config sets: 16 MHz HSI, PLL M 16, N 192,
// P 2; APB1 (USART2) at half the core clock, APB2 (USART6) at all of it.
constexpr uint32_t kCoreHz = 16000000u / 16u * 192u / 2u;
constexpr uint32_t kApb1Hz = kCoreHz / 2;

// Whether a USART on a bus of bus_hz can run at baud: its divisor, rounded
// as HAL_UART_Init rounds it (16x oversampling), fits the register and gives
// the rate within the 2 % a receiver tolerates.
constexpr bool uart_rate_usable(uint32_t bus_hz, uint32_t baud) {
  if (baud == 0) return false;
  uint32_t divisor = (bus_hz + baud / 2) / baud;
  if (divisor < 16 || divisor > 0xFFFF) return false;
  uint64_t rate = bus_hz / divisor;
  return (rate > baud ? rate - baud : baud - rate) * 50 <= baud;
}
static_assert(uart_rate_usable(kApb1Hz, HOST_BAUD),
              "HOST_BAUD: USART2's divisor from its 48 MHz bus cannot give this rate within 2 %");
static_assert(uart_rate_usable(kCoreHz, CONSOLE_BAUD), "CONSOLE_BAUD: no divisor gives this rate within 2 %");

static void uart_init_8n1(UART_HandleTypeDef* huart, USART_TypeDef* instance, uint32_t baud) {
  huart->Instance = instance;
  huart->Init.BaudRate = baud;
  huart->Init.WordLength = UART_WORDLENGTH_8B;
  huart->Init.StopBits = UART_STOPBITS_1;
  huart->Init.Parity = UART_PARITY_NONE;
  huart->Init.Mode = UART_MODE_TX_RX;
  huart->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart->Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(huart) != HAL_OK) Error_Handler();
}

static void MX_USART2_UART_Init(void) { uart_init_8n1(&huart2, USART2, HOST_BAUD); }

static void MX_USART6_UART_Init(void) { uart_init_8n1(&huart6, USART6, CONSOLE_BAUD); }

// ---- Callbacks --------------------------------------------------------------

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (GPIO_Pin == GPIO_PIN_8) Spi_rx_flag = 1;
}

void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) { (void)huart; }

void Error_Handler(void) {}
