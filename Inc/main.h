// Vantrel bridge: state shared by the main loop, the console, the host line
// receiver, the AT command inspector, the module watcher and the SPI link.
#ifndef VANTREL_MAIN_H
#define VANTREL_MAIN_H

#include <cstdint>
#include <cstdio>

#include "stm32f4xx_hal.h"

// ---- Module registers and opcodes ------------------------------------------

#define SPI_REG_RX_DAT_LEN 0x02     // bytes of module output waiting
#define SPI_REG_TX_BUFF_AVAIL 0x03  // room for a write frame: 0 = none
#define SPI_REG_INT_STTS 0x06       // exactly 1 = output waits
#define SPI_CMD_RX_DATA 0x10        // read frame
#define SPI_CMD_TX_DATA 0x90        // write frame, data
#define SPI_CMD_TX_CMD 0x91         // write frame, command

#define SPI_TIMEOUT_MS 10
#define SPI_FILLER 0xFF
#define SPI_AVAIL_MAX_READS 100  // evaluated reads of the availability poll
// Re-read k of a module without room is due k times this after the first
// read, so the poll gives up about 0.45 s after it began.
#define SPI_AVAIL_REREAD_US 4500
#define SPI_AVAIL_WAIT_PASSES 9997  // busy-wait before each re-read

// Chip select on PB6; the names run against the levels.
#define SPI_CS_OFF HAL_GPIO_WritePin(GPIOB, GPIO_PIN_6, GPIO_PIN_RESET)  // select
#define SPI_CS_ON HAL_GPIO_WritePin(GPIOB, GPIO_PIN_6, GPIO_PIN_SET)     // release
// The module interrupt line, PA8: GPIO_PIN_RESET while the module signals.
#define SPI_INT_STTS HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_8)

// ---- Serial lines -----------------------------------------------------------

// The host link's rate, set by the build (HOST_BAUD=N); the console runs at
// CONSOLE_BAUD whatever it is.
#ifndef HOST_BAUD
#define HOST_BAUD 115200
#endif
#define CONSOLE_BAUD 115200

// ---- Buffer sizes -----------------------------------------------------------

#define RX_BUFFER_SIZE 512
#define HOST_UNIT_MAX (RX_BUFFER_SIZE - 1)     // a unit and its NUL fill the buffer
#define CONSOLE_LINE_MAX (RX_BUFFER_SIZE - 2)  // characters before the CR
#define SPI_BUFF_SIZE 1048
#define SPI_TX_PAYLOAD_MAX (SPI_BUFF_SIZE - 2)  // behind the 2-byte length field
#define SPI_RX_PIECE_MAX (SPI_BUFF_SIZE - 1)    // behind which the NUL goes
// A long read keeps the head of its first piece for the response watcher,
// whose longest test is 17 bytes; later pieces land behind it.
#define SPI_RX_HEAD 32
#define HOST_RX_RING_SIZE 8192      // holds a give-up poll's worth of host bytes at line rate
#define HOST_TX_RING_SIZE 65536     // module output on its way to the host: the longest the module reports
#define CONSOLE_TX_RING_SIZE 8192   // console text on its way out
#define CONSOLE_RUN_MAX 64          // bytes of the ring one transfer of the console's stream sends
#define CONSOLE_RX_RING_SIZE 1024   // console bytes not yet taken into a line
// Silence that guards the transparent-mode escape and ends a unit without
// LF there: 20 ms, counted in whole ticks of a 1 ms tick that may be about
// to advance, so at least 20 ms have passed.
#define HOST_SILENCE_TICKS 21
// In transparent mode a "+" or "++" after silence may be an escape being
// typed; it waits this long (0.5 s, counted the same way) for the rest,
// then goes as data.
#define HOST_ESCAPE_HOLD_TICKS 501
// A command line that waits this long for its LF gets one console hint; the
// hints come at most this often.
#define HOST_LF_HINT_TICKS 2000
#define HOST_LF_HINT_SPACING_TICKS 10000

// ---- Bridge state -----------------------------------------------------------

extern uint8_t RX_Flag;
extern uint8_t RX_Flag_U6;
extern volatile uint8_t Spi_rx_flag;
extern uint8_t transmode;
extern uint8_t sendmode;
extern uint8_t Pelloran_Boot;
extern uint8_t rxData;
extern uint16_t RX_Index;
extern uint16_t RX_Index_U6;
extern int32_t sendsize;

extern SPI_HandleTypeDef hspi1;
extern UART_HandleTypeDef huart2;
extern UART_HandleTypeDef huart6;
extern DMA_HandleTypeDef hdma_usart6_tx;

extern uint8_t RX_BUFFER[RX_BUFFER_SIZE];
extern uint8_t RX_BUFFER_U6[RX_BUFFER_SIZE];
extern uint8_t SPI_TX_BUFF[SPI_BUFF_SIZE];
extern uint8_t SPI_RX_BUFF[SPI_BUFF_SIZE];

// ---- Functions --------------------------------------------------------------

#define PUTCHAR_PROTOTYPE int fputc(int ch, FILE* f)

// Formatted console output: %d %x %c %s, width and zero fill (%02x, %08x),
// and a precision for strings (%.*s). Every character goes through fputc
// into the console ring, which the USART6 transmit interrupt drains. Each
// call is one message: one that does not fit is dropped whole, counted, and
// announced once the ring has drained to half full. The compiler checks each
// call's arguments as it checks printf's.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for what must never be dropped: waits until the message fits.
void console_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Interrupt context: the USART2 and USART6 handlers pass each received byte,
// and let the transmitters take what waits for them.
void host_rx_put(uint8_t Data);
void console_rx_put(uint8_t Data);
void host_tx_drain(void);
void console_tx_drain(void);

// Main loop context.
// Groups host bytes into units; after_silence: the byte arrived after the
// guard time of silence on the host port.
void uart2_recv_func(uint8_t Data, bool after_silence = false);
void uart6_recv_func(uint8_t Data);  // gathers console lines
int CMD_check_mode(void);
int Int2StrNull(const uint8_t* data);
int recv_check_message(void);
uint16_t SPI_Read_Register(uint8_t CMD);
uint16_t SPI_Read_STTS(void);
uint8_t SPI_SEND(uint8_t type, uint8_t* data, uint16_t len);  // 1 sent, 0 gave up
int SPI_RECV(void);

void Error_Handler(void);

#endif  // VANTREL_MAIN_H
